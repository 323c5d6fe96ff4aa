// Vaults (encrypted, growable disk images the user creates, attaches and
// detaches), the list of attached images, and encrypted archives, all made by
// the system's disk-image tool. The companion checks the client's arguments,
// builds the tool's argument list, hands the password over on the tool's
// standard input and returns the tool's status and texts; the client reads
// the tool's property lists itself.
//
// Each operation has a `<row>Check` (path policy, the shape of the
// arguments; a stat or two, and for detaching the mount table), which the
// session runs where the call arrives to answer a refusal at once, and a run
// that checks again and runs the tool with what that second check gave, on
// the calling thread (the session runs it on `work` through `<row>`), so
// that what runs is what was checked even when the file system changed in
// between.
//
// A password never reaches an argument list, an environment or a log: it is
// only the standard input of one run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/reply.h"
#include "platform/os/mount_table.h"
#include "process/runner.h"

namespace companion::images {

using feature::Refusal;
using feature::Reply;
using feature::StatusText;

// The only text the companion itself answers with.
inline constexpr std::string_view kInvalid = "invalid";

struct ImageTools {
    CommandRunner run;
    std::function<platform::MountTable()> mountTable;
    std::string hdiutilPath;  // /usr/bin/hdiutil under the system root

    // runCommand, mountedFileSystems and the tool resolved now.
    static ImageTools system();
};

// What passed a check, standardized.
struct VaultCreation {
    std::string path;
    std::string volumeName;
    std::int64_t maxGB = 0;
};
struct EncryptedArchive {
    std::vector<std::string> items;
    std::string destination;
};

// The tool's standard input for a password: its UTF-8 bytes and one zero byte.
std::string passwordInput(std::string_view password);

// A password the tool would read differently from what the client sent: one
// holding a zero byte, where the tool stops reading.
bool isUsablePassword(std::string_view password);

// On a refusal, `broken` (when given) names the rule broken.
std::optional<VaultCreation> validVaultCreation(std::string_view path, std::string_view volumeName, std::int64_t maxGB,
                                                feature::Rule* broken = nullptr);
// The standardized image path.
std::optional<std::string> validVaultImage(std::string_view path);
// The standardized mount point, when it is one now.
std::optional<std::string> validMountPoint(std::string_view mountPoint, const platform::MountTable& mountTable);
std::optional<EncryptedArchive> validEncryptedArchive(const std::vector<std::string>& items,
                                                      std::string_view destination, feature::Rule* broken = nullptr);

// The tool's argument lists.
std::vector<std::string> vaultCreateArguments(const VaultCreation& vault);
std::vector<std::string> vaultAttachArguments(const std::string& image, bool hidden);
std::vector<std::string> vaultDetachArguments(const std::string& mountPoint, bool force);
std::vector<std::string> attachedImagesArguments();
std::vector<std::string> encryptedArchiveArguments(const EncryptedArchive& archive);
// The destination's last component without its extension.
std::string archiveVolumeName(std::string_view destination);

class DiskImages {
public:
    explicit DiskImages(ImageTools tools) : tools_(std::move(tools)) {}

    // vaultCreateWithPath:volumeName:maxGB:password:reply: -- the tool's
    // error output.
    Refusal<std::int32_t, std::string> vaultCreateWithPathCheck(const std::string& path, const std::string& volumeName,
                                                                std::int64_t maxGB, const std::string& password) const;
    void vaultCreateWithPath(std::string path, std::string volumeName, std::int64_t maxGB, std::string password,
                             Reply<std::int32_t, std::string> reply) const;
    StatusText vaultCreate(std::string_view path, std::string_view volumeName, std::int64_t maxGB,
                           std::string_view password) const;
    // vaultAttachWithPath:password:hidden:reply: -- the tool's status and
    // both its outputs.
    Refusal<std::int32_t, std::string, std::string> vaultAttachWithPathCheck(const std::string& path,
                                                                             const std::string& password,
                                                                             bool hidden) const;
    void vaultAttachWithPath(std::string path, std::string password, bool hidden,
                             Reply<std::int32_t, std::string, std::string> reply) const;
    CommandResult vaultAttach(std::string_view path, std::string_view password, bool hidden) const;
    // vaultDetachWithMountPoint:force:reply: -- both outputs in one text.
    Refusal<std::int32_t, std::string> vaultDetachWithMountPointCheck(const std::string& mountPoint, bool force) const;
    void vaultDetachWithMountPoint(std::string mountPoint, bool force, Reply<std::int32_t, std::string> reply) const;
    StatusText vaultDetach(std::string_view mountPoint, bool force) const;
    // attachedImagesWithReply:
    void attachedImagesWithReply(Reply<std::string> reply) const { reply(attachedImages()); }
    std::string attachedImages() const;
    // encryptedArchiveWithItems:destination:password:reply: -- the tool's
    // error output.
    Refusal<std::int32_t, std::string> encryptedArchiveWithItemsCheck(const std::vector<std::string>& items,
                                                                      const std::string& destination,
                                                                      const std::string& password) const;
    void encryptedArchiveWithItems(std::vector<std::string> items, std::string destination, std::string password,
                                   Reply<std::int32_t, std::string> reply) const;
    StatusText encryptedArchive(const std::vector<std::string>& items, std::string_view destination,
                                std::string_view password) const;

private:
    ImageTools tools_;
};

}  // namespace companion::images

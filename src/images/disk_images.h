// Vaults (encrypted, growable disk images the user creates, attaches and
// detaches), the list of attached images, and encrypted archives, all made by
// the system's disk-image tool. The companion checks the client's arguments,
// builds the tool's argument list, hands the password over on the tool's
// standard input and returns the tool's status and texts; the client reads
// the tool's property lists itself.
//
// Each operation has a `valid…` check (path policy, the shape of the
// arguments; a stat or two, and for detaching the mount table), which the
// session runs where the call arrives to answer a refusal at once, and a run
// that checks again and runs the tool with what that second check gave, on
// the calling thread (the session runs it on `work`), so that what runs is
// what was checked even when the file system changed in between.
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

#include "platform/os/mount_table.h"
#include "process/runner.h"

namespace companion::images {

using CommandRunner = std::function<CommandResult(
    const std::string& executable, const std::vector<std::string>& arguments, const std::optional<std::string>& input,
    const std::optional<platform::Environment>& environment, double timeLimit)>;

// The only text the companion itself answers with.
inline constexpr std::string_view kInvalid = "invalid";

struct ImageTools {
    CommandRunner run;
    std::function<platform::MountTable()> mountTable;
    std::string hdiutilPath;  // /usr/bin/hdiutil under the system root

    // runCommand, mountedFileSystems and the tool resolved now.
    static ImageTools system();
};

struct StatusText {
    std::int32_t status = -1;
    std::string text;
    friend bool operator==(const StatusText&, const StatusText&) = default;
};
struct AttachResult {
    std::int32_t status = -1;
    std::string output;
    std::string errorOutput;
    friend bool operator==(const AttachResult&, const AttachResult&) = default;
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

std::optional<VaultCreation> validVaultCreation(std::string_view path, std::string_view volumeName,
                                                std::int64_t maxGB);
// The standardized image path.
std::optional<std::string> validVaultImage(std::string_view path);
// The standardized mount point, when it is one now.
std::optional<std::string> validMountPoint(std::string_view mountPoint, const platform::MountTable& mountTable);
std::optional<EncryptedArchive> validEncryptedArchive(const std::vector<std::string>& items,
                                                      std::string_view destination);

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

    // vaultCreateWithPath:volumeName:maxGB:password:reply:
    bool checkVaultCreate(std::string_view path, std::string_view volumeName, std::int64_t maxGB,
                          std::string_view password) const;
    StatusText vaultCreate(std::string_view path, std::string_view volumeName, std::int64_t maxGB,
                           std::string_view password) const;
    // vaultAttachWithPath:password:hidden:reply:
    bool checkVaultAttach(std::string_view path, std::string_view password) const;
    AttachResult vaultAttach(std::string_view path, std::string_view password, bool hidden) const;
    // vaultDetachWithMountPoint:force:reply:
    bool checkVaultDetach(std::string_view mountPoint) const;
    StatusText vaultDetach(std::string_view mountPoint, bool force) const;
    // attachedImagesWithReply:
    std::string attachedImages() const;
    // encryptedArchiveWithItems:destination:password:reply:
    bool checkEncryptedArchive(const std::vector<std::string>& items, std::string_view destination,
                               std::string_view password) const;
    StatusText encryptedArchive(const std::vector<std::string>& items, std::string_view destination,
                                std::string_view password) const;

private:
    ImageTools tools_;
};

}  // namespace companion::images

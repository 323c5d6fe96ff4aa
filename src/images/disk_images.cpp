#include "images/disk_images.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "policy/path_policy.h"

namespace companion::images {
namespace {

// Each limit bounds one run of the tool.
constexpr double kCreateTimeLimit = 600;
constexpr double kAttachTimeLimit = 300;
constexpr double kDetachTimeLimit = 30;
constexpr double kInfoTimeLimit = 15;
constexpr double kArchiveTimeLimit = 3600;

// Inclusive: 16384 is accepted, 16385 refused.
constexpr std::int64_t kMaxVaultGB = 16384;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Nothing at all at `path`, not even a dangling symbolic link: the tool
// would write through one to wherever it points.
bool nothingAt(const std::string& path) {
    struct stat info;
    // Only ENOENT counts as nothing there. If lstat fails for another reason, such as a folder
    // that may not be searched, the answer is false and the path is refused. errno is read only
    // after a failure, when it is meaningful.
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::optional<std::string> standardizedAbsolute(std::string_view path) {
    // The raw text is tested before it is standardized, so a relative path is refused rather than
    // resolved against some working folder.
    if (!isAbsoluteWithoutControlCharacter(path)) return std::nullopt;
    return platform::standardizingPath(path);
}

// A path the tool is to create: absolute, standardized, with `extension`,
// nothing there yet, in an existing folder.
std::optional<std::string> validNewFile(std::string_view path, std::string_view extension) {
    auto standardized = standardizedAbsolute(path);
    // The suffix is compared on the standardized path and byte for byte, so "/x/a.dmg" passes for
    // ".dmg" while "/x/a.DMG" does not.
    if (!standardized || !endsWith(*standardized, extension)) return std::nullopt;
    if (!sanitizedDirectory(platform::deletingLastPathComponent(*standardized))) return std::nullopt;
    if (!nothingAt(*standardized)) return std::nullopt;
    return standardized;
}

// Records `rule` as the one broken; answers nothing.
std::nullopt_t brokenRule(feature::Rule* broken, const feature::Rule& rule) {
    if (broken != nullptr) *broken = rule;
    return std::nullopt;
}

constexpr feature::Rule kNewVaultRule{"path", "a new .sparsebundle path, absolute, in an existing folder"};
constexpr feature::Rule kPasswordRule{"password", "a text without NUL"};

}  // namespace

ImageTools ImageTools::system() {
    return ImageTools{runCommand, mountedFileSystems, platform::resolveSystemPath("/usr/bin/hdiutil")};
}

std::string passwordInput(std::string_view password) {
    std::string input(password);
    // The zero byte has to be pushed as a character: appending the literal "\0" as a C string
    // would add nothing.
    input.push_back('\0');
    return input;
}

bool isUsablePassword(std::string_view password) { return password.find('\0') == std::string_view::npos; }

std::optional<VaultCreation> validVaultCreation(std::string_view path, std::string_view volumeName, std::int64_t maxGB,
                                                feature::Rule* broken) {
    auto standardized = validNewFile(path, ".sparsebundle");
    if (!standardized) return brokenRule(broken, kNewVaultRule);
    if (maxGB < 1 || maxGB > kMaxVaultGB) return brokenRule(broken, {"maxGB", "from 1 to 16384"});
    // The name is one argument whatever it holds; a control character would
    // reach the tool's command line and the volume's name.
    if (volumeName.empty() || volumeName.find('/') != std::string_view::npos || containsControlCharacter(volumeName)) {
        return brokenRule(broken, {"volumeName", "a name without \"/\" or control characters"});
    }
    return VaultCreation{std::move(*standardized), std::string(volumeName), maxGB};
}

std::optional<std::string> validVaultImage(std::string_view path) { return sanitizedPath(path); }

std::optional<std::string> validMountPoint(std::string_view mountPoint, const platform::MountTable& mountTable) {
    auto standardized = sanitizedPath(mountPoint);
    // The lookup is by exact path, so a folder inside a mounted volume is refused; only the mount
    // point itself matches. The table is the caller's snapshot.
    if (!standardized || mountTable.count(*standardized) == 0) return std::nullopt;
    return standardized;
}

std::optional<EncryptedArchive> validEncryptedArchive(const std::vector<std::string>& items,
                                                      std::string_view destination, feature::Rule* broken) {
    constexpr feature::Rule kItemsRule{"items", "one or more absolute paths that exist"};
    if (items.empty()) return brokenRule(broken, kItemsRule);
    EncryptedArchive archive;
    archive.items.reserve(items.size());
    for (const std::string& item : items) {
        auto standardized = standardizedAbsolute(item);
        if (!standardized || !platform::fileExists(*standardized)) return brokenRule(broken, kItemsRule);
        archive.items.push_back(std::move(*standardized));
    }
    auto standardized = validNewFile(destination, ".dmg");
    if (!standardized) {
        return brokenRule(broken, {"destination", "a new .dmg path, absolute, in an existing folder"});
    }
    archive.destination = std::move(*standardized);
    return archive;
}

std::vector<std::string> vaultCreateArguments(const VaultCreation& vault) {
    return {"create",   "-type",          "SPARSEBUNDLE",
            "-fs",      "APFS",           "-encryption",
            "AES-256",  "-size",          std::to_string(vault.maxGB) + "g",
            "-volname", vault.volumeName, "-stdinpass",
            vault.path};
}

std::vector<std::string> vaultAttachArguments(const std::string& image, bool hidden) {
    // -plist makes the tool print a property list, which vaultAttach returns as its output.
    std::vector<std::string> arguments = {"attach", "-plist", "-stdinpass"};
    // -nobrowse keeps the volume out of Finder and similar browsers; it is still mounted.
    if (hidden) arguments.emplace_back("-nobrowse");
    arguments.push_back(image);
    return arguments;
}

std::vector<std::string> vaultDetachArguments(const std::string& mountPoint, bool force) {
    std::vector<std::string> arguments = {"detach"};
    // Forcing detaches the volume even while files on it are open, so unsaved changes in them may
    // be lost.
    if (force) arguments.emplace_back("-force");
    arguments.push_back(mountPoint);
    return arguments;
}

std::vector<std::string> attachedImagesArguments() { return {"info", "-plist"}; }

std::string archiveVolumeName(std::string_view destination) {
    std::string name = platform::lastPathComponent(destination);
    // A leading dot starts a hidden name, not an extension.
    const auto dot = name.rfind('.');
    // Only the last extension goes: "Backup.v2.dmg" gives "Backup.v2". For ".dmg" the dot is at
    // position 0, so the name stays whole instead of becoming empty.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

std::vector<std::string> encryptedArchiveArguments(const EncryptedArchive& archive) {
    std::vector<std::string> arguments = {"create",  "-format",    "UDZO",     "-encryption",
                                          "AES-256", "-stdinpass", "-volname", archiveVolumeName(archive.destination)};
    for (const std::string& item : archive.items) {
        arguments.emplace_back("-srcfolder");
        arguments.push_back(item);
    }
    arguments.push_back(archive.destination);
    return arguments;
}

namespace {

// The tool's status and one text, as the rows with two replies answer.
template <class Reply>
void answer(const StatusText& result, Reply& reply) {
    reply(result.status, result.text);
}

}  // namespace

Refusal<std::int32_t, std::string> DiskImages::vaultCreateWithPathCheck(const std::string& path,
                                                                        const std::string& volumeName,
                                                                        std::int64_t maxGB,
                                                                        const std::string& password) const {
    if (!isUsablePassword(password)) return feature::refuse(kPasswordRule, std::int32_t{-1}, std::string(kInvalid));
    feature::Rule broken = kNewVaultRule;
    if (validVaultCreation(path, volumeName, maxGB, &broken)) return std::nullopt;
    return feature::refuse(broken, std::int32_t{-1}, std::string(kInvalid));
}

void DiskImages::vaultCreateWithPath(std::string path, std::string volumeName, std::int64_t maxGB, std::string password,
                                     Reply<std::int32_t, std::string> reply) const {
    answer(vaultCreate(path, volumeName, maxGB, password), reply);
}

StatusText DiskImages::vaultCreate(std::string_view path, std::string_view volumeName, std::int64_t maxGB,
                                   std::string_view password) const {
    auto vault = validVaultCreation(path, volumeName, maxGB);
    // A refusal returns before the tool starts, with status -1 and the fixed text.
    if (!vault || !isUsablePassword(password)) return {-1, std::string(kInvalid)};
    // The password goes in as standard input; the argument list carries only the -stdinpass flag.
    auto result = tools_.run(tools_.hdiutilPath, vaultCreateArguments(*vault), passwordInput(password), std::nullopt,
                             kCreateTimeLimit);
    return {result.status, std::move(result.errorOutput)};
}

Refusal<std::int32_t, std::string, std::string> DiskImages::vaultAttachWithPathCheck(const std::string& path,
                                                                                     const std::string& password,
                                                                                     bool /*hidden*/) const {
    if (!isUsablePassword(password)) {
        return feature::refuse(kPasswordRule, std::int32_t{-1}, std::string(), std::string(kInvalid));
    }
    if (validVaultImage(path)) return std::nullopt;
    return feature::refuse({"path", "an absolute path that exists"}, std::int32_t{-1}, std::string(),
                           std::string(kInvalid));
}

void DiskImages::vaultAttachWithPath(std::string path, std::string password, bool hidden,
                                     Reply<std::int32_t, std::string, std::string> reply) const {
    const CommandResult result = vaultAttach(path, password, hidden);
    reply(result.status, result.output, result.errorOutput);
}

CommandResult DiskImages::vaultAttach(std::string_view path, std::string_view password, bool hidden) const {
    auto image = validVaultImage(path);
    if (!image || !isUsablePassword(password)) return {-1, "", std::string(kInvalid)};
    auto result = tools_.run(tools_.hdiutilPath, vaultAttachArguments(*image, hidden), passwordInput(password),
                             std::nullopt, kAttachTimeLimit);
    return {result.status, std::move(result.output), std::move(result.errorOutput)};
}

Refusal<std::int32_t, std::string> DiskImages::vaultDetachWithMountPointCheck(const std::string& mountPoint,
                                                                              bool /*force*/) const {
    if (validMountPoint(mountPoint, tools_.mountTable())) return std::nullopt;
    return feature::refuse({"mountPoint", "a mount point of the mount table"}, std::int32_t{-1}, std::string(kInvalid));
}

void DiskImages::vaultDetachWithMountPoint(std::string mountPoint, bool force,
                                           Reply<std::int32_t, std::string> reply) const {
    answer(vaultDetach(mountPoint, force), reply);
}

StatusText DiskImages::vaultDetach(std::string_view mountPoint, bool force) const {
    // The mount table is read afresh here, so a volume that went away after checkVaultDetach is
    // refused instead of being passed to the tool.
    auto point = validMountPoint(mountPoint, tools_.mountTable());
    if (!point) return {-1, std::string(kInvalid)};
    auto result = tools_.run(tools_.hdiutilPath, vaultDetachArguments(*point, force), std::nullopt, std::nullopt,
                             kDetachTimeLimit);
    // Both streams are joined, standard output first, so the text holds the tool's message
    // whichever stream it used.
    return {result.status, result.output + result.errorOutput};
}

std::string DiskImages::attachedImages() const {
    // A tool that failed or could not start answers with an empty output.
    return tools_.run(tools_.hdiutilPath, attachedImagesArguments(), std::nullopt, std::nullopt, kInfoTimeLimit).output;
}

Refusal<std::int32_t, std::string> DiskImages::encryptedArchiveWithItemsCheck(const std::vector<std::string>& items,
                                                                              const std::string& destination,
                                                                              const std::string& password) const {
    if (!isUsablePassword(password)) return feature::refuse(kPasswordRule, std::int32_t{-1}, std::string(kInvalid));
    feature::Rule broken = kNewVaultRule;
    if (validEncryptedArchive(items, destination, &broken)) return std::nullopt;
    return feature::refuse(broken, std::int32_t{-1}, std::string(kInvalid));
}

void DiskImages::encryptedArchiveWithItems(std::vector<std::string> items, std::string destination,
                                           std::string password, Reply<std::int32_t, std::string> reply) const {
    answer(encryptedArchive(items, destination, password), reply);
}

StatusText DiskImages::encryptedArchive(const std::vector<std::string>& items, std::string_view destination,
                                        std::string_view password) const {
    auto archive = validEncryptedArchive(items, destination);
    if (!archive || !isUsablePassword(password)) return {-1, std::string(kInvalid)};
    auto result = tools_.run(tools_.hdiutilPath, encryptedArchiveArguments(*archive), passwordInput(password),
                             std::nullopt, kArchiveTimeLimit);
    // Only the error text is returned; what the tool printed to standard output is dropped.
    return {result.status, std::move(result.errorOutput)};
}

}  // namespace companion::images

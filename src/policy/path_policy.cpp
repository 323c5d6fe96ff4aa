#include "policy/path_policy.h"

#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/os/text.h"

namespace companion {
namespace {

bool hasPrefix(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::vector<std::string_view> nonEmptyComponents(std::string_view path) { return platform::splitNonEmpty(path, '/'); }

// Steps shared by both sanitising checks: absolute, no control character,
// then standardised.
std::optional<std::string> standardizedAbsolute(std::string_view path) {
    if (!isAbsoluteWithoutControlCharacter(path)) return std::nullopt;
    return platform::standardizingPath(path);
}

}  // namespace

const std::array<std::string_view, 3>& clientIdentifiers() { return kClientIdentifiers; }

bool isAbsoluteWithoutControlCharacter(std::string_view path) {
    return !path.empty() && path.front() == '/' && !containsControlCharacter(path);
}

bool containsControlCharacter(std::string_view utf8) {
    for (char c : utf8) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
        // any non-ASCII UTF-8 name would count as holding a control character.
        if (static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
}

std::optional<std::string> sanitizedPath(std::string_view path) {
    auto standardized = standardizedAbsolute(path);
    if (!standardized || !platform::fileExists(*standardized)) return std::nullopt;
    return standardized;
}

std::optional<std::string> sanitizedDirectory(std::string_view path) {
    auto standardized = standardizedAbsolute(path);
    bool isDirectory = false;
    // The order counts: the path is dereferenced only once it is known to exist as a value, and
    // isDirectory is read only after fileExists has had the chance to set it.
    if (!standardized || !platform::fileExists(*standardized, &isDirectory) || !isDirectory) return std::nullopt;
    return standardized;
}

std::vector<std::string> montageRoots() {
    const std::string home = platform::homeDirectoryForCurrentUser();
    std::vector<std::string> roots;
    roots.reserve(1 + kClientIdentifiers.size());
    roots.push_back(home + std::string(kMontageFolder));
    for (std::string_view identifier : kClientIdentifiers) {
        // No separator is added after "/Data", as kMontageFolder begins with a slash.
        roots.push_back(home + "/Library/Containers/" + std::string(identifier) + "/Data" +
                        std::string(kMontageFolder));
    }
    return roots;
}

bool isMontagePoint(std::string_view path) {
    auto standardized = standardizedAbsolute(path);
    if (!standardized) return false;
    for (const auto& root : montageRoots()) {
        // The closing slash keeps a sibling such as "<root>2/A" from matching. Of "<root>/A" the
        // rest is "A", which passes; of "<root>/A/b" it is "A/b", whose slash refuses it.
        std::string prefix = root + "/";
        if (hasPrefix(*standardized, prefix) &&
            std::string_view(*standardized).substr(prefix.size()).find('/') == std::string_view::npos) {
            return true;
        }
    }
    return false;
}

namespace {

// The volume folder that `path` lies in, if any.
std::optional<std::string> volumeRootOf(std::string_view path) {
    // Links are resolved first, so a link in the home folder that leads to "/Volumes/Disk/a" is
    // judged by "/Volumes/Disk".
    const std::string resolved = platform::resolvingSymlinksInPath(path);

    std::optional<std::string> volumeRoot;
    auto components = nonEmptyComponents(resolved);
    // "/Volumes" alone has one component and names no volume.
    if (components.size() >= 2 && components[0] == "Volumes") {
        volumeRoot = "/Volumes/" + std::string(components[1]);
    }
    // A montage folder match replaces a /Volumes match; the last root that
    // matches wins, as the roots are tried in order.
    for (const auto& root : montageRoots()) {
        std::string prefix = root + "/";
        if (!hasPrefix(resolved, prefix)) continue;
        auto rest = nonEmptyComponents(std::string_view(resolved).substr(prefix.size()));
        // "<root>/A/b/c" gives "<root>/A"; the root itself, with nothing after it, leaves the
        // earlier result as it was.
        if (!rest.empty()) volumeRoot = prefix + std::string(rest.front());
    }
    return volumeRoot;
}

bool isUnmounted(const std::optional<std::string>& volumeRoot, const platform::MountTable& table) {
    // An unreadable table is empty, so every volume folder counts as unmounted.
    return volumeRoot && table.count(*volumeRoot) == 0;
}

}  // namespace

bool isOnUnmountedVolume(std::string_view path) {
    auto volumeRoot = volumeRootOf(path);
    // Outside volume folders the mount table is not needed.
    return volumeRoot && isUnmounted(volumeRoot, mountedFileSystems());
}

bool isOnUnmountedVolume(std::string_view path, const platform::MountTable& mountTable) {
    return isUnmounted(volumeRootOf(path), mountTable);
}

platform::MountTable mountedFileSystems() { return platform::readMountTable(); }

}  // namespace companion

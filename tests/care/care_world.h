// A small macOS layout for the care tests: a system root with application
// folders, the tools the administrator runs use (mapped to this system's own
// mv, chown, chmod and find), a home folder with its Library, and helpers to
// make real bundles and property lists in it.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/child_process.h"
#include "support/files.h"
#include "support/line_reader.h"
#include "support/scoped.h"

namespace companion::testing {

// Looks at a link itself, not its target, and gives 0 when nothing is there. A rename within one
// file system keeps the number, so equal values before and after show that an item was moved and
// not copied.
inline ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A symbolic link counts as present even when its target is gone.
inline bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Starts the bundle's main executable NAME with `argument`, as the user
// would, its output piped; a failure saying why when it cannot.
inline std::optional<platform::Process> launchCopy(const std::string& app, const std::string& name,
                                                   const std::string& argument) {
    platform::SpawnOptions options;
    options.executable = app + "/Contents/MacOS/" + name;
    options.arguments = {argument};
    options.stdoutMode = platform::SpawnOptions::Stdio::pipe;
    std::string error;
    auto process = platform::Process::spawn(options, &error);
    EXPECT_TRUE(process) << error;
    return process;
}

// An XML property list of string values.
inline std::string plistOf(const std::vector<std::pair<std::string, std::string>>& strings,
                           const std::string& extra = "") {
    // Keys and values go in without escaping, so a text with "&" or "<" must come already escaped.
    // `extra` is raw XML placed inside the dictionary after the strings, which leaves room for
    // values of other types.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : strings) text += "  <key>" + key + "</key><string>" + value + "</string>\n";
    return text + extra + "</dict>\n</plist>\n";
}

struct BundleRecipe {
    std::string identifier;
    // When unset, this name and the next leave their keys out of Info.plist, which differs from an
    // empty name.
    std::optional<std::string> displayName;
    std::optional<std::string> bundleName;
    bool receipt = false;
    std::string executableFrom = "/bin/sleep";  // copied as the main executable
};

// DIR/NAME.app with an Info.plist and a main executable named NAME.
inline std::string makeBundle(const std::string& folder, const std::string& name, const BundleRecipe& recipe) {
    const std::string app = folder + "/" + name + ".app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    std::filesystem::create_directories(app + "/Contents/Resources/en.lproj");
    // CFBundleExecutable must equal the file name used for the copy below, or the bundle would
    // name a program it does not contain.
    std::vector<std::pair<std::string, std::string>> info{{"CFBundleExecutable", name},
                                                          {"CFBundleIdentifier", recipe.identifier}};
    if (recipe.displayName) info.emplace_back("CFBundleDisplayName", *recipe.displayName);
    if (recipe.bundleName) info.emplace_back("CFBundleName", *recipe.bundleName);
    writeText(app + "/Contents/Info.plist", plistOf(info));
    // copy_file carries the permissions over, so the copy of a real program can be started as a
    // process from inside the bundle.
    std::filesystem::copy_file(recipe.executableFrom, app + "/Contents/MacOS/" + name,
                               std::filesystem::copy_options::overwrite_existing);
    if (recipe.receipt) writeText(app + "/Contents/_MASReceipt/receipt", "receipt");
    return app;
}

// Sets or clears the immutable flag of a folder (root, on a file system
// that has it): nothing in it can be renamed, even by root.
inline bool setImmutable(const std::string& path, bool on) {
    // The flag is changed through ioctl on an open descriptor, for which read access is enough.
    // O_DIRECTORY makes the call fail on anything but a folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes. False means the
    // flag could not be read or set, for instance without root; a test that set it must clear it
    // before the folder's contents can be deleted.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

class CareWorld {
public:
    explicit CareWorld(const std::string& prefix) : dir_(prefix) {
        for (const auto& [link, target] :
             std::vector<std::pair<std::string, std::string>>{{"bin/mv", "/bin/mv"},
                                                              {"usr/sbin/chown", "/bin/chown"},
                                                              {"bin/chmod", "/bin/chmod"},
                                                              {"usr/bin/find", "/usr/bin/find"}}) {
            std::filesystem::create_directories(std::filesystem::path(root() + "/" + link).parent_path());
            std::filesystem::create_symlink(target, root() + "/" + link);
        }
        for (const char* folder : {"Applications/Utilities", "Library/LaunchAgents", "Library/LaunchDaemons"}) {
            std::filesystem::create_directories(root() + "/" + folder);
        }
        for (const char* folder : {"Applications", "Library/LaunchAgents", "Documents"}) {
            std::filesystem::create_directories(home() + "/" + folder);
        }
    }

    bool made() const { return dir_.made(); }
    std::string at(const std::string& relative) const { return dir_.at(relative); }
    std::string root() const { return dir_.at("root"); }
    std::string home() const { return dir_.at("home"); }
    std::string library(const std::string& relative) const { return home() + "/Library/" + relative; }
    std::string trash(const std::string& name = "") const {
        return name.empty() ? home() + "/.Trash" : home() + "/.Trash/" + name;
    }
    std::string applications(const std::string& relative = "") const {
        return relative.empty() ? root() + "/Applications" : root() + "/Applications/" + relative;
    }
    // A file or folder in the library, made with some content.
    std::string libraryItem(const std::string& relative, bool folder = false) const {
        const std::string path = library(relative);
        if (folder) {
            // Writing a file inside creates the folder as well. The text is the item's relative
            // path: libraryItem("Caches/x", true) makes Caches/x/content holding "Caches/x", so an
            // item can still be recognised after a move.
            writeText(path + "/content", relative);
        } else {
            writeText(path, relative);
        }
        return path;
    }
    std::vector<std::string> trashNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing Trash gives an empty list instead of an exception.
        for (const auto& e : std::filesystem::directory_iterator(trash(), ec)) names.push_back(e.path().filename());
        // Directory order is unspecified, so the names are sorted to compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    // Must stay the first member, since both variables below take their values from it. Members
    // are destroyed in reverse order, so the folder goes last.
    TempDir dir_;
    // Environment variables belong to the whole process, so of two worlds alive together the one
    // made later decides where both lead.
    ScopedEnv root_{"COMPANION_SYSTEM_ROOT", dir_.at("root").c_str()};
    ScopedEnv home_{"COMPANION_HOME", dir_.at("home").c_str()};
};

}  // namespace companion::testing

// The two rclone configuration files as the companion sees them: sections cut
// from the text, the cached section names of a file, the one-time copy of the
// client's cloud remotes from the user's file into the companion's, the
// remotes rclone lists, and which file reaches a given remote.
//
// The companion never edits a key inside a section; rclone does.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/child_process.h"

namespace companion::rclone {

struct ConfigSection {
    std::string name;
    // The header line as it stood, then every line of the section, each
    // followed by "\n".
    std::string text;

    friend bool operator==(const ConfigSection&, const ConfigSection&) = default;
};

struct RemoteEntry {
    std::string name;
    std::string type;

    friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

// A line whose trimmed form (spaces and tabs) is "[" + at least one character
// + "]" opens a section; lines before the first header are dropped. Names
// are not deduplicated.
std::vector<ConfigSection> parseConfigSections(std::string_view text);

// The section names of the file at `path`, cached per path and reread only
// when the file's inode, size or modification time changed. Empty (and not
// cached) when the file cannot be stat'ed. Thread-safe.
std::set<std::string> configSectionNames(const std::string& path);

// "^velk-(dropbox|pcloud|drive|onedrive|box)(-[0-9]+)?$"
bool isClientCloudRemoteName(std::string_view name);

// Copies the client's cloud-remote sections found in `source` and missing
// from `destination` to the end of `destination`, and returns their names in
// order (empty when nothing was copied or on any failure). Serialised between
// processes by an advisory lock on <folder of destination>/.copy.lock; the
// destination is replaced whole by a rename, never written in place.
std::vector<std::string> importUserRemotes(const std::string& source, const std::string& destination);

// The entries of `rclone listremotes --long` output.
std::vector<RemoteEntry> parseRemoteListing(std::string_view output);

// What rclone lists with rcloneEnvironment(extra); empty without rclone or on
// failure.
std::vector<RemoteEntry> listRemotes(const platform::Environment& extra);

// The companion's remotes, then the user's whose name the companion's file
// does not hold (the companion's win a clash).
std::vector<RemoteEntry> allRemotes();

// {RCLONE_CONFIG: userConfigPath()} for a remote only the user's file can
// hold; empty for a remote of the companion's file, an on-the-fly name
// (":...") and the empty name.
platform::Environment remoteEnvironment(std::string_view name);

// The reply of rcloneRemotesWithReply:: "name\ttype" lines joined by "\n".
std::string remoteListText(const std::vector<RemoteEntry>& entries);

}  // namespace companion::rclone

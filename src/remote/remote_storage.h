// Remote storage's rows that ask rclone nothing of a remote: whether the
// bundled tool is there, and the remotes of the configuration files.
#pragma once

#include <string>

#include "feature/reply.h"
#include "rclone/rclone_tool.h"

namespace companion::remote {

using feature::Reply;

class RemoteStorage {
public:
    explicit RemoteStorage(const rclone::RcloneLocation& location) : location_(location) {}

    // rcloneInstalledWithReply: -- connection queue: answers at once and
    // runs nothing.
    void rcloneInstalledWithReply(Reply<bool> reply) const;
    // rcloneRemotesWithReply: -- "name\ttype" lines of both files (rclone
    // runs, on `work`).
    void rcloneRemotesWithReply(Reply<std::string> reply) const;

private:
    const rclone::RcloneLocation& location_;
};

}  // namespace companion::remote

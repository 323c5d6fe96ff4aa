#include "remote/remote_storage.h"

#include "rclone/rclone_config.h"

namespace companion::remote {

void RemoteStorage::rcloneInstalledWithReply(Reply<bool> reply) const { reply(location_.rclonePath().has_value()); }

void RemoteStorage::rcloneRemotesWithReply(Reply<std::string> reply) const {
    reply(rclone::remoteListText(rclone::allRemotes()));
}

}  // namespace companion::remote

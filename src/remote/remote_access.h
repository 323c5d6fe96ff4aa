// Setting up and probing remote storage: creating a cloud-account remote
// after its authorization, testing a connection, describing one remote path,
// and asking an SFTP server for the login folder through ssh.
//
// Each operation checks its arguments on the calling thread (the client's
// connection queue) and answers a refusal there at once; the slow part runs
// on the `work` queue given at construction and answers from there. Every
// reply is answered exactly once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "remote/reply.h"
#include "remote/tools.h"

namespace companion::remote {

using StringMap = std::map<std::string, std::string>;

class RemoteAccess {
public:
    RemoteAccess(std::shared_ptr<dispatch::Queue> work, RemoteTools tools);

    // rcloneAuthorizeWithType:remoteName:extra:reply: -- absent on success,
    // else "invalid", "rclone", "token", "authorize" or rclone's error output.
    void authorize(std::string type, std::string remoteName, StringMap extra, Reply<std::optional<std::string>> reply);
    // rcloneTestWithConnection:reply:
    void test(ConnectionDescription connection, Reply<bool, std::string> reply);
    // rcloneStatWithConnection:path:reply:
    void stat(ConnectionDescription connection, std::string path, Reply<std::int32_t, std::string> reply);
    // sshHomeWithHost:user:port:keyFile:reply:
    void sshHome(std::string host, std::string user, std::int64_t port, std::string keyFile,
                 Reply<std::optional<std::string>> reply);

private:
    std::shared_ptr<dispatch::Queue> work_;
    std::shared_ptr<const RemoteTools> tools_;
};

// ---- The pure pieces, for tests.

bool isCloudServiceType(std::string_view type);  // the five services, exact case
bool isOptionName(std::string_view key);         // ^[a-z_]+$
// From the first "{" to the last "}", both included; nullopt when either is
// missing or the last "}" is not after the first "{".
std::optional<std::string> authorizationToken(std::string_view output);
// The arguments of "/usr/bin/ssh" for a checked request.
std::vector<std::string> sshHomeArguments(const std::string& host, const std::string& user, std::int64_t port,
                                          const std::string& keyFile);
// The last line of `output`, trimmed of spaces and tabs, that begins with "/".
std::optional<std::string> loginFolder(std::string_view output);

}  // namespace companion::remote

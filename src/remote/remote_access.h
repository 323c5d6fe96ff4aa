// Setting up and probing remote storage: creating a cloud-account remote
// after its authorization, testing a connection, describing one remote path,
// and asking an SFTP server for the login folder through ssh.
//
// Each operation has three entries: `<row>Check`, the quick checks (patterns,
// control characters, path policy; no process, no configuration file), which
// the session runs on the client's connection queue so that a refusal is
// answered there at once; `<row>`, the slow part on the calling thread, for
// arguments that passed the check (the session runs it on `work`); and a
// short name, both of them with the slow part queued on the `work` queue
// given at construction. Every reply is answered exactly once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/reply.h"
#include "platform/dispatch/dispatch.h"
#include "remote/remote_services.h"

namespace companion::remote {

using feature::Refusal;
using feature::Reply;
using StringMap = std::map<std::string, std::string>;

class RemoteAccess {
public:
    RemoteAccess(std::shared_ptr<dispatch::Queue> work, RemoteServices services);

    // rcloneAuthorizeWithType:remoteName:extra:reply: -- absent on success,
    // else "invalid", "rclone", "token", "authorize" or rclone's error output.
    static Refusal<std::optional<std::string>> rcloneAuthorizeWithTypeCheck(const std::string& type,
                                                                            const std::string& remoteName,
                                                                            const StringMap& extra);
    void rcloneAuthorizeWithType(std::string type, std::string remoteName, StringMap extra,
                                 Reply<std::optional<std::string>> reply) const;
    void authorize(std::string type, std::string remoteName, StringMap extra, Reply<std::optional<std::string>> reply);
    // rcloneTestWithConnection:reply:
    static Refusal<bool, std::string> rcloneTestWithConnectionCheck(const ConnectionDescription& connection);
    void rcloneTestWithConnection(ConnectionDescription connection, Reply<bool, std::string> reply) const;
    void test(ConnectionDescription connection, Reply<bool, std::string> reply);
    // rcloneStatWithConnection:path:reply:
    static Refusal<std::int32_t, std::string> rcloneStatWithConnectionCheck(const ConnectionDescription& connection,
                                                                            const std::string& path);
    void rcloneStatWithConnection(ConnectionDescription connection, std::string path,
                                  Reply<std::int32_t, std::string> reply) const;
    void stat(ConnectionDescription connection, std::string path, Reply<std::int32_t, std::string> reply);
    // sshHomeWithHost:user:port:keyFile:reply:
    static Refusal<std::optional<std::string>> sshHomeWithHostCheck(const std::string& host, const std::string& user,
                                                                    std::int64_t port, const std::string& keyFile);
    void sshHomeWithHost(std::string host, std::string user, std::int64_t port, std::string keyFile,
                         Reply<std::optional<std::string>> reply) const;
    void sshHome(std::string host, std::string user, std::int64_t port, std::string keyFile,
                 Reply<std::optional<std::string>> reply);

private:
    std::shared_ptr<dispatch::Queue> work_;
    std::shared_ptr<const RemoteServices> services_;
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

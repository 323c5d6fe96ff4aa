// Real peers for the remote-storage tests, started by the tests on loopback:
// an sshd with key login, an empty ssh-agent, an S3 server from the npm
// registry, and a one-shot HTTP listener that records the first request. Each
// start() answers why it could not start, so that the test skips with the
// reason. peers.cpp also defines the file helpers of remote_world.h, so that
// every program with these peers (the end-to-end suite too) has them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/os/child_process.h"

namespace companion::remote::testing {

int freeLoopbackPort();
// Waits up to `seconds` for a TCP listener on 127.0.0.1:port.
bool waitForPort(int port, double seconds);

class SshServer {
public:
    explicit SshServer(std::string folder) : folder_(std::move(folder)) {}
    ~SshServer();
    // Lines added to sshd_config before start() (a ForceCommand, say).
    void setExtraConfig(std::string lines) { extraConfig_ = std::move(lines); }
    std::optional<std::string> start();  // nullopt on success, else the reason
    int port() const { return port_; }
    // A known-hosts line for this server's host key.
    std::string knownHostsLine() const;
    const std::string& clientKey() const { return clientKey_; }

private:
    std::string folder_;
    std::string clientKey_;
    std::string extraConfig_;
    int port_ = 0;
    std::optional<platform::Process> process_;
};

// rclone's own SFTP server with one user who logs in by password only. The
// user and password reach it in its environment, so that no command line
// of the machine holds the password (tests look for it there).
class PasswordSftpServer {
public:
    PasswordSftpServer(std::string folder, std::string served, std::string user, std::string password)
        : folder_(std::move(folder)),
          served_(std::move(served)),
          user_(std::move(user)),
          password_(std::move(password)) {}
    ~PasswordSftpServer();
    std::optional<std::string> start();
    int port() const { return port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

private:
    std::string folder_, served_, user_, password_;
    int port_ = 0;
    std::optional<platform::Process> process_;
};

// ssh-agent -D with no keys, as the platform runs one for the user.
class SshAgent {
public:
    explicit SshAgent(std::string folder) : socket_(std::move(folder) + "/agent.sock") {}
    ~SshAgent();
    std::optional<std::string> start();
    const std::string& socketPath() const { return socket_; }

private:
    std::string socket_;
    std::optional<platform::Process> process_;
};

// The S3 server tools/install-peers.sh puts under the peers' prefix
// (COMPANION_PEERS_PREFIX, else /opt/companion-peers), with one bucket. It
// takes the fixed access key id below and verifies no signature, so any
// secret is taken: tests can give a secret that appears nowhere else.
class S3Server {
public:
    static constexpr const char* kAccessKey = "S3RVER";
    static constexpr const char* kBucket = "testbucket";

    explicit S3Server(std::string folder) : folder_(std::move(folder)) {}
    ~S3Server();
    std::optional<std::string> start();
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Where the server keeps the objects of `bucket`.
    std::string bucketFolder(const std::string& bucket = kBucket) const { return folder_ + "/data/" + bucket; }

private:
    std::string folder_;
    int port_ = 0;
    std::optional<platform::Process> process_;
};

// Answers every HTTP request on its port with 403 and keeps the first head.
class RecordingHttpServer {
public:
    RecordingHttpServer();
    ~RecordingHttpServer();
    int port() const { return port_; }
    // The head of the first request, once one has come.
    std::optional<std::string> firstRequestHead();

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string first_;
};

}  // namespace companion::remote::testing

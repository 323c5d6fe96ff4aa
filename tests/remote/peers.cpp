#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/runner.h"
#include "remote_world.h"

namespace companion::remote::testing {

void writeText(const std::string& path, const std::string& text) {
    ASSERT_TRUE(::companion::testing::writeText(path, text)) << path;
}

// Binds to port 0, so that the kernel picks a free port, and reads the choice back with
// getsockname. The socket is closed before the return, so the port is not reserved: use it soon,
// or use it as a port where nobody listens. Returns 0 if the bind fails.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Tries to connect every 20 ms until the deadline. Each try takes a new socket, because a socket
// whose connect failed cannot portably be used again. The server sees the successful try as a
// connection that closes without sending anything.
bool waitForPort(int port, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// process_ is empty when start() was not called, or gave up before the spawn succeeded.
SshServer::~SshServer() {
    if (process_) {
        process_->terminate();
        process_->waitUntilExit();
    }
}

std::optional<std::string> SshServer::start() {
    const std::string sshd = "/usr/sbin/sshd";
    const std::string keygen = "/usr/bin/ssh-keygen";
    if (::access(sshd.c_str(), X_OK) != 0 || ::access(keygen.c_str(), X_OK) != 0) {
        return "no " + sshd + " or " + keygen + " (tools/install-peers.sh installs them)";
    }
    std::filesystem::create_directories("/run/sshd");
    clientKey_ = folder_ + "/client_key";
    for (const std::string& key : {folder_ + "/host_key", clientKey_}) {
        auto made = runCommand(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", key}, std::nullopt, std::nullopt, 20);
        if (made.status != 0) return "ssh-keygen: " + made.errorOutput;
    }
    std::filesystem::copy_file(clientKey_ + ".pub", folder_ + "/authorized_keys");
    port_ = freeLoopbackPort();
    writeText(folder_ + "/sshd_config",
              "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + folder_ +
                  "/host_key\nPidFile none\nAuthorizedKeysFile " + folder_ +
                  "/authorized_keys\nPermitRootLogin prohibit-password\nPubkeyAuthentication yes\n"
                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                  "Subsystem sftp internal-sftp\n" +
                  extraConfig_);
    platform::SpawnOptions options;
    options.executable = sshd;
    options.arguments = {"-D", "-e", "-f", folder_ + "/sshd_config"};
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::null;
    std::string error;
    process_ = platform::Process::spawn(options, &error);
    if (!process_) return "sshd: " + error;
    if (!waitForPort(port_, 10)) return "sshd did not listen on 127.0.0.1:" + std::to_string(port_);
    return std::nullopt;
}

// Call it after start(), which makes the host key and picks the port.
std::string SshServer::knownHostsLine() const {
    std::string key = readText(folder_ + "/host_key.pub");
    // "type base64 comment": the comment is not part of the entry.
    size_t second = key.find(' ', key.find(' ') + 1);
    return "[127.0.0.1]:" + std::to_string(port_) + " " + key.substr(0, second) + "\n";
}

PasswordSftpServer::~PasswordSftpServer() {
    if (process_) {
        process_->terminate();
        process_->waitUntilExit();
    }
}

std::optional<std::string> PasswordSftpServer::start() {
    if (::access("/usr/bin/rclone", X_OK) != 0) return "no /usr/bin/rclone (tools/install-peers.sh installs it)";
    const std::string hostKey = folder_ + "/sftp_host_key";
    std::filesystem::remove(hostKey);
    std::filesystem::remove(hostKey + ".pub");
    auto made = runCommand("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKey}, std::nullopt,
                           std::nullopt, 20);
    if (made.status != 0) return "ssh-keygen: " + made.errorOutput;
    writeText(folder_ + "/no_authorized_keys", "");
    port_ = freeLoopbackPort();
    platform::SpawnOptions options;
    options.executable = "/usr/bin/rclone";
    options.arguments = {"serve",
                         "sftp",
                         served_,
                         "--addr",
                         "127.0.0.1:" + std::to_string(port_),
                         "--key",
                         hostKey,
                         "--authorized-keys",
                         folder_ + "/no_authorized_keys"};
    // rclone reads every flag from RCLONE_<FLAG> too.
    options.environment = platform::Environment{
        {"RCLONE_CONFIG", "/dev/null"}, {"PATH", "/usr/bin:/bin"}, {"RCLONE_USER", user_}, {"RCLONE_PASS", password_}};
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::null;
    std::string error;
    process_ = platform::Process::spawn(options, &error);
    if (!process_) return "rclone serve sftp: " + error;
    if (!waitForPort(port_, 10)) return "rclone serve sftp did not listen on 127.0.0.1:" + std::to_string(port_);
    return std::nullopt;
}

SshAgent::~SshAgent() {
    if (process_) {
        process_->terminate();
        process_->waitUntilExit();
    }
}

std::optional<std::string> SshAgent::start() {
    const std::string agent = "/usr/bin/ssh-agent";
    if (::access(agent.c_str(), X_OK) != 0) return "no " + agent + " (openssh-client)";
    platform::SpawnOptions options;
    options.executable = agent;
    // -D keeps the agent in the foreground, so process_ is the agent itself. -a fixes the socket
    // path, so nothing has to be parsed from its output.
    options.arguments = {"-D", "-a", socket_};
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::null;
    std::string error;
    process_ = platform::Process::spawn(options, &error);
    if (!process_) return "ssh-agent: " + error;
    // 250 tries of 20 ms wait about 5 s for the socket.
    for (int i = 0; i < 250; ++i) {
        if (std::filesystem::exists(socket_)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "ssh-agent made no socket at " + socket_;
}

S3Server::~S3Server() {
    if (process_) {
        process_->terminate();
        process_->waitUntilExit();
    }
}

std::optional<std::string> S3Server::start() {
    const char* prefix = std::getenv("COMPANION_PEERS_PREFIX");
    const std::string script =
        std::string(prefix && *prefix ? prefix : "/opt/companion-peers") + "/s3rver/node_modules/s3rver/bin/s3rver.js";
    std::string node;
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
        if (::access(candidate, X_OK) == 0) {
            node = candidate;
            break;
        }
    }
    if (node.empty()) return "no node (tools/install-peers.sh installs nodejs)";
    if (::access(script.c_str(), R_OK) != 0) return "no " + script + " (tools/install-peers.sh installs it)";
    platform::SpawnOptions options;
    options.executable = node;
    // Port 0: the server picks a free one and says which.
    options.arguments = {script, "-d", folder_ + "/data",    "-a",    "127.0.0.1",
                         "-p",   "0",  "--configure-bucket", kBucket, "-s"};
    options.stdoutMode = platform::SpawnOptions::Stdio::pipe;
    options.stderrMode = platform::SpawnOptions::Stdio::inherit;
    std::string error;
    process_ = platform::Process::spawn(options, &error);
    if (!process_) return "s3rver: " + error;
    const int fd = process_->fd(platform::Stream::output);
    static const std::string kListening = "S3rver listening on 127.0.0.1:";
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t at = said.find(kListening);
        const size_t end = at == std::string::npos ? at : said.find('\n', at);
        if (end != std::string::npos) {
            port_ = std::atoi(said.c_str() + at + kListening.size());
            // -s keeps it silent from here on: nothing more fills the pipe.
            return port_ > 0 ? std::nullopt : std::optional<std::string>("s3rver said: " + said);
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) != 1) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return "s3rver ended before it listened: " + said;
        said.append(buffer, static_cast<size_t>(n));
    }
    return "s3rver did not listen within 20 s: " + said;
}

RecordingHttpServer::RecordingHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        // Every connection gets the same answer, so that a client that
        // retries never waits; the first head is kept.
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) != 1) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            static const char kReply[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(fd, kReply, sizeof kReply - 1);
            ::close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            if (first_.empty()) first_ = head;
        }
    });
}

RecordingHttpServer::~RecordingHttpServer() {
    // The listener is closed only after the join, because the thread polls it until then and the
    // descriptor number could otherwise be reused under it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

// Returns a copy made under the lock, as the server thread may be writing; nullopt until a head
// has been kept.
std::optional<std::string> RecordingHttpServer::firstRequestHead() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_.empty()) return std::nullopt;
    return first_;
}

}  // namespace companion::remote::testing

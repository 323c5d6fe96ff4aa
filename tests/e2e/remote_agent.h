// What the end-to-end remote suites share: one agent per test on a runtime
// folder, system root and rclone configuration of its own, with an empty
// ssh-agent as the platform runs one, and the helpers that look at the
// machine (rclone processes, the mount table).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers.h"
#include "platform/os/mount_table.h"
#include "platform/os/child_process.h"
#include "policy/path_policy.h"
#include "process/runner.h"
#include "remote_world.h"
#include "service/client.h"
#include "service/protocol.h"
#include "service/wire.h"
#include "support/agent_fixture.h"
#include "support/line_reader.h"
#include "support/scoped.h"
#include "support/waiting.h"
#include "support/world.h"

namespace companion::testing::e2e_remote {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using remote::testing::readText;
using remote::testing::writeText;
using service::CallOutcome;
using service::Op;
using service::ServiceClient;

// The pids of the rclone processes whose command line holds `marker` (the
// bundle's launcher execs the system's rclone, or stays its parent for a
// mount: both are named rclone).
inline std::vector<pid_t> processesWith(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string cmdline = readText(entry.path().string() + "/cmdline");
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        if (fs::path(program).filename() != "rclone") continue;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

inline bool mounted(const std::string& point) { return mountedFileSystems().count(point) != 0; }

// One agent per test, on a runtime folder, system root and rclone
// configuration of its own, with an empty ssh-agent as the platform runs one.
class E2eRemote : public AgentTest {
protected:
    E2eRemote() : AgentTest("remote") {}
    void SetUp() override {
        if (::access("/usr/bin/rclone", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/rclone (tools/install-peers.sh)";
        ASSERT_TRUE(dir_.made());
        const std::string root = dir_.at("root");
        for (const auto& [link, target] :
             std::vector<std::pair<std::string, std::string>>{{"sbin/umount", "/bin/umount"},
                                                              {"bin/ps", "/bin/ps"},
                                                              {"usr/bin/ssh", "/usr/bin/ssh"},
                                                              {"usr/bin/rclone", "/usr/bin/rclone"}}) {
            fs::create_directories(fs::path(root + "/" + link).parent_path());
            fs::create_symlink(target, root + "/" + link);
        }
        fs::create_directories(dir_.at("companion"));
        sshAgent_ = std::make_unique<remote::testing::SshAgent>(dir_.path());
        if (auto reason = sshAgent_->start()) GTEST_SKIP() << "ssh-agent: " << *reason;
    }
    void TearDown() override {
        // Whatever a failed test left mounted under our montage points goes.
        for (const auto& [point, type] : mountedFileSystems()) {
            if (point.find(montagePrefix()) == 0) {
                runCommand("/bin/umount", std::vector<std::string>{"-l", point}, std::nullopt, std::nullopt, 10);
            }
        }
        AgentTest::TearDown();
    }

    std::string companionFile() { return dir_.at("companion/rclone.conf"); }
    std::string userFile() { return dir_.at("user.conf"); }
    // Mount points of this test: one folder per test under the montage root.
    std::string montagePrefix() {
        return World::shared().homeDir() + std::string(kMontageFolder) + "/e2e-" + std::to_string(::getpid()) + "-";
    }

    void startAgent(const platform::Environment& extra = {}) {
        platform::Environment env = {{"COMPANION_SYSTEM_ROOT", dir_.at("root")},
                                     {"COMPANION_RCLONE_DIR", dir_.at("companion")},
                                     {"COMPANION_RCLONE_USER", userFile()},
                                     {"SSH_AUTH_SOCK", sshAgent_->socketPath()}};
        for (const auto& [k, v] : extra) env[k] = v;
        AgentTest::startAgent(env);
    }

    // companionctl --follow with the folder `local` of the remote `disk`
    // mounted at `point` (a client that can be killed), once it said the
    // volume is up; nothing, with a failure, when it did not within `within`.
    std::optional<platform::Process> followedDiskMount(const std::string& id, const std::string& point,
                                                       const std::string& volume, std::chrono::milliseconds within) {
        const nlohmann::json connection = {{"kind", "remote"}, {"remote", "disk"}, {"path", dir_.at("local")}};
        auto ctl = spawnCtl({"--follow", "rcloneMountWithId:connection:mountPoint:volumeName:readOnly:reply:", id,
                             connection.dump(), point, volume, "false"},
                            platform::SpawnOptions::Stdio::inherit);
        if (!ctl) return std::nullopt;
        LineReader out(ctl->fd(platform::Stream::output));
        const std::string answer = out.next(within).value_or("(nothing)");
        EXPECT_EQ(answer, "[true,\"\"]");
        if (answer != "[true,\"\"]") return std::nullopt;
        return ctl;
    }

    wire::StringMap sftp(const remote::testing::SshServer& server) const {
        return {{"kind", "sftp"},
                {"host", "127.0.0.1"},
                {"user", "root"},
                {"port", std::to_string(server.port())},
                {"keyFile", server.clientKey()}};
    }
    void requireFuse() {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse (FUSE mounts need it)";
    }
    void touch(const std::string& path, const std::string& text = "x") {
        fs::create_directories(fs::path(path).parent_path());
        writeText(path, text);
    }

    TempDir dir_{"e2e-remote"};
    std::unique_ptr<remote::testing::SshAgent> sshAgent_;
};

}  // namespace companion::testing::e2e_remote

// Remote storage's first row, rcloneInstalledWithReply:: where the bundled
// tool is looked for, what counts as installed, and the answer a client gets
// through a session built with a fake location.
#include "remote/remote_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xpc.h"
#include "service/client.h"
#include "service/session.h"
#include "support/scoped.h"

namespace companion::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives the same verdict for whatever path it is asked about and keeps the paths in order, so a
// test can check both where the location looked and how often.
class FakeProbe final : public FileProbe {
public:
    explicit FakeProbe(bool executable) : executable_(executable) {}
    bool isExecutableFile(const std::string& path) const override {
        asked.push_back(path);
        return executable_;
    }
    // Mutable because the interface's query is const, yet has to record the path.
    mutable std::vector<std::string> asked;

private:
    bool executable_;
};

TEST(RcloneLocation, LooksInTheBundlesHelpersOnly) {
    struct Case {
        const char* what;
        std::optional<std::string> bundle;
        bool executable;
        std::optional<std::string> path;
        std::vector<std::string> asked;
    };
    // Without a bundle the probe would say yes but must not be asked at all. A trailing slash on
    // the bundle must not double: "/A b.app/" gives "/A b.app/Contents/Helpers/rclone".
    const std::vector<Case> cases = {
        {"not run from a bundle", std::nullopt, true, std::nullopt, {}},
        {"an executable tool", "/Applications/C.app", true, "/Applications/C.app/Contents/Helpers/rclone",
         {"/Applications/C.app/Contents/Helpers/rclone"}},
        {"no tool", "/Applications/C.app", false, std::nullopt, {"/Applications/C.app/Contents/Helpers/rclone"}},
        {"a bundle path with a trailing slash", "/A b.app/", true, "/A b.app/Contents/Helpers/rclone",
         {"/A b.app/Contents/Helpers/rclone"}},
    };
    for (const auto& c : cases) {
        FakeProbe probe(c.executable);
        const RcloneLocation location(c.bundle, probe);
        EXPECT_EQ(location.rclonePath(), c.path) << c.what;
        EXPECT_EQ(probe.asked, c.asked) << c.what;
    }
}

// The real probe on real files: only a regular file the agent may run.
TEST(RcloneLocation, SystemProbeWantsAnExecutableRegularFile) {
    testing::TempDir dir("remote-test");
    ASSERT_TRUE(dir.made());
    const std::string helpers = dir.at("Contents/Helpers");
    std::filesystem::create_directories(helpers);
    // Sets the mode with chmod after writing, so the umask has no say in it. The full path it
    // returns serves as a link's target below.
    auto file = [&](const std::string& name, mode_t mode) {
        const std::string path = dir.at(name);
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    };
    struct Case {
        const char* what;
        std::function<void()> make;  // lays out Contents/Helpers/rclone
        bool installed;
    };
    const std::string tool = helpers + "/rclone";
    // Links are followed: one to an executable file counts and a dangling one does not. The folder
    // has its execute bits set, so it fails for not being a regular file.
    const std::vector<Case> cases = {
        {"missing", [] {}, false},
        {"executable file", [&] { file("Contents/Helpers/rclone", 0755); }, true},
        {"owner may execute", [&] { file("Contents/Helpers/rclone", 0700); }, true},
        {"not executable", [&] { file("Contents/Helpers/rclone", 0644); }, false},
        {"a folder", [&] { std::filesystem::create_directory(tool); ::chmod(tool.c_str(), 0755); }, false},
        {"link to an executable file", [&] { ::symlink(file("real-rclone", 0755).c_str(), tool.c_str()); }, true},
        {"dangling link", [&] { ::symlink(dir.at("nothing").c_str(), tool.c_str()); }, false},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, since creating a folder or a link fails over an
        // existing entry. A link is removed without touching its target, and a missing path is no
        // error.
        std::filesystem::remove_all(tool);
        c.make();
        // The temporary folder plays the bundle. A new location is built after the layout is made,
        // because a location decides once.
        const RcloneLocation location(dir.path(), systemFileProbe());
        EXPECT_EQ(location.rclonePath().has_value(), c.installed) << c.what;
        if (c.installed) {
            // For a link, the answer is the link's own path in Helpers, not the file it points to.
            EXPECT_EQ(*location.rclonePath(), tool) << c.what;
        }
    }
}

// Through a session on a real connection: the row is routed to the feature
// and answered with what the location found.
class Host final : public xpc::ListenerDelegate {
public:
    explicit Host(const RcloneLocation& location) : location_(location) {
        xpc::ListenerOptions options;
        options.socketPath = dir_.at("remote.sock");
        // The test's client runs in this same process, which the listener has to be told to admit.
        options.admitOwnProcess = true;
        listener_ = xpc::Listener::createWithServiceName("companion.remote-test", options);
        // The delegate is set before resume, so that a connection finds someone to accept it.
        listener_->setDelegate(this);
        std::string error;
        EXPECT_TRUE(listener_->resume(&error)) << error;
    }
    // Stops the listener while this object, its delegate, is still whole.
    ~Host() override { listener_->invalidate(); }
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        service::SessionServices services;
        services.rclone = &location_;
        // The session is exported before the connection resumes, so the first message already has
        // an object to go to.
        connection->setExportedObject(service::CompanionSession::create(connection, std::move(services)));
        connection->resume();
        return true;
    }
    std::unique_ptr<service::ServiceClient> connect() {
        std::string error;
        auto client = service::ServiceClient::connectToPath(listener_->socketPath(), &error);
        EXPECT_TRUE(client) << error;
        return client;
    }

private:
    // Sessions get a pointer to this location, so it must outlive the host. The test declares the
    // probe, the location, the host and the client in that order, and they are destroyed in
    // reverse.
    const RcloneLocation& location_;
    testing::TempDir dir_{"remote-host"};
    std::unique_ptr<xpc::Listener> listener_;
};

TEST(RemoteStorage, RcloneInstalledAnswersWhatTheLocationFound) {
    // Both verdicts get a new probe, location and host, as an earlier decision would otherwise
    // stick.
    for (const bool executable : {true, false}) {
        FakeProbe probe(executable);
        const RcloneLocation location("/Applications/C.app", probe);
        Host host(location);
        auto client = host.connect();
        ASSERT_TRUE(client);
        const auto out = client->call<service::Op::rcloneInstalledWithReply>({}, Clock::now() + 10s);
        // Checked before the replies are read, so a timeout or a lost connection shows its reason
        // instead of passing for "not installed".
        ASSERT_EQ(out.status, service::CallOutcome::Status::replied) << out.reason;
        EXPECT_EQ(std::get<0>(out.replies), executable);
        // Decided once: answering asks the file system nothing more.
        EXPECT_EQ(probe.asked.size(), 1u);
    }
}

}  // namespace
}  // namespace companion::remote

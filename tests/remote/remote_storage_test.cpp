// Remote storage's first row, rcloneInstalledWithReply:: the answer a client
// gets through a session built with a fake location (where the location
// looks is rclone/'s test).
#include "remote/remote_storage.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/xpc.h"
#include "remote_world.h"
#include "service/client.h"
#include "service/session.h"
#include "support/scoped.h"

namespace companion::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeProbe;

// Through a session on a real connection: the row is routed to the feature
// and answered with what the location found.
class Host final : public xpc::ListenerDelegate {
public:
    explicit Host(const rclone::RcloneLocation& location) : location_(location) {
        xpc::ListenerOptions options;
        options.socketPath = dir_.at("remote.sock");
        options.admitOwnProcess = true;
        listener_ = xpc::Listener::createWithServiceName("companion.remote-test", options);
        listener_->setDelegate(this);
        std::string error;
        EXPECT_TRUE(listener_->resume(&error)) << error;
    }
    ~Host() override { listener_->invalidate(); }
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        service::SessionServices services;
        services.rclone = &location_;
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
    const rclone::RcloneLocation& location_;
    companion::testing::TempDir dir_{"remote-host"};
    std::unique_ptr<xpc::Listener> listener_;
};

TEST(RemoteStorage, RcloneInstalledAnswersWhatTheLocationFound) {
    for (const bool executable : {true, false}) {
        FakeProbe probe(executable);
        const rclone::RcloneLocation location("/Applications/C.app", probe);
        Host host(location);
        auto client = host.connect();
        ASSERT_TRUE(client);
        const auto out = client->call<service::Op::rcloneInstalledWithReply>({}, Clock::now() + 10s);
        ASSERT_EQ(out.status, service::CallOutcome::Status::replied) << out.reason;
        EXPECT_EQ(std::get<0>(out.replies), executable);
        // Decided once: answering asks the file system nothing more.
        EXPECT_EQ(probe.asked.size(), 1u);
    }
}

}  // namespace
}  // namespace companion::remote

// The session over a real connection in process: the greeting, every row
// routed to its feature, late replies, the client proxy and the two work
// queues. The listener checks only the user here (no requirement is set).
#include "service/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/dispatch/dispatch.h"
#include "policy/path_policy.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/ipc/xpc.h"
#include "service/client.h"
#include "service/json_values.h"
#include "service/operations.h"
#include "service/protocol.h"
#include "support/scoped.h"

namespace companion::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::CallOutcome;
using service::Op;
using service::ServiceClient;

const service::OperationInfo& helloInfo() {
    return *service::operationByOrdinal(static_cast<std::uint16_t>(Op::helloWithReply));
}

template <class Predicate>
bool eventually(Predicate done, Clock::duration within = 5s) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives every admitted connection a session, as the agent does, and keeps
// the sessions for the test to inspect.
class SessionHost final : public xpc::ListenerDelegate {
public:
    // `services` gives each session's platform services (default: the real ones).
    explicit SessionHost(std::function<SessionServices()> services = {}) : services_(std::move(services)) {
        if (!dir_.made()) std::abort();
        xpc::ListenerOptions options;
        options.socketPath = dir_.at("session.sock");
        options.admitOwnProcess = true;
        listener_ = xpc::Listener::createWithServiceName("companion.session-test", options);
        listener_->setDelegate(this);
        std::string error;
        EXPECT_TRUE(listener_->resume(&error)) << error;
    }
    ~SessionHost() override { listener_->invalidate(); }

    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        auto session = CompanionSession::create(connection, services_ ? services_() : SessionServices{});
        connection->setExportedObject(session);
        {
            MutexLock lock(mutex_);
            sessions_.push_back(session);
        }
        connection->resume();
        return true;
    }

    const std::string& socketPath() const { return listener_->socketPath(); }

    // A client whose greeting was answered.
    std::unique_ptr<ServiceClient> connect() {
        std::string error;
        auto client = ServiceClient::connectToPath(socketPath(), &error);
        EXPECT_TRUE(client) << error;
        if (client) {
            EXPECT_EQ(client->call(helloInfo(), {}, Clock::now() + 10s).status, CallOutcome::Status::replied);
        }
        return client;
    }

    std::shared_ptr<CompanionSession> session(std::size_t index) const {
        MutexLock lock(mutex_);
        return index < sessions_.size() ? sessions_[index] : nullptr;
    }

private:
    std::function<SessionServices()> services_;
    testing::TempDir dir_{"session-test"};
    std::unique_ptr<xpc::Listener> listener_;
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<CompanionSession>> sessions_ GUARDED_BY(mutex_);
};

TEST(SessionGreeting, AnswersVersionTwoAndQuestionMarkOutsideABundle) {
    SessionHost host;
    std::string error;
    auto client = ServiceClient::connectToPath(host.socketPath(), &error);
    ASSERT_TRUE(client) << error;
    const CallOutcome out = client->call(helloInfo(), {}, Clock::now() + 10s);
    ASSERT_EQ(out.status, CallOutcome::Status::replied) << out.reason;
    // This test program does not run from a bundle.
    EXPECT_EQ(out.values, nlohmann::json::array({2, "?"}));
    EXPECT_EQ(companionVersion(), "?");

    auto session = host.session(0);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->clientPID, ::getpid());
    auto connection = session->connection.lock();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->processIdentifier(), ::getpid());
    EXPECT_EQ(session->work->label(), "companion.work");
    EXPECT_EQ(session->work->qos(), dispatch::QoS::userInitiated);
    EXPECT_EQ(session->axQueue->label(), "companion.accessibility");
    EXPECT_EQ(session->axQueue->qos(), dispatch::QoS::userInitiated);
}

// A word that fits a value of `type` for the command-line encoding: the
// type's default value, printed as the client prints replies.
std::string wordFor(wire::WireType type) {
    std::string bytes;
    wire::Writer w(bytes);
    wire::visitWireType(type, [&](auto tag) { wire::encode(w, typename decltype(tag)::type{}); });
    wire::Reader r({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    const auto value = readWireAsJson(type, r);
    if (!value) return "";
    return value->is_string() ? value->get<std::string>() : value->dump();
}

// Every row is routed to its feature and answers (here with default
// arguments, refused or answered as without rclone), the one-way rows
// included, each from the queue its row names (the main queue's rows too),
// and the connection serves on.
TEST(SessionOperations, EveryRowAnswersFromItsFeature) {
    // The care rows read and write preferences and run tools: a home and a
    // system root of the test's own, and a Finder identifier no other test's
    // Finder has.
    testing::TempDir world("session-care");
    ASSERT_TRUE(world.made());
    testing::ScopedEnv home("COMPANION_HOME", world.at("home").c_str());
    testing::ScopedEnv root("COMPANION_SYSTEM_ROOT", world.at("root").c_str());
    SessionHost host([] {
        SessionServices services;
        services.finderIdentifier = "com.example.session-test-finder-" + std::to_string(::getpid());
        return services;
    });
    auto client = host.connect();
    ASSERT_TRUE(client);
    const auto unansweredBefore = service::unansweredReplies();
    // Outside a bundle there is no bundled rclone. A null answer: replied,
    // with a value that depends on the machine (its stale mounts).
    using json = nlohmann::json;
    const std::map<Op, json> built = {
        {Op::helloWithReply, json::array({2, "?"})},
        {Op::rcloneInstalledWithReply, json::array({false})},
        {Op::rcloneRemotesWithReply, json::array({""})},
        {Op::rcloneAuthorizeWithType, json::array({"invalid"})},
        {Op::rcloneTestWithConnection, json::array({false, "invalid"})},
        {Op::rcloneStatWithConnection, json::array({-1, ""})},
        {Op::rcloneMountWithId, json::array({false, "invalid"})},
        {Op::stopRcloneMountWithId, json::array()},
        {Op::unmountWithPath, json::array({false})},
        {Op::staleRcloneMountsWithReply, nullptr},
        {Op::stopStaleRcloneMountWithPid, json::array({false})},
        {Op::sshHomeWithHost, json::array({nullptr})},
        {Op::rcloneSyncWithId, json::array({-1})},
        {Op::cancelSyncWithId, json::array()},
        {Op::runMaintenance, json::array({true, ""})},
        {Op::finderGetInfoWithPaths, json::array({false})},
        {Op::desktopServicesWithReply, json::array({false, false})},
        {Op::setDesktopServicesWithNoNetworkStores, json::array({true})},
        {Op::finderRemovesOldTrashWithReply, json::array({false})},
        {Op::setFinderRemovesOldTrash, json::array({true})},
        {Op::relaunchFinderWithReply, json::array({false})},
        {Op::resetPermissionsWithServices, json::array({true, ""})},
        {Op::restartRecentItemsWithReply, json::array()},
        {Op::uninstallApps, json::array({json::object()})},
        {Op::launchctlStateWithReply, nullptr},
        {Op::setLaunchItemWithLabel, json::array({false, "invalid"})},
        {Op::removeLaunchItemWithLabel, json::array({false, "invalid"})},
        {Op::loginItemsWithReply, nullptr},
        {Op::removeLoginItemWithName, json::array({false})},
        // No disk-image, file-provider or backup tool on this machine: their
        // listings are empty.
        {Op::vaultCreateWithPath, json::array({-1, "invalid"})},
        {Op::vaultAttachWithPath, json::array({-1, "", "invalid"})},
        {Op::vaultDetachWithMountPoint, json::array({-1, "invalid"})},
        {Op::attachedImagesWithReply, json::array({""})},
        {Op::encryptedArchiveWithItems, json::array({-1, "invalid"})},
        {Op::evictFromCloudWithPaths, json::array({0})},
        {Op::downloadFromCloudWithPaths, json::array({0})},
        {Op::gitStatusWithRoot, json::array({-1, ""})},
        {Op::timeMachineBackupsWithReply, json::array({""})},
        // No desktop here: not trusted.
        {Op::accessibilityWithPrompt, json::array({false})},
        {Op::detectDialogWithPid, json::array({json::array(), false, -25211})},
        {Op::finderFoldersWithReply, json::array({json::array()})},
        {Op::navigateDialogWithPid, json::array({false})},
    };
    // The client calls from another thread while this one runs the main queue.
    std::thread caller([&] {
        for (const auto& op : service::operations()) {
            std::vector<std::string> words;
            for (auto type : op.arguments) words.push_back(wordFor(type));
            const CallOutcome out = client->call(op, words, Clock::now() + 10s);
            EXPECT_EQ(out.status, op.hasReply ? CallOutcome::Status::replied : CallOutcome::Status::sent)
                << op.selector << ": " << out.reason;
            const auto answer = built.find(static_cast<Op>(op.ordinal));
            if (answer == built.end()) {
                ADD_FAILURE() << op.selector << ": no expected answer in this test";
            } else if (!answer->second.is_null()) {
                EXPECT_EQ(out.values, answer->second) << op.selector;
            }
        }
        dispatch::mainQueue()->async([] { dispatch::stopMainLoop(); });
    });
    dispatch::runMainLoop();
    caller.join();
    const CallOutcome hello = client->call(helloInfo(), {}, Clock::now() + 10s);
    EXPECT_EQ(hello.status, CallOutcome::Status::replied);
    EXPECT_EQ(service::unansweredReplies(), unansweredBefore);
}

// The registries as a feature sees them: an identifier given again replaces
// its entry, a lookup leaves it, a take hands it over once; teardown takes
// what is left, mounts in identifier order.
TEST(SessionRegistries, AddFindTakeAndTakeAll) {
    SessionHost host;
    auto client = host.connect();
    ASSERT_TRUE(client);
    auto session = host.session(0);
    ASSERT_TRUE(session);
    remote::SessionRegistry& registries = *session;
    registries.addMount("b", MountEntry{nullptr, "/B"});
    registries.addMount("a", MountEntry{nullptr, "/A"});
    registries.addMount("a", MountEntry{nullptr, "/A2"});
    EXPECT_EQ(session->registeredCount(), 2u);
    auto a = registries.takeMount("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->point, "/A2");
    EXPECT_FALSE(registries.takeMount("a"));
    registries.addMount("a", MountEntry{nullptr, "/A3"});

    platform::SpawnOptions sleeper;
    sleeper.executable = "/bin/sleep";
    sleeper.arguments = {"30"};
    std::string error;
    auto first = platform::RunningProcess::start(sleeper, &error);
    auto second = platform::RunningProcess::start(sleeper, &error);
    ASSERT_TRUE(first && second) << error;
    registries.addSync("s", first);
    registries.addSync("s", second);
    EXPECT_EQ(registries.findSync("s"), second);
    EXPECT_EQ(registries.findSync("s"), second);
    EXPECT_EQ(registries.findSync("other"), nullptr);
    EXPECT_EQ(session->registeredCount(), 3u);

    const auto taken = session->takeAll();
    ASSERT_EQ(taken.mounts.size(), 2u);
    EXPECT_EQ(taken.mounts[0].point, "/A3");
    EXPECT_EQ(taken.mounts[1].point, "/B");
    ASSERT_EQ(taken.syncs.size(), 1u);
    EXPECT_EQ(taken.syncs[0], second);
    EXPECT_EQ(session->registeredCount(), 0u);
    EXPECT_FALSE(registries.takeSync("s"));
    first->terminate();
    second->terminate();
}

// Work that ends after its client has gone answers into the void: nothing
// fails, nothing is counted as unanswered, and others are served on.
TEST(SessionReplies, ReplyAfterTheClientQuitIsDropped) {
    SessionHost host;
    auto client = host.connect();
    ASSERT_TRUE(client);
    auto session = host.session(0);
    ASSERT_TRUE(session);
    const auto unansweredBefore = service::unansweredReplies();

    // A reply still held by queued work while the client quits.
    service::ReplyOf<Op::helloWithReply> late(session->connection, 77, true);
    auto connection = session->connection.lock();
    ASSERT_TRUE(connection);
    client.reset();
    ASSERT_TRUE(eventually([&] { return !connection->isValid(); }));
    dispatch::Semaphore answered;
    session->work->async([&] {
        late(kProtocolVersion, "late");
        answered.signal();
    });
    ASSERT_TRUE(answered.waitUntil(Clock::now() + 5s));
    EXPECT_FALSE(late.pending());
    EXPECT_FALSE(connection->send("dropped"));

    // The same once the connection object itself is gone.
    connection.reset();
    ASSERT_TRUE(eventually([&] { return session->connection.expired(); }));
    service::ReplyOf<Op::helloWithReply> later(session->connection, 78, true);
    later(kProtocolVersion, "later");
    EXPECT_FALSE(later.pending());

    // A client that pipelines greetings and quits without reading: every
    // reply meets a closed socket.
    std::string error;
    auto raw = xpc::ClientConnection::connectToPath(host.socketPath(), &error);
    ASSERT_TRUE(raw) << error;
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(raw->send(service::encodeCall<Op::helloWithReply>(i + 1, {})));
    raw.reset();
    auto quitter = host.session(1);
    ASSERT_TRUE(quitter);
    EXPECT_TRUE(eventually([&] { return quitter->connection.expired(); }));

    EXPECT_EQ(service::unansweredReplies(), unansweredBefore);
    EXPECT_TRUE(host.connect());
}

TEST(SessionClientProxy, ReachesTheClientUntilTheConnectionIsGone) {
    SessionHost host;
    auto client = host.connect();
    ASSERT_TRUE(client);
    auto session = host.session(0);
    ASSERT_TRUE(session);

    auto proxy = session->clientProxy();
    ASSERT_TRUE(proxy);
    proxy->syncOutput({"sync-1", "Copied (new): a.txt"});
    proxy->rcloneMountEnded({"mount-1"});
    auto first = client->nextNotification(Clock::now() + 5s);
    auto second = client->nextNotification(Clock::now() + 5s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->info->selector, "syncOutput:line:");
    EXPECT_EQ(first->arguments, nlohmann::json::array({"sync-1", "Copied (new): a.txt"}));
    EXPECT_EQ(second->info->selector, "rcloneMountEnded:");
    EXPECT_EQ(second->arguments, nlohmann::json::array({"mount-1"}));

    // A sync's lines of one read, sent together: each its own notification,
    // in order, an empty line and long ones (one-, two- and four-byte text
    // lengths) included. Two reads in a row, framed in the same buffer (the
    // second while the first may still be unsent), and one of another sync.
    const std::vector<std::string> lines = {"{\"level\":\"info\"}", "",
                                            std::string(300, 'x'),  std::string(70000, 'y'),
                                            "Copi\u00e9 \u2713",    std::string(24, 'z'),
                                            std::string(255, 'w')};
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    session->syncOutputLines("sync-2", views);
    session->syncOutputLines("sync-2", std::span(views).subspan(2));
    session->syncOutputLines("sync-3", std::span(views).first(1));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& line : lines) expected.emplace_back("sync-2", line);
    for (std::size_t i = 2; i < lines.size(); ++i) expected.emplace_back("sync-2", lines[i]);
    expected.emplace_back("sync-3", lines[0]);
    for (const auto& [id, line] : expected) {
        auto n = client->nextNotification(Clock::now() + 5s);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->info->selector, "syncOutput:line:");
        EXPECT_EQ(n->arguments, nlohmann::json::array({id, line}));
    }

    client.reset();
    EXPECT_TRUE(eventually([&] { return !session->clientProxy(); }));
    // A proxy taken before still sends, into nothing.
    proxy->rcloneMountEnded({"mount-1"});
    proxy.reset();
    // The session holds its connection weakly: once the connection ends,
    // nothing keeps it.
    EXPECT_TRUE(eventually([&] { return session->connection.expired(); }));
    EXPECT_FALSE(session->clientProxy());
}

// Two blocks that each wait for the other to start: they meet on `work`
// (concurrent); on `axQueue` (serial) the first waits in vain.
TEST(SessionQueues, WorkRunsBlocksTogetherAxQueueOneAtATime) {
    SessionHost host;
    auto client = host.connect();
    ASSERT_TRUE(client);
    auto session = host.session(0);
    ASSERT_TRUE(session);

    struct Case {
        const char* what;
        std::shared_ptr<dispatch::Queue> queue;
        bool overlap;
        Clock::duration patience;
    };
    const std::vector<Case> cases = {
        {"work", session->work, true, 5s},
        {"axQueue", session->axQueue, false, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dispatch::Semaphore firstStarted;
        dispatch::Semaphore secondStarted;
        dispatch::Semaphore done;
        std::atomic<bool> firstMet{false};
        std::atomic<bool> secondMet{false};
        c.queue->async([&] {
            firstStarted.signal();
            firstMet = secondStarted.waitUntil(Clock::now() + c.patience);
            done.signal();
        });
        c.queue->async([&] {
            secondStarted.signal();
            secondMet = firstStarted.waitUntil(Clock::now() + c.patience);
            done.signal();
        });
        ASSERT_TRUE(done.waitUntil(Clock::now() + 10s));
        ASSERT_TRUE(done.waitUntil(Clock::now() + 10s));
        EXPECT_EQ(firstMet.load(), c.overlap);
        EXPECT_TRUE(secondMet.load());
    }
}

// The quick checks of the remote and sync rows answer on the connection's
// queue: with `work` held by a block, each refusal still comes back, while a
// call that passes its check waits for `work` and is answered once it frees.
TEST(SessionChecks, RefusalsAnswerWhileWorkIsHeld) {
    auto work = dispatch::SerialQueue::create("companion.work.held");
    SessionHost host([&] {
        SessionServices services;
        services.work = work;
        return services;
    });
    auto client = host.connect();
    ASSERT_TRUE(client);
    // Shared with the block, which may still be leaving its wait when the
    // test ends; released on every way out.
    auto holding = std::make_shared<dispatch::Semaphore>();
    auto release = std::make_shared<dispatch::Semaphore>();
    work->async([holding, release] {
        holding->signal();
        release->waitUntil(Clock::time_point::max());
    });
    ASSERT_TRUE(holding->waitUntil(Clock::now() + 5s));
    struct Releaser {
        std::shared_ptr<dispatch::Semaphore> semaphore;
        ~Releaser() { semaphore->signal(); }
    } releaser{release};

    const auto soon = [] { return Clock::now() + 3s; };
    const std::string montage = montageRoots().front() + "/x";
    using Sync = RcloneSyncArguments;
    const std::vector<std::pair<const char*, Sync>> syncs = {
        {"relative source", Sync{"s", "src", "loc:x", false, false, {}, std::nullopt, false}},
        {"destination without a colon", Sync{"s", "/src", "loc", false, false, {}, std::nullopt, false}},
        {"control character in the destination", Sync{"s", "/src", "loc:x\t", false, false, {}, std::nullopt, false}},
        {"empty trash root", Sync{"s", "/src", "loc:x", true, false, {}, std::string(), false}},
        {"control character in an exclude", Sync{"s", "/src", "loc:x", false, false, {"a\nb"}, std::nullopt, false}},
    };
    for (const auto& [what, arguments] : syncs) {
        auto out = client->call<Op::rcloneSyncWithId>(arguments, soon());
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << what << ": " << out.reason;
        EXPECT_EQ(std::get<0>(out.replies), -1) << what;
    }
    {
        auto out = client->call<Op::rcloneMountWithId>(
            {"bad_id", {{"kind", "sftp"}, {"host", "h"}}, montage, "v", false}, soon());
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << out.reason;
        EXPECT_EQ(out.replies, std::make_tuple(false, std::string("invalid")));
        out = client->call<Op::rcloneMountWithId>(
            {"id", {{"kind", "sftp"}, {"host", "-oProxyCommand=x"}}, montage, "v", false}, soon());
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << out.reason;
        EXPECT_EQ(out.replies, std::make_tuple(false, std::string("invalid")));
    }
    {
        auto out = client->call<Op::rcloneTestWithConnection>({{{"kind", "ftp"}}}, soon());
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << out.reason;
        EXPECT_EQ(out.replies, std::make_tuple(false, std::string("invalid")));
    }
    {
        auto out = client->call<Op::rcloneStatWithConnection>({{{"kind", "s3"}, {"provider", "-x"}}, "b"}, soon());
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << out.reason;
        EXPECT_EQ(out.replies, std::make_tuple(std::int32_t{-1}, std::string()));
    }
    {
        auto out = client->call<Op::rcloneAuthorizeWithType>({"drive", "ok", {{"client-id", "x"}}}, soon());
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << out.reason;
        EXPECT_EQ(std::get<0>(out.replies), std::optional<std::string>("invalid"));
    }
    {
        auto out = client->call<Op::sshHomeWithHost>({"-oProxyCommand=x", "", 0, ""}, soon());
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << out.reason;
        EXPECT_EQ(std::get<0>(out.replies), std::nullopt);
    }
    {
        auto out = client->call<Op::unmountWithPath>({"/etc", true}, soon());
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << out.reason;
        EXPECT_FALSE(std::get<0>(out.replies));
        auto stale = client->call<Op::stopStaleRcloneMountWithPid>({-1}, soon());
        ASSERT_EQ(stale.status, CallOutcome::Status::replied) << stale.reason;
        EXPECT_FALSE(std::get<0>(stale.replies));
    }

    // Passes the check (its remote is looked up, its source asked for, on
    // `work`): no answer while `work` is held, the refusal once it frees.
    std::atomic<bool> answered{false};
    TypedOutcome<Op::rcloneSyncWithId> late;
    std::thread caller([&] {
        late = client->call<Op::rcloneSyncWithId>(
            Sync{"s", "/no/such/companion/source", "nope:x", false, false, {}, std::nullopt, false},
            Clock::now() + 20s);
        answered = true;
    });
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(answered.load()) << "answered without `work`";
    release->signal();
    caller.join();
    ASSERT_EQ(late.status, CallOutcome::Status::replied) << late.reason;
    EXPECT_EQ(std::get<0>(late.replies), -1);
}

}  // namespace
}  // namespace companion::service

// The uninstaller, launch items and login items through the running agent:
// real bundles and property lists in a temporary system root and home, a
// recording launchctl, the script host stand-in that really runs the
// administrator lines, running copies of applications (one quits, one
// ignores SIGTERM), calls over the socket and through companionctl. The unit
// suite in tests/care covers the rules case by case; this one shows the
// wiring and the queues.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "care/care_world.h"
#include "care/script_host.h"
#include "platform/os/child_process.h"
#include "platform/ipc/xpc.h"
#include "service/client.h"
#include "service/protocol.h"
#include "support/process_status.h"
#include "support/agent_fixture.h"
#include "support/line_reader.h"
#include "support/recording_tool.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using service::CallOutcome;
using service::Op;
using Args = std::vector<std::string>;

// launchctl names a user's session by number, so the expected argument lists are built from this:
// for uid 501 the domain is "gui/501" and a target is "gui/501/com.example.care.user".
const std::string kUid = std::to_string(::getuid());

class E2eCare : public AgentTest {
protected:
    E2eCare() : AgentTest("care") {}
    void SetUp() override { ASSERT_TRUE(world_.made()); }
    void TearDown() override {
        for (auto& process : running_) {
            process.signalGroup(SIGKILL);
            process.waitUntilExit();
        }
        AgentTest::TearDown();
    }

    void startAgent() {
        AgentTest::startAgent({{"COMPANION_SYSTEM_ROOT", world_.root()}, {"COMPANION_HOME", world_.home()}});
    }
    // companionctl's one line of reply values.
    json ctl(const Args& arguments) { return ctlValues(arguments, 90s); }
    // Starts the bundle's main executable with `argument`, as the user would.
    void launch(const std::string& app, const std::string& name, const std::string& argument) {
        auto process = launchCopy(app, name, argument);
        ASSERT_TRUE(process);
        running_.push_back(std::move(*process));
    }
    std::string plist(const std::string& folder, const std::string& label) {
        const std::string path = folder + "/" + label + ".plist";
        writeText(path, plistOf({{"Label", label}}, "  <key>RunAtLoad</key><true/>\n"));
        return path;
    }

    CareWorld world_{"e2e-care"};
    RecordingTool launchctl_{world_.root(), "/bin/launchctl"};
    ScriptHost host_{world_.root()};
    std::vector<platform::Process> running_;
};

// The status table over real bundles: a copy that quits is waited for and
// moved; one that ignores SIGTERM keeps its group in place as "running"
// after the 15 s wait; refused paths are "invalid"; items whose names are
// taken in the Trash go under " 2". No password is asked for.
TEST_F(E2eCare, UninstallerStatusTableWithRunningCopies) {
    const std::string example =
        makeBundle(world_.applications(), "Example App", {"com.example.care.app", std::string("Example App"), {}});
    const std::string polite = makeBundle(world_.applications(), "Polite", {"com.example.care.e2e.polite", {}, {}});
    BundleRecipe stubbornRecipe{"com.example.care.e2e.stubborn", {}, {}};
    stubbornRecipe.executableFrom = std::string(COMPANION_HELPERS_DIR) + "/process_child";
    const std::string stubborn = makeBundle(world_.home() + "/Applications", "Stubborn", stubbornRecipe);
    const std::string ours = makeBundle(world_.applications(), "Tavio Files", {"es.quillorbit.tavio", {}, {}});
    const std::string pages = makeBundle(world_.applications(), "Pages", {"com.apple.iWork.Pages", {}, {}});
    const std::string numbers = makeBundle(world_.applications(), "Numbers", {"com.apple.iWork.Numbers", {}, {}, true});
    const std::string nested = makeBundle(world_.applications("Games"), "Nested", {"com.example.care.nested", {}, {}});
    fs::create_directory_symlink(example, world_.applications("Alias.app"));
    const std::string prefs = world_.libraryItem("Preferences/com.example.care.app.plist");
    const std::string support = world_.libraryItem("Application Support/EXAMPLE APP", true);
    const std::string wrong = world_.libraryItem("Preferences/com.example.care.application.plist");
    const std::string politeCache = world_.libraryItem("Caches/com.example.care.e2e.polite", true);
    const std::string stubbornState =
        world_.libraryItem("Saved Application State/com.example.care.e2e.stubborn.savedState", true);
    writeText(world_.trash("Example App.app"), "earlier");
    writeText(world_.trash("com.example.care.app.plist"), "earlier");

    launch(polite, "Polite", "60");
    launch(stubborn, "Stubborn", "stubborn");
    ASSERT_TRUE(LineReader(running_[1].fd(platform::Stream::output)).next(10s)) << "the stubborn copy did not start";

    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const auto started = Clock::now();
    auto answer = client->call<Op::uninstallApps>({{{example, prefs, support, wrong},
                                                    {polite, politeCache},
                                                    {stubborn, stubbornState},
                                                    {ours},
                                                    {pages},
                                                    {numbers},
                                                    {nested},
                                                    {world_.applications("Alias.app")},
                                                    {}}},
                                                  Clock::now() + 90s);
    const auto took = Clock::now() - started;
    ASSERT_EQ(answer.status, CallOutcome::Status::replied) << answer.reason;
    const std::map<std::string, std::string> expected{{example, ""},
                                                      {prefs, ""},
                                                      {support, ""},
                                                      {wrong, "invalid"},
                                                      {polite, ""},
                                                      {politeCache, ""},
                                                      {stubborn, "running"},
                                                      {stubbornState, "running"},
                                                      {ours, "invalid"},
                                                      {pages, "invalid"},
                                                      {numbers, ""},
                                                      {nested, "invalid"},
                                                      {world_.applications("Alias.app"), "invalid"}};
    EXPECT_EQ(std::get<0>(answer.replies), expected);
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, std::chrono::duration<double>(30 * kSlowdown));

    EXPECT_TRUE(present(world_.trash("Example App 2.app/Contents/Info.plist")));
    EXPECT_TRUE(present(world_.trash("com.example.care.app 2.plist")));
    EXPECT_TRUE(present(world_.trash("EXAMPLE APP")));
    EXPECT_TRUE(present(world_.trash("Polite.app")));
    EXPECT_TRUE(present(world_.trash("Numbers.app")));
    for (const std::string& kept : {stubborn, stubbornState, ours, pages, nested, wrong}) {
        EXPECT_TRUE(present(kept)) << kept;
    }
    EXPECT_TRUE(running_[0].waitUntil(Clock::now() + 1s)) << "the polite copy still runs";
    EXPECT_TRUE(running_[1].isRunning());
    EXPECT_TRUE(host_.scripts().empty());
}

// A copy that quits at once: its group moves after the next check finds it
// gone plus the half-second settle, not after the whole wait.
TEST_F(E2eCare, AQuittingCopyIsMovedAfterTheSettle) {
    const std::string app = makeBundle(world_.applications(), "Quick", {"com.example.care.e2e.quick", {}, {}});
    launch(app, "Quick", "60");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const auto started = Clock::now();
    auto answer = client->call<Op::uninstallApps>({{{app}}}, Clock::now() + 30s);
    const auto took = Clock::now() - started;
    ASSERT_EQ(answer.status, CallOutcome::Status::replied) << answer.reason;
    EXPECT_EQ(std::get<0>(answer.replies), (std::map<std::string, std::string>{{app, ""}}));
    // At least the half-second settle must pass. The upper bound, 2.5 s before scaling, is far
    // below the 15 s wait, so a version that sat out the whole wait would fail here.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, std::chrono::duration<double>(2.5 * kSlowdown));
    EXPECT_TRUE(running_[0].waitUntil(Clock::now() + 1s));
}

// Calls in flight at once on one connection: each check hands what it
// prepared to its own handler, so every reply holds exactly its request's
// paths, identical requests included.
TEST_F(E2eCare, PipelinedUninstallsEachAnswerTheirOwnRequest) {
    std::vector<service::UninstallAppsArguments> requests;
    for (const std::string name : {"One", "Two", "Three"}) {
        const std::string id = "com.example.care." + name;
        const std::string app = makeBundle(world_.applications(), name, {id, {}, {}});
        requests.push_back(
            {{{app, world_.libraryItem("Caches/" + id, true), world_.library("Logs/" + id + ".missing")}}});
    }
    requests.push_back(requests[2]);  // the same again: the bundle has gone by then
    startAgent();
    std::string error;
    auto connection = xpc::ClientConnection::connectToPath(socket(), &error);
    ASSERT_TRUE(connection) << error;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_TRUE(connection->send(service::encodeCall<Op::uninstallApps>(100 + i, requests[i])));
    }
    std::map<std::uint64_t, std::map<std::string, std::string>> replies;
    std::string payload;
    while (replies.size() < requests.size() &&
           connection->receive(payload, Clock::now() + 30s) == xpc::ClientConnection::Receive::frame) {
        const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                  payload.size());
        auto header = wire::decodeHeader(frame);
        ASSERT_TRUE(header);
        ASSERT_EQ(header->kind, wire::MessageKind::reply);
        std::tuple<wire::StringMap> values;
        wire::Reader reader(header->values);
        ASSERT_TRUE(wire::decodeTuple(reader, values));
        replies[header->id] = std::get<0>(values);
    }
    ASSERT_EQ(replies.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        std::vector<std::string> keys;
        for (const auto& [path, status] : replies[100 + i]) keys.push_back(path);
        std::vector<std::string> sent = requests[i].applications[0];
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(keys, sent) << "call " << i;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& group = requests[i].applications[0];
        // Checked at arrival: the first of two identical calls moved the
        // bundle; the second found the same entry or nothing.
        EXPECT_EQ(replies[100 + i].at(group[2]), "invalid");
    }
    const auto& twice = requests[2].applications[0];
    EXPECT_EQ(replies[102].at(twice[0]) + replies[103].at(twice[0]), "invalid") << "moved once, refused once";
}

// Bundles the user cannot move (here: on another file system than the
// Trash, owned by root) go through one administrator prompt for the whole
// request, called through companionctl; the same names get " 2", " 3".
TEST_F(E2eCare, UninstallerAdministratorFallbackThroughCompanionctl) {
    if (::geteuid() != 0) GTEST_SKIP() << "the fallback's stand-ins need root";
    if (::mount("tmpfs", world_.applications().c_str(), "tmpfs", 0, "size=16m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs";
    }
    struct Unmount {
        std::string point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{world_.applications()};
    fs::create_directories(world_.applications("Utilities"));
    const std::string first = makeBundle(world_.applications(), "Dup", {"com.example.care.dup", {}, {}});
    const std::string second =
        makeBundle(world_.applications("Utilities"), "Dup", {"com.example.care.dup.two", {}, {}});
    const std::string kept = makeBundle(world_.applications(), "Kept", {"com.example.care.kept", {}, {}});
    writeText(world_.trash("Dup.app"), "earlier");
    startAgent();

    const json moved = ctl({"uninstallApps:reply:", json::array({json::array({first}), json::array({second})}).dump()});
    EXPECT_EQ(moved, json::array({json{{first, ""}, {second, ""}}}));
    EXPECT_EQ(readText(world_.trash("Dup.app")), "earlier");
    EXPECT_THAT(readText(world_.trash("Dup 2.app/Contents/Info.plist")), ::testing::HasSubstr("com.example.care.dup<"));
    EXPECT_THAT(readText(world_.trash("Dup 3.app/Contents/Info.plist")),
                ::testing::HasSubstr("com.example.care.dup.two"));
    EXPECT_EQ(host_.scripts().size(), 1u);

    host_.mode("cancel");
    EXPECT_EQ(ctl({"uninstallApps:reply:", json::array({json::array({kept})}).dump()}),
              json::array({json{{kept, "cancelled"}}}));
    EXPECT_TRUE(present(kept + "/Contents/Info.plist"));
}

// Launch items in the three domains with real property lists: the argument
// lists as recorded, one prompt per administrator step, refusals before
// anything runs.
TEST_F(E2eCare, LaunchItemsInEveryDomain) {
    const std::string userFolder = world_.home() + "/Library/LaunchAgents";
    const std::string user = plist(userFolder, "com.example.care.user");
    const std::string agent = plist(world_.root() + "/Library/LaunchAgents", "com.example.care.agent");
    const std::string daemon = plist(world_.root() + "/Library/LaunchDaemons", "com.example.care.daemon");
    writeText(world_.trash("com.example.care.agent.plist"), "earlier");
    const std::string listing = "PID\tStatus\tLabel\n-\t0\tcom.example.care.user\n";
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);

    // Refusals: nothing runs.
    const struct {
        std::string label, plist, domain;
    } refused[] = {{"com.example.care.user", user, "User"},
                   {"com.example.care.user", user, "agent"},
                   {"com.example.care.agent", agent, "user"},
                   {"com.example.care.other", user, "user"},
                   {"-com.example.care.user", user, "user"},
                   {"com.example.care.user", userFolder + "/../LaunchAgents/sub/x.plist", "user"}};
    for (const auto& r : refused) {
        auto set = client->call<Op::setLaunchItemWithLabel>({r.label, r.plist, r.domain, true}, Clock::now() + 10s);
        ASSERT_EQ(set.status, CallOutcome::Status::replied);
        EXPECT_EQ(set.replies, std::make_tuple(false, std::string("invalid"))) << r.label << " " << r.domain;
        auto removed = client->call<Op::removeLaunchItemWithLabel>({r.label, r.plist, r.domain}, Clock::now() + 10s);
        EXPECT_EQ(removed.replies, std::make_tuple(false, std::string("invalid"))) << r.label << " " << r.domain;
    }
    EXPECT_TRUE(launchctl_.calls().empty());
    EXPECT_TRUE(host_.scripts().empty());

    // A user item: both commands, no prompt, success even though the tool fails.
    launchctl_.answer({"", "Bootstrap failed: 5: Input/output error\n", 5});
    auto enabled =
        client->call<Op::setLaunchItemWithLabel>({"com.example.care.user", user, "user", true}, Clock::now() + 30s);
    EXPECT_EQ(enabled.replies, std::make_tuple(true, std::string()));
    EXPECT_EQ(launchctl_.argumentLists(), (std::vector<Args>{{"enable", "gui/" + kUid + "/com.example.care.user"},
                                                             {"bootstrap", "gui/" + kUid, user}}));
    EXPECT_TRUE(host_.scripts().empty());

    // The listings, raw.
    launchctl_.clear();
    launchctl_.answers({{"disabled services = {\n}\n", "", 0}, {listing, "", 0}});
    EXPECT_EQ(ctl({"launchctlStateWithReply:"}), json::array({"disabled services = {\n}\n", listing}));
    EXPECT_EQ(launchctl_.argumentLists(), (std::vector<Args>{{"print-disabled", "gui/" + kUid}, {"list"}}));

    if (::geteuid() != 0) GTEST_SKIP() << "the administrator shell runs as whoever runs the host";
    // A daemon switched off: one prompt, both commands.
    launchctl_.clear();
    launchctl_.answer({"", "", 0});
    EXPECT_EQ(ctl({"setLaunchItemWithLabel:plist:domain:enabled:reply:", "com.example.care.daemon", daemon, "daemon",
                   "false"}),
              json::array({true, ""}));
    EXPECT_EQ(launchctl_.argumentLists(),
              (std::vector<Args>{{"disable", "system/com.example.care.daemon"}, {"bootout", "system", daemon}}));
    EXPECT_EQ(host_.scripts().size(), 1u);

    // An agent removed: disabled (one prompt), then moved under " 2" (another).
    launchctl_.clear();
    auto removed =
        client->call<Op::removeLaunchItemWithLabel>({"com.example.care.agent", agent, "agent"}, Clock::now() + 30s);
    EXPECT_EQ(removed.replies, std::make_tuple(true, std::string()));
    EXPECT_EQ(launchctl_.argumentLists(), (std::vector<Args>{{"disable", "gui/" + kUid + "/com.example.care.agent"},
                                                             {"bootout", "gui/" + kUid, agent}}));
    EXPECT_FALSE(present(agent));
    EXPECT_EQ(readText(world_.trash("com.example.care.agent.plist")), "earlier");
    EXPECT_THAT(readText(world_.trash("com.example.care.agent 2.plist")),
                ::testing::HasSubstr("com.example.care.agent"));
    EXPECT_EQ(host_.scripts().size(), 3u);

    // A user item removed without any prompt.
    auto userRemoved =
        client->call<Op::removeLaunchItemWithLabel>({"com.example.care.user", user, "user"}, Clock::now() + 30s);
    EXPECT_EQ(userRemoved.replies, std::make_tuple(true, std::string()));
    EXPECT_TRUE(present(world_.trash("com.example.care.user.plist")));
    EXPECT_EQ(host_.scripts().size(), 3u);

    // Cancelled: the daemon's file stays, the reply carries the prompt's text.
    host_.mode("cancel");
    EXPECT_EQ(ctl({"removeLaunchItemWithLabel:plist:domain:reply:", "com.example.care.daemon", daemon, "daemon"}),
              json::array({false, "User canceled."}));
    EXPECT_TRUE(present(daemon));
}

TEST_F(E2eCare, LoginItemsThroughSystemEvents) {
    // Each row is a name, a tab and a path. The second name contains quotation marks, which must
    // come through the listing unchanged and be escaped when the name is put into a script.
    host_.loginItems({"Helper\t/Applications/Helper.app", "Say \"hi\"\t/Applications/Odd.app"});
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    auto listed = client->call<Op::loginItemsWithReply>({}, Clock::now() + 30s);
    ASSERT_EQ(listed.status, CallOutcome::Status::replied);
    EXPECT_EQ(std::get<0>(listed.replies), "Helper\t/Applications/Helper.app\nSay \"hi\"\t/Applications/Odd.app\n");

    EXPECT_EQ(ctl({"removeLoginItemWithName:reply:", "Say \"hi\""}), json::array({true}));
    // Each quotation mark in the name gets a backslash, so the name stays inside the AppleScript
    // string. Unescaped, it would end the string early and the rest would be read as script.
    EXPECT_EQ(host_.scripts().back(), "tell application \"System Events\" to delete login item \"Say \\\"hi\\\"\"");
    EXPECT_EQ(host_.loginItemsFile(), "Helper\t/Applications/Helper.app\n");

    const std::size_t scripts = host_.scripts().size();
    // An empty name and one with a line break are refused. The count taken above is compared after
    // the loop to show that neither caused a script to run.
    for (const std::string& refused : {std::string(), std::string("two\nlines")}) {
        auto removed = client->call<Op::removeLoginItemWithName>({refused}, Clock::now() + 10s);
        EXPECT_EQ(removed.replies, std::make_tuple(false));
    }
    EXPECT_EQ(host_.scripts().size(), scripts) << "a refused name reached the script host";
    EXPECT_EQ(ctl({"removeLoginItemWithName:reply:", "Absent"}), json::array({false}));

    host_.mode("fail");
    auto failed = client->call<Op::loginItemsWithReply>({}, Clock::now() + 30s);
    // A failed listing gives no value at all, not an empty string, so a client can tell it from a
    // user who has no login items.
    EXPECT_EQ(std::get<0>(failed.replies), std::nullopt);
}

}  // namespace
}  // namespace companion::testing

// The dialog assistant through the running agent, the desktop program and
// companionctl: scene tables of dialogs and navigations, trust with its
// probe processes counted, the waits as the desktop saw them. The assistant's
// own suite covers the rules case by case; this one shows them end to end.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/client.h"
#include "service/protocol.h"
#include "support/agent_fixture.h"
#include "support/desktop_program.h"
#include "support/dialog_scenes.h"
#include "support/process_status.h"
#include "support/scoped.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::CallOutcome;
using service::Op;
using service::ServiceClient;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class E2eAssistant : public AgentTest {
protected:
    E2eAssistant() : AgentTest("assistant") {}
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    // The desktop with `scene` (the agent trusted unless the scene says who
    // is), then the agent on it.
    void start(json scene) {
        if (!scene.contains("trusted")) scene["trusted"] = {agentExecutable()};
        fs::create_directories(dir_.at("desktop"));
        desktop_.emplace(dir_.at("desktop"), scene);
        ASSERT_TRUE(desktop_->ready());
        startAgent({{"COMPANION_DESKTOP", desktop_->socketPath()}});
    }
    // The probe processes so far: every process but the agent that asked the
    // desktop whether it is trusted, each the agent's own executable with
    // the one argument.
    std::set<pid_t> probes() {
        std::set<pid_t> pids;
        const std::string agent = fs::canonical(agentExecutable()).string();
        for (const auto& e : desktop_->recorded({{"op", "trusted"}})) {
            if (e.value("peer", 0) == agent_->pid()) continue;
            EXPECT_EQ(e.value("executable", ""), agent);
            EXPECT_EQ(e.value("arguments", json()), json::array({agentExecutable(), "--accessibility-check"}));
            pids.insert(e.value("peer", 0));
        }
        return pids;
    }
    // When each probe asked, in the desktop's seconds.
    std::vector<double> probeTimes() {
        std::vector<double> times;
        for (const auto& e : desktop_->recorded({{"op", "trusted"}})) {
            if (e.value("peer", 0) != agent_->pid()) times.push_back(e["t"].get<double>());
        }
        std::sort(times.begin(), times.end());
        return times;
    }

    TempDir dir_{"e2e-assistant"};
    std::optional<DesktopProgram> desktop_;
};

// Every case of the detection table, through the agent: the rectangle turned
// to the bottom-left origin of a display 1080 points high.
TEST_F(E2eAssistant, DetectionTable) {
    const auto cases = detectionCases();
    json scene = detectionScene(cases, 1000, {agentExecutable()});
    scene["applications"].push_back({{"pid", 1999}, {"delay", 3.0}});  // answers nothing in time
    start(scene);
    auto client = connect();
    ASSERT_TRUE(client);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto reply = client->call<Op::detectDialogWithPid>({1000 + static_cast<pid_t>(i)}, Clock::now() + 10s);
        ASSERT_EQ(reply.status, CallOutcome::Status::replied) << c.name << ": " << reply.reason;
        const auto& [frame, isSave, status] = reply.replies;
        EXPECT_EQ(status, 0) << c.name;
        if (!c.frame) {
            EXPECT_TRUE(frame.empty()) << c.name;
            EXPECT_FALSE(isSave) << c.name;
            continue;
        }
        const auto& r = *c.frame;
        EXPECT_EQ(frame, (std::vector<double>{r.x, 1080 - (r.y + r.height), r.width, r.height})) << c.name;
        EXPECT_EQ(isSave, c.isSave) << c.name;
    }

    // The example of a Save sheet at (100, 50), 800 by 500, through companionctl.
    EXPECT_EQ(ctlValues({"detectDialogWithPid:reply:", "1000"}), json::parse("[[100, 530, 800, 500], true, 0]"));

    // An application that does not answer: the time-out code, after one
    // 0.25 s time-out per request (focused window, windows, role).
    const auto asked = Clock::now();
    EXPECT_EQ(ctlValues({"detectDialogWithPid:reply:", "1999"}), json::parse("[[], false, -25204]"));
    EXPECT_LT(seconds(Clock::now() - asked), 3 * 0.25 + 1.0 * kSlowdown);
    const auto requests = desktop_->recorded({{"op", "get"}, {"pid", 1999}});
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const double gap = requests[i]["t"].get<double>() - requests[i - 1]["t"].get<double>();
        EXPECT_TRUE(waitedAbout(gap, 0.25));
    }
}

// Without the permission every operation refuses and at most one probe
// process starts per 8 s however often the client asks; a grant is seen once
// the cached no has expired; prompt false never shows the request.
TEST_F(E2eAssistant, TrustRefusalsProbeRateAndGrant) {
    json scene = {{"trusted", json::array()},
                  {"frontmost", kFinderPid},
                  {"applications",
                   {finderApplication({element("fw", {{"AXRole", "AXWindow"}, {"AXDocument", "file:///tmp"}})}),
                    editorWithSaveSheet(500, goToField(true))}}};
    start(scene);
    auto client = connect();
    ASSERT_TRUE(client);

    auto detect = client->call<Op::detectDialogWithPid>({500}, Clock::now() + 10s);
    ASSERT_EQ(detect.status, CallOutcome::Status::replied) << detect.reason;
    EXPECT_EQ(detect.replies, (std::tuple<std::vector<double>, bool, std::int32_t>{{}, false, -25211}));
    const auto firstProbe = Clock::now();
    auto navigate = client->call<Op::navigateDialogWithPid>({500, dir_.path()}, Clock::now() + 10s);
    ASSERT_EQ(navigate.status, CallOutcome::Status::replied);
    EXPECT_FALSE(std::get<0>(navigate.replies));
    auto folders = client->call<Op::finderFoldersWithReply>({}, Clock::now() + 10s);
    ASSERT_EQ(folders.status, CallOutcome::Status::replied);
    EXPECT_TRUE(std::get<0>(folders.replies).empty());
    EXPECT_EQ(ctlValues({"accessibilityWithPrompt:reply:", "false"}), json::parse("[false]"));
    EXPECT_TRUE(desktop_->recorded({{"event", "promptShown"}}).empty());
    EXPECT_TRUE(desktop_->recorded({{"op", "activate"}}).empty());

    // Many questions within the cache's life: one probe in all.
    for (int i = 0; i < 30; ++i) {
        auto again = client->call<Op::detectDialogWithPid>({500}, Clock::now() + 10s);
        ASSERT_EQ(again.status, CallOutcome::Status::replied);
        EXPECT_EQ(std::get<2>(again.replies), -25211);
        auto trusted = client->call<Op::accessibilityWithPrompt>({false}, Clock::now() + 10s);
        EXPECT_FALSE(std::get<0>(trusted.replies));
    }
    EXPECT_EQ(probes().size(), 1u);
    EXPECT_TRUE(desktop_->recorded({{"event", "promptShown"}}).empty());
    EXPECT_EQ(ctlValues({"accessibilityWithPrompt:reply:", "true"}), json::parse("[false]"));
    EXPECT_EQ(desktop_->recorded({{"event", "promptShown"}}).size(), 1u);
    const double asking = seconds(Clock::now() - firstProbe);
    const std::size_t probesWhileAsking = probes().size();

    // The user grants it; the agent sees it at the first question after the
    // 8 s, through a fresh probe.
    desktop_->control({{"op", "trust"}, {"executable", agentExecutable()}, {"trusted", true}});
    std::optional<Clock::time_point> seen;
    while (!seen && Clock::now() - firstProbe < std::chrono::duration<double>(8 + 5 * kSlowdown)) {
        auto asked = client->call<Op::detectDialogWithPid>({500}, Clock::now() + 10s);
        ASSERT_EQ(asked.status, CallOutcome::Status::replied);
        if (std::get<2>(asked.replies) == 0) {
            seen = Clock::now();
            EXPECT_EQ(std::get<0>(asked.replies), (std::vector<double>{100, 530, 800, 500}));
        } else {
            EXPECT_EQ(std::get<2>(asked.replies), -25211);
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(seen) << "the grant was never seen";
    EXPECT_EQ(probes().size(), 2u);
    // The second probe came once the first one's no had expired.
    const auto times = probeTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], 8.0);
    EXPECT_LT(times[1] - times[0], 8.0 + 1.0 * kSlowdown);
    std::printf(
        "[ measured ] %zu probe process for 65 questions in %.2f s; second probe %.2f s after the first, "
        "the grant seen with it\n",
        probesWhileAsking, asking, times[1] - times[0]);
    EXPECT_EQ(ctlValues({"finderFoldersWithReply:"}), json::parse(R"([["/tmp"]])"));
}

// An agent with no desktop set: not trusted, every operation refuses.
TEST_F(E2eAssistant, NoDesktopNoTrust) {
    startAgent({{"COMPANION_DESKTOP", ""}});
    ASSERT_TRUE(agent_);
    EXPECT_EQ(ctlValues({"accessibilityWithPrompt:reply:", "true"}), json::parse("[false]"));
    EXPECT_EQ(ctlValues({"detectDialogWithPid:reply:", "501"}), json::parse("[[], false, -25211]"));
    EXPECT_EQ(ctlValues({"finderFoldersWithReply:"}), json::parse("[[]]"));
    EXPECT_EQ(ctlValues({"navigateDialogWithPid:path:reply:", "501", dir_.path()}), json::parse("[false]"));
}

// The navigation table through the agent, the waits of one navigation as the
// desktop saw them, and the refusals that happen before anything moves.
TEST_F(E2eAssistant, NavigationTable) {
    const std::string longPath = pathOfUnits(dir_.at("t"), 40);
    ASSERT_EQ(platform::utf16Units(longPath).size(), 40u);
    const auto cases = navigationCases(40);
    start(navigationScene(cases, 2000, {agentExecutable()}));
    auto client = connect();
    ASSERT_TRUE(client);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const pid_t pid = 2000 + static_cast<pid_t>(i);
        const std::size_t before = desktop_->record().size();
        auto reply = client->call<Op::navigateDialogWithPid>({pid, longPath}, Clock::now() + 20s);
        ASSERT_EQ(reply.status, CallOutcome::Status::replied) << c.name << ": " << reply.reason;
        EXPECT_EQ(std::get<0>(reply.replies), c.ok) << c.name;
        settleActivation(*desktop_, pid);
        auto all = desktop_->record();
        const std::vector<json> slice(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        const auto trace = traceOf(slice);
        EXPECT_EQ(trace.keys, c.keys) << c.name;
        EXPECT_EQ(trace.beeps, c.beeps) << c.name;
        EXPECT_EQ(trace.navigatedTo, c.navigated ? std::optional<std::string>(longPath) : std::nullopt) << c.name;
        // The waits: 0.12 s after activating, 0.25 s before Return, 0.08 s
        // between the looks for the focus (five) and for the field (fifteen).
        const auto times = timesOf(slice);
        if (c.name == "field takes AXValue") {
            ASSERT_TRUE(times.activationWait && times.returnWait);
            EXPECT_TRUE(waitedAbout(*times.activationWait, 0.12));
            EXPECT_TRUE(waitedAbout(*times.returnWait, 0.25));
            std::printf("[ measured ] activation to first check %.3f s, path to Return %.3f s\n", *times.activationWait,
                        *times.returnWait);
        }
        if (c.name == "no focused element" || c.name == "no go-to field") {
            const std::size_t looks = c.name == "no focused element" ? 5 : 1 + 15;
            ASSERT_EQ(times.focusLooks.size() + 1, looks) << c.name;
            // The field's first look follows the remembered focus at once.
            double longest = 0;
            for (std::size_t k = looks == 5 ? 0 : 1; k < times.focusLooks.size(); ++k) {
                EXPECT_TRUE(waitedAbout(times.focusLooks[k], 0.08)) << c.name << " look " << k;
                longest = std::max(longest, times.focusLooks[k]);
            }
            std::printf("[ measured ] %s: %zu looks, longest gap %.3f s\n", c.name.c_str(), looks, longest);
        }
    }

    // Through companionctl, with a path that names its folder the long way.
    desktop_->control({{"op", "click"}, {"pid", kFinderPid}});
    const std::size_t before = desktop_->record().size();
    EXPECT_EQ(ctlValues({"navigateDialogWithPid:path:reply:", "2000", dir_.path() + "/t/../t"}), json::parse("[true]"));
    auto all = desktop_->record();
    EXPECT_EQ(traceOf(std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())).navigatedTo,
              dir_.at("t"));

    // Refused at once: nothing is activated.
    const std::size_t activations = desktop_->recorded({{"op", "activate"}}).size();
    for (const std::string& path : {std::string("relative/folder"), dir_.at("missing"),
                                    dir_.path() + "/a\x01"
                                                  "b"}) {
        const auto asked = Clock::now();
        auto reply = client->call<Op::navigateDialogWithPid>({2000, path}, Clock::now() + 10s);
        ASSERT_EQ(reply.status, CallOutcome::Status::replied);
        EXPECT_FALSE(std::get<0>(reply.replies)) << path;
        EXPECT_LT(seconds(Clock::now() - asked), 0.12 * kSlowdown) << path;
    }
    EXPECT_EQ(desktop_->recorded({{"op", "activate"}}).size(), activations);
}

// Two clients navigating at once: their steps interleave on the agent's
// main queue (the second activation lands while the first navigation waits),
// so the application activated last is in front and only its navigation
// goes through.
TEST_F(E2eAssistant, TwoNavigationsInterleaveOnTheMainQueue) {
    start({{"frontmost", kFinderPid},
           {"applications",
            {finderApplication(), editorWithSaveSheet(3001, goToField(true)),
             editorWithSaveSheet(3002, goToField(true))}}});
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(first && second);
    std::optional<bool> a, b;
    std::atomic<int> ready{0};
    auto navigate = [&](ServiceClient& client, pid_t pid, std::optional<bool>& result) {
        // Both calls leave together.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        auto reply = client.call<Op::navigateDialogWithPid>({pid, dir_.path()}, Clock::now() + 20s);
        if (reply.status == CallOutcome::Status::replied) result = std::get<0>(reply.replies);
    };
    std::thread one([&] { navigate(*first, 3001, a); });
    std::thread two([&] { navigate(*second, 3002, b); });
    one.join();
    two.join();
    ASSERT_TRUE(a && b);
    settleActivation(*desktop_, 3001);
    settleActivation(*desktop_, 3002);

    const auto record = desktop_->record();
    std::vector<pid_t> activated;
    std::optional<double> lastActivation, firstCheck;
    for (const auto& e : record) {
        if (e.value("op", "") == "activate") {
            activated.push_back(e.value("pid", 0));
            lastActivation = e["t"].get<double>();
        }
        if (e.value("op", "") == "frontmost" && !firstCheck) firstCheck = e["t"].get<double>();
    }
    ASSERT_EQ(activated.size(), 2u);
    ASSERT_TRUE(lastActivation && firstCheck);
    EXPECT_LT(*lastActivation, *firstCheck);  // both started before either checked
    const pid_t winner = activated.back();
    EXPECT_EQ(*a, winner == 3001);
    EXPECT_EQ(*b, winner == 3002);
    EXPECT_EQ(traceOf(record).navigatedTo, dir_.path());
    EXPECT_EQ(traceOf(record).beeps, 0);
}

// A client killed while its navigation waits: the steps go on to the end on
// the main queue, the reply is dropped, and the agent serves the next client.
TEST_F(E2eAssistant, ClientGoneDuringNavigation) {
    start({{"frontmost", kFinderPid},
           {"applications", {finderApplication(), editorWithSaveSheet(3001, goToField(true), 0.3)}}});
    auto child = spawnCtl({"navigateDialogWithPid:path:reply:", "3001", dir_.path()});
    ASSERT_TRUE(child);
    const auto until = Clock::now() + 10s * kSlowdown;
    while (desktop_->recorded({{"op", "post"}}).empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(desktop_->recorded({{"op", "post"}}).empty()) << "the navigation never started";
    child->signal(SIGKILL);
    child->waitUntilExit();
    while (!traceOf(desktop_->record()).navigatedTo && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(traceOf(desktop_->record()).navigatedTo, dir_.path());
    EXPECT_TRUE(agent_->isRunning());
    EXPECT_EQ(ctlValues({"accessibilityWithPrompt:reply:", "false"}), json::parse("[true]"));
}

// The Finder's folders: twelve windows at most, each folder once, documents
// that are not file URLs skipped.
TEST_F(E2eAssistant, FinderFolders) {
    Elements windows;
    for (int i = 1; i <= 11; ++i) {
        windows.push_back(element(
            numbered("w", i), {{"AXRole", "AXWindow"}, {"AXDocument", numbered("file:///Users/ana/f", i % 4) + "/"}}));
    }
    windows.insert(windows.begin() + 2,
                   element("search", {{"AXRole", "AXWindow"}, {"AXDocument", "search://kind=image"}}));
    windows.push_back(element("w13", {{"AXRole", "AXWindow"}, {"AXDocument", "file:///Users/ana/thirteenth"}}));
    start({{"applications", {finderApplication(windows)}}});
    EXPECT_EQ(ctlValues({"finderFoldersWithReply:"}),
              json::parse(R"([["/Users/ana/f1", "/Users/ana/f2", "/Users/ana/f3", "/Users/ana/f0"]])"));
}

}  // namespace
}  // namespace companion::testing

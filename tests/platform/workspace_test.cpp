#include "platform/standins/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

#include "support/scoped.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// An application bundle whose main executable is a copy of `program`
// (sleep(1) unless said).
std::string makeSleeperApp(const std::string& folder, const std::string& name, const std::string& identifier,
                           const std::string& program = "/bin/sleep") {
    const std::string app = folder + "/" + name + ".app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::copy_file(program, app + "/Contents/MacOS/" + name, fs::copy_options::overwrite_existing);
    std::ofstream(app + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" << name
        << "</string><key>CFBundleIdentifier</key><string>" << identifier << "</string></dict></plist>";
    return app;
}

// Polls up to 200 times, 10 ms apart, so it gives up after about 2 seconds plus the time the
// condition itself takes. The last check catches a change during the final sleep.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(Workspace, OpenFindTerminateAndLookUp) {
    TempDir root("workspace");
    ASSERT_TRUE(root.made());
    ScopedEnv systemRoot("COMPANION_SYSTEM_ROOT", root.path().c_str());
    ScopedEnv home("COMPANION_HOME", root.at("home").c_str());
    // Running applications are the whole user's: an identifier of this run
    // alone keeps other runs of this test out of the counts.
    const std::string id = "com.example.sleeper" + std::to_string(::getpid());
    const std::string app = makeSleeperApp(root.at("Applications"), "Sleeper", id);
    // Placed under the home, so that lookup has to search both application folders.
    makeSleeperApp(root.at("home/Applications"), "Other", "com.example.other");

    EXPECT_EQ(urlForApplicationWithBundleIdentifier(id), app);
    EXPECT_EQ(urlForApplicationWithBundleIdentifier("com.example.other"), root.at("home/Applications/Other.app"));
    EXPECT_FALSE(urlForApplicationWithBundleIdentifier("com.example.none"));

    std::string error;
    // The argument makes the program sleep 30 seconds: long enough for the checks, yet it ends by
    // itself if an assertion stops the test early.
    const auto first = openApplicationAtURL(app, {{"30"}, std::nullopt, false}, &error);
    ASSERT_TRUE(first) << error;
    std::vector<RunningApplication> running;
    ASSERT_TRUE(waitFor([&] {
        // Captured by reference, so the list that satisfied the wait is the one examined below,
        // with exactly one element.
        running = runningApplicationsWithBundleIdentifier(id);
        return running.size() == 1;
    }));
    EXPECT_EQ(running[0].processIdentifier(), *first);
    EXPECT_EQ(running[0].bundleURL(), app);
    EXPECT_FALSE(running[0].isTerminated());

    // Already running: the same process, unless a new instance is asked for.
    EXPECT_EQ(openApplicationAtURL(app, {{"30"}, std::nullopt, false}, &error), first);
    const auto second = openApplicationAtURL(app, {{"30"}, std::nullopt, true}, &error);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    ASSERT_TRUE(waitFor([&] { return runningApplicationsWithBundleIdentifier(id).size() == 2; }));

    // The loop walks a list taken once, so ending the first process does not disturb the step to
    // the second.
    for (const RunningApplication& each : runningApplicationsWithBundleIdentifier(id)) {
        EXPECT_TRUE(each.terminate());
        EXPECT_TRUE(waitFor([&] { return each.isTerminated(); }));
        // Once ended, its handle signals nothing, whoever has the pid now.
        EXPECT_FALSE(each.forceTerminate());
    }
    EXPECT_TRUE(waitFor([&] { return runningApplicationsWithBundleIdentifier(id).empty(); }));

    EXPECT_FALSE(openApplicationAtURL(root.at("Applications/Missing.app"), {}, &error));
    EXPECT_NE(error.find("not an application bundle"), std::string::npos);
}

// The bundle's agent runs from the same bundle, started with "--agent": an
// open starts the application beside it, and then finds that instance.
TEST(Workspace, TheBundlesAgentIsNotAnInstanceOfTheApplication) {
    TempDir root("workspace-agent");
    ASSERT_TRUE(root.made());
    ScopedEnv systemRoot("COMPANION_SYSTEM_ROOT", root.path().c_str());
    ScopedEnv home("COMPANION_HOME", root.at("home").c_str());
    const std::string id = "com.example.agented" + std::to_string(::getpid());
    // A shell stays the process (the copy in the bundle) while it waits; a
    // short sleep at a time, so that none outlives it by much.
    const std::string app = makeSleeperApp(root.at("Applications"), "Agented", id, "/bin/sh");
    const std::string script = "while :; do sleep 0.2; done";
    const std::vector<std::string> waits = {"-c", script};

    SpawnOptions agentOptions;
    agentOptions.executable = app + "/Contents/MacOS/Agented";
    agentOptions.arguments = {"-c", script, "--agent"};  // "--agent" is the script's $0
    std::string error;
    auto agent = Process::spawn(agentOptions, &error);
    ASSERT_TRUE(agent) << error;
    ASSERT_TRUE(waitFor([&] { return runningApplicationsWithBundleIdentifier(id).size() == 1; }));

    const auto opened = openApplicationAtURL(app, {waits, std::nullopt, false}, &error);
    ASSERT_TRUE(opened) << error;
    EXPECT_NE(*opened, agent->pid()) << "the agent was taken for the application";
    ASSERT_TRUE(waitFor([&] { return runningApplicationsWithBundleIdentifier(id).size() == 2; }));
    EXPECT_EQ(openApplicationAtURL(app, {waits, std::nullopt, false}, &error), opened);

    for (const RunningApplication& each : runningApplicationsWithBundleIdentifier(id)) {
        if (each.processIdentifier() != agent->pid()) {
            EXPECT_TRUE(each.terminate());
        }
    }
    agent->terminate();
    agent->waitUntilExit();
    EXPECT_TRUE(waitFor([&] { return runningApplicationsWithBundleIdentifier(id).empty(); }));
}

}  // namespace
}  // namespace companion::platform

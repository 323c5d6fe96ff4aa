// The controller's own rules: reading `launchctl print`, where a copy may
// activate from, and finding the running agent through a recording
// launchctl.
#include "setup/controller.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/locations.h"
#include "platform/os/mount_table.h"
#include "support/recording_tool.h"
#include "support/scoped.h"

namespace companion::setup {
namespace {

TEST(SetupController, PrintOutputTable) {
    struct Case {
        std::string output;
        std::optional<pid_t> pid;
    };
    const std::vector<Case> cases = {
        {"gui/501/x = {\n\tstate = running\n\tpid = 4242\n}\n", 4242},
        {"\tpid = 17", 17},
        {"pid = +17\n", 17},
        {"  pid =   -3  \n", -3},
        {"\tpid = 2147483647\n", 2147483647},
        {"\tpid = 2147483648\n", std::nullopt},  // past 32 bits
        {"\tpid = -2147483648\n", -2147483647 - 1},
        {"\tpid = 12ab\n", std::nullopt},  // letters: the attempt fails
        {"\tpid = \n", std::nullopt},
        {"\tpid = 1 2\n", std::nullopt},
        {"\tpid = 5\n\tpid = 6\n", 5},                // only the first line counts
        {"\tpid = x\n\tpid = 6\n", std::nullopt},     // even when it is bad
        {"\tlast pid = 9\n\tpid=8\n", std::nullopt},  // neither begins with "pid = "
        {"\tstate = not running\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n\tpid = 3\r\n", 3},  // empty lines dropped, white space trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::hexOf(c.output));
        EXPECT_EQ(pidFromPrintOutput(c.output), c.pid);
    }
}

TEST(SetupController, CopiesThatCannotActivate) {
    const std::string translocated = "/private/var/folders/x/T/AppTranslocation/1A2B/d/Tavio Files Companion.app";
    EXPECT_FALSE(canActivateFrom(translocated));
    EXPECT_FALSE(canActivateFrom("/tmp/AppTranslocation/x.app"));
    EXPECT_TRUE(canActivateFrom("/tmp/AppTranslocationX/x.app"));  // not the folder name
    EXPECT_TRUE(canActivateFrom(COMPANION_APP_DIR));               // a writable build folder
    // /proc is writable for the mount table's purposes; /sys is often mounted
    // read-only in containers: only check that its flag is honoured.
    const auto sysReadOnly = platform::volumeIsReadOnly("/sys/kernel");
    if (sysReadOnly) {
        EXPECT_EQ(canActivateFrom("/sys/kernel/x.app"), !*sysReadOnly);
    }
}

TEST(SetupController, AgentTargetNamesOurUser) {
    EXPECT_EQ(agentTarget(), "gui/" + std::to_string(::getuid()) + "/es.quillorbit.tavio.companion");
}

// kickstart once, then print until a line names a process whose executable
// can be read.
TEST(SetupController, RunningAgentExecutableAsksLaunchctl) {
    testing::TempDir root("setup-root");
    testing::ScopedEnv env("COMPANION_SYSTEM_ROOT", root.path().c_str());
    const testing::RecordingTool launchctl(root.path(), "/bin/launchctl");
    SetupController::Options options;
    options.bundlePath = COMPANION_APP_DIR;
    options.printRetryDelay = std::chrono::milliseconds(1);
    options.printAttempts = 4;
    auto controller = SetupController::create(options);
    const std::string self = platform::currentExecutablePath().value_or("?");
    const std::string target = agentTarget();

    struct Case {
        const char* name;
        std::vector<testing::ToolAnswer> answers;  // kickstart, then each print
        std::optional<std::string> expected;
        std::size_t prints;
    };
    const std::string ours = "\tpid = " + std::to_string(::getpid()) + "\n";
    const std::vector<Case> cases = {
        {"running at once", {{"", "", 0}, {"gui = {\n" + ours + "}\n", "", 0}}, self, 1},
        {"after two tries",
         {{"", "", 0}, {"\tstate = spawn scheduled\n", "", 0}, {"\tpid = 12x\n", "", 0}, {ours, "", 0}},
         self,
         3},
        {"a pid that names nobody", {{"", "", 0}, {"\tpid = 2147483000\n", "", 0}}, std::nullopt, 4},
        {"launchctl fails", {{"", "Could not find service", 113}}, std::nullopt, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launchctl.clear();
        launchctl.answers(c.answers);
        EXPECT_EQ(controller->runningAgentExecutable(), c.expected);
        const auto calls = launchctl.argumentLists();
        ASSERT_EQ(calls.size(), 1 + c.prints);
        EXPECT_EQ(calls[0], (std::vector<std::string>{"kickstart", target}));
        for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], (std::vector<std::string>{"print", target}));
    }
}

}  // namespace
}  // namespace companion::setup

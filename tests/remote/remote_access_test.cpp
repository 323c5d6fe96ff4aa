// Authorization, connection tests, stat and the ssh login folder: the checks
// as tables against a recording runner (a refusal runs nothing), the output
// rules, and the real rclone and sshd on loopback.
#include "remote/remote_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "peers.h"
#include "platform/os/locations.h"
#include "rclone/rclone_tool.h"
#include "remote_world.h"
#include "support/scoped.h"

namespace companion::remote {
namespace {

namespace fs = std::filesystem;
using companion::testing::ScopedEnv;
using companion::testing::TempDir;
using testing::Answer;
using ::testing::ElementsAre;

// Records the executable, the arguments and the time limit of one run. The optional string and the
// environment a run also receives are dropped, so no test here can check them.
struct Call {
    std::string executable;
    std::vector<std::string> arguments;
    double timeLimit;
};

// Answers each run from a script of results and records it.
struct RecordingRunner {
    // Guards the two vectors while a run is recorded. The tests read calls without it, which works
    // because they do so after the answer has arrived.
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<CommandResult> results;

    RemoteServices tools() {
        RemoteServices tools = RemoteServices::system();
        tools.run = [this](const std::string& executable, const std::vector<std::string>& arguments,
                           const std::optional<std::string>&, const std::optional<platform::Environment>&,
                           double timeLimit) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({executable, arguments, timeLimit});
            if (results.empty()) return CommandResult{0, "", ""};
            CommandResult result = results.front();
            results.erase(results.begin());
            return result;
        };
        tools.rclone.path = [] { return std::optional<std::string>("/fake/rclone"); };
        tools.rclone.environment = [](const platform::Environment& extra) { return extra; };
        return tools;
    }
};

std::shared_ptr<dispatch::Queue> work() { return dispatch::ConcurrentQueue::create("companion.work"); }

TEST(Authorize, RefusalsAnswerInvalidAndRunNothing) {
    struct Case {
        std::string type, name;
        StringMap extra;
    };
    // Most rows spoil one part of a request that would otherwise do: the type's case, the type
    // itself, an empty name, a leading dash, the colon rclone puts after a remote's name, a
    // parameter key with a hyphen or a capital, and a line break in a value.
    const std::vector<Case> cases = {
        {"Drive", "ok", {}},
        {"ftp", "ok", {}},
        {"drive", "", {}},
        {"drive", "-x", {}},
        {"drive", "a:b", {}},
        {"drive", "ok", {{"client-id", "x"}}},
        {"drive", "ok", {{"Client_id", "x"}}},
        {"drive", "ok", {{"client_id", "a\nb"}}},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        RemoteAccess access(work(), runner.tools());
        std::optional<std::string> answer;
        // A separate flag is needed because an absent answer means success, so the answer alone
        // could not show that the callback ran.
        bool answered = false;
        access.authorize(c.type, c.name, c.extra, [&](std::optional<std::string> a) {
            answered = true;
            answer = std::move(a);
        });
        EXPECT_TRUE(answered) << c.type << " " << c.name;  // at once, on the calling thread
        EXPECT_EQ(answer, "invalid") << c.type << " " << c.name;
        EXPECT_TRUE(runner.calls.empty());
    }
}

TEST(Authorize, TokenBetweenTheFirstOpeningAndTheLastClosingBrace) {
    // The last brace decides, not the matching one: the "}" after "End paste" stretches the token
    // over the marker line.
    EXPECT_EQ(authorizationToken("Paste this:\n--->\n{\"a\":{\"b\":1}}\n<---End paste }"),
              "{\"a\":{\"b\":1}}\n<---End paste }");
    // Both braces are there, but the last "}" is at index 0 and the first "{" at 7, so nothing
    // lies between them.
    EXPECT_EQ(authorizationToken("} only {"), std::nullopt);
    EXPECT_EQ(authorizationToken("no braces"), std::nullopt);
    EXPECT_EQ(authorizationToken("{}"), "{}");
}

TEST(Authorize, RunsAuthorizeThenConfigCreateWithTheExtraParameters) {
    RecordingRunner runner;
    runner.results = {{0, "Waiting...\n{\"access_token\":\"t\"}\nDone", ""}, {0, "", ""}};
    RemoteAccess access(work(), runner.tools());
    Answer<std::optional<std::string>> answer;
    access.authorize("drive", "My Drive", {{"client_id", "-id,=x"}}, answer.reply());
    EXPECT_EQ(std::get<0>(answer.get()), std::nullopt);
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_THAT(runner.calls[0].arguments, ElementsAre("authorize", "drive"));
    EXPECT_EQ(runner.calls[0].timeLimit, 300);
    EXPECT_THAT(runner.calls[1].arguments,
                ElementsAre("config", "create", "My Drive", "drive", "token={\"access_token\":\"t\"}",
                            "client_id=-id,=x", "--non-interactive"));
    EXPECT_EQ(runner.calls[1].timeLimit, 30);
}

TEST(Authorize, FailureAnswers) {
    struct Case {
        std::vector<CommandResult> results;
        std::optional<std::string> answer;
        size_t runs;
    };
    const std::vector<Case> cases = {
        {{{1, "", ""}}, "authorize", 1},
        {{{1, "", "boom"}}, "boom", 1},
        {{{0, "} no token", ""}}, "token", 1},
        {{{0, "{}", ""}, {2, "", ""}}, "", 2},
        {{{0, "{}", ""}, {2, "", "bad name"}}, "bad name", 2},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.results = c.results;
        RemoteAccess access(work(), runner.tools());
        Answer<std::optional<std::string>> answer;
        access.authorize("box", "b", {}, answer.reply());
        EXPECT_EQ(std::get<0>(answer.get()), c.answer);
        EXPECT_EQ(runner.calls.size(), c.runs);
    }
    RecordingRunner runner;
    auto tools = runner.tools();
    tools.rclone.path = [] { return std::optional<std::string>(); };
    RemoteAccess access(work(), tools);
    Answer<std::optional<std::string>> answer;
    access.authorize("box", "b", {}, answer.reply());
    EXPECT_EQ(std::get<0>(answer.get()), "rclone");
}

TEST(SshHome, Arguments) {
    EXPECT_THAT(sshHomeArguments("h", "", 0, ""),
                ElementsAre("-o", "BatchMode=yes", "-o", "ConnectTimeout=6", "h", "pwd"));
    EXPECT_THAT(sshHomeArguments("::1", "u", 22, "/k ey"), ElementsAre("-o", "BatchMode=yes", "-o", "ConnectTimeout=6",
                                                                       "-p", "22", "-i", "/k ey", "u@::1", "pwd"));
}

TEST(SshHome, LoginFolderIsTheLastLineBeginningWithASlash) {
    // "Welcome /x" contains a slash but does not begin with one. Blanks and tabs around a line are
    // trimmed before the check, and empty lines at the end are passed over.
    EXPECT_EQ(loginFolder("Welcome /x\n\t /home/u \t\n\n"), "/home/u");
    EXPECT_EQ(loginFolder("/a\n/b\nbye\n"), "/b");
    EXPECT_EQ(loginFolder("nothing here\n"), std::nullopt);
    EXPECT_EQ(loginFolder(""), std::nullopt);
}

TEST(SshHome, RefusalsAnswerAbsentAndRunNothing) {
    struct Case {
        std::string host, user;
        std::int64_t port;
        std::string keyFile;
    };
    const std::vector<Case> cases = {
        {"-oProxyCommand=x", "", 0, ""},
        {"h h", "", 0, ""},
        {"", "", 0, ""},
        {"h", "-l", 0, ""},
        {"h", "a b", 0, ""},
        {"h", "", -1, ""},
        {"h", "", 65536, ""},
        {"h", "", 0, "rel"},
        {"h", "", 0, "/no/such/key"},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        RemoteAccess access(work(), runner.tools());
        bool answered = false;
        std::optional<std::string> answer = "unset";
        access.sshHome(c.host, c.user, c.port, c.keyFile, [&](std::optional<std::string> a) {
            answered = true;
            answer = std::move(a);
        });
        EXPECT_TRUE(answered) << c.host << " " << c.user << " " << c.port << " " << c.keyFile;
        EXPECT_EQ(answer, std::nullopt);
        EXPECT_TRUE(runner.calls.empty());
    }
}

TEST(SshHome, RunsTheSystemRootsSshAndTheRunsStatusDecides) {
    TempDir root("ssh_root");
    ScopedEnv system("COMPANION_SYSTEM_ROOT", root.path().c_str());
    RecordingRunner runner;
    // The output alone would give "/home/x"; status 255 must win over it.
    runner.results = {{255, "/home/x\n", ""}};
    RemoteAccess access(work(), runner.tools());
    Answer<std::optional<std::string>> answer;
    access.sshHome("h", "", 0, "", answer.reply());
    EXPECT_EQ(std::get<0>(answer.get()), std::nullopt);
    ASSERT_EQ(runner.calls.size(), 1u);
    // No ssh exists in this temporary root. The path is built from the variable and handed to the
    // runner, which just records it.
    EXPECT_EQ(runner.calls[0].executable, root.path() + "/usr/bin/ssh");
    EXPECT_EQ(runner.calls[0].timeLimit, 10);
}

// The real sshd prints a banner line before the login folder; the system
// root's ssh is the real client told where the server's host key is.
TEST(SshHome, RealServerAnswersTheLoginFolderPastABanner) {
    TempDir dir("ssh_home");
    ASSERT_TRUE(dir.made());
    testing::SshServer server(dir.path());
    server.setExtraConfig("ForceCommand echo 'Bienvenue sur le serveur de test'; pwd\n");
    if (auto reason = server.start()) GTEST_SKIP() << *reason;
    testing::writeText(dir.at("known_hosts"), server.knownHostsLine());
    fs::create_directories(dir.at("root/usr/bin"));
    testing::writeText(dir.at("root/usr/bin/ssh"), "#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile=" +
                                                       dir.at("known_hosts") + " -o IdentitiesOnly=yes \"$@\"\n");
    ::chmod(dir.at("root/usr/bin/ssh").c_str(), 0755);
    ScopedEnv system("COMPANION_SYSTEM_ROOT", dir.at("root").c_str());
    RemoteAccess access(work(), RemoteServices::system());

    Answer<std::optional<std::string>> home;
    access.sshHome("127.0.0.1", "root", server.port(), server.clientKey(), home.reply());
    EXPECT_EQ(std::get<0>(home.get()), platform::homeDirectoryForUser("root").value_or("?"));

    // The wrong key: ssh fails, nothing is answered.
    testing::SshServer other(dir.at("other"));
    fs::create_directories(dir.at("other"));
    if (auto reason = other.start()) GTEST_SKIP() << *reason;
    Answer<std::optional<std::string>> refused;
    access.sshHome("127.0.0.1", "root", server.port(), other.clientKey(), refused.reply());
    EXPECT_EQ(std::get<0>(refused.get()), std::nullopt);
}

TEST(TestAndStat, RefusedDescriptionsRunNothing) {
    RecordingRunner runner;
    RemoteAccess access(work(), runner.tools());
    bool tested = false, statted = false;
    access.test({{"kind", "ftp"}}, [&](bool ok, std::string text) {
        tested = true;
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, "invalid");
    });
    // A host with a leading dash is refused here as in sshHome. The status -1 cannot be mistaken
    // for one of rclone's exit codes.
    access.stat({{"kind", "sftp"}, {"host", "-x"}}, "a", [&](std::int32_t status, std::string text) {
        statted = true;
        EXPECT_EQ(status, -1);
        EXPECT_EQ(text, "");
    });
    EXPECT_TRUE(tested && statted);
    EXPECT_TRUE(runner.calls.empty());
}

// Against the real rclone and sshd: a test without "path" lists the root; a
// stat describes one file; a missing file answers rclone's status.
TEST(TestAndStat, RealServer) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    ASSERT_TRUE(rclone::rclonePath());
    TempDir dir("sftp_probe");
    ASSERT_TRUE(dir.made());
    testing::SshServer server(dir.path());
    if (auto reason = server.start()) GTEST_SKIP() << *reason;
    testing::writeText(dir.at("a file.txt"), "hello!");
    ConnectionDescription connection = {{"kind", "sftp"},
                                        {"host", "127.0.0.1"},
                                        {"user", "root"},
                                        {"port", std::to_string(server.port())},
                                        {"keyFile", server.clientKey()}};
    RemoteAccess access(work(), RemoteServices::system());

    Answer<bool, std::string> tested;
    access.test(connection, tested.reply());
    auto [ok, errors] = tested.get();
    EXPECT_TRUE(ok) << errors;

    Answer<bool, std::string> badPath;
    auto missing = connection;
    missing["path"] = dir.at("no such folder");
    access.test(missing, badPath.reply());
    EXPECT_FALSE(std::get<0>(badPath.get()));

    Answer<std::int32_t, std::string> statted;
    access.stat(connection, dir.at("a file.txt"), statted.reply());
    auto [status, json] = statted.get();
    EXPECT_EQ(status, 0);
    EXPECT_THAT(json, ::testing::HasSubstr("\"Name\": \"a file.txt\""));
    EXPECT_THAT(json, ::testing::HasSubstr("\"Size\": 6,"));

    Answer<std::int32_t, std::string> gone;
    access.stat(connection, dir.at("nothing.txt"), gone.reply());
    auto [goneStatus, goneOutput] = gone.get();
    EXPECT_EQ(goneStatus, 3);
    EXPECT_EQ(goneOutput, "");
}

}  // namespace
}  // namespace companion::remote

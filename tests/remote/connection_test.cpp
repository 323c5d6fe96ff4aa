#include "remote/connection_description.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "peers.h"
#include "process/runner.h"
#include "rclone/rclone_tool.h"
#include "remote_world.h"
#include "support/scoped.h"

namespace companion::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using companion::testing::ScopedEnv;
using companion::testing::TempDir;
using rclone::rcloneEnvironment;
using rclone::rclonePath;
using testing::linesOf;
using testing::readText;
using testing::runProbe;
using testing::world;
using testing::writeText;

// A system root whose usr/bin/rclone records every run (its arguments, then
// its standard input) and prints " OBSCURED \n"; the bundle's launcher runs it.
class FakeRclone {
public:
    // The setting makes this directory the system root for as long as the object lives, so the
    // fake must exist before the call under test.
    FakeRclone() : root_("fake_rclone"), rootSetting_("COMPANION_SYSTEM_ROOT", root_.path().c_str()) {
        fs::create_directories(root_.at("usr/bin"));
        // Runs are appended, one line each with the arguments joined by spaces, while the input
        // file is overwritten and holds the last run's input alone. cat reads to end of file, so
        // the caller has to close the pipe. FAKE_RCLONE_STATUS sets the exit status, but the text
        // is printed in any case.
        writeText(root_.at("usr/bin/rclone"),
                  "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$*\" >> \"$d/runs\"\ncat > \"$d/stdin\"\n"
                  "printf ' OBSCURED \\n'\nexit \"${FAKE_RCLONE_STATUS:-0}\"\n");
        ::chmod(root_.at("usr/bin/rclone").c_str(), 0755);
    }
    std::vector<std::string> runs() const { return linesOf(readText(root_.at("usr/bin/runs"))); }
    std::string input() const { return readText(root_.at("usr/bin/stdin")); }

private:
    // Declared before the setting, which is initialised from its path; destruction runs the other
    // way round, so the setting goes before the directory.
    TempDir root_;
    ScopedEnv rootSetting_;
};

// Turns a refusal into a text that matches no expected address, so it shows up as an ordinary
// mismatch.
std::string resolved(const ConnectionDescription& connection, std::string_view path) {
    auto target = resolveConnection(connection, path);
    return target ? target->address : "(refused)";
}

TEST(QuoteParameter, DoublesQuotesOnly) {
    EXPECT_EQ(quoteParameter(""), "\"\"");
    EXPECT_EQ(quoteParameter("a"), "\"a\"");
    EXPECT_EQ(quoteParameter("a\"b"), "\"a\"\"b\"");
    // Two quotes become four, and the enclosing pair makes six.
    EXPECT_EQ(quoteParameter("\"\""), "\"\"\"\"\"\"");
    EXPECT_EQ(quoteParameter("a,b:c=d 'e' -f"), "\"a,b:c=d 'e' -f\"");
}

TEST(ParsePort, Cases) {
    struct Case {
        const char* text;
        std::optional<int> expected;
    } const cases[] = {
        {"22", 22},   {"+22", 22},   {"0022", 22}, {"1", 1},     {"65535", 65535},
        {"0", {}},    {"65536", {}}, {"-22", {}},  {"22a", {}},  {" 22", {}},
        {"22 ", {}},  {"+", {}},     {"", {}},     {"0x16", {}}, {"99999999999999999999999", {}},
        {"++22", {}}, {"2 2", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.expected) << "'" << c.text << "'";
}

// Every refusal, with a password given so that an accepted description
// would have run rclone: none of them does.
TEST(ResolveConnection, RefusalsRunNothing) {
    // Must be in place before the first call, since it is what would record a run.
    FakeRclone rclone;
    TempDir dir("refusals");
    ASSERT_TRUE(dir.made());
    // This file exists, so a key row is refused for what its row changes: a relative path, a
    // missing file or a trailing newline.
    const std::string key = dir.at("key");
    writeText(key, "k");
    // An oversized port text must be refused like any other that is not a number.
    const std::string big(64 * 1024, 'a');
    struct Case {
        // The rows vary one kind at a time: sftp, then s3, then remote. Hosts, users and access
        // keys may not hold spaces, commas or quotes, and hosts, users, regions, providers and
        // remote names may not begin with "-", where a program could take them for an option.
        // Passwords are limited in length and may not contain line breaks. Values with a zero byte
        // carry the s suffix, without which the text would end at that byte.
        ConnectionDescription connection;
        // Paths are refused for control characters, including newline and zero; other odd
        // characters are allowed in them.
        std::string path;
    } const cases[] = {
        {{{"host", "h"}, {"password", "pw"}}, "/"},
        {{{"kind", "SFTP"}, {"host", "h"}, {"password", "pw"}}, "/"},
        {{{"kind", "ftp"}, {"host", "h"}}, "/"},
        {{{"kind", ""}, {"host", "h"}}, "/"},
        {{{"kind", "sftp"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", ""}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "-oProxyCommand=touch /tmp/x"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "-h"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "a b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "a\"b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "a,b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "a=b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "a\nb"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "a\0b"s}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"user", "a b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"user", "-l"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"user", "a\"b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"user", "a:b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"user", "a,b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"user", "a=b"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"user", "a\x01"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"port", "0"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"port", "65536"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"port", "2a"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"port", "-22"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"port", big}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"keyFile", "key"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"keyFile", dir.at("missing")}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"keyFile", key + "\n"}, {"password", "pw"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"password", "line\nbreak"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"password", "ends in cr\r"}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"password", std::string(kMaxPasswordBytes + 1, 'p')}}, "/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"password", "pw"}}, "/a\nb"},
        {{{"kind", "sftp"}, {"host", "h"}, {"password", "pw"}}, "/a\x1f"},
        {{{"kind", "sftp"}, {"host", "h"}, {"password", "pw"}}, "/a\0b"s},
        {{{"kind", "s3"}, {"accessKey", "AK"}}, "b"},
        {{{"kind", "s3"}, {"provider", "-x"}, {"accessKey", "AK"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"secret", "s"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "A K"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "A\"K"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "A,K"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "A:K"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "AK"}, {"region", "a b"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "AK"}, {"region", "-r"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "AK"}, {"endpoint", "http://x\t"}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "AK"}, {"secret", "a\0b"s}}, "b"},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "AK"}}, "b\n"},
        {{{"kind", "remote"}, {"remote", "-x"}}, ""},
        {{{"kind", "remote"}, {"remote", "a:b"}}, ""},
        {{{"kind", "remote"}, {"remote", "a\"b"}}, ""},
        {{{"kind", "remote"}, {"remote", ""}}, ""},
        {{{"kind", "remote"}}, ""},
        {{{"kind", "remote"}, {"remote", "unknown"}}, ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Values are shown as hex because some hold control or zero bytes.
        for (const auto& [k, v] : c.connection) shown += k + "=" + companion::testing::hexOf(v) + " ";
        EXPECT_EQ(resolveConnection(c.connection, c.path), std::nullopt) << shown << " path " << c.path;
        // The quick check refuses the same, but for a name that only the
        // listing can tell.
        const auto named = c.connection.find("remote");
        // The one row whose name is well formed but belongs to no configured remote.
        const bool unlisted = named != c.connection.end() && named->second == "unknown";
        EXPECT_EQ(passesConnectionChecks(c.connection, c.path), unlisted) << shown << " path " << c.path;
    }
    // "remote" kinds list remotes (that is how an unknown name is found):
    // only listings ran, never an obscuring.
    for (const auto& run : rclone.runs()) EXPECT_EQ(run.rfind("listremotes", 0), 0u) << run;
}

TEST(ResolveConnection, AcceptedAddresses) {
    TempDir dir("accepted");
    ASSERT_TRUE(dir.made());
    const std::string odd = "-k\"e,y:=x y";
    fs::create_directories(dir.at("sub"));
    writeText(dir.at(odd), "k");
    const std::string quotedKey = "\"" + dir.path() + "/-k\"\"e,y:=x y\"";
    const std::string bigHost(64 * 1024, 'h');
    const std::string bigPath = "/" + std::string(64 * 1024, 'p');
    struct Case {
        ConnectionDescription connection;
        std::string path;
        std::string expected;
    } const cases[] = {
        {{{"kind", "sftp"}, {"host", "[fe80::1]"}}, "/p", ":sftp,host=\"[fe80::1]\",key_use_agent=true:/p"},
        {{{"kind", "sftp"}, {"host", "h.example"}, {"user", "me@x.y"}, {"port", "+22"}},
         "",
         ":sftp,host=\"h.example\",user=\"me@x.y\",port=22,key_use_agent=true:"},
        {{{"kind", "sftp"}, {"host", "h"}, {"user", ""}, {"port", ""}, {"keyFile", ""}, {"password", ""}},
         "/",
         ":sftp,host=\"h\",key_use_agent=true:/"},
        {{{"kind", "sftp"}, {"host", "h"}, {"port", "00080"}, {"keyFile", dir.at("sub/../" + odd)}},
         "/x",
         ":sftp,host=\"h\",port=80,key_file=" + quotedKey + ":/x"},
        {{{"kind", "sftp"}, {"host", "h"}, {"unknown", "-x"}},
         "-p a,t:h=\"q\"",
         ":sftp,host=\"h\",key_use_agent=true:-p a,t:h=\"q\""},
        {{{"kind", "sftp"}, {"host", bigHost}},
         bigPath,
         ":sftp,host=\"" + bigHost + "\",key_use_agent=true:" + bigPath},
        {{{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "AK/+=x"}},
         "bucket/p",
         ":s3,provider=\"Other\",env_auth=false,access_key_id=\"AK/+=x\":bucket/p"},
        {{{"kind", "s3"},
          {"provider", "AWS"},
          {"accessKey", "AK"},
          {"region", "eu-west-1"},
          {"endpoint", "http://h/a,b:c=d\"e f"},
          {"secret", "-s \"e,c:r=t\x7f"}},
         "b",
         ":s3,provider=\"AWS\",env_auth=false,access_key_id=\"AK\",region=\"eu-west-1\","
         "endpoint=\"http://h/a,b:c=d\"\"e f\":b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved(c.connection, c.path), c.expected) << c.expected.substr(0, 80);
        EXPECT_TRUE(passesConnectionChecks(c.connection, c.path)) << c.expected.substr(0, 80);
    }

    auto s3 = resolveConnection(
        {{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "AK"}, {"secret", "-s \"e,c:r=t"}}, "b");
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->env, (platform::Environment{{"RCLONE_S3_SECRET_ACCESS_KEY", "-s \"e,c:r=t"}}));
    EXPECT_EQ(s3->address.find("-s"), std::string::npos) << "the secret is never in the address";
}

TEST(ResolveConnection, NamedRemotesFromEitherFile) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    ASSERT_TRUE(rclonePath());
    fs::create_directories(world().companionDir);
    // One remote goes into the companion's own file and one into the user's, so each answer shows
    // which file it came from.
    writeText(world().companionFile, "[work]\ntype = local\n");
    writeText(world().userFile, "[my re.mote-1]\ntype = local\n");
    auto own = resolveConnection({{"kind", "remote"}, {"remote", "work"}}, "a b");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->address, "work:a b");
    // No variable is needed, since rcloneEnvironment points rclone at the companion's file by
    // itself.
    EXPECT_TRUE(own->env.empty());
    auto theirs = resolveConnection({{"kind", "remote"}, {"remote", "my re.mote-1"}}, "/x");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->address, "my re.mote-1:/x");
    // A remote from the user's file brings that file along, or rclone would look for the name in
    // the companion's.
    EXPECT_EQ(theirs->env, (platform::Environment{{"RCLONE_CONFIG", world().userFile}}));
    // rclone reaches it with that environment, and only with it.
    TempDir served("named_remote");
    ASSERT_TRUE(served.made());
    writeText(served.at("f.txt"), "x");
    // Both remotes are of type local, so the path after the colon is a plain directory and no
    // server is needed.
    auto target = resolveConnection({{"kind", "remote"}, {"remote", "my re.mote-1"}}, served.path());
    ASSERT_TRUE(target);
    auto listed = runCommand(*rclonePath(), {"lsf", target->address}, std::nullopt, rcloneEnvironment(target->env), 30);
    EXPECT_EQ(listed.status, 0) << listed.errorOutput;
    EXPECT_EQ(listed.output, "f.txt\n");
    // The same address without the target's variables has to fail, which proves that the success
    // above came from them.
    auto without = runCommand(*rclonePath(), {"lsf", target->address}, std::nullopt, rcloneEnvironment(), 30);
    EXPECT_NE(without.status, 0) << "the companion's file has no such remote";
    // "work" is listed and "work2" is not: a name must match as a whole, not by its beginning.
    EXPECT_FALSE(resolveConnection({{"kind", "remote"}, {"remote", "work2"}}, "")) << "not listed";
    // Removed so that later tests find no named remotes.
    fs::remove(world().companionFile);
    fs::remove(world().userFile);
}

TEST(ResolveConnection, PasswordObscuredOnStandardInput) {
    FakeRclone rclone;
    auto target = resolveConnection({{"kind", "sftp"}, {"host", "h"}, {"password", "p-w \"x\",:="}}, "/");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->address, ":sftp,host=\"h\",key_use_agent=true:/");
    // The fake prints spaces around the word and a newline after it; the stored value has none of
    // them.
    EXPECT_EQ(target->env, (platform::Environment{{"RCLONE_SFTP_PASS", "OBSCURED"}}));
    // Exactly one run, and its arguments hold a dash in place of the password.
    EXPECT_EQ(rclone.runs(), std::vector<std::string>{"obscure -"});
    EXPECT_EQ(rclone.input(), "p-w \"x\",:=") << "the password's bytes, nothing added";

    // The fake still prints its word but now exits with 1, so it is the status that decides
    // whether the output is used.
    ScopedEnv failing("FAKE_RCLONE_STATUS", "1");
    target = resolveConnection({{"kind", "sftp"}, {"host", "h"}, {"password", "pw"}}, "/");
    ASSERT_TRUE(target) << "a failed obscuring goes on without the password";
    EXPECT_TRUE(target->env.empty());
}

// What the connection's queue may run: no obscuring, no listing.
TEST(ResolveConnection, QuickChecksRunNothing) {
    FakeRclone rclone;
    EXPECT_TRUE(passesConnectionChecks({{"kind", "sftp"}, {"host", "h"}, {"password", "pw"}}, "/"));
    // "work" is configured nowhere here. The quick check looks at the form of the name and leaves
    // it to resolveConnection to find out whether it exists.
    EXPECT_TRUE(passesConnectionChecks({{"kind", "remote"}, {"remote", "work"}}, "a"));
    EXPECT_TRUE(rclone.runs().empty());
}

TEST(ResolveConnection, WithoutRcloneThePasswordIsLeftOut) {
    // Resolved in a separate program, which gets the path first and then the description as
    // name=value arguments.
    auto run = runProbe({"resolve", "/p", "kind=sftp", "host=h", "password=pw"});
    ASSERT_EQ(run.status, 0) << run.errorOutput;
    // The address is the only line: no password variable is reported, and a missing rclone does
    // not make the resolving fail.
    EXPECT_EQ(linesOf(run.output), std::vector<std::string>{"address=:sftp,host=\"h\",key_use_agent=true:/p"});
}

// Reads one file of every process listed in /proc, paired with its pid. The list is no snapshot,
// since processes may start or end while it is read.
std::vector<std::pair<pid_t, std::string>> processFiles(const char* file) {
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Entries such as "self" or "meminfo" are no processes: strtol gives 0 for them, or stops
        // before the end of the name.
        if (pid <= 0 || *end != '\0') continue;
        found.emplace_back(static_cast<pid_t>(pid), readText("/proc/"s + entry->d_name + "/" + file));
    }
    ::closedir(proc);
    return found;
}

std::string revealed(const std::string& obscured) {
    // An obscured text may begin with "-": "--" keeps it from being read as a flag.
    auto run = runCommand(*rclonePath(), {"reveal", "--", obscured}, std::nullopt, rcloneEnvironment(), 20);
    EXPECT_EQ(run.status, 0) << run.errorOutput;
    // Drops exactly one character, the newline rclone adds. Trimming would also eat spaces that
    // belong to the password, and the check for empty output keeps the length from wrapping below
    // zero.
    return run.output.empty() ? run.output : run.output.substr(0, run.output.size() - 1);
}

// The real rclone obscures exactly the password, which no process ever has
// on its command line.
TEST(ResolveConnection, RealObscuringKeepsTheSecretOffCommandLines) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    ASSERT_TRUE(rclonePath());
    // All of these are valid UTF-8, which matters because revealed reads them back through
    // runCommand, and that repairs invalid bytes. The zero byte needs the s suffix to survive.
    const std::string passwords[] = {
        "Zq7-secret-only-on-stdin",
        "-p \"w\",:=' x",
        "nul\0inside"s,
        "\x01\x7f tab\tbell\a",
        // The longest line "obscure -" takes.
        std::string(65535 - 5, 'z') + "-tail",
    };
    for (const auto& password : passwords) {
        auto obscured = obscurePassword(password);
        ASSERT_TRUE(obscured) << companion::testing::hexOf(password.substr(0, 40));
        EXPECT_EQ(revealed(*obscured), password) << companion::testing::hexOf(password.substr(0, 40));
    }

    // A text that no unrelated process would have on its command line, so a match can only be a
    // leak.
    const std::string secret = passwords[0];
    // Shared with the watcher thread, hence atomic.
    std::atomic<bool> running{true};
    std::atomic<int> obscureSeen{0};
    std::atomic<int> leaks{0};
    std::thread watcher([&] {
        while (running) {
            // Arguments in cmdline are separated by zero bytes, so a password passed as an
            // argument would stand there unbroken and be found.
            for (const auto& [pid, cmdline] : processFiles("cmdline")) {
                // Counts sightings, not processes: one child seen in two scans counts twice. It
                // just has to exceed zero.
                if (cmdline.find("obscure") != std::string::npos) ++obscureSeen;
                if (cmdline.find(secret) != std::string::npos) ++leaks;
            }
        }
    });
    // Under load the watcher's scan may miss short children; keep obscuring
    // until it has seen one, within a bound.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (obscureSeen == 0 && std::chrono::steady_clock::now() < giveUp) {
        auto target = resolveConnection({{"kind", "sftp"}, {"host", "h"}, {"password", secret}}, "/");
        ASSERT_TRUE(target);
        // Revealing puts the obscured form on a command line, not the secret, so it does not count
        // as a leak.
        EXPECT_EQ(revealed(target->env.at("RCLONE_SFTP_PASS")), secret);
        EXPECT_EQ(target->address.find(secret), std::string::npos);
    }
    // Has to come before the join, which would otherwise wait forever for the loop to end.
    running = false;
    watcher.join();
    // Without a sighting the zero leaks below would prove nothing, as the watcher might have
    // missed the very children it was meant to inspect.
    ASSERT_GT(obscureSeen.load(), 0) << "the watcher never saw an obscuring child";
    EXPECT_EQ(leaks.load(), 0);
}

// Values with quotes, commas, colons, equals signs, spaces and a leading
// "-" reach the real rclone and sshd as exactly those values: the key file
// of that name logs in, the folder of that name is listed.
TEST(ResolveConnection, OddValuesReachTheRealSftpServerExactly) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    ASSERT_TRUE(rclonePath());
    TempDir dir("sftp_odd");
    ASSERT_TRUE(dir.made());
    testing::SshServer server(dir.path());
    if (auto reason = server.start()) GTEST_SKIP() << *reason;
    const std::string oddKey = dir.at("-k\"e,y:=x y");
    fs::copy_file(server.clientKey(), oddKey);
    ::chmod(oddKey.c_str(), 0600);
    const std::string folder = dir.at("-d \"i,r:=x y");
    fs::create_directories(folder);
    writeText(folder + "/--dry-run", "x");
    auto target = resolveConnection({{"kind", "sftp"},
                                     {"host", "127.0.0.1"},
                                     {"user", "root"},
                                     {"port", std::to_string(server.port())},
                                     {"keyFile", oddKey}},
                                    folder);
    ASSERT_TRUE(target);
    auto run = runCommand(*rclonePath(), {"lsf", target->address}, std::nullopt, rcloneEnvironment(target->env), 30);
    EXPECT_EQ(run.status, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "--dry-run\n") << run.errorOutput;

    // The same with the key of another name: refused by the server, which
    // shows the key file really was the one that logged in.
    testing::SshServer other(dir.at("other"));
    fs::create_directories(dir.at("other"));
    if (auto reason = other.start()) GTEST_SKIP() << *reason;
    auto wrong = resolveConnection({{"kind", "sftp"},
                                    {"host", "127.0.0.1"},
                                    {"user", "root"},
                                    {"port", std::to_string(server.port())},
                                    {"keyFile", other.clientKey()}},
                                   folder);
    ASSERT_TRUE(wrong);
    auto refused = runCommand(*rclonePath(), {"lsf", "--retries", "1", "--low-level-retries", "1", wrong->address},
                              std::nullopt, rcloneEnvironment(wrong->env), 30);
    EXPECT_NE(refused.status, 0);
}

// A password login with the obscured form in RCLONE_SFTP_PASS; without a
// key file the address asks the SSH agent first, as the platform runs one.
TEST(ResolveConnection, PasswordLoginAgainstARealServer) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    ASSERT_TRUE(rclonePath());
    TempDir dir("sftp_password");
    ASSERT_TRUE(dir.made());
    testing::SshAgent agent(dir.path());
    if (auto reason = agent.start()) GTEST_SKIP() << *reason;
    const std::string password = "-pw \"q\",:= x";
    fs::create_directories(dir.at("served"));
    writeText(dir.at("served/file.txt"), "x");
    testing::PasswordSftpServer server(dir.path(), dir.at("served"), "u", password);
    if (auto reason = server.start()) GTEST_SKIP() << *reason;
    const int port = server.port();

    ScopedEnv agentSocket("SSH_AUTH_SOCK", agent.socketPath().c_str());
    for (const auto& [given, works] : {std::pair{password, true}, std::pair{"wrong"s, false}}) {
        auto target = resolveConnection({{"kind", "sftp"},
                                         {"host", "127.0.0.1"},
                                         {"user", "u"},
                                         {"port", std::to_string(port)},
                                         {"password", given}},
                                        "/");
        ASSERT_TRUE(target);
        EXPECT_TRUE(target->env.count("RCLONE_SFTP_PASS"));
        auto run = runCommand(*rclonePath(), {"lsf", "--retries", "1", "--low-level-retries", "1", target->address},
                              std::nullopt, rcloneEnvironment(target->env), 30);
        if (works) {
            EXPECT_EQ(run.status, 0) << run.errorOutput;
            EXPECT_EQ(run.output, "file.txt\n");
        } else {
            EXPECT_NE(run.status, 0);
        }
    }
}

// An S3 description's access key, region and endpoint, odd characters and
// all, reach the server in rclone's request exactly; the secret only signs.
TEST(ResolveConnection, S3ValuesReachTheServerExactly) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    ASSERT_TRUE(rclonePath());
    testing::RecordingHttpServer server;
    ASSERT_NE(server.port(), 0);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/a,b:c=d\"e f";
    auto target = resolveConnection({{"kind", "s3"},
                                     {"provider", "Other"},
                                     {"accessKey", "-AK/+=x"},
                                     {"region", "r.g-1"},
                                     {"endpoint", endpoint},
                                     {"secret", "Zs3-secret"}},
                                    "bucket/p a,t:h");
    ASSERT_TRUE(target);
    auto run = runCommand(*rclonePath(), {"lsjson", "--retries", "1", "--low-level-retries", "1", target->address},
                          std::nullopt, rcloneEnvironment(target->env), 30);
    auto head = server.firstRequestHead();
    ASSERT_TRUE(head) << run.errorOutput;
    EXPECT_EQ(head->rfind("HEAD /a,b:c=d%22e%20f/bucket/p%20a,t:h HTTP/1.1\r\n", 0), 0u) << *head;
    EXPECT_NE(head->find("Credential=-AK/+=x/"), std::string::npos) << *head;
    EXPECT_NE(head->find("/r.g-1/s3/aws4_request"), std::string::npos) << *head;
    EXPECT_EQ(head->find("Zs3-secret"), std::string::npos);
}

}  // namespace
}  // namespace companion::remote

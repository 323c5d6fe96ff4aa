// Test fixtures for suites that start the real agent: one agent per test on
// a runtime folder of the test's own, with the test's settings, clients
// connected to it and the signed companionctl run against it (to its end, or
// as a child that can be killed); or one agent that a whole suite shares.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os/child_process.h"
#include "service/client.h"
#include "support/helper_process.h"
#include "support/world.h"

namespace companion::testing {

class AgentTest : public ::testing::Test {
protected:
    // The runtime folder is named after `name`, this process and the test's
    // number: the agent of an earlier test in this process may still be
    // removing its socket from its own.
    explicit AgentTest(const std::string& name)
        : runtime_(World::shared().privateRuntimeDir(name + "-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(++testsSoFar()))) {}

    // The agent goes before what the suite's own fixture made for it (its
    // root, its home, its peers): a suite's TearDown ends with this one.
    void TearDown() override { agent_.reset(); }

    const std::string& runtime() const { return runtime_; }
    std::string socket() const { return agentSocketIn(runtime_); }
    // What a client of this test's agent sets on top of the world's environment.
    platform::Environment clientOverrides() const { return {{"XDG_RUNTIME_DIR", runtime_}}; }
    // The whole environment of such a client.
    platform::Environment clientEnvironment() const { return World::shared().environment(clientOverrides()); }

    // Starts the agent on runtime() with `overrides` on top of the world's
    // environment; a fatal failure when it does not listen.
    void startAgent(const platform::Environment& overrides = {}) {
        platform::Environment env = clientOverrides();
        for (const auto& [k, v] : overrides) env[k] = v;
        agent_ = AgentProcess::start({}, env);
        ASSERT_TRUE(agent_) << "the agent did not start";
    }
    // A client of the agent, or a failure saying why it could not connect.
    std::unique_ptr<service::ServiceClient> connect() const {
        std::string error;
        auto client = service::ServiceClient::connectToPath(socket(), &error);
        EXPECT_TRUE(client) << error;
        return client;
    }

    // companionctl run against the agent to its end.
    RunResult runCtl(const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return run(signedCompanionctl(), arguments, timeout, clientOverrides());
    }
    // Its one line of reply values; a failure when it did not end with 0.
    nlohmann::json ctlValues(const std::vector<std::string>& arguments,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const RunResult r = runCtl(arguments, timeout);
        EXPECT_EQ(r.status, 0) << r.errorOutput;
        return nlohmann::json::parse(r.output, nullptr, false);
    }
    // companionctl started as our child with its output piped (and its
    // errors as `errors` says): a client that can be killed.
    std::optional<platform::Process> spawnCtl(
        const std::vector<std::string>& arguments,
        platform::SpawnOptions::Stdio errors = platform::SpawnOptions::Stdio::pipe) const {
        platform::SpawnOptions options =
            World::shared().spawnOptions(signedCompanionctl(), arguments, clientOverrides());
        options.stderrMode = errors;
        return spawnChild(options);
    }

    std::optional<AgentProcess> agent_;

private:
    static int& testsSoFar() {
        static int tests = 0;
        return tests;
    }

    std::string runtime_;
};

// One agent for the whole suite, on the world's own runtime folder: started
// before its first test, stopped after its last. Each test starts with it
// running and must leave it running. A suite's own SetUpTestSuite ends with
// this one.
class SharedAgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { agent_ = AgentProcess::start(); }
    static void TearDownTestSuite() { agent_.reset(); }
    void SetUp() override { ASSERT_TRUE(agent_ && agent_->isRunning()) << "the agent did not start"; }
    void TearDown() override { EXPECT_TRUE(agent_ && agent_->isRunning()) << "the agent did not survive"; }

    // Held by one suite at a time: a suite's tests run together.
    static inline std::optional<AgentProcess> agent_;
};

}  // namespace companion::testing

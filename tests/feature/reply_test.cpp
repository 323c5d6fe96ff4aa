// The reply every feature answers through and the refusal its checks
// return: a reply reaches its caller once, whatever path calls it again.
#include "feature/reply.h"
#include "support/refusal_printer.h"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace companion::feature {
namespace {

TEST(FeatureReply, AnswersOnceAndOwnsWhatItHolds) {
    std::vector<std::string> answers;
    // A reply that owns what it cannot share (as the service's reply does).
    auto owned = std::make_unique<std::string>("owned");
    Reply<bool, std::string> reply([&answers, owned = std::move(owned)](bool ok, std::string text) {
        answers.push_back((ok ? "yes " : "no ") + text + " " + *owned);
    });
    ASSERT_TRUE(reply);
    Reply<bool, std::string> moved = std::move(reply);
    reply(true, "from the moved-from reply");  // NOLINT(bugprone-use-after-move): empty, answers nothing
    moved(true, "first");
    moved(false, "second");
    EXPECT_FALSE(moved);
    EXPECT_EQ(answers, std::vector<std::string>{"yes first owned"});

    Reply<> empty;
    EXPECT_FALSE(empty);
    empty();  // nothing to answer, nothing happens
}

// A check's answer is answered with its values, a refusal naming its rule;
// no answer answers nothing and lets the call go on.
TEST(FeatureRefusal, AnswersItsValuesAndRuleOrNothing) {
    struct Case {
        const char* what;
        Refusal<std::int32_t, std::string> refusal;
        std::optional<std::tuple<std::int32_t, std::string>> values;  // what the reply gets
        const char* rule;                                             // its text; null: none
    };
    const std::vector<Case> cases = {
        {"refused", refuse({"path", "an absolute path"}, -1, "invalid"), std::tuple(-1, "invalid"),
         "path must be an absolute path"},
        {"refused by a key of a table", refuse(Rule::ofTable("connection", "port", "a port"), -1, std::string()),
         std::tuple(-1, ""), "connection key port must be a port"},
        {"answered by the check itself", answeredAtOnce(std::int32_t{-2}, std::string("done")), std::tuple(-2, "done"),
         nullptr},
        {"goes on", std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        std::optional<std::tuple<std::int32_t, std::string>> got;
        Reply<std::int32_t, std::string> reply(
            [&got](std::int32_t status, std::string text) { got.emplace(status, std::move(text)); });
        EXPECT_EQ(answerRefusal(c.refusal, reply), c.values.has_value()) << c.what;
        EXPECT_EQ(got, c.values) << c.what;
        EXPECT_EQ(static_cast<bool>(reply), !c.values) << c.what << ": an answered reply is used up";
        if (c.refusal) {
            EXPECT_EQ(c.refusal.rule() ? c.refusal.rule()->text() : "(none)", c.rule ? c.rule : "(none)") << c.what;
        }
    }
    // Equal answers: the same values and the same rule.
    EXPECT_EQ(cases[0].refusal, refuse({"path", "an absolute path"}, -1, "invalid"));
    EXPECT_NE(cases[0].refusal, refuse({"path", "a folder"}, -1, "invalid"));
    EXPECT_NE(cases[0].refusal, answeredAtOnce(-1, "invalid"));
    EXPECT_EQ(cases[3].refusal, std::nullopt);
}

}  // namespace
}  // namespace companion::feature

// The reply every feature answers through and the refusal its checks
// return: a reply reaches its caller once, whatever path calls it again.
#include "feature/reply.h"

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

// A check's refusal is answered with its values; no refusal answers nothing
// and lets the call go on.
TEST(FeatureRefusal, AnswersItsValuesOrNothing) {
    struct Case {
        const char* what;
        Refusal<std::int32_t, std::string> refusal;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"refused", refuse(-1, "invalid"), true},
        {"refused with an empty text", refuse(std::int32_t{-2}, std::string()), true},
        {"goes on", std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::optional<std::tuple<std::int32_t, std::string>> got;
        Reply<std::int32_t, std::string> reply(
            [&got](std::int32_t status, std::string text) { got.emplace(status, std::move(text)); });
        EXPECT_EQ(answerRefusal(c.refusal, reply), c.answered) << c.what;
        EXPECT_EQ(got, c.refusal) << c.what;
        EXPECT_EQ(static_cast<bool>(reply), !c.answered) << c.what << ": a refused reply is used up";
    }
}

}  // namespace
}  // namespace companion::feature

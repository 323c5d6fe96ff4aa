#include <gtest/gtest.h>

#include <string>

#include "platform/codesign/codesign.h"

namespace companion::codesign {
namespace {

// Shared by the requirement texts and the facts so that they agree. The same team also appears as
// a literal in the common name and, in lower case, in one evaluation case, so a change here has to
// be made there too.
constexpr const char* kTeam = "QB7T2VX9LM";

// Built the way the agent builds its client requirement.
std::string clientRequirement() {
    // The separator goes in front of every clause but the first, which is recognised by the text
    // still being empty.
    std::string clauses;
    for (const char* id : {"es.quillorbit.tavio", "es.quillorbit.tavio.dev", "es.quillorbit.tavio.sandboxtest"}) {
        if (!clauses.empty()) clauses += " or ";
        clauses += std::string("identifier \"") + id + "\"";
    }
    // The parentheses are essential because "and" binds tighter than "or". Without them the first
    // two identifiers would be enough on their own, and the anchor and certificate conditions
    // would apply only to the last. The second group needs just one of its three parts: either
    // extension or the team.
    return "(" + clauses +
           ") and anchor apple generic and (certificate leaf[field.1.2.840.113635.100.6.1.9] exists or certificate "
           "leaf[field.1.2.840.113635.100.6.1.25.1] exists or certificate leaf[subject.OU] = \"" +
           kTeam + "\")";
}

// Four conditions joined by "and", so each must hold and no grouping is needed. Unlike the client
// text, this one gives no alternative to the team.
std::string updateRequirement() {
    return std::string(
               "identifier \"es.quillorbit.tavio.companion\" and anchor apple generic and certificate "
               "leaf[subject.OU] = \"") +
           kTeam + "\" and notarized";
}

TEST(RequirementParse, AcceptsTheLanguage) {
    // The list covers quoted and bare strings, the short form "cert", an optional "=" after
    // identifier, escapes, both spellings of negation and free use of white space.
    const std::string cases[] = {
        clientRequirement(),
        updateRequirement(),
        "identifier es.quillorbit.tavio",
        "identifier = \"es.quillorbit.tavio\"",
        "cert leaf[subject.CN] = \"Code Signing (X)\"",
        "certificate leaf[subject.O] exists",
        "certificate leaf[subject.OU] = QB7T2VX9LM",
        "identifier \"a\\\"b\\\\c\"",
        "!notarized",
        "not (notarized or anchor apple generic)",
        "((((notarized))))",
        "  notarized\n\tand\tidentifier \"x\"  ",
    };
    for (const std::string& text : cases) {
        std::string error;
        auto requirement = requirementCreateWithString(text, &error);
        // A fatal check, since the next line dereferences first the optional and then the pointer
        // it holds.
        ASSERT_TRUE(requirement.has_value()) << text << ": " << error;
        // The text comes back exactly as given, with its spacing and redundant parentheses, so it
        // is not rebuilt from the parsed form.
        EXPECT_EQ(requirementText(**requirement), text);
    }
}

TEST(RequirementParse, RefusesMalformedTextsWithAReason) {
    struct Case {
        std::string text;
        const char* reason;  // part of the message
    };
    // The last rows separate two limits: 100,000 negations are refused for length, while 60,000
    // pass that check and are refused for depth, so "!" counts as nesting just as "(" does.
    // Keywords are not taken as bare strings, which is why "identifier and notarized" lacks its
    // string.
    const Case cases[] = {
        {"", "empty"},
        {"   \n", "empty"},
        {"(identifier \"a\"", "unbalanced '('"},
        {"identifier \"a\")", "unbalanced ')'"},
        {"(identifier \"a\" or (notarized)", "unbalanced '('"},
        {"identifier \"a\" and", "expected a requirement term"},
        {"or notarized", "expected a requirement term"},
        {"identifier \"a\" or or notarized", "expected a requirement term"},
        {"()", "expected a requirement term"},
        {"identifier", "expected a string"},
        {"identifier and notarized", "expected a string"},
        {"frobnicate \"x\"", "unknown term 'frobnicate'"},
        {"identifier \"a\" notarized", "unexpected 'notarized'"},
        {"notarized identifier \"a\"", "unexpected 'identifier'"},
        {"identifier \"unterminated", "unterminated string"},
        {"identifier \"a\\", "unterminated string"},
        {"identifier \"a\" && notarized", "unexpected character"},
        {"anchor apple", "expected 'generic'"},
        {"anchor trusted", "expected 'apple'"},
        {"certificate root[subject.OU] exists", "only the leaf"},
        {"certificate leaf subject.OU exists", "expected '['"},
        {"certificate leaf[subject.OU exists", "expected ']'"},
        {"certificate leaf[subject.OU]", "expected '=' or 'exists'"},
        {"certificate leaf[subject.OU] =", "expected a string"},
        {"certificate leaf[subject.] exists", "malformed subject key"},
        {"certificate leaf[field.1..2] exists", "malformed field"},
        {"certificate leaf[field.1.2] = \"x\"", "expected 'exists'"},
        {"certificate leaf[issuer.CN] exists", "unknown certificate key"},
        {"!", "expected a requirement term"},
        {std::string(kMaxRequirementDepth + 1, '(') + "notarized" + std::string(kMaxRequirementDepth + 1, ')'),
         "nested too deeply"},
        {std::string(100000, '!') + "notarized", "too long"},
        {std::string(60000, '!') + "notarized", "nested too deeply"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a message left by an earlier case cannot satisfy this
        // one.
        std::string error;
        // Only the first 80 characters are printed, because some of these texts are tens of
        // thousands long.
        EXPECT_FALSE(requirementCreateWithString(c.text, &error).has_value()) << c.text.substr(0, 80);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text.substr(0, 80) << " -> " << error;
    }
    // The deepest accepted nesting.
    const std::string deepest =
        std::string(kMaxRequirementDepth, '(') + "notarized" + std::string(kMaxRequirementDepth, ')');
    // Exactly kMaxRequirementDepth parentheses are accepted, and the table above refuses one more,
    // so the two together pin the limit. The error argument may be left out.
    EXPECT_TRUE(requirementCreateWithString(deepest).has_value());
}

// Meets the client requirement twice over, by the first extension and by the team. A case that
// removes one of them therefore still passes, and both must go before the result turns false.
CodeFacts clientFacts() {
    CodeFacts f;
    f.identifier = "es.quillorbit.tavio.dev";
    f.teamIdentifier = kTeam;
    f.anchoredToTrustedRoot = true;
    f.notarized = false;
    f.leafSubject = {{"OU", kTeam}, {"CN", "Code Signing (QB7T2VX9LM)"}};
    f.leafFields = {"1.2.840.113635.100.6.1.9"};
    return f;
}

// Starts from the client facts and keeps their team and anchor. The extensions are cleared to show
// that the update requirement does not depend on them.
CodeFacts companionFacts() {
    CodeFacts f = clientFacts();
    f.identifier = "es.quillorbit.tavio.companion";
    f.notarized = true;
    f.leafFields.clear();
    return f;
}

// Takes the facts by value and returns the altered copy, so no case can affect another.
template <typename Change>
CodeFacts with(CodeFacts f, Change change) {
    change(f);
    return f;
}

TEST(RequirementEvaluate, Table) {
    struct Case {
        const char* name;
        std::string text;
        CodeFacts facts;
        bool expected;
    };
    // The precedence rows use facts that are not notarized. For "a or b and notarized", identifier
    // a gives true, since it stands alone, while b gives true and false, hence false. Grouping
    // from the left would make a false as well, which is what the row with explicit parentheses
    // expects.
    const Case cases[] = {
        {"client: dev build with extension", clientRequirement(), clientFacts(), true},
        {"client: store identifier", clientRequirement(),
         with(clientFacts(), [](CodeFacts& f) { f.identifier = "es.quillorbit.tavio"; }), true},
        {"client: sandbox test identifier", clientRequirement(),
         with(clientFacts(), [](CodeFacts& f) { f.identifier = "es.quillorbit.tavio.sandboxtest"; }), true},
        {"client: other identifier", clientRequirement(),
         with(clientFacts(), [](CodeFacts& f) { f.identifier = "es.quillorbit.tavio.devx"; }), false},
        {"client: companion identifier", clientRequirement(),
         with(clientFacts(), [](CodeFacts& f) { f.identifier = "es.quillorbit.tavio.companion"; }), false},
        {"client: not anchored", clientRequirement(),
         with(clientFacts(), [](CodeFacts& f) { f.anchoredToTrustedRoot = false; }), false},
        {"client: second extension only", clientRequirement(),
         with(clientFacts(),
              [](CodeFacts& f) {
                  // Replaces the whole set, so the first extension is gone, and the team is
                  // changed as well. Only the second extension is left to make the result true.
                  f.leafFields = {"1.2.840.113635.100.6.1.25.1"};
                  f.leafSubject["OU"] = "OTHERTEAM0";
              }),
         true},
        {"client: team OU without extension", clientRequirement(),
         with(clientFacts(), [](CodeFacts& f) { f.leafFields.clear(); }), true},
        {"client: neither extension nor team", clientRequirement(),
         with(clientFacts(),
              [](CodeFacts& f) {
                  // This is the required identifier without its final ".1", so a comparison by
                  // prefix would wrongly accept it.
                  f.leafFields = {"1.2.840.113635.100.6.1.25"};
                  f.leafSubject["OU"] = "OTHERTEAM0";
              }),
         false},
        {"client: no OU at all", clientRequirement(),
         with(clientFacts(),
              [](CodeFacts& f) {
                  // With the extensions gone the team must decide, and here the subject has no
                  // such entry at all. A missing entry makes the comparison false and is not an
                  // error.
                  f.leafFields.clear();
                  f.leafSubject.erase("OU");
              }),
         false},
        {"update: notarized companion", updateRequirement(), companionFacts(), true},
        {"update: not notarized", updateRequirement(),
         with(companionFacts(), [](CodeFacts& f) { f.notarized = false; }), false},
        {"update: other OU", updateRequirement(),
         with(companionFacts(), [](CodeFacts& f) { f.leafSubject["OU"] = "OTHERTEAM0"; }), false},
        {"update: OU differs in case", updateRequirement(),
         with(companionFacts(), [](CodeFacts& f) { f.leafSubject["OU"] = "qb7t2vx9lm"; }), false},
        {"update: not anchored", updateRequirement(),
         with(companionFacts(), [](CodeFacts& f) { f.anchoredToTrustedRoot = false; }), false},
        {"update: client identifier", updateRequirement(),
         with(clientFacts(), [](CodeFacts& f) { f.notarized = true; }), false},
        // a or (b and c)
        {"precedence: first operand of or", "identifier \"a\" or identifier \"b\" and notarized",
         with(clientFacts(), [](CodeFacts& f) { f.identifier = "a"; }), true},
        {"precedence: and binds the second operand", "identifier \"a\" or identifier \"b\" and notarized",
         with(clientFacts(), [](CodeFacts& f) { f.identifier = "b"; }), false},
        {"precedence: and after or", "notarized and identifier \"b\" or identifier \"a\"",
         with(clientFacts(), [](CodeFacts& f) { f.identifier = "a"; }), true},
        {"parentheses regroup", "(identifier \"a\" or identifier \"b\") and notarized",
         with(clientFacts(), [](CodeFacts& f) { f.identifier = "a"; }), false},
        {"negation binds tighter than and", "!notarized and identifier \"es.quillorbit.tavio.dev\"", clientFacts(),
         true},
        {"negation of a group", "not (notarized or anchor apple generic)", clientFacts(), false},
        {"bare identifier", "identifier es.quillorbit.tavio.dev", clientFacts(), true},
        {"identifier with =", "identifier = \"es.quillorbit.tavio\"", clientFacts(), false},
        {"escaped string", "identifier \"a\\\"b\"", with(clientFacts(), [](CodeFacts& f) { f.identifier = "a\"b"; }),
         true},
        {"subject CN", "cert leaf[subject.CN] = \"Code Signing (QB7T2VX9LM)\"", clientFacts(), true},
        {"subject O missing", "certificate leaf[subject.O] = \"\"", clientFacts(), false},
        {"subject exists", "certificate leaf[subject.CN] exists", clientFacts(), true},
        {"field absent", "certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists", clientFacts(), false},
    };
    for (const Case& c : cases) {
        std::string error;
        auto requirement = requirementCreateWithString(c.text, &error);
        ASSERT_TRUE(requirement.has_value()) << c.name << ": " << error;
        EXPECT_EQ(evaluate(**requirement, c.facts), c.expected) << c.name;
    }
}

TEST(RequirementEvaluate, LongChainsDoNotDeepenEvaluation) {
    // Builds one flat chain from x0 to x1999. At about 43,000 characters it stays within the
    // length limit, since the refusal table has a text of over 60,000 that is not too long. It
    // must also parse, so operands side by side do not count as nesting.
    std::string text = "identifier \"x0\"";
    for (int i = 1; i < 2000; ++i) text += " or identifier \"x" + std::to_string(i) + "\"";
    auto requirement = requirementCreateWithString(text);
    ASSERT_TRUE(requirement.has_value());
    CodeFacts f;
    // The match is the very last operand, so all the earlier ones have to be found false first.
    f.identifier = "x1999";
    EXPECT_TRUE(evaluate(**requirement, f));
    // One past the end of the chain, so the whole chain is walked without a match.
    f.identifier = "x2000";
    EXPECT_FALSE(evaluate(**requirement, f));
}

}  // namespace
}  // namespace companion::codesign

// String tables as the platform writes them, and which of a bundle's
// localizations the user's language settings choose.
#include "platform/os/strings_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped.h"

namespace companion::platform {
namespace {

// The rows cover one rule each, and the expected tables pin the results: a key standing alone is
// its own value, a repeated key keeps its last value, percent signs pass through untouched, and
// empty input is a valid table with no entries rather than a failure.
TEST(StringsTable, ReadsThePlatformsFormat) {
    struct Case {
        // A std::string with an explicit length, since the UTF-16 row holds zero bytes that would
        // end a C string early: 2 bytes of mark plus 8 characters of 2 bytes make its 18.
        std::string bytes;
        StringsTable expected;
    };
    // In the surrogate row, D83D and DE00 combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // which is f0 9f 98 80 in UTF-8.
    const std::vector<Case> cases = {
        {"\"Actif\" = \"Active\";", {{"Actif", "Active"}}},
        {"/* a comment */\n\"a\" = \"b\"; // and another\n\"c\"=\"d\";", {{"a", "b"}, {"c", "d"}}},
        {"\"q\\\"uote\" = \"back\\\\slash\\n\\ttab\";", {{"q\"uote", "back\\slash\n\ttab"}}},
        {"\"\\U00e9t\\u00E9\" = \"\\UD83D\\UDE00\";", {{"été", "\xf0\x9f\x98\x80"}}},  // a surrogate pair
        {"\"%%d ok\" = \"%%d fine %@\";", {{"%%d ok", "%%d fine %@"}}},
        {"unquoted = value.with-dots;", {{"unquoted", "value.with-dots"}}},
        {"\"alone\";", {{"alone", "alone"}}},
        {"\"x\" = \"1\"; \"x\" = \"2\";", {{"x", "2"}}},
        {"\xef\xbb\xbf\"bom\" = \"é\";", {{"bom", "é"}}},
        // UTF-16, little-endian with its mark: "a" = "é";
        {std::string("\xff\xfe\"\0a\0\"\0=\0\"\0\xe9\0\"\0;\0", 18), {{"a", "é"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string error;
        const auto table = parseStringsTable(c.bytes, &error);
        // Ends the whole test on a failed parse, so the dereference below never touches an empty
        // result.
        ASSERT_TRUE(table) << error;
        EXPECT_EQ(*table, c.expected);
    }
}

TEST(StringsTable, RefusesBrokenTablesSayingWhere) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"\"a\" = \"b\"", "line 1: expected ';'"},
        {"\"a\" = \"b\";\n\"c\" = \"never closed;", "line 2: text not closed"},
        {"\"a\" = ;", "line 1: expected a text"},
        {"/* open", "line 1: comment not closed"},
        {"\"a\" = \"\xff\";", "not UTF-8 or UTF-16 with a byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string error;
        EXPECT_FALSE(parseStringsTable(c.bytes, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(StringsTable, LanguagesFromTheEnvironmentInTheirOrder) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    };
    // Codeset and modifier are cut and the underscore becomes a hyphen, so pt_BR.UTF-8@latin gives
    // pt-BR. A repeated language is listed once, a filled LANGUAGE hides LANG entirely, and an
    // empty one falls through to LC_ALL.
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, "fr_FR.UTF-8", {"fr-FR"}},
        {"de:en_GB:de", nullptr, nullptr, "fr_FR.UTF-8", {"de", "en-GB"}},
        {"", "pt_BR.UTF-8@latin", "es_ES", "fr_FR", {"pt-BR"}},
        {nullptr, nullptr, "es_ES.UTF-8", "fr_FR", {"es-ES"}},
        {nullptr, "C", "es_ES", "fr_FR", {}},  // the first one set decides, even C
        {nullptr, nullptr, nullptr, "POSIX", {}},
        {nullptr, nullptr, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + (c.lcAll ? c.lcAll : "-") + " " +
                     (c.lcMessages ? c.lcMessages : "-") + " " + (c.lang ? c.lang : "-"));
        // Named objects, so the settings last until the end of this pass and cover the call below.
        // All four are given in every row, which keeps the settings of the machine running the
        // test out of the result.
        testing::ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lcAll), m("LC_MESSAGES", c.lcMessages),
            l("LANG", c.lang);
        EXPECT_EQ(preferredLanguagesFromEnvironment(), c.expected);
    }
}

TEST(StringsTable, PreferredLocalizationsMatchLanguageThenRegion) {
    struct Case {
        std::vector<std::string> available;
        std::vector<std::string> preferred;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"en", "fr"}, {"fr-FR"}, {"fr"}},
        {{"en", "fr", "fr-CA"}, {"fr-CA"}, {"fr-CA", "fr"}},
        {{"en", "pt", "pt-BR"}, {"pt_br"}, {"pt-BR", "pt"}},
        {{"en", "pt-PT"}, {"pt-BR"}, {"pt-PT"}},  // another region of the language
        {{"en", "fr"}, {"de", "en-US"}, {"en"}},  // the first language served wins
        {{"en", "fr"}, {"de"}, {"fr"}},           // none: the development region
        {{"en", "es"}, {"de"}, {"en"}},           // no development region here: the first
        {{}, {"fr"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferred.empty() ? "" : c.preferred.front());
        EXPECT_EQ(preferredLocalizations(c.available, c.preferred, "fr"), c.expected);
    }
}

}  // namespace
}  // namespace companion::platform

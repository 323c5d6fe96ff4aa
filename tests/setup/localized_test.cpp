// `localized` against real string tables in a bundle's language folders,
// and the shipped tables themselves.
#include "setup/localized.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/strings_table.h"
#include "support/scoped.h"

namespace companion::setup {
namespace {

namespace fs = std::filesystem;

// X.app with Resources/<lang>.lproj/Localizable.strings for each table.
std::string makeBundle(const testing::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& tables) {
    const std::string app = dir.at("Texts.app");
    fs::create_directories(app + "/Contents/Resources");
    std::ofstream(app + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleDevelopmentRegion</key><string>fr</string></dict></plist>\n";
    for (const auto& [language, text] : tables) {
        fs::create_directories(app + "/Contents/Resources/" + language + ".lproj");
        std::ofstream(app + "/Contents/Resources/" + language + ".lproj/Localizable.strings") << text;
    }
    return app;
}

TEST(Localized, EdgeCasesWithRealTables) {
    testing::TempDir dir("localized");
    const std::string app = makeBundle(
        dir, {
                 {"fr", "\"Actif\" = \"Actif\";\n"},
                 {"en", "\"Actif\" = \"Active\";\n\"%@ fichier%@ copié%@\" = \"%@ file%@ copied\";\n"},
                 {"de", "\"%@ fichier%@ copié%@\" = \"%@ Datei%@ kopiert%@\";\n\"Rapport %@\" = \"Bericht %@\";\n"},
                 {"pt-BR", "\"%@ fichier%@ copié%@\" = \"%@ arquivo%@ copiado%@\";\n"},
                 {"es", "/* broken: no semicolon */ \"Actif\" = \"Activo\"\n"},
             });
    struct Case {
        const char* language;  // LANGUAGE
        std::string key;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // No translation in the current language: the key itself.
        {"de", "Actif", {}, "Actif"},
        {"en", "Actif", {}, "Active"},
        {"fr", "Actif", {}, "Actif"},
        // A table that does not parse counts as none.
        {"es", "Actif", {}, "Actif"},
        // Formatting without a translation.
        {"de", "Version %@", {"2.0"}, "Version 2.0"},
        {"en", "Version %@", {"2.0"}, "Version 2.0"},
        // A doubled percent and no arguments: one percent.
        {"fr", "100 %% prêt", {}, "100 % prêt"},
        {"de", "Nur %%", {}, "Nur %"},
        // Suffix arguments: kept in a language that uses them (pt-BR begins with pt)...
        {"pt-BR", "%@ fichier%@ copié%@", {"3", "s", "s"}, "3 arquivos copiados"},
        {"en", "%@ fichier%@ copié%@", {"3", "s", "s"}, "3 files copied"},
        // ...dropped after a letter in German, while one after a space is kept.
        {"de", "%@ fichier%@ copié%@", {"3", "s", "s"}, "3 Datei kopiert"},
        {"de", "Rapport %@", {"s"}, "Bericht s"},
        // Only the suffixes: another argument after a letter stays.
        {"de", "%@ fichier%@ copié%@", {"3", "en", "x"}, "3 Dateien kopiert"},
        // A "%%" just before a placeholder: the character before it is "%", not a letter.
        {"de", "a%%%@", {"s"}, "a%s"},
        // More placeholders than arguments: the missing ones are empty.
        {"de", "%@ fichier%@ copié%@", {"1"}, "1 Datei kopiert"},
        // A letter with a combining mark is one character, and a letter.
        {"de", "e\xcc\x81%@", {"s"}, "e\xcc\x81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.key);
        testing::ScopedEnv language("LANGUAGE", c.language);
        auto bundle = platform::Bundle::open(app);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(localizedIn(&*bundle, c.key, c.arguments), c.expected);
    }
}

TEST(Localized, WithoutABundleTheKeyIsFormattedAsEnglish) {
    EXPECT_EQ(localizedIn(nullptr, "Version %@", {"2.0"}), "Version 2.0");
    EXPECT_EQ(localizedIn(nullptr, "fichier%@", {"s"}), "fichiers");
    EXPECT_EQ(localizedIn(nullptr, "%2$@ puis %1$@", {"a", "b"}), "b puis a");
}

// Every key the program uses has an English translation, and every
// translation holds the placeholders of its key.
TEST(Localized, ShippedTablesCoverEachOtherWithTheSamePlaceholders) {
    const std::string resources = std::string(COMPANION_SOURCE_DIR) + "/src/resources";
    auto read = [&](const std::string& language) {
        auto bytes = platform::readFile(resources + "/" + language + ".lproj/Localizable.strings");
        EXPECT_TRUE(bytes) << language;
        std::string error;
        auto table = platform::parseStringsTable(bytes.value_or(""), &error);
        EXPECT_TRUE(table) << language << ": " << error;
        return table.value_or(platform::StringsTable{});
    };
    const auto french = read("fr");
    const auto english = read("en");
    ASSERT_FALSE(french.empty());
    std::set<std::string> frenchKeys, englishKeys;
    for (const auto& [k, v] : french) {
        frenchKeys.insert(k);
        // The French values are their keys, with French typography's
        // non-breaking spaces before ":", ";", "›" and inside « ».
        EXPECT_EQ(std::regex_replace(v, std::regex("\xc2\xa0"), " "), k);
    }
    auto placeholders = [](const std::string& s) {
        int n = 0;
        for (std::size_t i = 0; i + 1 < s.size(); ++i) {
            if (s[i] == '%' && s[i + 1] == '%') ++i;
            else if (s[i] == '%' && s[i + 1] == '@') ++n;
        }
        return n;
    };
    for (const auto& [k, v] : english) {
        englishKeys.insert(k);
        EXPECT_EQ(placeholders(v), placeholders(k)) << k;
    }
    EXPECT_EQ(frenchKeys, englishKeys);

    // And every key written in the window's and the updater's sources is in
    // the tables: literals given to text() and localized(), and the named
    // constants given to localized().
    std::set<std::string> used;
    const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
    auto joined = [&piece](const std::string& literals) {
        std::string key;
        for (std::sregex_iterator p(literals.begin(), literals.end(), piece), end; p != end; ++p) key += (*p)[1];
        return key;
    };
    for (const char* file : {"setup/setup_window.cpp", "setup/update_card.cpp", "setup/setup_main.cpp",
                             "update/updater.cpp", "update/install.cpp"}) {
        auto source = platform::readFile(std::string(COMPANION_SOURCE_DIR) + "/src/" + file);
        ASSERT_TRUE(source) << file;
        const std::sregex_iterator end;
        // text("...") and localized("..."), with adjacent literals joined.
        const std::regex call(R"re((?:text|localized)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
        for (std::sregex_iterator it(source->begin(), source->end(), call); it != end; ++it) {
            used.insert(joined((*it)[1]));
        }
        std::map<std::string, std::string> constants;
        const std::regex constant(R"re(constexpr const char\* (k\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re");
        for (std::sregex_iterator it(source->begin(), source->end(), constant); it != end; ++it) {
            constants[(*it)[1]] = joined((*it)[2]);
        }
        // localized(kName, ...) and localized(flag ? kOne : kOther).
        const std::regex named(R"re(localized\(([^;{]*?k[A-Z]\w*[^;{]*?)[,)])re");
        const std::regex name(R"re(\bk[A-Z]\w*)re");
        for (std::sregex_iterator it(source->begin(), source->end(), named); it != end; ++it) {
            const std::string arguments = (*it)[1];
            for (std::sregex_iterator n(arguments.begin(), arguments.end(), name); n != end; ++n) {
                const auto found = constants.find(n->str());
                ASSERT_NE(found, constants.end()) << file << ": " << n->str();
                used.insert(found->second);
            }
        }
    }
    // The updater's own texts are among them.
    for (const char* key :
         {"Mettre à jour", "Impossible de remplacer l'application (%@). Téléchargez-la depuis le site.",
          "Aucune version n'est annoncée sur le site pour l'instant."}) {
        EXPECT_TRUE(used.count(key)) << "not found in the sources: " << key;
    }
    ASSERT_GT(used.size(), 10u);
    for (const auto& key : used) EXPECT_TRUE(frenchKeys.count(key)) << "not in the tables: " << key;
}

}  // namespace
}  // namespace companion::setup

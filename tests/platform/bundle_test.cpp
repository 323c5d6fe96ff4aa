#include "platform/os/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/deep_plist.h"
#include "support/scoped.h"

// POSIX leaves it to the program to declare this variable. The spawning test copies its entries
// into the child's environment.
extern char** environ;

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

// Holds a value of each kind that the first test reads back: strings, a boolean, an integer, a
// real, an array of strings and a dictionary. The executable name contains a space, and files
// created beside this list must be called exactly "Probe Tool" for the lookups to match.
constexpr const char* kXmlInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>es.quillorbit.tavio.companion</string>
	<key>CFBundleExecutable</key>
	<string>Probe Tool</string>
	<key>CFBundleShortVersionString</key>
	<string>1.4.2</string>
	<key>CFBundleVersion</key>
	<string>42</string>
	<key>LSUIElement</key>
	<true/>
	<key>Count</key>
	<integer>-5</integer>
	<key>Ratio</key>
	<real>1.5</real>
	<key>Languages</key>
	<array><string>fr</string><string>en</string></array>
	<key>Nested</key>
	<dict><key>a</key><string>b</string></dict>
</dict>
</plist>
)";

// googletest builds a new fixture object for every test, so each test starts with its own dir_ and
// may reuse bundle names such as "Probe" that another test also writes.
class BundleTree : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so nothing is written below a
    // directory that could not be made.
    void SetUp() override { ASSERT_TRUE(dir_.made()); }
    std::string at(const std::string& relative) const { return dir_.at(relative); }

    // Creates name.app with the given Info.plist bytes and, when given, an
    // executable file in Contents/MacOS.
    std::string makeBundle(const std::string& name, const std::string& info, const char* executable) const {
        std::string bundle = at(name + ".app");
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::create_directories(bundle + "/Contents/Resources/fr.lproj");
        fs::create_directories(bundle + "/Contents/Resources/en.lproj");
        // The suffix is right but this is a regular file. The localizations expected later are
        // only en and fr, so a listing that went by name alone would fail.
        std::ofstream(bundle + "/Contents/Resources/not-a-folder.lproj") << "";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test opens the bundle. A named stream would need closing by hand.
        std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary) << info;
        // A stream creates files without execute permission, so the tests that get this path back
        // from executablePath() rely on the file being there, not on its mode.
        if (executable != nullptr) std::ofstream(bundle + "/Contents/MacOS/" + executable) << "#!";
        return bundle;
    }

    // Converts the XML through libplist, so both encodings carry the same content and can share
    // one set of expectations. The library allocates the output buffer and the node tree. The
    // bytes are copied into a std::string before both are released, each with its own free
    // function.
    static std::string binaryPlist(const std::string& xml) {
        plist_t root = nullptr;
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
        EXPECT_NE(root, nullptr);
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(root, &out, &length);
        std::string bytes(out, length);
        plist_to_bin_free(out);
        plist_free(root);
        return bytes;
    }

    testing::TempDir dir_{"bundle_test"};
};

TEST_F(BundleTree, ReadsXmlAndBinaryInfo) {
    const std::string binary = binaryPlist(kXmlInfo);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. It makes sure the second round of the loop really gets the binary encoding.
    ASSERT_EQ(binary.rfind("bplist00", 0), 0u);
    // The first pair spells out its type because the second is a bare braced list, from which the
    // compiler can deduce nothing.
    for (const auto& [name, info] : {std::pair<std::string, std::string>{"Xml", kXmlInfo}, {"Binary", binary}}) {
        SCOPED_TRACE(name);
        std::string path = makeBundle(name, info, "Probe Tool");
        // The path is opened with a trailing slash, yet bundlePath() must return it without one.
        // Otherwise the paths built on it would hold a double slash.
        auto bundle = Bundle::open(path + "/");
        ASSERT_TRUE(bundle.has_value());
        EXPECT_EQ(bundle->bundlePath(), path);
        EXPECT_EQ(bundle->bundleIdentifier(), "es.quillorbit.tavio.companion");
        EXPECT_EQ(bundle->executablePath(), path + "/Contents/MacOS/Probe Tool");
        EXPECT_EQ(bundle->resourcePath(), path + "/Contents/Resources");
        // The result is in alphabetical order, although makeBundle creates fr.lproj first.
        EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"en", "fr"}));
        EXPECT_EQ(bundle->infoString("CFBundleShortVersionString"), "1.4.2");
        EXPECT_EQ(bundle->infoString("CFBundleVersion"), "42");
        EXPECT_EQ(bundle->infoString("Missing"), std::nullopt);
        EXPECT_EQ(bundle->infoString("LSUIElement"), std::nullopt);  // not a string
        EXPECT_EQ(bundle->infoValue("LSUIElement"), Bundle::InfoValue(true));
        EXPECT_EQ(bundle->infoValue("Count"), Bundle::InfoValue(std::int64_t{-5}));
        EXPECT_EQ(bundle->infoValue("Ratio"), Bundle::InfoValue(1.5));
        // Unlike the localizations, an array from the list keeps the order in which it was
        // written, so fr stays ahead of en.
        EXPECT_EQ(bundle->infoValue("Languages"), Bundle::InfoValue(std::vector<std::string>{"fr", "en"}));
        // The key exists, but a dictionary has no InfoValue form, so the answer is the same as for
        // a missing key.
        EXPECT_EQ(bundle->infoValue("Nested"), std::nullopt);
    }
}

TEST_F(BundleTree, MissingOrWronglyTypedKeys) {
    std::string path = makeBundle("Odd", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><integer>3</integer>
  <key>CFBundleShortVersionString</key><real>2.0</real>
  <key>CFBundleVersion</key><integer>12</integer>
  <key>CFBundleExecutable</key><string>Not There</string>
</dict></plist>)",
                                  nullptr);
    auto bundle = Bundle::open(path);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
    EXPECT_EQ(bundle->infoString("CFBundleShortVersionString"), std::nullopt);
    EXPECT_EQ(bundle->infoString("CFBundleVersion"), std::nullopt);
    EXPECT_EQ(bundle->infoValue("CFBundleVersion"), Bundle::InfoValue(std::int64_t{12}));
    EXPECT_EQ(bundle->executablePath(), std::nullopt) << "the named executable does not exist";

    const std::string escaping = R"(<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>../../outside</string></dict></plist>)";
    std::ofstream(at("outside")) << "x";
    auto escaped = Bundle::open(makeBundle("Escape", escaping, nullptr));
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->executablePath(), std::nullopt);
}

TEST_F(BundleTree, FoldersWithoutUsableInfo) {
    fs::create_directories(at("Bare.app"));
    std::string malformed = makeBundle("Broken", "<plist><dict><key>CFBundleIdentifier", nullptr);
    std::string notDict =
        makeBundle("Array", "<plist version=\"1.0\"><array><string>x</string></array></plist>", nullptr);
    for (const std::string& path : {at("Bare.app"), malformed, notDict}) {
        auto bundle = Bundle::open(path);
        ASSERT_TRUE(bundle.has_value()) << path;
        EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt) << path;
        EXPECT_EQ(bundle->infoValue("CFBundleIdentifier"), std::nullopt) << path;
    }
    std::ofstream(at("file.app")) << "x";
    EXPECT_EQ(Bundle::open(at("file.app")), std::nullopt);
    EXPECT_EQ(Bundle::open(at("missing.app")), std::nullopt);
    EXPECT_EQ(Bundle::open(""), std::nullopt);
}

TEST_F(BundleTree, ForExecutableNeedsTheBundleLayout) {
    std::string path = makeBundle("Probe", kXmlInfo, "Probe Tool");
    std::ofstream(path + "/Contents/MacOS/other") << "x";
    auto found = Bundle::forExecutable(path + "/Contents/MacOS/Probe Tool");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->bundlePath(), path);

    fs::create_directories(at("Plain/Contents/MacOS"));
    std::ofstream(at("Plain/Contents/Info.plist")) << kXmlInfo;
    std::ofstream(at("Plain/Contents/MacOS/Probe Tool")) << "x";
    fs::create_directories(path + "/Contents/Helpers");
    std::ofstream(path + "/Contents/Helpers/Probe Tool") << "x";
    for (const std::string& refused : {
             path + "/Contents/MacOS/other",         // not the bundle's executable
             path + "/Contents/Helpers/Probe Tool",  // not in MacOS
             at("Plain/Contents/MacOS/Probe Tool"),  // folder is not a .app
             std::string("relative.app/Contents/MacOS/Probe Tool"),
             at("loose-binary"),
             at("x/../Probe.app/Contents/MacOS/Probe Tool"),  // never standardised
             path + "//Contents/MacOS/Probe Tool",
         }) {
        EXPECT_EQ(Bundle::forExecutable(refused), std::nullopt) << refused;
    }
}

TEST(BundlePathForExecutable, PlainComponentsOnly) {
    struct Case {
        const char* executable;
        std::optional<std::string> bundle;
    };
    // The bundle is what remains after taking off Contents, MacOS and a program name, so
    // "/X.app/Contents/MacOS/x" gives "/X.app". Upper and lower case count, a name needs something
    // before .app, and an empty, "." or ".." component anywhere refuses the whole path instead of
    // being resolved.
    const Case cases[] = {
        {"/Applications/Tavio Files.app/Contents/MacOS/Tavio Files", "/Applications/Tavio Files.app"},
        {"/X.app/Contents/MacOS/x", "/X.app"},
        {"/a/X.app/Contents/MacOS/.hidden", "/a/X.app"},
        {"/a/X.app/Contents/MacOS/", std::nullopt},
        {"/a/X.app/Contents/MacOS/x/", std::nullopt},
        {"/a/X.app/Contents/MacOS/.", std::nullopt},
        {"/a/X.app/Contents/MacOS/..", std::nullopt},
        {"/a/X.app/Contents/MacOS", std::nullopt},
        {"/a/X.app/Contents/Helpers/x", std::nullopt},
        {"/a/X.app/contents/MacOS/x", std::nullopt},
        {"/a/.app/Contents/MacOS/x", std::nullopt},
        {"/a/X.App/Contents/MacOS/x", std::nullopt},
        {"/a/X/Contents/MacOS/x", std::nullopt},
        {"/a//X.app/Contents/MacOS/x", std::nullopt},
        {"/a/X.app//Contents/MacOS/x", std::nullopt},
        {"/a/./X.app/Contents/MacOS/x", std::nullopt},
        {"/a/b/../X.app/Contents/MacOS/x", std::nullopt},
        {"/a/X.app/Contents/MacOS/../MacOS/x", std::nullopt},
        {"/a/X.app/Contents/../Contents/MacOS/x", std::nullopt},
        {"a/X.app/Contents/MacOS/x", std::nullopt},
        {"X.app/Contents/MacOS/x", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bundlePathForExecutable(c.executable), c.bundle) << c.executable;
    }
    // The length is given because a plain literal would end at the NUL and leave the 25 characters
    // of "/a/X.app/Contents/MacOS/x", which are accepted. With the NUL and the y it is 27.
    EXPECT_EQ(bundlePathForExecutable(std::string("/a/X.app/Contents/MacOS/x\0y", 27)), std::nullopt);
    // The layout is correct here, so the length alone causes the refusal.
    EXPECT_EQ(bundlePathForExecutable("/" + std::string(5000, 'a') + "/X.app/Contents/MacOS/x"), std::nullopt);
}

// Property lists another program wrote are refused from their shape before
// the library parses them, without recursion, whatever their nesting.
TEST(PropertyListBounds, HostileListsAreRefusedWithTheirReason) {
    using testing::deepBinaryPlist;
    using testing::deepXmlPlist;
    // Controls: the same generators at a harmless depth give lists the library reads.
    for (const std::string& fine : {deepBinaryPlist(20, "Probe Tool"), deepXmlPlist(20, "Probe Tool")}) {
        std::string error;
        auto info = Bundle::parseInfo(fine, {}, &error);
        ASSERT_TRUE(info.has_value()) << error;
        EXPECT_EQ(info->at("CFBundleExecutable"), Bundle::InfoValue(std::string("Probe Tool")));
    }
    std::string quoted = "<plist version=\"1.0\"><dict><key>k</key>";
    for (int i = 0; i < 1000; ++i) quoted += "<array a=\"/>\">";
    quoted += "</dict></plist>";
    // { "k": a0 } where each array holds the next one twice: 2^30 objects
    // once every reference is expanded, in 130 bytes.
    std::string fanOut = "bplist00";
    {
        std::vector<std::size_t> offsets{fanOut.size()};
        fanOut += "\xd1\x01\x02";
        offsets.push_back(fanOut.size());
        fanOut += "\x51k";
        for (int i = 0; i < 30; ++i) {
            offsets.push_back(fanOut.size());
            fanOut +=
                i == 29 ? std::string("\xa0") : std::string{'\xa2', static_cast<char>(3 + i), static_cast<char>(3 + i)};
        }
        const std::size_t table = fanOut.size();
        for (std::size_t o : offsets) fanOut += static_cast<char>(o);
        fanOut.append(6, '\0');
        fanOut += "\x01\x01";
        fanOut.append(7, '\0');
        fanOut += static_cast<char>(offsets.size());
        fanOut.append(15, '\0');
        fanOut += static_cast<char>(table);
    }
    std::string badRef = deepBinaryPlist(3, "x");
    badRef[8 + 1] = '\x7f';  // the dictionary's first key: no such object
    std::string badTrailer = deepBinaryPlist(3, "x");
    badTrailer[badTrailer.size() - 1] = '\x7f';
    // The innermost array (just before the offset table) made a string
    // that claims bytes past the objects.
    std::string pastTheEnd = deepBinaryPlist(3, "x");
    pastTheEnd[static_cast<unsigned char>(pastTheEnd.back()) - 1] = '\x5e';

    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"binary, 145,000 deep (1 MB)", deepBinaryPlist(145'000, "x"), "nested too deeply"},
        {"binary, 33 deep", deepBinaryPlist(33, "x"), "nested too deeply"},
        {"XML, 60,000 deep (900 KB)", deepXmlPlist(60'000, "x"), "nested too deeply"},
        {"XML, 145,000 deep (2.2 MB)", deepXmlPlist(145'000, "x"), "too large"},
        {"XML, deep behind quoted \"/>\"", quoted, "nested too deeply"},
        {"binary cycle", deepBinaryPlist(5, "x", true), "refers to itself"},
        {"binary references expanding 2^30 times", fanOut, "too many objects"},
        {"binary reference to a missing object", badRef, "missing object"},
        {"binary trailer out of range", badTrailer, "trailer"},
        {"binary string past the end", pastTheEnd, "malformed binary property list object"},
        // The library asserts (aborts) when it hands out a string holding a NUL.
        {"binary string holding a NUL", deepBinaryPlist(3, std::string("a\0b", 3)),
         "malformed binary property list object"},
        {"XML reference to NUL", "<plist><dict><key>k</key><string>a&#0;b</string></dict></plist>", "holds a NUL"},
        {"XML hexadecimal reference to NUL", "<plist><dict><key>k</key><string>&#x00;</string></dict></plist>",
         "holds a NUL"},
        {"XML holding a NUL", std::string("<plist><dict><key>k\0</key><string/></dict></plist>", 50), "holds a NUL"},
        {"binary magic alone", "bplist00", "too short"},
        {"larger than the limit", std::string(2u << 20, ' '), "too large"},
        {"JSON", "{\"CFBundleExecutable\": \"x\"}", "not a property list"},
        {"empty", "", "not a property list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const auto refusal = propertyListRefusal(c.bytes);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(refusal->find(c.reason), std::string::npos) << *refusal;
        std::string error;
        EXPECT_FALSE(Bundle::parseInfo(c.bytes, {}, &error).has_value());
        EXPECT_EQ(error, *refusal);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    }
    // The depth limit itself is allowed: 32 containers, the dictionary included.
    EXPECT_EQ(propertyListRefusal(deepBinaryPlist(31, "x")), std::nullopt);
    EXPECT_EQ(propertyListRefusal(deepXmlPlist(31, "x")), std::nullopt);
}

// A refused list does not stop the folder from opening, but it does hide the executable's name, so
// forExecutable() finds nothing. Rewriting the same file then makes the lookup succeed, which also
// shows that the earlier failure was not remembered.
TEST_F(BundleTree, HostileInfoPlistLeavesTheBundleWithoutInformation) {
    const std::string path = makeBundle("Deep", testing::deepBinaryPlist(145'000, "Probe Tool"), "Probe Tool");
    auto bundle = Bundle::open(path);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->infoValue("CFBundleExecutable"), std::nullopt);
    EXPECT_EQ(Bundle::forExecutable(path + "/Contents/MacOS/Probe Tool"), std::nullopt);
    // The same bundle with a list of harmless depth is found.
    std::ofstream(path + "/Contents/Info.plist", std::ios::binary | std::ios::trunc)
        << testing::deepBinaryPlist(8, "Probe Tool");
    EXPECT_TRUE(Bundle::forExecutable(path + "/Contents/MacOS/Probe Tool").has_value());
}

TEST(MainBundle, NoneForATestProgramOutsideABundle) {
    EXPECT_FALSE(Bundle::mainBundle().has_value());
    // Equal addresses mean both calls return a reference to one object. As the answer is fixed for
    // the life of the process, the case inside a bundle needs a process of its own.
    EXPECT_EQ(&Bundle::mainBundle(), &Bundle::mainBundle()) << "computed once";
}

// Run by MainBundle.FoundFromInsideABundle in a copy of this program placed
// in a bundle; skipped otherwise.
TEST(MainBundle, ChildReportsItsBundle) {
    // The variable is set only by the parent test, so an ordinary run of the whole program skips
    // this one instead of failing.
    const char* expected = std::getenv("BUNDLE_TEST_EXPECTED_PATH");
    if (expected == nullptr) GTEST_SKIP() << "only meaningful in the bundled copy";
    const auto& bundle = Bundle::mainBundle();
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->bundlePath(), expected);
    EXPECT_EQ(bundle->executablePath(), std::string(expected) + "/Contents/MacOS/Probe Tool");
}

TEST_F(BundleTree, MainBundleFoundFromInsideABundle) {
    // No placeholder executable is requested, because copy_file() below reports an error when its
    // target already exists.
    std::string path = makeBundle("Probe", kXmlInfo, nullptr);
    const std::string copy = path + "/Contents/MacOS/Probe Tool";
    // On Linux this link leads to the program now running, so the child has the same tests without
    // knowing the build directory.
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all);

    std::string filter = "--gtest_filter=MainBundle.ChildReportsItsBundle";
    std::string variable = "BUNDLE_TEST_EXPECTED_PATH=" + path;
    std::string output = at("child.out");
    // The array borrows its pointers from environ and from the strings above, so those must stay
    // alive and unchanged until the spawn. It must end with a null pointer.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(variable.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(copy.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file and not a pipe, so the parent can wait first and read
    // afterwards. A child filling an unread pipe would block and never exit.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so zero is the success value to compare with.
    ASSERT_EQ(posix_spawn(&pid, copy.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting for the child also guarantees that its output file is complete before it is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(output);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // The exit status is not enough: a skipped test also ends with zero, and so can a filter that
    // matches nothing. The summary shows that one test passed, and the next check shows that the
    // variable reached the child.
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
    EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}  // namespace
}  // namespace companion::platform

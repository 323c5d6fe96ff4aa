#include "platform/os/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace companion::platform {
namespace {

using namespace std::string_literals;

// Every sequence at every offset from the start and the end of a run of
// ASCII, so that a fault found eight bytes at a time is found wherever it
// falls in the word, and in the short tail after the last whole word.
TEST(Utf8, ValidityWhereverTheSequenceFalls) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> sequences = {
        {"two bytes", "\xc3\xa9", true},
        {"three bytes", "\xe2\x9c\x93", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"highest scalar", "\xf4\x8f\xbf\xbf", true},
        {"DEL", "\x7f", true},
        {"NUL", "\0"s, true},
        {"a lone continuation", "\x80", false},
        {"a high byte", "\xff", false},
        {"overlong two bytes", "\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"overlong four bytes", "\xf0\x80\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above the highest scalar", "\xf4\x90\x80\x80", false},
        {"first byte of two, then ASCII",
         "\xc3"
         "a",
         false},
        {"truncated three", "\xe2\x9c", false},
    };
    for (const Case& c : sequences) {
        for (size_t before = 0; before <= 17; ++before) {
            for (size_t after : {0u, 1u, 7u, 8u, 9u}) {
                const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'b');
                EXPECT_EQ(isValidUtf8(text), c.valid)
                    << c.what << " after " << before << " and before " << after << " ASCII bytes";
            }
        }
    }
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8(std::string(4096, 'x')));
    // A sequence cut off by the end of the text.
    EXPECT_FALSE(isValidUtf8(std::string(16, 'x') + "\xf0\x9f\x98"));
}

TEST(Utf8, RepairReplacesOnlyTheFaults) {
    EXPECT_EQ(utf8Repaired(std::string(20, 'a') + "\xff" + "b"), std::string(20, 'a') +
                                                                     "\xef\xbf\xbd"
                                                                     "b");
    EXPECT_EQ(utf8Repaired("caf\xc3\xa9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace companion::platform

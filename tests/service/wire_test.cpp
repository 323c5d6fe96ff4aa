#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <random>
#include <set>

#include "service/json_values.h"
#include "service/operations.h"
#include "service/protocol.h"
#include "service/wire.h"

namespace companion::service {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(OperationTable, RowsAreInDeclarationOrderWithFixedOrdinals) {
    const auto ops = operations();
    ASSERT_EQ(ops.size(), 42u);
    std::set<std::string_view> selectors;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].ordinal, i + 1) << ops[i].selector;
        EXPECT_TRUE(selectors.insert(ops[i].selector).second) << "duplicate " << ops[i].selector;
        EXPECT_EQ(operationBySelector(ops[i].selector), &ops[i]);
        EXPECT_EQ(operationByOrdinal(ops[i].ordinal), &ops[i]);
        // A selector names its arguments: one colon per argument, plus the reply.
        const auto colons = static_cast<std::size_t>(std::count(ops[i].selector.begin(), ops[i].selector.end(), ':'));
        EXPECT_EQ(colons, ops[i].arguments.size() + (ops[i].hasReply ? 1 : 0)) << ops[i].selector;
    }
    EXPECT_EQ(ops.front().selector, "helloWithReply:");
    EXPECT_EQ(ops.back().selector, "timeMachineBackupsWithReply:");
    EXPECT_FALSE(operationByOrdinal(0));
    EXPECT_FALSE(operationByOrdinal(43));
    const auto notes = notifications();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].selector, "syncOutput:line:");
    EXPECT_EQ(notes[1].selector, "rcloneMountEnded:");
}

TEST(OperationTable, OneWayOperations) {
    std::vector<std::string_view> oneWay;
    for (const auto& op : operations()) {
        if (!op.hasReply) oneWay.push_back(op.selector);
    }
    EXPECT_EQ(oneWay, (std::vector<std::string_view>{"stopRcloneMountWithId:", "cancelSyncWithId:"}));
}

template <class T>
T roundTrip(const T& value) {
    std::string buf;
    wire::Writer w(buf);
    wire::encode(w, value);
    wire::Reader r(bytesOf(buf));
    T out{};
    EXPECT_TRUE(wire::decode(r, out));
    EXPECT_TRUE(r.atEnd());
    return out;
}

TEST(WireCodec, ValuesRoundTrip) {
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{23}, std::int64_t{24}, std::int64_t{-1}, std::int64_t{-25},
                           std::int64_t{65536}, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(roundTrip(v), v);
    }
    for (std::int32_t v : {std::numeric_limits<std::int32_t>::min(), -7, 0, std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_EQ(roundTrip(v), v);
    }
    EXPECT_EQ(roundTrip(-0.5), -0.5);
    EXPECT_EQ(roundTrip(true), true);
    EXPECT_EQ(roundTrip(std::string("é\x01 \"")), "é\x01 \"");
    EXPECT_EQ(roundTrip(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(roundTrip(std::optional<std::string>("x")), "x");
    EXPECT_EQ(roundTrip(wire::Bytes{0, 255, 7}), (wire::Bytes{0, 255, 7}));
    const std::vector<std::vector<std::string>> apps{{"/Applications/A.app", "a"}, {}};
    EXPECT_EQ(roundTrip(apps), apps);
    EXPECT_EQ(roundTrip(std::vector<bool>{true, false}), (std::vector<bool>{true, false}));
    EXPECT_EQ(roundTrip(std::vector<double>{1.5, -2}), (std::vector<double>{1.5, -2}));
    const std::map<std::string, std::string> dict{{"type", "sftp"}, {"host", "h"}};
    EXPECT_EQ(roundTrip(dict), dict);
}

// A valid call to rcloneStatWithConnection:path:reply: (a dictionary and a
// string), built by hand so that single bytes can be broken.
std::string statCall(const std::string& values) {
    return wire::encodeCallHeader(9, static_cast<std::uint16_t>(Op::rcloneStatWithConnection)) + values;
}

class RecordingService : public CompanionService {
public:
    int calls = 0;
    void rcloneStatWithConnection(ArgumentsOf<Op::rcloneStatWithConnection> arguments,
                                  ReplyOf<Op::rcloneStatWithConnection> reply) override {
        ++calls;
        last = std::move(arguments);
        reply(0, "");
    }
    ArgumentsOf<Op::rcloneStatWithConnection> last;
};

bool dispatchFrame(CompanionService& service, const std::string& frame) {
    auto header = wire::decodeHeader(bytesOf(frame));
    if (!header || header->kind != wire::MessageKind::call) return false;
    return dispatchCall(service, header->ordinal, header->id, header->values, {});
}

TEST(WireCodec, ValidCallIsDispatchedWithItsValues) {
    RecordingService service;
    const std::string frame =
        encodeCall<Op::rcloneStatWithConnection>(3, {std::map<std::string, std::string>{{"type", "s3"}}, "/a b"});
    ASSERT_TRUE(dispatchFrame(service, frame));
    EXPECT_EQ(service.calls, 1);
    EXPECT_EQ(std::get<0>(service.last).at("type"), "s3");
    EXPECT_EQ(std::get<1>(service.last), "/a b");
}

// Malformed frames, each refused before the service sees it.
TEST(WireCodec, MalformedFramesAreRefused) {
    const std::string good = "\x82\xa1\x64type\x62s3\x62/a";  // [{"type":"s3"}, "/a"]
    struct Case {
        const char* what;
        std::string frame;
    };
    const std::vector<Case> cases = {
        {"empty frame", ""},
        {"not an array", "\x01"},
        {"unknown kind", std::string("\x84\x07\x01\x1c", 4) + good},
        {"reply sent by a client", wire::encodeReplyHeader(1) + "\x80"},
        {"unknown ordinal", wire::encodeCallHeader(1, 999) + "\x80"},
        {"ordinal zero", wire::encodeCallHeader(1, 0) + "\x80"},
        {"too few values", statCall("\x81\xa0")},
        {"too many values", statCall("\x83\xa0\x61x\x61y")},
        {"wrong type: number for string", statCall("\x82\xa0\x05")},
        {"wrong type: array for dictionary", statCall("\x82\x80\x61x")},
        {"dictionary value not a string", statCall("\x82\xa1\x61k\x01\x61x")},
        {"duplicate dictionary key", statCall("\x82\xa2\x61k\x61v\x61k\x61w\x61x")},
        {"invalid UTF-8", statCall("\x82\xa0\x62\xc3\x28")},
        {"overlong UTF-8", statCall("\x82\xa0\x62\xc0\xaf")},
        {"UTF-16 surrogate in UTF-8", statCall("\x82\xa0\x63\xed\xa0\x80")},
        {"truncated string", statCall("\x82\xa0\x65/ab")},
        {"string length past the frame", statCall("\x82\xa0\x7b\xff\xff\xff\xff\xff\xff\xff\xff")},
        {"array count past the frame", statCall("\x9b\x00\x00\x00\x01\x00\x00\x00\x00")},
        {"indefinite-length array", statCall("\x9f\xa0\x61x\xff")},
        {"indefinite-length string", statCall("\x82\xa0\x7f\x61x\xff")},
        {"trailing bytes", statCall(good + std::string(1, '\0'))},
        {"tagged value", statCall("\x82\xa0\xc0\x61x")},
        {"reserved additional info", statCall("\x82\xa0\x7c")},
        {"hello with an argument", wire::encodeCallHeader(1, 1) + "\x81\x01"},
        {"int32 out of range", wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::detectDialogWithPid)) +
                                   "\x81\x1a\x80\x00\x00\x00"},
        {"boolean as integer", wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::accessibilityWithPrompt)) +
                                   "\x81\x01"},
        {"float for int64", wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::vaultCreateWithPath)) +
                                "\x84\x61p\x61v\xfb\x3f\xf0\x00\x00\x00\x00\x00\x00\x61w"},
        {"null for a string", statCall("\x82\xa0\xf6")},
    };
    for (const auto& c : cases) {
        RecordingService service;
        EXPECT_FALSE(dispatchFrame(service, c.frame)) << c.what;
        EXPECT_EQ(service.calls, 0) << c.what;
    }
    RecordingService service;
    EXPECT_TRUE(dispatchFrame(service, statCall(good)));
}

TEST(WireCodec, DeepNestingIsRefusedWithoutRecursion) {
    // Nesting far deeper than any row allows; the reader must refuse it at
    // the first level that does not match rather than descend.
    std::string values(1u << 20, '\x81');
    RecordingService service;
    EXPECT_FALSE(dispatchFrame(service, statCall(values)));
}

TEST(JsonValues, CommandLineWords) {
    using wire::WireType;
    struct Case {
        WireType type;
        const char* word;
        bool ok;
        const char* json;  // the value read back
    };
    const std::vector<Case> cases = {
        {WireType::String, "-rf $(x) `y`", true, R"("-rf $(x) `y`")"},
        {WireType::Bool, "true", true, "true"},
        {WireType::Bool, "1", false, nullptr},
        {WireType::Int32, "-2147483648", true, "-2147483648"},
        {WireType::Int32, "2147483648", false, nullptr},
        {WireType::Int32, "12x", false, nullptr},
        {WireType::Int64, "+42", true, "42"},
        {WireType::Int64, "", false, nullptr},
        {WireType::Double, "2.5", true, "2.5"},
        {WireType::Double, "nan", false, nullptr},
        {WireType::StringArray, R"(["a","b"])", true, R"(["a","b"])"},
        {WireType::StringArray, R"(["a",1])", false, nullptr},
        {WireType::StringArrayArray, R"([["/A.app","id"]])", true, R"([["/A.app","id"]])"},
        {WireType::BoolArray, "[true,false]", true, "[true,false]"},
        {WireType::StringDict, R"({"type":"sftp"})", true, R"({"type":"sftp"})"},
        {WireType::StringDict, R"({"port":22})", false, nullptr},
        {WireType::StringDict, "{", false, nullptr},
        {WireType::Data, "AP8=", true, R"("AP8=")"},
        {WireType::Data, "A", false, nullptr},
    };
    for (const auto& c : cases) {
        std::string buf;
        wire::Writer w(buf);
        std::string error;
        const bool ok = appendWordAsWire(c.type, c.word, w, &error);
        EXPECT_EQ(ok, c.ok) << c.word;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        wire::Reader r(bytesOf(buf));
        auto value = readWireAsJson(c.type, r);
        ASSERT_TRUE(value) << c.word;
        EXPECT_TRUE(r.atEnd());
        EXPECT_EQ(*value, nlohmann::json::parse(c.json)) << c.word;
    }
}

TEST(JsonValues, Base64RoundTrip) {
    std::mt19937 rng(3);
    for (std::size_t n = 0; n < 40; ++n) {
        wire::Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(base64Decode(base64Encode(b)), b);
    }
    EXPECT_EQ(base64Encode(wire::Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

}  // namespace
}  // namespace companion::service

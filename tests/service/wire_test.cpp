#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <atomic>

#include "platform/dispatch/dispatch.h"
#include "platform/ipc/frames.h"

#include "service/json_values.h"
#include "service/operations.h"
#include "service/protocol.h"
#include "service/wire.h"

namespace companion::service {
namespace {

// The span borrows the string's bytes, so the string must outlive every reader or header made from
// it. Passing a temporary and keeping the result would leave it dangling.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(OperationTable, RowsAreInDeclarationOrderWithFixedOrdinals) {
    const auto ops = operations();
    // Adding a row means changing this count, the last selector checked below and the ordinal 43,
    // which is the first one past the end.
    ASSERT_EQ(ops.size(), 42u);
    std::set<std::string_view> selectors;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // Ordinals count from 1, so row 0 has ordinal 1 and ordinal 0 stays free to mean no
        // operation. A call header carries only this number, so inserting a row in the middle
        // would give later calls another meaning.
        EXPECT_EQ(ops[i].ordinal, i + 1) << ops[i].selector;
        EXPECT_TRUE(selectors.insert(ops[i].selector).second) << "duplicate " << ops[i].selector;
        // Compares addresses, not contents: both lookups must return the table's own row rather
        // than a copy.
        EXPECT_EQ(operationBySelector(ops[i].selector), &ops[i]);
        EXPECT_EQ(operationByOrdinal(ops[i].ordinal), &ops[i]);
        // A selector names its arguments: one colon per argument, plus the reply.
        const auto colons = static_cast<std::size_t>(std::count(ops[i].selector.begin(), ops[i].selector.end(), ':'));
        // For example, "rcloneStatWithConnection:path:reply:" has three colons for two arguments
        // and a reply, while the one-way "stopRcloneMountWithId:" has a single colon for its
        // single argument.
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
    // The whole list is compared, in table order, so a row that loses its reply by mistake shows
    // up here as well as one that gains it.
    EXPECT_EQ(oneWay, (std::vector<std::string_view>{"stopRcloneMountWithId:", "cancelSyncWithId:"}));
}

// Encodes the value into a buffer and decodes it into a fresh object of the same type; T thus
// selects the codec under test, int32 or int64 for instance. Reaching the end of the buffer
// matters as much as the value: a decoder that left bytes behind would misread whatever follows in
// a real frame.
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
    for (std::int64_t v :
         {std::int64_t{0}, std::int64_t{23}, std::int64_t{24}, std::int64_t{-1}, std::int64_t{-25}, std::int64_t{65536},
          std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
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

// A row's parameter list has no fixed length: the for-each the table is
// expanded with takes more pairs than any row has, in order, and none.
TEST(OperationTable, ParameterListsOfAnyLengthExpandInOrder) {
#define COMPANION_TEST_NAME(tag, field) std::string_view(#field)
#define COMPANION_TEST_TEXT(tag, field) #field
    constexpr auto names = detail::nameArray(COMPANION_PP_LIST(
        COMPANION_TEST_NAME, (String, p1), (String, p2), (String, p3), (String, p4), (String, p5), (String, p6),
        (String, p7), (String, p8), (String, p9), (String, p10), (String, p11), (String, p12)));
    static_assert(names.size() == 12);
    EXPECT_EQ(names.front(), "p1");
    EXPECT_EQ(names[8], "p9");
    EXPECT_EQ(names.back(), "p12");
    EXPECT_STREQ(COMPANION_PP_EACH(COMPANION_TEST_TEXT, (Bool, a), (Bool, b), (Bool, c), (Bool, d), (Bool, e),
                                   (Bool, f), (Bool, g), (Bool, h), (Bool, i), (Bool, j)),
                 "abcdefghij");
    static_assert(detail::nameArray(COMPANION_PP_LIST(COMPANION_TEST_NAME)).empty());
#undef COMPANION_TEST_NAME
#undef COMPANION_TEST_TEXT
}

// A batch of sync lines is, byte for byte, the frames of one notification
// each, at every length where a text's head grows.
TEST(NotificationFrames, SyncLinesAreTheFramesOfOneNotificationEach) {
    const std::vector<std::string> lines = {"",
                                            "x",
                                            std::string(23, 'a'),
                                            std::string(24, 'b'),
                                            std::string(255, 'c'),
                                            std::string(256, 'd'),
                                            std::string(65535, 'e'),
                                            std::string(65536, 'f'),
                                            "Copi\u00e9 \u2713"};
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    for (const std::string& id : {std::string("s"), std::string(30, 'i')}) {
        std::string expected;
        for (const auto& line : lines) {
            const std::string frame = encodeNotification<Notification::syncOutput>({id, line});
            xpc::appendFrameHeader(expected, frame.size());
            expected += frame;
        }
        std::string frames = "left from the last batch";
        encodeSyncOutputFrames(id, views, frames);
        EXPECT_EQ(frames, expected) << id;
    }
    std::string frames = "left from the last batch";
    encodeSyncOutputFrames("s", {}, frames);
    EXPECT_TRUE(frames.empty());
}

// A valid call to rcloneStatWithConnection:path:reply: (a dictionary and a
// string), built by hand so that single bytes can be broken.
std::string statCall(const std::string& values) {
    // The caller supplies the whole value list including its array head, such as \x82 for two
    // values; that leaves the count itself open to being wrong.
    return wire::encodeCallHeader(9, static_cast<std::uint16_t>(Op::rcloneStatWithConnection)) + values;
}

// Counts the stat calls that reach it and keeps the arguments of the latest. The members are
// plain, not atomic: dispatchFrame passes no queues, and the tests read them as soon as it
// returns, so the handler has to run on the calling thread.
class RecordingService : public CompanionService {
public:
    int calls = 0;
    void rcloneStatWithConnection(RcloneStatArguments arguments, ReplyOf<Op::rcloneStatWithConnection> reply) override {
        ++calls;
        last = std::move(arguments);
        reply(0, "");
    }
    RcloneStatArguments last;
};

// The header, then the values, as the session reads a frame.
wire::FrameError dispatchFrame(const std::shared_ptr<CompanionService>& service, const std::string& frame) {
    wire::FrameError error = wire::FrameError::none;
    auto header = wire::decodeHeader(bytesOf(frame), &error);
    // A frame whose header does not decode has no kind or ordinal to look at, so the decoder's own
    // reason is returned first.
    if (!header) return error;
    // A reply or notification header is well formed and decodes without error; only its kind shows
    // that it does not belong in this direction.
    if (header->kind != wire::MessageKind::call) return wire::FrameError::notACall;
    // The values are still encoded at this point. Their count and types can be checked only
    // against the row that the ordinal selects, so those errors come from dispatchCall.
    return dispatchCall(service, header->ordinal, header->id, header->values, {}, {});
}

TEST(WireCodec, ValidCallIsDispatchedWithItsValues) {
    auto service = std::make_shared<RecordingService>();
    // The braces nest as argument struct, then dictionary, then one key and value pair, followed
    // by the path.
    const std::string frame = encodeCall<Op::rcloneStatWithConnection>(3, {{{"type", "s3"}}, "/a b"});
    ASSERT_EQ(dispatchFrame(service, frame), wire::FrameError::none);
    EXPECT_EQ(service->calls, 1);
    EXPECT_EQ(service->last.connection.at("type"), "s3");
    EXPECT_EQ(service->last.path, "/a b");
    // The struct's fields follow the row's parameters, in order.
    EXPECT_EQ(RcloneStatArguments::parameterNames, (std::array<std::string_view, 2>{"connection", "path"}));
    EXPECT_EQ(RcloneSyncArguments::parameterNames.front(), "id");
    EXPECT_EQ(RcloneSyncArguments::parameterNames.back(), "dryRun");
}

// The decoder accepts NUL inside strings (it is valid UTF-8); the operations
// that take a path or a name refuse it in their checks (policy/path_policy:
// containsControlCharacter, used by sanitizedPath and sanitizedDirectory).
TEST(WireCodec, NulInsideAStringReachesTheService) {
    auto service = std::make_shared<RecordingService>();
    // The length is given because a constructor taking only the pointer would stop at the NUL and
    // leave "/a", and the test would then prove nothing.
    const std::string path("/a\0b", 4);
    ASSERT_EQ(dispatchFrame(service, encodeCall<Op::rcloneStatWithConnection>(3, {{}, path})), wire::FrameError::none);
    EXPECT_EQ(service->last.path, path);
}

// A string literal with the NUL bytes inside it.
template <std::size_t N>
std::string literal(const char (&bytes)[N]) {
    // N counts the terminating NUL the compiler adds, so N - 1 keeps the inner NULs and drops that
    // one. The six bytes "\x81\x1a\x80\x00\x00\x00" arrive as an array of seven.
    return std::string(bytes, N - 1);
}

// Malformed frames, each refused before the service sees it, with the rule it broke.
TEST(WireCodec, MalformedFramesAreRefusedWithTheirReason) {
    using E = wire::FrameError;
    const std::string good = "\x82\xa1\x64type\x62s3\x62/a";  // [{"type":"s3"}, "/a"]
    struct Case {
        const char* what;
        std::string frame;
        E reason;
    };
    const std::vector<Case> cases = {
        {"empty frame", "", E::truncated},
        {"not an array", "\x01", E::wrongType},
        {"unknown kind", std::string("\x84\x07\x01\x1c", 4) + good, E::unknownKind},
        {"call header of three", std::string("\x83\x00\x01", 3) + good, E::wrongArity},
        {"reply sent by a client", wire::encodeReplyHeader(1) + "\x80", E::notACall},
        {"notification sent by a client", wire::encodeNotificationHeader(1) + "\x80", E::notACall},
        {"unknown ordinal", wire::encodeCallHeader(1, 999) + "\x80", E::unknownOperation},
        {"ordinal zero", wire::encodeCallHeader(1, 0) + "\x80", E::unknownOperation},
        {"ordinal past 16 bits", std::string("\x84\x00\x01\x1a\x00\x01\x00\x01\x80", 9), E::unknownOperation},
        {"too few values", statCall("\x81\xa0"), E::wrongArity},
        {"too many values", statCall("\x83\xa0\x61x\x61y"), E::wrongArity},
        {"wrong type: number for string", statCall("\x82\xa0\x05"), E::wrongType},
        {"wrong type: array for dictionary", statCall("\x82\x80\x61x"), E::wrongType},
        {"dictionary value not a string", statCall("\x82\xa1\x61k\x01\x61x"), E::wrongType},
        {"duplicate dictionary key", statCall("\x82\xa2\x61k\x61v\x61k\x61w\x61x"), E::duplicateKey},
        {"invalid UTF-8", statCall("\x82\xa0\x62\xc3\x28"), E::invalidUtf8},
        {"overlong UTF-8", statCall("\x82\xa0\x62\xc0\xaf"), E::invalidUtf8},
        {"UTF-16 surrogate in UTF-8", statCall("\x82\xa0\x63\xed\xa0\x80"), E::invalidUtf8},
        {"truncated string", statCall("\x82\xa0\x65/ab"), E::truncated},
        {"string length past the frame", statCall("\x82\xa0\x7b\xff\xff\xff\xff\xff\xff\xff\xff"), E::truncated},
        {"array count past the frame", statCall(literal("\x9b\x00\x00\x00\x01\x00\x00\x00\x00")), E::countPastFrame},
        {"map count past the frame", statCall(literal("\x82\xb9\x01\x00\x61x")), E::countPastFrame},
        {"indefinite-length array", statCall("\x9f\xa0\x61x\xff"), E::indefiniteLength},
        {"indefinite-length string", statCall("\x82\xa0\x7f\x61x\xff"), E::indefiniteLength},
        {"trailing bytes", statCall(good + std::string(1, '\0')), E::trailingBytes},
        {"tagged value", statCall("\x82\xa0\xc0\x61x"), E::wrongType},
        {"reserved additional info", statCall("\x82\xa0\x7c"), E::reservedEncoding},
        {"length cut short", statCall("\x82\xa0\x79\x01"), E::truncated},
        {"hello with an argument", wire::encodeCallHeader(1, 1) + "\x81\x01", E::wrongArity},
        {"int32 out of range",
         wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::detectDialogWithPid)) +
             literal("\x81\x1a\x80\x00\x00\x00"),
         E::outOfRange},
        {"int64 out of range",
         wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::vaultCreateWithPath)) +
             literal("\x84\x61p\x61v\x1b\x80\x00\x00\x00\x00\x00\x00\x00\x61w"),
         E::outOfRange},
        {"boolean as integer",
         wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::accessibilityWithPrompt)) + "\x81\x01", E::wrongType},
        {"float for int64",
         wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::vaultCreateWithPath)) +
             literal("\x84\x61p\x61v\xfb\x3f\xf0\x00\x00\x00\x00\x00\x00\x61w"),
         E::wrongType},
        {"null for a string", statCall("\x82\xa0\xf6"), E::wrongType},
    };
    for (const auto& c : cases) {
        auto service = std::make_shared<RecordingService>();
        EXPECT_EQ(dispatchFrame(service, c.frame), c.reason)
            << c.what << ": got " << wire::frameErrorName(dispatchFrame(service, c.frame));
        EXPECT_EQ(service->calls, 0) << c.what;
    }
    auto service = std::make_shared<RecordingService>();
    EXPECT_EQ(dispatchFrame(service, statCall(good)), E::none);
}

TEST(WireCodec, DeepNestingIsRefusedWithoutRecursion) {
    // Nesting far deeper than any row allows; the reader must refuse it at
    // the first level that does not match rather than descend.
    std::string values(1u << 20, '\x81');
    auto service = std::make_shared<RecordingService>();
    // Each \x81 opens an array of one, about a million deep. The outermost already announces one
    // value where this row takes two, so the count is refused before anything inside is read.
    EXPECT_EQ(dispatchFrame(service, statCall(values)), wire::FrameError::wrongArity);
}

// The decoded size of a frame stays within a small multiple of its bytes:
// frames made of the cheapest items that decode into the largest objects are
// refused once they would pass that budget, while the same shapes at an
// ordinary size are taken.
TEST(WireCodec, DecodedSizeIsBoundedByTheFrame) {
    // \x9a announces a 32-bit count, written high byte first: 1000 becomes 9a 00 00 03 e8. The
    // form stays four bytes wide even for counts that would fit in fewer, so the small cases also
    // need a decoder that accepts such heads.
    auto arrayHead = [](std::uint32_t n) {
        std::string h = "\x9a";
        for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(n >> s));
        return h;
    };
    // The same layout for a map, where the count is of pairs and not of single items.
    auto mapHead = [](std::uint32_t n) {
        std::string h = "\xba";
        for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(n >> s));
        return h;
    };
    // uninstallApps: [[string]]; a million one-element arrays of "" (2 bytes each).
    auto nestedArrays = [&](std::uint32_t n) {
        // This first byte is the call's value list with its one argument; the large array comes
        // inside it.
        std::string v(1, '\x81');
        v += arrayHead(n);
        for (std::uint32_t i = 0; i < n; ++i) v += "\x81\x60";
        return wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::uninstallApps)) + v;
    };
    // rcloneTestWithConnection: {string:string}; distinct 3-byte keys, empty values.
    auto manyKeys = [&](std::uint32_t n) {
        std::string v(1, '\x81');
        v += mapHead(n);
        // The key is i written in base 90, lowest digit first, with digits from 0x21 to 0x7a, so
        // it is plain ASCII. Number 91 gives digits 1, 1, 0 and the bytes 22 22 21. Three digits
        // tell 729,000 keys apart, which is enough for the 700,000 used; beyond that keys would
        // repeat and the frame would be refused as a duplicate instead.
        for (std::uint32_t i = 0; i < n; ++i) {
            v += "\x63";
            v.push_back(static_cast<char>(0x21 + i % 90));
            v.push_back(static_cast<char>(0x21 + (i / 90) % 90));
            v.push_back(static_cast<char>(0x21 + (i / 8100) % 90));
            v += "\x60";
        }
        return wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::rcloneTestWithConnection)) + v;
    };
    // finderGetInfoWithPaths: [string] of empty strings (1 byte, 32 decoded).
    auto emptyStrings = [&](std::uint32_t n) {
        // At 32 decoded bytes for each encoded one, 2^20 strings turn about 1 MiB into 32 MiB. Ten
        // thousand have the same ratio and must pass, so the budget cannot be a bare ratio that
        // this shape exceeds at any size.
        return wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::finderGetInfoWithPaths)) + "\x81" +
               arrayHead(n) + std::string(n, '\x60');
    };
    struct Case {
        const char* what;
        std::string frame;
        wire::FrameError reason;
    };
    const std::vector<Case> cases = {
        {"a million nested arrays", nestedArrays(1u << 20), wire::FrameError::overDecodeBudget},
        {"a thousand nested arrays", nestedArrays(1000), wire::FrameError::none},
        {"700,000 keys", manyKeys(700000), wire::FrameError::overDecodeBudget},
        {"a thousand keys", manyKeys(1000), wire::FrameError::none},
        {"a million empty strings", emptyStrings(1u << 20), wire::FrameError::overDecodeBudget},
        {"ten thousand empty strings", emptyStrings(10000), wire::FrameError::none},
    };
    for (const auto& c : cases) {
        // Keeps the large cases meaningful: they fit within the frame limit, so the decode budget
        // is what has to stop them.
        ASSERT_LE(c.frame.size(), wire::kMaxFrameSize) << c.what;
        // The plain base service will do, because only the frame error is looked at. A result of
        // none says that the values decoded and the call was handed over, not that the operation
        // did anything.
        EXPECT_EQ(dispatchFrame(std::make_shared<CompanionService>(), c.frame), c.reason) << c.what;
    }
}

// Every row's handler runs on the queue its row names, after its check ran
// on the caller's (the connection's) queue.
TEST(Dispatch, EachRowRunsOnItsQueue) {
    struct Seen {
        std::atomic<int> checkedHere{0};
        std::atomic<int> ranOn{-1};  // index into the queues below, 3 = the caller's thread
    };
    class QueueService final : public CompanionService {
    public:
        QueueService(Seen& seen, std::vector<std::shared_ptr<dispatch::Queue>> queues, std::thread::id caller)
            : seen_(seen), queues_(std::move(queues)), caller_(caller) {}
        void note() {
            int where = 3;
            for (std::size_t i = 0; i < queues_.size(); ++i) {
                if (queues_[i]->isCurrent()) where = static_cast<int>(i);
            }
            if (where == 3 && std::this_thread::get_id() != caller_) where = -2;
            seen_.ranOn = where;
            done.signal();
        }
        bool helloWithReplyCheck(const HelloArguments&, ReplyOf<Op::helloWithReply>&) override { return checked(); }
        void helloWithReply(HelloArguments, ReplyOf<Op::helloWithReply> reply) override {
            note();
            reply(2, "x");
        }
        bool finderGetInfoWithPathsCheck(const FinderGetInfoArguments&, ReplyOf<Op::finderGetInfoWithPaths>&) override {
            return checked();
        }
        void finderGetInfoWithPaths(FinderGetInfoArguments, ReplyOf<Op::finderGetInfoWithPaths> reply) override {
            note();
            reply(true);
        }
        void finderFoldersWithReply(FinderFoldersArguments, ReplyOf<Op::finderFoldersWithReply> reply) override {
            note();
            reply({});
        }
        void relaunchFinderWithReply(RelaunchFinderArguments, ReplyOf<Op::relaunchFinderWithReply> reply) override {
            note();
            reply(true);
        }
        // A check that refuses answers at once; the handler never runs.
        bool navigateDialogWithPidCheck(const NavigateDialogArguments& a,
                                        ReplyOf<Op::navigateDialogWithPid>& reply) override {
            if (!a.path.empty()) return true;
            reply(false);
            return false;
        }
        void navigateDialogWithPid(NavigateDialogArguments, ReplyOf<Op::navigateDialogWithPid> reply) override {
            note();
            reply(true);
        }
        dispatch::Semaphore done;

    private:
        bool checked() {
            if (std::this_thread::get_id() == caller_) ++seen_.checkedHere;
            return true;
        }
        Seen& seen_;
        std::vector<std::shared_ptr<dispatch::Queue>> queues_;
        std::thread::id caller_;
    };

    auto work = dispatch::ConcurrentQueue::create("test.work");
    auto ax = dispatch::SerialQueue::create("test.ax");
    auto mainLike = dispatch::SerialQueue::create("test.main");
    const DispatchQueues queues{work, ax, mainLike};
    struct Case {
        const char* what;
        std::string frame;
        int expected;
        int checks;
    };
    const std::vector<Case> cases = {
        {"connection row", encodeCall<Op::helloWithReply>(1, {}), 3, 1},
        {"work row", encodeCall<Op::finderGetInfoWithPaths>(1, {{"/a"}}), 0, 1},
        {"axQueue row", encodeCall<Op::finderFoldersWithReply>(1, {}), 1, 0},
        {"main row", encodeCall<Op::relaunchFinderWithReply>(1, {}), 2, 0},
        {"main row taken by its check", encodeCall<Op::navigateDialogWithPid>(1, {7, "/x"}), 2, 0},
    };
    for (const auto& c : cases) {
        Seen seen;
        auto service = std::make_shared<QueueService>(
            seen, std::vector<std::shared_ptr<dispatch::Queue>>{work, ax, mainLike}, std::this_thread::get_id());
        auto header = wire::decodeHeader(bytesOf(c.frame));
        ASSERT_TRUE(header);
        ASSERT_EQ(dispatchCall(service, header->ordinal, header->id, header->values, {}, queues),
                  wire::FrameError::none);
        ASSERT_TRUE(service->done.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5))) << c.what;
        EXPECT_EQ(seen.ranOn.load(), c.expected) << c.what;
        EXPECT_EQ(seen.checkedHere.load(), c.checks) << c.what;
    }
    // Refused by its check: answered, and the handler does not run.
    Seen seen;
    auto service = std::make_shared<QueueService>(
        seen, std::vector<std::shared_ptr<dispatch::Queue>>{work, ax, mainLike}, std::this_thread::get_id());
    const auto refused = encodeCall<Op::navigateDialogWithPid>(1, {7, ""});
    auto header = wire::decodeHeader(bytesOf(refused));
    ASSERT_TRUE(header);
    EXPECT_EQ(dispatchCall(service, header->ordinal, header->id, header->values, {}, queues), wire::FrameError::none);
    EXPECT_FALSE(service->done.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    EXPECT_EQ(seen.ranOn.load(), -1);
}

TEST(JsonValues, CommandLineWords) {
    using wire::WireType;
    struct Case {
        WireType type;
        const char* word;
        bool ok;
        const char* json;  // the value read back
    };
    // A word must be used up entirely, so "12x" is refused, and 2147483648 is one too many for an
    // int32. A String word is taken as it stands, quotes and shell characters included. JSON has
    // no way to write nan. "AP8=" stands for the two bytes 00 ff, while a lone "A" carries six
    // bits, too few for a byte.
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
            // A refusal has to say why; the row's json is null in that case, so there is no value
            // to compare.
            EXPECT_FALSE(error.empty());
            continue;
        }
        wire::Reader r(bytesOf(buf));
        auto value = readWireAsJson(c.type, r);
        ASSERT_TRUE(value) << c.word;
        EXPECT_TRUE(r.atEnd());
        // Compares parsed values rather than text, and the value has lost the spelling of its
        // word: "+42" comes back as 42.
        EXPECT_EQ(*value, nlohmann::json::parse(c.json)) << c.word;
    }
}

TEST(JsonValues, Base64RoundTrip) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    // Lengths 0 to 39 take in the empty input and every remainder of division by three, and so
    // each amount of padding.
    for (std::size_t n = 0; n < 40; ++n) {
        wire::Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(base64Decode(base64Encode(b)), b);
    }
    // A round trip alone would also pass with a wrong alphabet used both ways; this pins the text.
    // The first three bytes give "Zm9v", and the lone "b" gives "Yg" and two padding signs.
    EXPECT_EQ(base64Encode(wire::Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

}  // namespace
}  // namespace companion::service

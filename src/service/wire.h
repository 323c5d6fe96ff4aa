// The wire codec: a strict subset of CBOR read against the expected types of
// an operation's row, so that a frame is fully validated (types, arity,
// lengths, UTF-8) before anything is dispatched.
//
// Messages, each one frame (a CBOR array):
//   call          [0, callId, ordinal, [arguments...]]   client -> agent
//   reply         [1, callId, [values...]]               agent -> client
//   error         [2, callId, reason]                    agent -> client ("unsupported")
//   notification  [3, ordinal, [arguments...]]           agent -> client
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace companion::wire {

using Bytes = std::vector<std::uint8_t>;
using StringMap = std::map<std::string, std::string>;

// The wire types, one row each: tag, native C++ type, display name. A new
// type is one row here; a new native shape also needs its encode/decode
// overload below (containers of known types need none).
#define COMPANION_WIRE_TYPES(X)                                              \
    X(Bool, bool, "bool")                                                    \
    X(Int32, std::int32_t, "int32")                                          \
    X(Int64, std::int64_t, "int64")                                          \
    X(Double, double, "double")                                              \
    X(String, std::string, "string")                                         \
    X(OptString, std::optional<std::string>, "string?")                      \
    X(Data, Bytes, "data")                                                   \
    X(StringArray, std::vector<std::string>, "[string]")                     \
    X(StringArrayArray, std::vector<std::vector<std::string>>, "[[string]]") \
    X(BoolArray, std::vector<bool>, "[bool]")                                \
    X(DoubleArray, std::vector<double>, "[double]")                          \
    X(StringDict, StringMap, "{string:string}")

enum class WireType : std::uint8_t {
#define COMPANION_WIRE_ENUM(tag, native, display) tag,
    COMPANION_WIRE_TYPES(COMPANION_WIRE_ENUM)
#undef COMPANION_WIRE_ENUM
};

std::string_view wireTypeName(WireType type);

// C++ tag types used in the operation table; `type` is the native value.
#define COMPANION_WIRE_TAG(tag, native, display)        \
    struct tag {                                        \
        using type = native;                            \
        static constexpr WireType wire = WireType::tag; \
    };
COMPANION_WIRE_TYPES(COMPANION_WIRE_TAG)
#undef COMPANION_WIRE_TAG

// Calls f(Tag{}) for the tag of `type`.
template <class F>
decltype(auto) visitWireType(WireType type, F&& f) {
    switch (type) {
#define COMPANION_WIRE_VISIT(tag, native, display) \
    case WireType::tag:                            \
        return f(tag{});
        COMPANION_WIRE_TYPES(COMPANION_WIRE_VISIT)
#undef COMPANION_WIRE_VISIT
    }
    return f(Bool{});
}

// Why a frame was refused: the first rule it broke. Names only, never the
// frame's contents, so that it can be logged.
enum class FrameError : std::uint8_t {
    none,
    truncated,         // an item ends past the frame
    wrongType,         // an item of another major type (or a tag) than the row wants
    indefiniteLength,  // indefinite lengths are not part of the codec
    reservedEncoding,  // additional information 28-30, or a simple value we do not use
    countPastFrame,    // an array or map claims more items than bytes left
    tooManyElements,   // more than kMaxElements in one array or map
    invalidUtf8,
    outOfRange,  // an integer outside its row's type
    duplicateKey,
    wrongArity,  // a values array (or header) of another length than the row's
    trailingBytes,
    unknownKind,
    notACall,  // a reply, error or notification sent to the agent
    unknownOperation,
    overDecodeBudget,  // decoding would cost more memory than the frame allows
};
std::string_view frameErrorName(FrameError error);

enum class MessageKind : std::uint8_t { call = 0, reply = 1, error = 2, notification = 3 };

// Limits that keep a hostile frame cheap to refuse.
inline constexpr std::size_t kMaxFrameSize = 8u << 20;
inline constexpr std::size_t kMaxElements = 1u << 20;
// What decoding one values array may cost in memory: a small multiple of its
// bytes plus a fixed allowance for small frames. Without it a frame of
// million-element arrays of empty items costs thirty times its size.
inline constexpr std::size_t kDecodeBudgetFactor = 2;
inline constexpr std::size_t kDecodeBudgetAllowance = 1u << 20;

// An item's initial byte and argument (major type, then the value or
// length in the fewest bytes): how many bytes it takes, and those bytes
// written at `out`, which must have room for headSize(value).
constexpr std::size_t headSize(std::uint64_t value) {
    return value < 24 ? 1 : value <= 0xff ? 2 : value <= 0xffff ? 3 : value <= 0xffffffffu ? 5 : 9;
}
inline char* putHead(char* out, std::uint8_t major, std::uint64_t value) {
    const auto m = static_cast<char>(major << 5);
    if (value < 24) {
        *out = static_cast<char>(m | static_cast<char>(value));
        return out + 1;
    }
    const std::size_t width = headSize(value) - 1;
    *out = static_cast<char>(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
    for (std::size_t i = 0; i < width; ++i) out[1 + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    return out + 1 + width;
}
inline constexpr std::uint8_t kTextMajor = 3;

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    void unsignedInt(std::uint64_t value) { head(0, value); }
    void signedInt(std::int64_t value);
    void boolean(bool value) { out_.push_back(value ? '\xf5' : '\xf4'); }
    void null() { out_.push_back('\xf6'); }
    void float64(double value);
    void text(std::string_view value);
    void bytes(std::span<const std::uint8_t> value);
    void arrayHeader(std::size_t count) { head(4, count); }
    void mapHeader(std::size_t count) { head(5, count); }

private:
    void head(std::uint8_t major, std::uint64_t value);
    std::string& out_;
};

// Reads definite-length items only; every read checks type and bounds. The
// first failure is kept in error(); reads after it keep failing.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data)
        : p_(data.data()),
          end_(data.data() + data.size()),
          budget_(kDecodeBudgetAllowance + kDecodeBudgetFactor * data.size()) {}
    bool unsignedInt(std::uint64_t& value);
    bool signedInt(std::int64_t& value);
    bool boolean(bool& value);
    bool null();  // consumes a null if one is next
    bool float64(double& value);
    bool text(std::string& value);  // valid UTF-8 only
    bool bytes(Bytes& value);
    bool arrayHeader(std::size_t& count);
    bool mapHeader(std::size_t& count);
    bool atEnd() const { return p_ == end_; }
    bool nextIsNull() const { return p_ < end_ && *p_ == 0xf6; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // Accounts for memory the decoded values take; false (overDecodeBudget)
    // once the frame's budget is spent.
    bool charge(std::size_t bytes);
    // Records `error` unless an earlier one is kept; returns false.
    bool fail(FrameError error);
    FrameError error() const { return error_; }

private:
    bool head(std::uint8_t major, std::uint64_t& value);
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::size_t budget_;
    FrameError error_ = FrameError::none;
};

bool isValidUtf8(std::string_view text);

// Typed values: the scalars and strings here, containers of them below.
void encode(Writer& w, bool v);
void encode(Writer& w, std::int32_t v);
void encode(Writer& w, std::int64_t v);
void encode(Writer& w, double v);
void encode(Writer& w, const std::string& v);
void encode(Writer& w, const std::optional<std::string>& v);
void encode(Writer& w, const Bytes& v);

bool decode(Reader& r, bool& v);
bool decode(Reader& r, std::int32_t& v);
bool decode(Reader& r, std::int64_t& v);
bool decode(Reader& r, double& v);
bool decode(Reader& r, std::string& v);
bool decode(Reader& r, std::optional<std::string>& v);
bool decode(Reader& r, Bytes& v);

// What one decoded item costs beyond its own object: the heap block of a
// string too long for its inline buffer (with the allocator's header).
inline std::size_t heapCost(const std::string& s) {
    static const std::size_t kInline = std::string().capacity();
    return s.capacity() > kInline ? s.capacity() + 1 + 16 : 0;
}
template <class T>
std::size_t heapCost(const T&) {
    return 0;
}

template <class T>
void encode(Writer& w, const std::vector<T>& v) {
    w.arrayHeader(v.size());
    for (const auto& item : v) encode(w, static_cast<const T&>(item));
}

template <class T>
void encode(Writer& w, const std::map<std::string, T>& v) {
    w.mapHeader(v.size());
    for (const auto& [k, item] : v) {
        encode(w, k);
        encode(w, item);
    }
}

template <class T>
bool decode(Reader& r, std::vector<T>& v) {
    std::size_t n = 0;
    if (!r.arrayHeader(n)) return false;
    // The whole array is charged before it is reserved.
    if (!r.charge(16 + n * sizeof(T))) return false;
    v.clear();
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        T item{};
        if (!decode(r, item) || !r.charge(heapCost(item))) return false;
        v.push_back(std::move(item));
    }
    return true;
}

template <class T>
bool decode(Reader& r, std::map<std::string, T>& v) {
    std::size_t n = 0;
    if (!r.mapHeader(n)) return false;
    v.clear();
    // A tree node: links and colour, key and value, and the allocator's header.
    constexpr std::size_t kNode = 32 + sizeof(std::string) + sizeof(T) + 16;
    for (std::size_t i = 0; i < n; ++i) {
        std::string key;
        T item{};
        if (!r.charge(kNode) || !decode(r, key) || !decode(r, item) || !r.charge(heapCost(key) + heapCost(item))) {
            return false;
        }
        // A repeated key is malformed rather than silently overwritten.
        if (!v.emplace(std::move(key), std::move(item)).second) return r.fail(FrameError::duplicateKey);
    }
    return true;
}

// A list of values as one CBOR array of exactly that arity.
template <class... T>
void encodeTuple(Writer& w, const std::tuple<T...>& values) {
    w.arrayHeader(sizeof...(T));
    std::apply([&](const auto&... v) { (encode(w, v), ...); }, values);
}

template <class... T>
bool decodeTuple(Reader& r, std::tuple<T...>& values) {
    std::size_t count = 0;
    if (!r.arrayHeader(count)) return false;
    if (count != sizeof...(T)) return r.fail(FrameError::wrongArity);
    return std::apply([&](auto&... v) { return (decode(r, v) && ...); }, values);
}

// Frame headers. The payload after the header is the values array.
std::string encodeCallHeader(std::uint64_t callId, std::uint16_t ordinal);
std::string encodeReplyHeader(std::uint64_t callId);
std::string encodeNotificationHeader(std::uint16_t ordinal);
std::string encodeError(std::uint64_t callId, std::string_view reason);

// What a frame says before its values; `values` is the rest of the frame.
struct Header {
    MessageKind kind = MessageKind::call;
    std::uint64_t id = 0;       // call id (call, reply, error) or ordinal (notification)
    std::uint16_t ordinal = 0;  // call only
    std::string reason;         // error only
    std::span<const std::uint8_t> values;
};
// nullopt when the header is malformed; *error (when given) says why.
std::optional<Header> decodeHeader(std::span<const std::uint8_t> frame, FrameError* error = nullptr);

}  // namespace companion::wire

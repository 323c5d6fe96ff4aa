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

enum class WireType : std::uint8_t {
    Bool,
    Int32,
    Int64,
    Double,
    String,
    OptString,
    Data,
    StringArray,
    StringArrayArray,
    BoolArray,
    DoubleArray,
    StringDict,
};

std::string_view wireTypeName(WireType type);

using Bytes = std::vector<std::uint8_t>;

// C++ tag types used in the operation table; `type` is the native value.
struct Bool { using type = bool; static constexpr WireType wire = WireType::Bool; };
struct Int32 { using type = std::int32_t; static constexpr WireType wire = WireType::Int32; };
struct Int64 { using type = std::int64_t; static constexpr WireType wire = WireType::Int64; };
struct Double { using type = double; static constexpr WireType wire = WireType::Double; };
struct String { using type = std::string; static constexpr WireType wire = WireType::String; };
struct OptString { using type = std::optional<std::string>; static constexpr WireType wire = WireType::OptString; };
struct Data { using type = Bytes; static constexpr WireType wire = WireType::Data; };
struct StringArray { using type = std::vector<std::string>; static constexpr WireType wire = WireType::StringArray; };
struct StringArrayArray { using type = std::vector<std::vector<std::string>>; static constexpr WireType wire = WireType::StringArrayArray; };
struct BoolArray { using type = std::vector<bool>; static constexpr WireType wire = WireType::BoolArray; };
struct DoubleArray { using type = std::vector<double>; static constexpr WireType wire = WireType::DoubleArray; };
struct StringDict { using type = std::map<std::string, std::string>; static constexpr WireType wire = WireType::StringDict; };

enum class MessageKind : std::uint8_t { call = 0, reply = 1, error = 2, notification = 3 };

// Limits that keep a hostile frame cheap to refuse.
inline constexpr std::size_t kMaxFrameSize = 8u << 20;
inline constexpr std::size_t kMaxElements = 1u << 20;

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

// Reads definite-length items only; every read checks type and bounds.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}
    bool unsignedInt(std::uint64_t& value);
    bool signedInt(std::int64_t& value);
    bool boolean(bool& value);
    bool null();          // consumes a null if one is next
    bool float64(double& value);
    bool text(std::string& value);   // valid UTF-8 only
    bool bytes(Bytes& value);
    bool arrayHeader(std::size_t& count);
    bool mapHeader(std::size_t& count);
    bool atEnd() const { return p_ == end_; }
    bool nextIsNull() const { return p_ < end_ && *p_ == 0xf6; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

private:
    bool head(std::uint8_t major, std::uint64_t& value);
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

bool isValidUtf8(std::string_view text);

// Typed values.
void encode(Writer& w, bool v);
void encode(Writer& w, std::int32_t v);
void encode(Writer& w, std::int64_t v);
void encode(Writer& w, double v);
void encode(Writer& w, const std::string& v);
void encode(Writer& w, const std::optional<std::string>& v);
void encode(Writer& w, const Bytes& v);
void encode(Writer& w, const std::vector<std::string>& v);
void encode(Writer& w, const std::vector<std::vector<std::string>>& v);
void encode(Writer& w, const std::vector<bool>& v);
void encode(Writer& w, const std::vector<double>& v);
void encode(Writer& w, const std::map<std::string, std::string>& v);

bool decode(Reader& r, bool& v);
bool decode(Reader& r, std::int32_t& v);
bool decode(Reader& r, std::int64_t& v);
bool decode(Reader& r, double& v);
bool decode(Reader& r, std::string& v);
bool decode(Reader& r, std::optional<std::string>& v);
bool decode(Reader& r, Bytes& v);
bool decode(Reader& r, std::vector<std::string>& v);
bool decode(Reader& r, std::vector<std::vector<std::string>>& v);
bool decode(Reader& r, std::vector<bool>& v);
bool decode(Reader& r, std::vector<double>& v);
bool decode(Reader& r, std::map<std::string, std::string>& v);

// A list of values as one CBOR array of exactly that arity.
template <class... T>
void encodeTuple(Writer& w, const std::tuple<T...>& values) {
    w.arrayHeader(sizeof...(T));
    std::apply([&](const auto&... v) { (encode(w, v), ...); }, values);
}

template <class... T>
bool decodeTuple(Reader& r, std::tuple<T...>& values) {
    std::size_t count = 0;
    if (!r.arrayHeader(count) || count != sizeof...(T)) return false;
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
    std::uint64_t id = 0;        // call id (call, reply, error) or ordinal (notification)
    std::uint16_t ordinal = 0;   // call only
    std::string reason;          // error only
    std::span<const std::uint8_t> values;
};
std::optional<Header> decodeHeader(std::span<const std::uint8_t> frame);

}  // namespace companion::wire

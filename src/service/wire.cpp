#include "service/wire.h"

#include "platform/os/text.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace companion::wire {

std::string_view wireTypeName(WireType type) {
    switch (type) {
#define COMPANION_WIRE_NAME(tag, native, display) \
    case WireType::tag:                           \
        return display;
        COMPANION_WIRE_TYPES(COMPANION_WIRE_NAME)
#undef COMPANION_WIRE_NAME
    }
    return "?";
}

std::string_view frameErrorName(FrameError error) {
    switch (error) {
        case FrameError::none:
            return "none";
        case FrameError::truncated:
            return "truncated item";
        case FrameError::wrongType:
            return "wrong type";
        case FrameError::indefiniteLength:
            return "indefinite length";
        case FrameError::reservedEncoding:
            return "reserved encoding";
        case FrameError::countPastFrame:
            return "count past the frame";
        case FrameError::tooManyElements:
            return "too many elements";
        case FrameError::invalidUtf8:
            return "invalid UTF-8";
        case FrameError::outOfRange:
            return "integer out of range";
        case FrameError::duplicateKey:
            return "duplicate key";
        case FrameError::wrongArity:
            return "wrong number of values";
        case FrameError::trailingBytes:
            return "trailing bytes";
        case FrameError::unknownKind:
            return "unknown message kind";
        case FrameError::notACall:
            return "not a call";
        case FrameError::unknownOperation:
            return "unknown operation";
        case FrameError::overDecodeBudget:
            return "decoded size over the frame's budget";
    }
    return "?";
}

// ---- Writer

void Writer::head(std::uint8_t major, std::uint64_t value) {
    // The initial byte and the big-endian argument, appended at once.
    char bytes[9];
    // Nine bytes is the longest head: one initial byte and an eight-byte argument. For major 0 and
    // value 500, putHead writes 19 01 f4 and three bytes are appended.
    out_.append(bytes, static_cast<std::size_t>(putHead(bytes, major, value) - bytes));
}

// Adding 1 before negating keeps the lowest int64 in range: -2^63 becomes 2^63 - 1, where a plain
// negation would overflow. As an example, -500 is sent as major 1 with argument 499.
void Writer::signedInt(std::int64_t value) {
    if (value >= 0) {
        head(0, static_cast<std::uint64_t>(value));
    } else {
        // CBOR negative integers carry -1 - n.
        head(1, static_cast<std::uint64_t>(-(value + 1)));
    }
}

void Writer::float64(double value) {
    // Doubles go out in the eight-byte form, high byte first, even when a shorter form could hold
    // the value exactly.
    out_.push_back('\xfb');
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<char>(bits >> s));
}

void Writer::text(std::string_view value) {
    // The length counts bytes, not characters. The text is not checked here, but Reader::text
    // refuses invalid UTF-8, so the caller must pass valid text.
    head(kTextMajor, value.size());
    out_.append(value);
}

void Writer::bytes(std::span<const std::uint8_t> value) {
    head(2, value.size());
    out_.append(reinterpret_cast<const char*>(value.data()), value.size());
}

// ---- Reader

bool Reader::fail(FrameError error) {
    // Only the first error is kept, which lets callers pass a general error after a failed read
    // without hiding the specific one.
    if (error_ == FrameError::none) error_ = error;
    // Stop every later read too, so that no caller can go on past a failure.
    p_ = end_;
    return false;
}

bool Reader::charge(std::size_t bytes) {
    // Comparing before subtracting keeps the unsigned budget from wrapping round to a huge value.
    if (bytes > budget_) return fail(FrameError::overDecodeBudget);
    budget_ -= bytes;
    return true;
}

bool Reader::head(std::uint8_t major, std::uint64_t& value) {
    if (p_ >= end_) return fail(FrameError::truncated);
    const std::uint8_t initial = *p_;
    if ((initial >> 5) != major) return fail(FrameError::wrongType);
    const std::uint8_t info = initial & 0x1f;
    ++p_;
    if (info < 24) {
        value = info;
        return true;
    }
    std::size_t n = 0;
    switch (info) {
        case 24:
            n = 1;
            break;
        case 25:
            n = 2;
            break;
        case 26:
            n = 4;
            break;
        case 27:
            n = 8;
            break;
        case 31:
            return fail(FrameError::indefiniteLength);
        default:
            return fail(FrameError::reservedEncoding);
    }
    if (remaining() < n) return fail(FrameError::truncated);
    value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | *p_++;
    return true;
}

bool Reader::unsignedInt(std::uint64_t& value) { return head(0, value); }

bool Reader::signedInt(std::int64_t& value) {
    if (p_ >= end_) return fail(FrameError::truncated);
    std::uint64_t raw = 0;
    // Only peeks at the sign. Any major type other than 1 is read as 0, so head() reports
    // wrongType for text, arrays and the rest.
    const bool negative = (*p_ >> 5) == 1;
    if (!head(negative ? 1 : 0, raw)) return false;
    // One limit serves both signs: the largest raw value allowed, 2^63 - 1, maps to the lowest
    // int64 through -1 - raw.
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(FrameError::outOfRange);
    value = negative ? -1 - static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw);
    return true;
}

bool Reader::boolean(bool& value) {
    if (p_ >= end_) return fail(FrameError::truncated);
    if (*p_ == 0xf4 || *p_ == 0xf5) {
        value = *p_ == 0xf5;
        ++p_;
        return true;
    }
    return fail(FrameError::wrongType);
}

bool Reader::null() {
    // Not finding a null is no failure: no error is recorded and the cursor stays put, so the
    // caller can go on to read another type.
    if (!nextIsNull()) return false;
    ++p_;
    return true;
}

namespace {
// Widens an IEEE half: one sign bit, five exponent bits, ten mantissa bits. For 0x3e00 the
// exponent is 15 and the mantissa 512, giving 1536 * 2^-10 = 1.5.
double halfToDouble(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double v;
    if (exponent == 0) {
        // Exponent 0 means zero or a subnormal, which has no implicit leading 1024.
        v = std::ldexp(mantissa, -24);
    } else if (exponent != 31) {
        v = std::ldexp(mantissa + 1024, exponent - 25);
    } else {
        v = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    }
    return (h & 0x8000) ? -v : v;
}
}  // namespace

bool Reader::float64(double& value) {
    if (p_ >= end_) return fail(FrameError::truncated);
    const std::uint8_t initial = *p_;
    std::size_t n = 0;
    if (initial == 0xf9) n = 2;
    else if (initial == 0xfa) n = 4;
    else if (initial == 0xfb) n = 8;
    else return fail(FrameError::wrongType);
    // The cursor is still on the initial byte, hence the extra one.
    if (remaining() < n + 1) return fail(FrameError::truncated);
    ++p_;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits = (bits << 8) | *p_++;
    if (n == 2) value = halfToDouble(static_cast<std::uint16_t>(bits));
    else if (n == 4) value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    else value = std::bit_cast<double>(bits);
    return true;
}

bool Reader::text(std::string& value) {
    std::uint64_t n = 0;
    if (!head(3, n)) return false;
    // The full 64-bit length is compared before it is narrowed or added to the pointer, so an
    // oversized claim cannot wrap.
    if (n > remaining()) return fail(FrameError::truncated);
    const std::string_view view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    if (!isValidUtf8(view)) return fail(FrameError::invalidUtf8);
    value.assign(view);
    p_ += n;
    return true;
}

bool Reader::bytes(Bytes& value) {
    std::uint64_t n = 0;
    if (!head(2, n)) return false;
    if (n > remaining()) return fail(FrameError::truncated);
    value.assign(p_, p_ + n);
    p_ += n;
    return true;
}

bool Reader::arrayHeader(std::size_t& count) {
    std::uint64_t n = 0;
    if (!head(4, n)) return false;
    // Every element takes at least one byte, which bounds what a header may claim.
    if (n > remaining()) return fail(FrameError::countPastFrame);
    // A separate cap, since a large frame can really contain more than 2^20 one-byte elements.
    if (n > kMaxElements) return fail(FrameError::tooManyElements);
    count = static_cast<std::size_t>(n);
    return true;
}

bool Reader::mapHeader(std::size_t& count) {
    std::uint64_t n = 0;
    if (!head(5, n)) return false;
    // An entry needs at least two bytes, one for the key and one for the value, so five bytes left
    // allow two entries. Halving the remainder avoids the overflow that doubling n could cause.
    if (n > remaining() / 2) return fail(FrameError::countPastFrame);
    if (n > kMaxElements) return fail(FrameError::tooManyElements);
    count = static_cast<std::size_t>(n);
    return true;
}

bool isValidUtf8(std::string_view text) { return platform::isValidUtf8(text); }

// ---- Typed values

void encode(Writer& w, bool v) { w.boolean(v); }
void encode(Writer& w, std::int32_t v) { w.signedInt(v); }
void encode(Writer& w, std::int64_t v) { w.signedInt(v); }
void encode(Writer& w, double v) { w.float64(v); }
void encode(Writer& w, const std::string& v) { w.text(v); }
void encode(Writer& w, const std::optional<std::string>& v) {
    if (v) w.text(*v);
    else w.null();
}
void encode(Writer& w, const Bytes& v) { w.bytes(v); }

bool decode(Reader& r, bool& v) { return r.boolean(v); }
bool decode(Reader& r, std::int32_t& v) {
    std::int64_t wide = 0;
    // Int32 and int64 look the same on the wire, so the value is read wide and then narrowed after
    // a range check.
    if (!r.signedInt(wide)) return false;
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
        return r.fail(FrameError::outOfRange);
    }
    v = static_cast<std::int32_t>(wide);
    return true;
}
bool decode(Reader& r, std::int64_t& v) { return r.signedInt(v); }
bool decode(Reader& r, double& v) { return r.float64(v); }
bool decode(Reader& r, std::string& v) { return r.text(v); }
bool decode(Reader& r, std::optional<std::string>& v) {
    // Null and the empty string stay distinct: f6 clears the optional, while 60 yields an engaged
    // empty string.
    if (r.null()) {
        v.reset();
        return true;
    }
    std::string s;
    if (!r.text(s)) return false;
    v = std::move(s);
    return true;
}
// The generic heapCost is 0 for Bytes, so their heap block is charged here. The length was already
// bounded by the frame before the copy.
bool decode(Reader& r, Bytes& v) { return r.bytes(v) && r.charge(v.size() + 16); }

// ---- Headers

std::string encodeCallHeader(std::uint64_t callId, std::uint16_t ordinal) {
    std::string out;
    Writer w(out);
    // Announces four items but writes three; the caller must append the arguments array as the
    // fourth. Call id 7 with ordinal 300 gives 84 00 07 19 01 2c.
    w.arrayHeader(4);
    w.unsignedInt(static_cast<std::uint64_t>(MessageKind::call));
    w.unsignedInt(callId);
    w.unsignedInt(ordinal);
    return out;
}

std::string encodeReplyHeader(std::uint64_t callId) {
    std::string out;
    Writer w(out);
    // The third item, the values array, is left for the caller to append.
    w.arrayHeader(3);
    w.unsignedInt(static_cast<std::uint64_t>(MessageKind::reply));
    w.unsignedInt(callId);
    return out;
}

std::string encodeNotificationHeader(std::uint16_t ordinal) {
    std::string out;
    Writer w(out);
    w.arrayHeader(3);
    w.unsignedInt(static_cast<std::uint64_t>(MessageKind::notification));
    w.unsignedInt(ordinal);
    return out;
}

// Unlike the other headers this is a whole frame. Nothing may follow it, because decodeHeader
// refuses trailing bytes after the reason.
std::string encodeError(std::uint64_t callId, std::string_view reason) {
    std::string out;
    Writer w(out);
    w.arrayHeader(3);
    w.unsignedInt(static_cast<std::uint64_t>(MessageKind::error));
    w.unsignedInt(callId);
    w.text(reason);
    return out;
}

std::optional<Header> decodeHeader(std::span<const std::uint8_t> frame, FrameError* error) {
    Reader r(frame);
    auto refuse = [&](FrameError why) -> std::optional<Header> {
        // The argument only counts when no read has failed yet. After a failed read, the truncated
        // passed below gives way to the reader's own error, such as wrongType.
        r.fail(why);
        if (error) *error = r.error();
        return std::nullopt;
    };
    std::size_t count = 0;
    std::uint64_t kind = 0;
    if (!r.arrayHeader(count) || !r.unsignedInt(kind)) return refuse(FrameError::truncated);
    Header h;
    switch (kind) {
        case 0: {
            std::uint64_t ordinal = 0;
            if (count != 4) return refuse(FrameError::wrongArity);
            if (!r.unsignedInt(h.id) || !r.unsignedInt(ordinal)) return refuse(FrameError::truncated);
            // Checked before the cast to 16 bits, which would otherwise turn ordinal 65537 into 1
            // and select another operation.
            if (ordinal > 0xffff) return refuse(FrameError::unknownOperation);
            h.kind = MessageKind::call;
            h.ordinal = static_cast<std::uint16_t>(ordinal);
            break;
        }
        case 1:
            if (count != 3) return refuse(FrameError::wrongArity);
            if (!r.unsignedInt(h.id)) return refuse(FrameError::truncated);
            h.kind = MessageKind::reply;
            break;
        case 2:
            if (count != 3) return refuse(FrameError::wrongArity);
            if (!r.unsignedInt(h.id) || !r.text(h.reason)) return refuse(FrameError::truncated);
            if (!r.atEnd()) return refuse(FrameError::trailingBytes);
            h.kind = MessageKind::error;
            // Returns early with values left empty, as an error carries no values array.
            return h;
        case 3:
            if (count != 3) return refuse(FrameError::wrongArity);
            if (!r.unsignedInt(h.id)) return refuse(FrameError::truncated);
            // A notification's ordinal stays in id, and the ordinal field keeps its 0.
            if (h.id > 0xffff) return refuse(FrameError::unknownOperation);
            h.kind = MessageKind::notification;
            break;
        default:
            return refuse(FrameError::unknownKind);
    }
    const std::size_t consumed = frame.size() - r.remaining();
    // The span points into the caller's frame, which must outlive the Header. It is not validated
    // here and may be empty. With the six header bytes of the call above and an 80 after them,
    // consumed is 6 and values holds the one byte left.
    h.values = frame.subspan(consumed);
    return h;
}

}  // namespace companion::wire

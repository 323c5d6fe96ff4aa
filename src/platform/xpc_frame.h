// Length-prefixed frames as both ends of a service connection read them: a
// 4-byte little-endian length, then that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace companion::xpc {

inline void appendFrameHeader(std::string& out, std::size_t length) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
}

// Bytes received and not yet taken as frames.
class FrameBuffer {
public:
    enum class Next { frame, incomplete, malformed };

    // REQUIRES: maxPayload > 0.
    explicit FrameBuffer(std::size_t maxPayload) : maxPayload_(maxPayload) {}

    // The next whole frame (valid until the next call that changes the
    // buffer), `incomplete` while it has not all arrived, `malformed` for a
    // length of zero or past the limit.
    Next next(std::span<const std::uint8_t>& frame) const;
    // Drops the frame next() returned.
    void consume(std::size_t payloadLength);

    // The length the first buffered header declares; 0 until it has arrived.
    std::size_t declaredLength() const;
    std::size_t size() const { return bytes_.size() - start_; }
    bool empty() const { return size() == 0; }

    void append(const char* data, std::size_t n) { bytes_.append(data, n); }
    // Room for a whole frame of `payloadLength` bytes, so that it grows once.
    void reserveFrame(std::size_t payloadLength);
    // Moves what is left to the front, and gives the memory of a large
    // buffer back when nothing is left.
    void compact();

private:
    std::size_t maxPayload_;
    std::string bytes_;
    std::size_t start_ = 0;
};

}  // namespace companion::xpc

// Length-prefixed frames as both ends of a service connection read them: a
// 4-byte little-endian length, then that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace companion::xpc {

// Writes a frame's 4-byte header at `out` and returns what follows it.
inline char* putFrameHeader(char* out, std::size_t length) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return out + 4;
}

inline void appendFrameHeader(std::string& out, std::size_t length) {
    char header[4];
    out.append(header, static_cast<std::size_t>(putFrameHeader(header, length) - header));
}

// The length in the header that starts at `at` (REQUIRES: 4 bytes there).
inline std::size_t frameLengthAt(std::string_view bytes, std::size_t at) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length |= std::size_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return length;
}

// Allocates large blocks as mappings of their own, so that the memory of a
// large frame goes back to the system as soon as it is freed (the heap's own
// threshold for that grows with use and would keep it).
template <class T>
struct MappedAllocator {
    using value_type = T;
    static constexpr std::size_t kMappedFrom = 256u << 10;

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) {}

    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n);
    friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

// Bytes received and not yet taken as frames. The bytes in use are
// [start_, end_) of `bytes_`; what lies past end_ was written once and is
// room for the next read, so reading straight into it costs no zeroing.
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
    std::size_t size() const { return end_ - start_; }
    bool empty() const { return size() == 0; }

    void append(const char* data, std::size_t n);
    // At least `n` bytes of room after what is buffered, to read into; the
    // bytes read are then added with commit().
    std::span<char> room(std::size_t n);
    // REQUIRES: n <= the size of the last room().
    void commit(std::size_t n) { end_ += n; }
    // Room for a whole frame of `payloadLength` bytes, so that it grows once.
    void reserveFrame(std::size_t payloadLength);
    // Moves what is left to the front, and gives the memory of a large
    // buffer back when nothing is left.
    void compact();

private:
    using Bytes = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;
    std::size_t maxPayload_;
    Bytes bytes_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Bytes waiting to be written to a socket, in the order they were queued.
// A list of buffers: a buffer the caller framed joins it without a copy,
// and what has been written leaves without moving what follows it.
class OutputQueue {
public:
    std::size_t size() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }

    // One frame: its header, then the payload. Small frames share a buffer.
    void appendFrame(std::string_view payload);
    // A frame before everything queued. REQUIRES: nothing written yet.
    void prependFrame(std::string_view payload);
    // Takes `buffer` as it is (whole frames), and leaves in it an empty
    // buffer with memory to use again (one already written) or none.
    void adopt(std::string& buffer);
    // Writes what the socket takes without blocking; false on a dead socket.
    bool flush(int fd);
    void clear();

private:
    void written(std::size_t n);
    // An empty buffer, one written before if there is one.
    std::string takeSpare();

    std::deque<std::string> chunks_;
    std::size_t offset_ = 0;  // what of the first buffer is written
    std::size_t bytes_ = 0;   // not yet written
    // Written buffers kept to be used again (a few, of bounded size), so
    // that a stream of framed buffers does not allocate, and fault in, new
    // memory for each.
    std::vector<std::string> spares_;
    std::size_t spareBytes_ = 0;
};

}  // namespace companion::xpc

#include "platform/xpc_frame.h"

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <new>

namespace companion::xpc {

namespace {

constexpr std::size_t kHeader = 4;
// A buffer that grew past this for one large frame is freed once empty.
constexpr std::size_t kKeptCapacity = 256u << 10;

template <class Bytes>
std::size_t lengthAt(const Bytes& bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    return static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8) |
           (static_cast<std::size_t>(p[2]) << 16) | (static_cast<std::size_t>(p[3]) << 24);
}

}  // namespace

// Large blocks get a mapping of their own, so freeing one gives its pages straight back to the
// system. deallocate picks the path by the same size test, so it must be passed the n used here.
template <class T>
T* MappedAllocator<T>::allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
}

template <class T>
void MappedAllocator<T>::deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) {
        std::allocator<T>().deallocate(p, n);
        return;
    }
    ::munmap(p, bytes);
}

template struct MappedAllocator<char>;

FrameBuffer::Next FrameBuffer::next(std::span<const std::uint8_t>& frame) const {
    if (size() < kHeader) return Next::incomplete;
    const std::size_t length = lengthAt(bytes_, start_);
    if (length == 0 || length > maxPayload_) return Next::malformed;
    if (size() - kHeader < length) return Next::incomplete;
    frame = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes_.data()) + start_ + kHeader,
                                          length);
    return Next::frame;
}

// With 20 bytes buffered, consuming a payload of 6 moves start_ to 10; a second one empties the
// buffer, and both indices return to 0 without a copy.
void FrameBuffer::consume(std::size_t payloadLength) {
    start_ += kHeader + payloadLength;
    if (start_ >= end_) start_ = end_ = 0;
}

std::size_t FrameBuffer::declaredLength() const { return size() < kHeader ? 0 : lengthAt(bytes_, start_); }

void FrameBuffer::append(const char* data, std::size_t n) {
    const std::span<char> to = room(n);
    std::memcpy(to.data(), data, n);
    commit(n);
}

// Returns the whole free tail, which may exceed n. With size 100, start_ 60, end_ 90 and n 30,
// compacting leaves 70 free and nothing grows.
std::span<char> FrameBuffer::room(std::size_t n) {
    if (bytes_.size() - end_ < n) {
        // What was consumed makes room first; the buffer grows only for
        // what is still short.
        if (start_ > 0) compact();
        if (bytes_.size() - end_ < n) bytes_.resize(end_ + n);
    }
    return std::span<char>(bytes_.data() + end_, bytes_.size() - end_);
}

void FrameBuffer::reserveFrame(std::size_t payloadLength) {
    compact();
    bytes_.reserve(kHeader + payloadLength);
}

void FrameBuffer::compact() {
    if (start_ > 0) {
        std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // Swapping with a temporary releases the memory, which clear() would keep.
    if (end_ == 0 && bytes_.capacity() > kKeptCapacity) Bytes().swap(bytes_);
}

}  // namespace companion::xpc

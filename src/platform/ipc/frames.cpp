#include "platform/ipc/frames.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace companion::xpc {

namespace {

constexpr std::size_t kHeader = 4;
// A buffer that grew past this for one large frame is freed once empty.
constexpr std::size_t kKeptCapacity = 256u << 10;

}  // namespace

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
    const std::size_t length = frameLengthAt(std::string_view(bytes_.data(), bytes_.size()), start_);
    if (length == 0 || length > maxPayload_) return Next::malformed;
    if (size() - kHeader < length) return Next::incomplete;
    frame =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes_.data()) + start_ + kHeader, length);
    return Next::frame;
}

void FrameBuffer::consume(std::size_t payloadLength) {
    start_ += kHeader + payloadLength;
    if (start_ >= end_) start_ = end_ = 0;
}

std::size_t FrameBuffer::declaredLength() const {
    return size() < kHeader ? 0 : frameLengthAt(std::string_view(bytes_.data(), bytes_.size()), start_);
}

void FrameBuffer::append(const char* data, std::size_t n) {
    const std::span<char> to = room(n);
    std::memcpy(to.data(), data, n);
    commit(n);
}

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
    if (end_ == 0 && bytes_.capacity() > kKeptCapacity) Bytes().swap(bytes_);
}

namespace {

// Frames are added to the last buffer until it holds this much.
constexpr std::size_t kSharedBuffer = 64u << 10;
// Written buffers kept to be used again: how many, and their memory.
constexpr std::size_t kKeptSpares = 4;
constexpr std::size_t kKeptSpareBytes = 512u << 10;
// Buffers given to one sendmsg.
constexpr int kWriteVectors = 16;

}  // namespace

void OutputQueue::appendFrame(std::string_view payload) {
    if (chunks_.empty() || chunks_.back().size() >= kSharedBuffer) chunks_.push_back(takeSpare());
    std::string& last = chunks_.back();
    appendFrameHeader(last, payload.size());
    last.append(payload);
    bytes_ += kHeader + payload.size();
}

void OutputQueue::prependFrame(std::string_view payload) {
    std::string frame;
    frame.reserve(kHeader + payload.size());
    appendFrameHeader(frame, payload.size());
    frame.append(payload);
    chunks_.push_front(std::move(frame));
    bytes_ += kHeader + payload.size();
}

void OutputQueue::adopt(std::string& buffer) {
    if (buffer.empty()) return;
    bytes_ += buffer.size();
    chunks_.push_back(std::move(buffer));
    buffer = takeSpare();
}

std::string OutputQueue::takeSpare() {
    if (spares_.empty()) return std::string();
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    spareBytes_ -= spare.capacity();
    return spare;
}

bool OutputQueue::flush(int fd) {
    while (!chunks_.empty()) {
        iovec vectors[kWriteVectors];
        int count = 0;
        for (auto it = chunks_.begin(); it != chunks_.end() && count < kWriteVectors; ++it, ++count) {
            const std::size_t from = count == 0 ? offset_ : 0;
            vectors[count] = iovec{it->data() + from, it->size() - from};
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    return true;
}

void OutputQueue::written(std::size_t n) {
    bytes_ -= n;
    while (n > 0) {
        std::string& first = chunks_.front();
        const std::size_t left = first.size() - offset_;
        if (n < left) {
            offset_ += n;
            return;
        }
        n -= left;
        offset_ = 0;
        if (spares_.size() < kKeptSpares && spareBytes_ + first.capacity() <= kKeptSpareBytes) {
            first.clear();
            spareBytes_ += first.capacity();
            spares_.push_back(std::move(first));
        }
        chunks_.pop_front();
    }
}

void OutputQueue::clear() {
    chunks_.clear();
    offset_ = 0;
    bytes_ = 0;
    spares_.clear();
    spareBytes_ = 0;
}

}  // namespace companion::xpc

// Benchmarks of the agent's service against the raw system, and against what
// a Linux user would pick instead (an sd-bus service on a bus of its own,
// started by the bus's activation), all measured in the same run under the
// same conditions, rounds interleaved (A, B, A, B...).
// Every figure is a ratio service / raw (of times: lower is better; of rates:
// higher is better), the median of the rounds' ratios, printed beside its
// target and whether it met it ("met" or "MISSED"). A missed target is
// reported, not failed: the program exits 0 unless a reply was wrong or a
// process could not be started.
//
//   service [roundtrip] [pipelined] [clients] [coldstart] [memory]
//
// Without arguments it runs every phase. See bench/README.md.
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/os/locations.h"
#include "platform/os/child_process.h"
#include "platform/ipc/xpc.h"
#include "service/agent.h"
#include "service/client.h"
#include "service/protocol.h"
#include "service/wire.h"
#include "support/world.h"

#ifndef COMPANION_BUILD_DIR
#error "COMPANION_BUILD_DIR must name the build folder"
#endif

namespace {

using namespace companion;
using Clock = std::chrono::steady_clock;

// The targets, each written once: the checks and the printed lines use them.
constexpr double kRoundTripMedianTarget = 1.5;  // x pingpong_server, at most
constexpr double kRoundTripP99Target = 2;       // x pingpong_server, at most
constexpr double kRateTarget = 0.5;             // x raw (pipelined, many clients), at least
constexpr double kColdStartTarget = 2;          // x minimal_server, at most
constexpr double kIdleMemoryTarget = 2;         // x minimal_server, at most
constexpr double kDbusRoundTripTarget = 0.3;    // x the sd-bus call, at most
constexpr double kActivationTarget = 1.0;       // x the bus's activation, at most

// Children to stop when the program fails: exit() runs no destructor of
// main's locals.
std::vector<std::function<void()>>& cleanups() {
    // Built on first use and shared by the whole program. The entries capture references or this,
    // so what they refer to must outlive its entry; coldStart removes its own entry before its
    // process goes out of scope.
    static std::vector<std::function<void()>> list;
    return list;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "service bench: %s\n", what.c_str());
    // Newest first, so a process started later is stopped before those it was started after.
    for (auto it = cleanups().rbegin(); it != cleanups().rend(); ++it) (*it)();
    std::fflush(nullptr);
    std::exit(1);
}

// The loop variable is unsigned so that bytes from 0x80 up do not sign-extend and print as eight
// digits. Two digits and the closing zero fit in b: the bytes 1a 00 give "1a00".
std::string hex(std::string_view bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// REQUIRES: !v.empty(). q in [0, 1].
double quantile(std::vector<double> v, double q) {
    // The position is q times the count, rounded down: the median of 25 values is index 12. The
    // min is for q = 1, where 5 values would give index 5, one past the end.
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    // Puts just the k-th value in its sorted place, which is cheaper than a full sort. It reorders
    // v, which is a copy.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}
// For an even count this is the upper of the two middle values, index 3 of 6, not their mean.
double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

std::string baselineExecutable(const char* name) { return std::string(COMPANION_BUILD_DIR) + "/bench/" + name; }

// ---- Frames

// Call ids stay in [kIdBase, 2^32) so that every call and reply has the same
// size (a CBOR uint32 id).
constexpr std::uint64_t kIdBase = 0x10000000;

// Appends the frame length low byte first, as the servers read it: 300 adds 2c 01 00 00.
void putLength(std::string& out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// Writes a call id as the four big-endian bytes of a CBOR uint32.
void patchId(char* at, std::uint64_t id) {
    // The opposite byte order to putLength: i = 0 takes the top byte, so 0x1234abcd is written as
    // 12 34 ab cd.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((id >> (8 * (3 - i))) & 0xff);
}

// A pre-encoded helloWithReply: call whose id is patched in place.
class HelloFrame {
public:
    // Encodes one call, finds where its id lies and keeps the framed bytes. Later calls then cost
    // four byte writes instead of an encoding, which keeps the client's own work out of the
    // figures.
    HelloFrame() {
        const std::string payload = service::encodeCall<service::Op::helloWithReply>(kIdBase, {});
        // The byte that opens a CBOR uint32, then kIdBase in big-endian order. Built from a list
        // of characters, because a C string would end at the first zero byte.
        const std::string marker = {'\x1a', '\x10', '\0', '\0', '\0'};
        const std::size_t at = payload.find(marker);
        if (at == std::string::npos) fail("cannot find the call id in a hello frame");
        // Counted from the start of the framed bytes: past the frame header, then past the
        // marker's opening byte to the first byte of the id.
        idOffset_ = kFrameHeader + at + 1;
        putLength(framed_, payload.size());
        framed_ += payload;
        // The patch must give what the encoder gives.
        setId(0x1234abcd);
        // The test id differs from kIdBase in all four bytes, so a marker found at some other
        // place in the payload, or a wrong byte order, shows up here.
        if (payloadView() != service::encodeCall<service::Op::helloWithReply>(0x1234abcd, {})) {
            fail("patched hello frame differs from the encoder's");
        }
        // Leaves a defined id behind: coldStart and benchFirstReply send the frame as constructed
        // and expect a reply to kIdBase.
        setId(kIdBase);
    }
    // REQUIRES: kIdBase <= id < 2^32.
    void setId(std::uint64_t id) { patchId(framed_.data() + idOffset_, id); }
    // Where the id's bytes lie in framed().
    std::size_t idOffset() const { return idOffset_; }
    // For sockets written to directly. ClientConnection::send gets payloadView() instead, without
    // the length. Both are views of framed_, so they show the id set last.
    std::string_view framed() const { return framed_; }
    std::string_view payloadView() const { return std::string_view(framed_).substr(kFrameHeader); }
    std::size_t payloadSize() const { return framed_.size() - kFrameHeader; }

private:
    // Has to equal the four bytes putLength writes, because idOffset_ and payloadView count from
    // it.
    static constexpr std::size_t kFrameHeader = xpc::kFrameHeaderSize;
    std::string framed_;
    std::size_t idOffset_ = 0;
};

// True when `payload` is the agent's reply to call `id`.
bool isReplyTo(const std::string& payload, std::uint64_t id) {
    // Views the string's bytes without copying them. Just the header is decoded, so the kind and
    // the id are checked but not the reply's body.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    auto header = wire::decodeHeader(bytes);
    return header && header->kind == wire::MessageKind::reply && header->id == id;
}

// Drops what was sent from the front of the view until nothing is left, since send may take a
// part. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE. After false,
// part of a frame may already be on the stream.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int connectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly shorter, because the copy below takes the closing zero as well. This failure and
    // those of socket and connect give -1; otherwise the caller owns the descriptor.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The raw client: plain send and recv, frames cut out of one buffer.
class RawClient {
public:
    static std::unique_ptr<RawClient> connect(const std::string& path) {
        const int fd = connectUnix(path);
        // Null when the connection fails, so callers test the pointer before use.
        return fd < 0 ? nullptr : std::unique_ptr<RawClient>(new RawClient(fd));
    }
    // Takes a connected descriptor.
    explicit RawClient(int fd) : fd_(fd), buffer_(65536) {}
    ~RawClient() { ::close(fd_); }
    // The object owns its descriptor and closes it when destroyed; a copy would close the same
    // number a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(std::string_view framed) { return sendAll(fd_, framed); }
    // The agent's first frame is its admission token, which the client's
    // first frame echoes (what ClientConnection does after connecting).
    bool echoAdmissionToken() {
        // Must come before the first call is sent. The token is a view into buffer_, so it is
        // copied into a frame of its own, with a fresh header, before being sent back.
        auto token = receive();
        if (!token) return false;
        std::string frame;
        companion::xpc::appendFrameHeader(frame, token->size());
        frame.append(*token);
        return send(frame);
    }
    // The next frame's payload, valid until the next call.
    std::optional<std::string_view> receive() {
        // Starting over at the front saves a move when nothing is left over. It is done here and
        // not when a frame is handed out, because the caller may still be reading that frame.
        if (start_ == size_) start_ = size_ = 0;
        for (;;) {
            if (size_ - start_ >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
                const std::size_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
                // With 10 unread bytes and a length of 4, the 6 bytes after the header suffice:
                // the frame is returned and start_ moves on by 8, leaving 2 bytes of the next one.
                // Otherwise the loop reads more.
                if (size_ - start_ - 4 >= length) {
                    const std::string_view frame(buffer_.data() + start_ + 4, length);
                    start_ += 4 + length;
                    return frame;
                }
            }
            // The unread part of a frame moves to the front to make room behind it. The two ranges
            // may overlap, hence memmove and not memcpy.
            if (start_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + start_, size_ - start_);
                size_ -= start_;
                start_ = 0;
            }
            // The buffer does not grow, so a header and its payload must fit in 65536 bytes
            // together. A full buffer makes this a read of zero bytes, which ends in nullopt like
            // a closed connection.
            const ssize_t n = ::recv(fd_, buffer_.data() + size_, buffer_.size() - size_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            size_ += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::vector<char> buffer_;
    // The unread bytes are those from start_ up to size_, with start_ <= size_ <= buffer_.size().
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

// True when `reply` is the baseline's answer to `request` (it echoes the
// request's first bytes, the call id among them).
bool isEchoOf(std::string_view reply, std::string_view request, std::size_t replySize) {
    // Compares the part both have: a 40-byte request and a 30-byte reply are compared over 30
    // bytes. The zeros that pad a longer reply are not looked at, but its size must be exact.
    const std::size_t n = std::min(request.size(), replySize);
    return reply.size() == replySize && reply.substr(0, n) == request.substr(0, n);
}

// ---- Processes

struct ProcStatus {
    // Stays -1 when its line was not found, as when the process is already gone.
    long threads = -1;
    long vmRssKb = -1;
    long rssAnonKb = -1;
    long rssFileKb = -1;
};

ProcStatus procStatus(pid_t pid) {
    ProcStatus s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // strtol skips the blanks after the key and stops before the unit: "VmRSS:    5120 kB"
        // gives 5120.
        auto value = [&](const char* key) { return std::strtol(line.c_str() + std::strlen(key), nullptr, 10); };
        if (line.rfind("Threads:", 0) == 0) s.threads = value("Threads:");
        else if (line.rfind("VmRSS:", 0) == 0) s.vmRssKb = value("VmRSS:");
        else if (line.rfind("RssAnon:", 0) == 0) s.rssAnonKb = value("RssAnon:");
        else if (line.rfind("RssFile:", 0) == 0) s.rssFileKb = value("RssFile:");
    }
    return s;
}

// Resident kB per mapped file (anonymous memory as "[anon]"), largest
// first, from /proc/PID/smaps.
std::vector<std::pair<std::string, long>> residentByMapping(pid_t pid) {
    std::map<std::string, long> byName;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::string current;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string range;
        fields >> range;
        if (range.rfind("Rss:", 0) == 0) {
            long kb = 0;
            fields >> kb;
            byName[current] += kb;
            continue;
        }
        // A mapping's header: "start-end perms offset dev inode [path]".
        if (range.find('-') == std::string::npos || range.find_first_not_of("0123456789abcdef-") != std::string::npos) {
            continue;
        }
        std::string perms, offset, dev, inode, path;
        fields >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, path);
        const std::size_t slash = path.rfind('/');
        current = path.empty() ? "[anon]" : slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::vector<std::pair<std::string, long>> sorted(byName.begin(), byName.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

long openDescriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    // The error_code forms keep a process that exits during the listing from throwing; the result
    // is then -1 and not a partial count.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return ec ? -1 : n;
}

platform::SpawnOptions spawnOptions(const std::string& executable, std::vector<std::string> arguments,
                                    platform::Environment environment) {
    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    // The servers' output is dropped so that it cannot mix with the result lines, while their
    // error messages still reach the terminal.
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::inherit;
    return options;
}

void stopProcess(platform::Process& process) {
    // The wait that follows runs for an already ended process too, so that it is reaped. SIGKILL
    // gives the server no chance to remove its socket, so that falls to the callers' folders.
    if (process.isRunning()) process.signal(SIGKILL);
    (void)process.waitUntilExit();
}

// Connects as soon as the socket accepts, retrying every 50 us.
int connectWithRetry(const std::string& path, const platform::Process& process, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const int fd = connectUnix(path);
        if (fd >= 0) return fd;
        // A server that died cannot start accepting, so there is no point in waiting out the
        // limit. The short sleep below also bounds how finely coldStart can tell when the socket
        // opened.
        if (!process.isRunning()) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return -1;
}

// The baseline server of the round-trip phases, answering `replySize` bytes.
class PingPongServer {
public:
    PingPongServer(const std::string& socketPath, std::size_t replySize) : path_(socketPath) {
        std::string error;
        auto p = platform::Process::spawn(
            spawnOptions(baselineExecutable("pingpong_server"), {socketPath, std::to_string(replySize)},
                         testing::World::shared().environment()),
            &error);
        if (!p) fail("cannot start pingpong_server: " + error);
        process_.emplace(std::move(*p));
        cleanups().push_back([this] { stopProcess(*process_); });
        const int fd = connectWithRetry(socketPath, *process_, std::chrono::seconds(10));
        if (fd < 0) fail("pingpong_server does not answer");
        ::close(fd);
    }
    ~PingPongServer() { stopProcess(*process_); }
    const std::string& path() const { return path_; }
    pid_t pid() const { return process_->pid(); }

private:
    std::string path_;
    // Empty until the spawn has succeeded, because the constructor's body fills it in.
    std::optional<platform::Process> process_;
};

// ---- What a Linux user would pick instead: an sd-bus service

constexpr const char* kEchoName = "bench.companion.Echo";
constexpr const char* kActivatedEchoName = "bench.companion.EchoActivated";
constexpr const char* kEchoPath = "/bench/companion/Echo";
constexpr const char* kEchoInterface = "bench.companion.Echo";

// One client connection to a bus, as sd-bus makes it.
class BusClient {
public:
    static std::unique_ptr<BusClient> connect(const std::string& address, std::string* error) {
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        if (r < 0) {
            if (error) *error = std::string("sd-bus connection: ") + std::strerror(-r);
            sd_bus_unref(bus);
            return nullptr;
        }
        return std::unique_ptr<BusClient>(new BusClient(bus));
    }
    ~BusClient() { sd_bus_flush_close_unref(bus_); }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // One Echo call to `name`, as a client of the service writes it: a new
    // message, its bytes appended, the blocking call, the reply's bytes read.
    // On failure, the bus's reason in *why.
    bool echo(const char* name, std::string_view request, std::string& reply, std::string* why = nullptr) {
        sd_bus_message* call = nullptr;
        sd_bus_message* answer = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(bus_, &call, name, kEchoPath, kEchoInterface, "Echo");
        if (r >= 0) r = sd_bus_message_append_array(call, 'y', request.data(), request.size());
        if (r >= 0) r = sd_bus_call(bus_, call, 0, &error, &answer);
        const void* data = nullptr;
        std::size_t size = 0;
        if (r >= 0) r = sd_bus_message_read_array(answer, 'y', &data, &size);
        if (r >= 0) reply.assign(static_cast<const char*>(data), size);
        if (r < 0 && why) *why = error.message ? error.message : std::strerror(-r);
        sd_bus_message_unref(answer);
        sd_bus_message_unref(call);
        sd_bus_error_free(&error);
        return r >= 0;
    }
    // Whether `name` has an owner on the bus; nullopt when the bus does not say.
    std::optional<bool> nameHasOwner(const char* name) {
        sd_bus_message* answer = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int owned = 0;
        int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &error, &answer, "s", name);
        if (r >= 0) r = sd_bus_message_read(answer, "b", &owned);
        sd_bus_message_unref(answer);
        sd_bus_error_free(&error);
        if (r < 0) return std::nullopt;
        return owned != 0;
    }
    // Waits until `name` is owned (or not): at most `limit`.
    bool waitForOwner(const char* name, bool owned, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto now = nameHasOwner(name);
            if (!now) return false;
            if (*now == owned) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

private:
    explicit BusClient(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

// The first line a child writes on its standard output, within `limit`.
std::optional<std::string> firstLineOf(const platform::Process& process, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    std::string text;
    const int fd = process.fd(platform::Stream::output);
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) != 1) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

// A private session bus of the benchmark's own (dbus-daemon, as a desktop
// session runs it), the echo service on it under kEchoName, and a service
// file that lets the bus start one under kActivatedEchoName for a call.
class PrivateBus {
public:
    PrivateBus(const std::string& dir, std::size_t replySize) {
        const std::string socket = dir + "/bus.socket";
        const std::string services = dir + "/data/dbus-1/services";
        std::filesystem::create_directories(services);
        const std::string echo = baselineExecutable("dbus_echo_service");
        if (echo.find('\'') != std::string::npos) fail("the build folder's path holds a quote: " + echo);
        {
            std::ofstream file(services + "/" + kActivatedEchoName + ".service");
            file << "[D-BUS Service]\nName=" << kActivatedEchoName << "\nExec='" << echo << "' " << kActivatedEchoName
                 << " " << replySize << " --once\n";
            if (!file) fail("cannot write the bus's service file");
        }
        // The session bus's service folders include $XDG_DATA_HOME's; what
        // the bus starts inherits its environment, the bus's address with it.
        auto env = testing::World::shared().environment();
        env["XDG_DATA_HOME"] = dir + "/data";
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket;
        auto options = spawnOptions("/usr/bin/dbus-daemon",
                                    {"--session", "--nofork", "--address=unix:path=" + socket, "--print-address"}, env);
        options.stdoutMode = platform::SpawnOptions::Stdio::pipe;
        // It logs every activation there; a failed one reaches the caller
        // as the call's error.
        options.stderrMode = platform::SpawnOptions::Stdio::null;
        std::string error;
        auto daemon = platform::Process::spawn(options, &error);
        if (!daemon) fail("cannot start dbus-daemon (tools/install-deps.sh installs it): " + error);
        daemon_.emplace(std::move(*daemon));
        cleanups().push_back([this] { stopProcess(*daemon_); });
        auto address = firstLineOf(*daemon_, std::chrono::seconds(20));
        if (!address) fail("dbus-daemon printed no address");
        address_ = *address;
        env["DBUS_SESSION_BUS_ADDRESS"] = address_;
        auto service =
            platform::Process::spawn(spawnOptions(echo, {kEchoName, std::to_string(replySize)}, env), &error);
        if (!service) fail("cannot start dbus_echo_service: " + error);
        service_.emplace(std::move(*service));
        cleanups().push_back([this] { stopProcess(*service_); });
        auto client = BusClient::connect(address_, &error);
        if (!client) fail(error);
        if (!client->waitForOwner(kEchoName, true, std::chrono::seconds(10))) fail("dbus_echo_service took no name");
    }
    ~PrivateBus() {
        stopProcess(*service_);
        stopProcess(*daemon_);
    }
    const std::string& address() const { return address_; }
    pid_t daemonPid() const { return daemon_->pid(); }
    pid_t servicePid() const { return service_->pid(); }

private:
    std::string address_;
    std::optional<platform::Process> daemon_;
    std::optional<platform::Process> service_;
};

// ---- The measurements

struct Setup {
    testing::World* world = nullptr;
    std::string agentSocket;
    std::size_t requestSize = 0;
    std::size_t replySize = 0;
    pid_t agentPid = -1;
    PingPongServer* raw = nullptr;
    PrivateBus* bus = nullptr;
};

struct Latencies {
    // One entry for each timed call, in microseconds. Both figures below need at least one.
    std::vector<double> us;
    // The qualified name reaches the function above; a plain median would find this member, which
    // takes no argument.
    double median() const { return ::median(us); }
    double p99() const { return quantile(us, 0.99); }
};

// nextId belongs to the caller, so ids run on from block to block and a late reply to an earlier
// call cannot pass for the current one. Setting the id and checking the reply stay outside the
// timed span.
void serviceRoundTrips(xpc::ClientConnection& c, HelloFrame& hello, int calls, std::uint64_t& nextId, Latencies& l) {
    std::string reply;
    for (int i = 0; i < calls; ++i) {
        const std::uint64_t id = nextId++;
        hello.setId(id);
        const auto t0 = Clock::now();
        if (!c.send(hello.payloadView()) || c.receive(reply) != xpc::ClientConnection::Receive::frame) {
            fail("the agent closed the connection");
        }
        const auto t1 = Clock::now();
        if (!isReplyTo(reply, id)) fail("wrong reply from the agent");
        l.us.push_back(micros(t1 - t0));
    }
}

void clientRoundTrips(service::ServiceClient& c, int calls, Latencies& l) {
    const service::OperationInfo* hello =
        service::operationByOrdinal(static_cast<std::uint16_t>(service::Op::helloWithReply));
    for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        auto outcome = c.call(*hello, {});
        const auto t1 = Clock::now();
        if (outcome.status != service::CallOutcome::Status::replied) fail("ServiceClient: " + outcome.reason);
        l.us.push_back(micros(t1 - t0));
    }
}

void rawRoundTrips(RawClient& c, HelloFrame& hello, std::size_t replySize, int calls, std::uint64_t& nextId,
                   Latencies& l) {
    for (int i = 0; i < calls; ++i) {
        // Same steps as serviceRoundTrips, but the frame is sent with its length, because
        // RawClient adds none. The reply is a view into the client's buffer and is checked before
        // the next receive overwrites it.
        hello.setId(nextId++);
        const auto t0 = Clock::now();
        if (!c.send(hello.framed())) fail("pingpong_server closed the connection");
        auto reply = c.receive();
        const auto t1 = Clock::now();
        if (!reply || !isEchoOf(*reply, hello.payloadView(), replySize)) fail("wrong reply from pingpong_server");
        l.us.push_back(micros(t1 - t0));
    }
}

void busRoundTrips(BusClient& c, HelloFrame& hello, std::size_t replySize, int calls, std::uint64_t& nextId,
                   Latencies& l) {
    std::string reply;
    std::string why;
    for (int i = 0; i < calls; ++i) {
        hello.setId(nextId++);
        const auto t0 = Clock::now();
        if (!c.echo(kEchoName, hello.payloadView(), reply, &why)) fail("the sd-bus call failed: " + why);
        const auto t1 = Clock::now();
        if (!isEchoOf(reply, hello.payloadView(), replySize)) fail("wrong reply from dbus_echo_service");
        l.us.push_back(micros(t1 - t0));
    }
}

// What each line ends with: whether its figure met its target.
const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct RoundFigures {
    std::vector<double> medianRatio, p99Ratio, aMedian, aP99, bMedian, bP99;
    void add(const Latencies& a, const Latencies& b) {
        aMedian.push_back(a.median());
        aP99.push_back(a.p99());
        bMedian.push_back(b.median());
        bP99.push_back(b.p99());
        medianRatio.push_back(aMedian.back() / bMedian.back());
        p99Ratio.push_back(aP99.back() / bP99.back());
    }
    void print(const char* name, const char* what, int calls) const {
        std::printf(
            "%s median_ratio=%.2f p99_ratio=%.2f (%s median %.1fus p99 %.1fus; raw median %.1fus p99 %.1fus; "
            "%zu rounds of %d calls each, median ratio range %.2f..%.2f) target median<=%g p99<=%g %s\n",
            name, ::median(medianRatio), ::median(p99Ratio), what, ::median(aMedian), ::median(aP99), ::median(bMedian),
            ::median(bP99), medianRatio.size(), calls, *std::min_element(medianRatio.begin(), medianRatio.end()),
            *std::max_element(medianRatio.begin(), medianRatio.end()), kRoundTripMedianTarget, kRoundTripP99Target,
            verdict(::median(medianRatio) <= kRoundTripMedianTarget && ::median(p99Ratio) <= kRoundTripP99Target));
        std::fflush(stdout);
    }
};

// Each round opens new connections (both servers give each its own thread,
// and where the scheduler puts that thread weighs more than anything on a
// loaded machine), then alternates short blocks of calls on them, so that
// all meet the same load.
// What the agent's per-message checks cost in the kernel, apart from the
// scheduling noise of a round trip: a one-byte message read with its
// sender's credentials, plus one entry of the peer's pagemap (the check that
// it still runs the admitted image), against a plain read of it.
void benchPerMessageChecks(const Setup& s) {
    constexpr int kMessages = 100000;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    const int image = ::open(("/proc/" + std::to_string(s.raw->pid()) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (image < 0) fail("cannot open the pagemap of pingpong_server");
    auto measure = [&](bool checked) {
        char byte = 'x';
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        const auto t0 = Clock::now();
        for (int i = 0; i < kMessages; ++i) {
            if (::write(pair[0], &byte, 1) != 1) fail("write");
            if (!checked) {
                if (::recv(pair[1], &byte, 1, 0) != 1) fail("recv");
                continue;
            }
            iovec iov{&byte, 1};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (::recvmsg(pair[1], &msg, 0) != 1) fail("recvmsg");
            std::uint64_t entry;
            if (::pread(image, &entry, sizeof entry, 0) != sizeof entry) fail("pread pagemap");
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kMessages;
    };
    std::vector<double> plain, checked;
    for (int r = 0; r < 5; ++r) {
        plain.push_back(measure(false));
        const int on = 1;
        ::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        checked.push_back(measure(true));
        const int off = 0;
        ::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
    }
    std::printf(
        "per_message_checks added=%.2fus (write+recv %.2fus; write+recvmsg with credentials+pagemap entry "
        "%.2fus; medians of 5 rounds of %d messages) target=none, part of hello_roundtrip (no verdict)\n",
        (median(checked) - median(plain)) / 1000, median(plain) / 1000, median(checked) / 1000, kMessages);
    std::fflush(stdout);
    ::close(image);
    ::close(pair[0]);
    ::close(pair[1]);
}

void benchRoundTrip(const Setup& s) {
    constexpr int kRounds = 25;
    constexpr int kBlocks = 6;
    constexpr int kBlockCalls = 150;
    HelloFrame hello;
    std::uint64_t serviceId = kIdBase;
    std::uint64_t rawId = kIdBase;
    std::uint64_t busId = kIdBase;
    RoundFigures frames;
    RoundFigures typed;
    RoundFigures typedToBus;
    RoundFigures framesToBus;
    for (int r = 0; r < kRounds; ++r) {
        std::string error;
        auto service = xpc::ClientConnection::connectToPath(s.agentSocket, &error);
        auto client = service::ServiceClient::connectToPath(s.agentSocket, &error);
        auto raw = RawClient::connect(s.raw->path());
        auto bus = BusClient::connect(s.bus->address(), &error);
        if (!service || !client || !raw || !bus) fail("cannot connect: " + error);
        {
            // Warm-up: admission, first touch of buffers and code.
            Latencies ignored;
            serviceRoundTrips(*service, hello, 100, serviceId, ignored);
            clientRoundTrips(*client, 100, ignored);
            rawRoundTrips(*raw, hello, s.replySize, 100, rawId, ignored);
            busRoundTrips(*bus, hello, s.replySize, 100, busId, ignored);
        }
        Latencies a, b, c, d;
        for (int k = 0; k < kBlocks; ++k) {
            serviceRoundTrips(*service, hello, kBlockCalls, serviceId, a);
            rawRoundTrips(*raw, hello, s.replySize, kBlockCalls, rawId, b);
            clientRoundTrips(*client, kBlockCalls, c);
            busRoundTrips(*bus, hello, s.replySize, kBlockCalls, busId, d);
        }
        frames.add(a, b);
        typed.add(c, b);
        typedToBus.add(c, d);
        framesToBus.add(a, d);
    }
    frames.print("hello_roundtrip", "service", kBlocks * kBlockCalls);
    typed.print("hello_roundtrip_serviceclient", "ServiceClient", kBlocks * kBlockCalls);
    // Against the bus, the typed client: both encode the call and decode the
    // reply.
    std::printf(
        "hello_roundtrip_vs_dbus median_ratio=%.2f p99_ratio=%.2f (ServiceClient median %.1fus p99 %.1fus; "
        "sd-bus call through dbus-daemon median %.1fus p99 %.1fus; pre-encoded frames median_ratio %.2f; %zu "
        "rounds of %d calls each, median ratio range %.2f..%.2f) target median<=%g %s\n",
        median(typedToBus.medianRatio), median(typedToBus.p99Ratio), median(typedToBus.aMedian),
        median(typedToBus.aP99), median(typedToBus.bMedian), median(typedToBus.bP99), median(framesToBus.medianRatio),
        typedToBus.medianRatio.size(), kBlocks * kBlockCalls,
        *std::min_element(typedToBus.medianRatio.begin(), typedToBus.medianRatio.end()),
        *std::max_element(typedToBus.medianRatio.begin(), typedToBus.medianRatio.end()), kDbusRoundTripTarget,
        verdict(median(typedToBus.medianRatio) <= kDbusRoundTripTarget));
    std::fflush(stdout);
}

// `count` framed hellos back to back, written with one send.
class HelloBatch {
public:
    explicit HelloBatch(int count) {
        HelloFrame hello;
        frameSize_ = hello.framed().size();
        idOffset_ = hello.idOffset();
        for (int i = 0; i < count; ++i) bytes_ += hello.framed();
    }
    std::size_t count() const { return bytes_.size() / frameSize_; }
    // Numbers the calls first, first + 1...
    void number(std::uint64_t first) {
        for (std::size_t i = 0; i < count(); ++i) patchId(bytes_.data() + i * frameSize_ + idOffset_, first + i);
    }
    std::string_view bytes() const { return bytes_; }
    std::string_view payload(std::size_t i) const {
        return std::string_view(bytes_).substr(i * frameSize_ + xpc::kFrameHeaderSize,
                                               frameSize_ - xpc::kFrameHeaderSize);
    }

private:
    std::string bytes_;
    std::size_t frameSize_ = 0;
    std::size_t idOffset_ = 0;
};

// Seconds taken by `batches` batches: each is written at once, then every
// reply is read and checked.
double servicePipelined(xpc::ClientConnection& c, HelloBatch& batch, int batches, std::uint64_t& nextId) {
    std::string reply;
    const auto t0 = Clock::now();
    for (int b = 0; b < batches; ++b) {
        const std::uint64_t first = nextId;
        // The range is reserved before sending, so the next batch starts after it: with 64 calls,
        // the first batch has ids kIdBase to kIdBase + 63.
        nextId += batch.count();
        batch.number(first);
        // Goes straight to the descriptor, because the batch already carries its frame headers and
        // c.send takes bare payloads. The replies still come through c.receive.
        if (!sendAll(c.fd(), batch.bytes())) fail("the agent closed the connection");
        for (std::size_t i = 0; i < batch.count(); ++i) {
            if (c.receive(reply) != xpc::ClientConnection::Receive::frame) fail("the agent closed the connection");
            // Replies must come in the order of the calls, so the i-th one is checked against
            // first + i.
            if (!isReplyTo(reply, first + i)) fail("wrong pipelined reply from the agent");
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double rawPipelined(RawClient& c, HelloBatch& batch, std::size_t replySize, int batches, std::uint64_t& nextId) {
    const auto t0 = Clock::now();
    for (int b = 0; b < batches; ++b) {
        batch.number(nextId);
        nextId += batch.count();
        if (!c.send(batch.bytes())) fail("pingpong_server closed the connection");
        for (std::size_t i = 0; i < batch.count(); ++i) {
            auto reply = c.receive();
            if (!reply || !isEchoOf(*reply, batch.payload(i), replySize))
                fail("wrong pipelined reply from pingpong_server");
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void benchPipelined(const Setup& s) {
    constexpr int kBatch = 64;
    constexpr int kBlocks = 6;
    constexpr int kBlockBatches = 10;
    constexpr int kRounds = 25;
    HelloBatch batch(kBatch);
    std::uint64_t serviceId = kIdBase;
    std::uint64_t rawId = kIdBase;
    std::vector<double> ratio, serviceRate, rawRate;
    for (int r = 0; r < kRounds; ++r) {
        // New connections, then short blocks, alternating, as for round trips.
        std::string error;
        auto service = xpc::ClientConnection::connectToPath(s.agentSocket, &error);
        auto raw = RawClient::connect(s.raw->path());
        if (!service || !raw) fail("cannot connect: " + error);
        (void)servicePipelined(*service, batch, 5, serviceId);
        (void)rawPipelined(*raw, batch, s.replySize, 5, rawId);
        double serviceSeconds = 0;
        double rawSeconds = 0;
        for (int k = 0; k < kBlocks; ++k) {
            serviceSeconds += servicePipelined(*service, batch, kBlockBatches, serviceId);
            rawSeconds += rawPipelined(*raw, batch, s.replySize, kBlockBatches, rawId);
        }
        const double calls = static_cast<double>(kBatch) * kBlocks * kBlockBatches;
        serviceRate.push_back(calls / serviceSeconds);
        rawRate.push_back(calls / rawSeconds);
        ratio.push_back(serviceRate.back() / rawRate.back());
    }
    std::printf(
        "hello_pipelined rate_ratio=%.2f (service %.0f calls/s; raw %.0f calls/s; %d in flight, %d rounds of %d "
        "calls each, ratio range %.2f..%.2f) target>=%g %s\n",
        median(ratio), median(serviceRate), median(rawRate), kBatch, kRounds, kBatch * kBlocks * kBlockBatches,
        *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()), kRateTarget,
        verdict(median(ratio) >= kRateTarget));
    std::fflush(stdout);
}

// `clients` threads, each on its own connection making `calls` sequential
// hellos; every reply is checked against its call id, and a last call after
// them proves that no reply came twice. Returns calls per second.
double manyClientsRate(int clients, int calls, const std::function<std::function<bool(std::uint64_t)>()>& connect,
                       const char* what) {
    std::latch connected(clients);
    std::latch go(1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    Clock::time_point end;
    std::atomic<int> running{clients};
    Mutex endMutex;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            auto call = connect();
            const std::uint64_t base = kIdBase + static_cast<std::uint64_t>(t) * 0x100000;
            // One call first, so that admission is not timed.
            bool ok = call && call(base + 0xfffff);
            connected.count_down();
            go.wait();
            for (int i = 0; ok && i < calls; ++i) ok = call(base + static_cast<std::uint64_t>(i));
            if (running.fetch_sub(1) == 1) {
                MutexLock lock(endMutex);
                end = Clock::now();
            }
            if (ok) ok = call(base + 0xffffe);
            if (!ok) failures.fetch_add(1);
        });
    }
    connected.wait();
    const auto start = Clock::now();
    go.count_down();
    for (auto& t : threads) t.join();
    if (failures.load() != 0)
        fail(std::to_string(failures.load()) + " " + what + " clients got a wrong or missing reply");
    MutexLock lock(endMutex);
    return static_cast<double>(clients) * calls / std::chrono::duration<double>(end - start).count();
}

struct Resources {
    long threads;
    long fds;
};

Resources resourcesOf(pid_t pid) { return Resources{procStatus(pid).threads, openDescriptors(pid)}; }

// Waits until the counts stop changing for half a second (at most `limit`).
Resources settledResources(pid_t pid, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    Resources last = resourcesOf(pid);
    // The moment of the last change seen. A differing sample moves it forward, so the loop ends
    // after half a second of equal samples or at the deadline, and then returns the newest sample.
    auto since = Clock::now();
    while (Clock::now() < deadline && Clock::now() - since < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Resources now = resourcesOf(pid);
        if (now.threads != last.threads || now.fds != last.fds) since = Clock::now();
        last = now;
    }
    return last;
}

void benchManyClients(const Setup& s) {
    constexpr int kClients = 64;
    constexpr int kCalls = 10000;
    constexpr int kRounds = 3;
    const Resources before = settledResources(s.agentPid, std::chrono::seconds(10));

    auto serviceConnect = [&]() -> std::function<bool(std::uint64_t)> {
        std::string error;
        std::shared_ptr<xpc::ClientConnection> c = xpc::ClientConnection::connectToPath(s.agentSocket, &error);
        if (!c) return nullptr;
        auto hello = std::make_shared<HelloFrame>();
        auto reply = std::make_shared<std::string>();
        return [c, hello, reply](std::uint64_t id) {
            hello->setId(id);
            return c->send(hello->payloadView()) && c->receive(*reply) == xpc::ClientConnection::Receive::frame &&
                   isReplyTo(*reply, id);
        };
    };
    const std::size_t replySize = s.replySize;
    auto rawConnect = [&]() -> std::function<bool(std::uint64_t)> {
        std::shared_ptr<RawClient> c = RawClient::connect(s.raw->path());
        if (!c) return nullptr;
        auto hello = std::make_shared<HelloFrame>();
        return [c, hello, replySize](std::uint64_t id) {
            hello->setId(id);
            if (!c->send(hello->framed())) return false;
            auto reply = c->receive();
            return reply && isEchoOf(*reply, hello->payloadView(), replySize);
        };
    };

    std::vector<double> ratio, serviceRate, rawRate;
    long peakThreads = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::atomic<bool> sampling{true};
        std::atomic<long> peak{0};
        std::thread sampler([&] {
            while (sampling.load()) {
                const long n = procStatus(s.agentPid).threads;
                if (n > peak.load()) peak.store(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        serviceRate.push_back(manyClientsRate(kClients, kCalls, serviceConnect, "service"));
        sampling.store(false);
        sampler.join();
        peakThreads = std::max(peakThreads, peak.load());
        rawRate.push_back(manyClientsRate(kClients, kCalls, rawConnect, "raw"));
        ratio.push_back(serviceRate.back() / rawRate.back());
    }
    std::printf(
        "many_clients rate_ratio=%.2f (service %.0f calls/s; raw %.0f calls/s; %d clients x %d calls, all "
        "answered once; %d rounds, ratio range %.2f..%.2f) target>=%g %s\n",
        median(ratio), median(serviceRate), median(rawRate), kClients, kCalls, kRounds,
        *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()), kRateTarget,
        verdict(median(ratio) >= kRateTarget));
    std::fflush(stdout);

    // Connection threads end with their connections; idle pool threads
    // within a few seconds.
    const auto left = Clock::now();
    Resources after = resourcesOf(s.agentPid);
    while ((after.threads > before.threads || after.fds > before.fds) &&
           Clock::now() - left < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = resourcesOf(s.agentPid);
    }
    const bool back = after.threads <= before.threads && after.fds <= before.fds;
    std::printf(
        "many_clients_resources %s (agent threads before %ld peak %ld after %ld; descriptors before %ld after "
        "%ld; %.1fs after the clients left) target=back to before within 10s %s\n",
        back ? "back" : "NOT_BACK", before.threads, peakThreads, after.threads, before.fds, after.fds,
        std::chrono::duration<double>(Clock::now() - left).count(), verdict(back));
    std::fflush(stdout);
}

// From spawning the program to the first reply, in a fresh runtime folder.
struct ColdStart {
    std::vector<std::pair<std::string, long>> mappings;  // with the idle sample
    // Milliseconds from just before the spawn until the first reply was received.
    double ms = 0;
    double connectedMs = 0;  // until the socket accepted the connection
    // Filled only when an idle time was asked for; otherwise its fields stay at -1 and mappings is
    // empty.
    ProcStatus idle;
};

ColdStart coldStart(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::string& runtimeDir, const std::string& socketPath, bool isAgent, std::size_t replySize,
                    Clock::duration idleBeforeSample) {
    std::filesystem::create_directories(runtimeDir);
    ::chmod(runtimeDir.c_str(), 0700);
    auto env = testing::World::shared().environment();
    env["XDG_RUNTIME_DIR"] = runtimeDir;
    // Built before the clock starts, so encoding the call is not counted as start-up.
    HelloFrame hello;
    ColdStart result;
    const auto t0 = Clock::now();
    std::string error;
    auto process = platform::Process::spawn(spawnOptions(executable, arguments, env), &error);
    if (!process) fail("cannot start " + executable + ": " + error);
    // Refers to the local process, so the entry must go before this function returns.
    cleanups().push_back([&process] { stopProcess(*process); });
    const int fd = connectWithRetry(socketPath, *process, std::chrono::seconds(20));
    if (fd < 0) fail(executable + " does not accept connections");
    const auto connected = Clock::now();
    // Takes over the descriptor and holds the connection open until the function ends. The minimal
    // server exits when its client hangs up, so the idle sample below depends on this.
    RawClient c(fd);
    // The baseline servers send no token; waiting for one there would not end.
    if (isAgent && !c.echoAdmissionToken()) fail(executable + " did not admit the benchmark");
    if (!c.send(hello.framed())) fail(executable + " closed the connection");
    auto reply = c.receive();
    const auto t1 = Clock::now();
    if (!reply) fail(executable + " did not answer");
    // The frame still has the id it was built with, kIdBase. The agent's reply is matched by that
    // id, the baseline's by the bytes it echoes.
    if (isAgent ? !isReplyTo(std::string(*reply), kIdBase) : !isEchoOf(*reply, hello.payloadView(), replySize)) {
        fail("wrong first reply from " + executable);
    }
    result.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    result.connectedMs = std::chrono::duration<double, std::milli>(connected - t0).count();
    if (idleBeforeSample.count() > 0) {
        std::this_thread::sleep_for(idleBeforeSample);
        result.idle = procStatus(process->pid());
        result.mappings = residentByMapping(process->pid());
    }
    stopProcess(*process);
    // The entry pushed above is the last one, since nothing in between adds another. It is removed
    // once the process is stopped and while it still exists.
    cleanups().pop_back();
    std::error_code ec;
    // The error code takes a failed removal without throwing; the measurement is already complete.
    std::filesystem::remove_all(runtimeDir, ec);
    return result;
}

// A new connection to a running server until its first reply: on the agent
// this is the admission of the peer (its signature checked), which every
// cold start pays too.
void benchFirstReply(const Setup& s) {
    constexpr int kRounds = 15;
    HelloFrame hello;
    auto once = [&](const std::string& path, bool isAgent) {
        const auto t0 = Clock::now();
        const int fd = connectUnix(path);
        if (fd < 0) fail("cannot connect to " + path);
        RawClient c(fd);
        if (isAgent && !c.echoAdmissionToken()) fail("not admitted at " + path);
        if (!c.send(hello.framed())) fail("closed connection at " + path);
        auto reply = c.receive();
        const auto t1 = Clock::now();
        if (!reply || (isAgent ? !isReplyTo(std::string(*reply), kIdBase)
                               : !isEchoOf(*reply, hello.payloadView(), s.replySize))) {
            fail("wrong first reply at " + path);
        }
        return std::chrono::duration<double, std::milli>(t1 - t0).count();
    };
    (void)once(s.agentSocket, true);
    (void)once(s.raw->path(), false);
    std::vector<double> agentMs, rawMs, ratio;
    for (int r = 0; r < kRounds; ++r) {
        agentMs.push_back(once(s.agentSocket, true));
        rawMs.push_back(once(s.raw->path(), false));
        ratio.push_back(agentMs.back() / rawMs.back());
    }
    std::printf(
        "connection_first_reply median_ratio=%.1f (agent median %.2fms; raw median %.3fms; %d rounds; the "
        "agent checks the peer's signature first) target=none, part of cold_start (no verdict)\n",
        median(ratio), median(agentMs), median(rawMs), kRounds);
    std::fflush(stdout);
}

// What a client spends before it sends anything: connecting and checking
// that the server is the signed agent, against a plain connect(2) to the
// same socket. Run in a new process of this program each round, as every
// companionctl call is one (no digest of the agent's files kept from an
// earlier check). Each connection is then admitted and makes one call,
// untimed. Prints the two times in milliseconds.
int connectCheckChild(const std::string& socket) {
    HelloFrame hello;
    xpc::ClientOptions options;
    options.awaitAdmission = false;
    std::string error;
    std::string reply;
    const auto t0 = Clock::now();
    auto checked = xpc::ClientConnection::connectToPath(socket, &error, options);
    const auto t1 = Clock::now();
    if (!checked) fail("connect and check: " + error);
    if (!checked->send(hello.payloadView()) || checked->receive(reply) != xpc::ClientConnection::Receive::frame ||
        !isReplyTo(reply, kIdBase)) {
        fail("no reply on a checked connection");
    }
    checked.reset();
    const auto t2 = Clock::now();
    const int fd = connectUnix(socket);
    const auto t3 = Clock::now();
    if (fd < 0) fail("cannot connect to the agent");
    RawClient raw(fd);
    if (!raw.echoAdmissionToken() || !raw.send(hello.framed())) fail("a raw connection was not admitted");
    auto answer = raw.receive();
    if (!answer || !isReplyTo(std::string(*answer), kIdBase)) fail("no reply on a raw connection");
    std::printf("%.6f %.6f\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t3 - t2).count());
    return 0;
}

void benchClientConnect(const Setup& s) {
    constexpr int kRounds = 15;
    const std::string self = platform::currentExecutablePath().value_or("/proc/self/exe");
    std::vector<double> checkedMs, rawMs, ratio;
    for (int r = 0; r < kRounds; ++r) {
        auto options = spawnOptions(self, {"--connect-check", s.agentSocket}, testing::World::shared().environment());
        options.stdoutMode = platform::SpawnOptions::Stdio::pipe;
        std::string error;
        auto child = platform::Process::spawn(options, &error);
        if (!child) fail("cannot start a connecting client: " + error);
        const auto line = firstLineOf(*child, std::chrono::seconds(20));
        const auto ended = child->waitUntilExit();
        double checked = 0, plain = 0;
        if (!line || ended.reason != platform::TerminationReason::exit || ended.status != 0 ||
            std::sscanf(line->c_str(), "%lf %lf", &checked, &plain) != 2) {
            fail("the connecting client failed");
        }
        checkedMs.push_back(checked);
        rawMs.push_back(plain);
        ratio.push_back(checked / plain);
    }
    std::printf(
        "client_connect_check median_ratio=%.0f (a new client process: ClientConnection::connectToPath until "
        "it may send, the server's signature and files checked, median %.3fms, range %.3f..%.3fms; connect(2) "
        "median %.1fus; %d rounds) target=none, what every companionctl call spends first (no verdict)\n",
        median(ratio), median(checkedMs), *std::min_element(checkedMs.begin(), checkedMs.end()),
        *std::max_element(checkedMs.begin(), checkedMs.end()), median(rawMs) * 1000, kRounds);
    std::fflush(stdout);
}

// From the first call to a name that nobody owns to its reply: the bus
// finds the name's service file, starts the service, which takes the name,
// and hands it the call. The client is connected to the bus before.
double activationMs(BusClient& bus, std::size_t replySize) {
    HelloFrame hello;
    std::string reply;
    if (bus.nameHasOwner(kActivatedEchoName) != false) fail("the activated echo service is still running");
    const auto t0 = Clock::now();
    std::string why;
    if (!bus.echo(kActivatedEchoName, hello.payloadView(), reply, &why)) {
        fail("the bus did not start dbus_echo_service: " + why);
    }
    const auto t1 = Clock::now();
    if (!isEchoOf(reply, hello.payloadView(), replySize)) fail("wrong reply from the activated dbus_echo_service");
    // It leaves after its reply; the next round starts without it.
    if (!bus.waitForOwner(kActivatedEchoName, false, std::chrono::seconds(10))) {
        fail("the activated dbus_echo_service did not leave");
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void benchColdStart(const Setup& s, bool measureTime, bool measureMemory) {
    constexpr int kTimeRounds = 15;
    constexpr int kMemoryRounds = 5;
    const std::string agent = testing::agentExecutable();
    const std::string minimal = baselineExecutable("minimal_server");
    const std::string base = s.world->dir() + "/cold";
    const std::string name = serviceName();
    const std::string reply = std::to_string(s.replySize);
    int round = 0;
    auto runAgent = [&](Clock::duration idle) {
        const std::string dir = base + "/a" + std::to_string(round++);
        return coldStart(agent, {"--agent"}, dir, dir + "/" + name, true, s.replySize, idle);
    };
    auto runMinimal = [&](Clock::duration idle) {
        const std::string dir = base + "/m" + std::to_string(round++);
        const std::string socket = dir + "/" + name;
        return coldStart(minimal, {socket, reply}, dir, socket, false, s.replySize, idle);
    };
    (void)runAgent({});
    (void)runMinimal({});

    if (measureTime) {
        benchFirstReply(s);
        benchClientConnect(s);
        std::string error;
        auto bus = BusClient::connect(s.bus->address(), &error);
        if (!bus) fail(error);
        (void)activationMs(*bus, s.replySize);
        std::vector<double> agentMs, minimalMs, agentConnectMs, minimalConnectMs, ratio, busMs, busRatio;
        for (int r = 0; r < kTimeRounds; ++r) {
            const ColdStart a = runAgent({});
            const ColdStart m = runMinimal({});
            busMs.push_back(activationMs(*bus, s.replySize));
            agentMs.push_back(a.ms);
            agentConnectMs.push_back(a.connectedMs);
            minimalMs.push_back(m.ms);
            minimalConnectMs.push_back(m.connectedMs);
            ratio.push_back(agentMs.back() / minimalMs.back());
            busRatio.push_back(agentMs.back() / busMs.back());
        }
        std::printf(
            "cold_start median_ratio=%.2f (agent median %.2fms, of which %.2fms until the socket accepts, min "
            "%.2fms; minimal median %.2fms, of which %.2fms until the socket accepts, min %.2fms; %d rounds) "
            "target<=%g %s\n",
            median(ratio), median(agentMs), median(agentConnectMs), *std::min_element(agentMs.begin(), agentMs.end()),
            median(minimalMs), median(minimalConnectMs), *std::min_element(minimalMs.begin(), minimalMs.end()),
            kTimeRounds, kColdStartTarget, verdict(median(ratio) <= kColdStartTarget));
        std::printf(
            "cold_start_vs_dbus_activation median_ratio=%.2f (agent median %.2fms; the bus's activation of "
            "dbus_echo_service until its reply median %.2fms, min %.2fms; %d rounds, ratio range %.2f..%.2f) "
            "target<=%g %s\n",
            median(busRatio), median(agentMs), median(busMs), *std::min_element(busMs.begin(), busMs.end()),
            kTimeRounds, *std::min_element(busRatio.begin(), busRatio.end()),
            *std::max_element(busRatio.begin(), busRatio.end()), kActivationTarget,
            verdict(median(busRatio) <= kActivationTarget));
        std::fflush(stdout);
    }
    if (measureMemory) {
        std::vector<double> agentKb, minimalKb, anonKb, fileKb, minimalAnonKb, minimalFileKb, ratio;
        std::vector<std::pair<std::string, long>> agentMappings;
        for (int r = 0; r < kMemoryRounds; ++r) {
            ColdStart started = runAgent(std::chrono::milliseconds(300));
            const ProcStatus a = started.idle;
            agentMappings = std::move(started.mappings);
            const ProcStatus m = runMinimal(std::chrono::milliseconds(300)).idle;
            agentKb.push_back(static_cast<double>(a.vmRssKb));
            anonKb.push_back(static_cast<double>(a.rssAnonKb));
            fileKb.push_back(static_cast<double>(a.rssFileKb));
            minimalKb.push_back(static_cast<double>(m.vmRssKb));
            minimalAnonKb.push_back(static_cast<double>(m.rssAnonKb));
            minimalFileKb.push_back(static_cast<double>(m.rssFileKb));
            ratio.push_back(agentKb.back() / minimalKb.back());
        }
        std::printf(
            "idle_memory rss_ratio=%.2f (agent VmRSS %.0fkB = anon %.0fkB + file %.0fkB; minimal VmRSS %.0fkB = "
            "anon %.0fkB + file %.0fkB; %d rounds) target<=%g %s\n",
            median(ratio), median(agentKb), median(anonKb), median(fileKb), median(minimalKb), median(minimalAnonKb),
            median(minimalFileKb), kMemoryRounds, kIdleMemoryTarget, verdict(median(ratio) <= kIdleMemoryTarget));
        std::string largest;
        for (std::size_t i = 0; i < agentMappings.size() && i < 6; ++i) {
            largest += (i ? ", " : "") + agentMappings[i].first + " " + std::to_string(agentMappings[i].second) + "kB";
        }
        std::printf("idle_memory_agent_mappings (resident, largest first: %s) target=none (no verdict)\n",
                    largest.c_str());
        std::fflush(stdout);
    }
}

// For bench/agent_layout.py: the agent started under callgrind in a fresh
// runtime folder, one client admitted that says hello and leaves, the
// agent's deferred start and a second of idling, then SIGTERM; callgrind
// writes the functions the agent ran to `out`. Twice, to `out`.1 and
// `out`.2: in a new world the first start's update check is due, the
// second reads when the first one checked. The client does not check the
// server: valgrind maps code of its own into the agent, which the check
// refuses.
void layoutProfileRun(const std::string& out, const std::string& runtime) {
    constexpr const char* kValgrind = "/usr/bin/valgrind";
    if (::access(kValgrind, X_OK) != 0) fail(std::string(kValgrind) + " is needed (Debian package valgrind)");
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto env = testing::World::shared().environment();
    env["XDG_RUNTIME_DIR"] = runtime;
    auto options = spawnOptions(
        kValgrind, {"--tool=callgrind", "--callgrind-out-file=" + out, testing::agentExecutable(), "--agent"}, env);
    options.stderrMode = platform::SpawnOptions::Stdio::null;
    std::string error;
    auto agent = platform::Process::spawn(options, &error);
    if (!agent) fail("cannot start valgrind: " + error);
    cleanups().push_back([&agent] { stopProcess(*agent); });
    xpc::ClientOptions client;
    client.authenticateServer = false;
    const std::string socket = runtime + "/" + serviceName();
    std::unique_ptr<xpc::ClientConnection> c;
    for (const auto until = Clock::now() + std::chrono::minutes(2); !c && Clock::now() < until;) {
        c = xpc::ClientConnection::connectToPath(socket, &error, client);
        if (!c) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!c) fail("the agent under valgrind does not answer: " + error);
    HelloFrame hello;
    std::string reply;
    if (!c->send(hello.payloadView()) || c->receive(reply) != xpc::ClientConnection::Receive::frame ||
        !isReplyTo(reply, kIdBase)) {
        fail("no reply to a hello from the agent under valgrind");
    }
    c.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    agent->signal(SIGTERM);
    const auto ended = agent->waitUntilExit();
    cleanups().pop_back();
    if (ended.reason != platform::TerminationReason::exit) fail("the agent under valgrind did not end by itself");
}

int layoutProfile(const std::string& out) {
    // As an installed client is: its files settled, so that the agent keeps
    // their digests (see kDigestSettleNanoseconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string dir = testing::World::shared().dir();
    layoutProfileRun(out + ".1", dir + "/layout1");
    layoutProfileRun(out + ".2", dir + "/layout2");
    std::printf("%s.1 %s.2\n", out.c_str(), out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    companion::testing::reexecAsSignedClient(argc, argv, "ServiceBench");
    if (argc == 3 && std::string_view(argv[1]) == "--connect-check") return connectCheckChild(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--layout-profile") return layoutProfile(argv[2]);
    std::set<std::string> phases;
    const std::set<std::string> known = {"roundtrip", "pipelined", "clients", "coldstart", "memory"};
    for (int i = 1; i < argc; ++i) {
        if (!known.count(argv[i])) {
            std::fprintf(stderr, "usage: service [roundtrip] [pipelined] [clients] [coldstart] [memory]\n");
            return 2;
        }
        phases.insert(argv[i]);
    }
    if (phases.empty()) phases = known;
    auto wanted = [&](const char* p) { return phases.count(p) != 0; };

    Setup s;
    s.world = &companion::testing::World::shared();
    s.agentSocket = s.world->socketPath();
    auto agent = companion::testing::AgentProcess::start();
    if (!agent) fail("cannot start the agent");
    s.agentPid = agent->pid();
    cleanups().push_back([&agent] { agent->stop(); });

    // The sizes the baselines must reproduce, from one real call.
    {
        std::string error;
        auto c = companion::xpc::ClientConnection::connectToPath(s.agentSocket, &error);
        if (!c) fail("cannot connect to the agent: " + error);
        HelloFrame hello;
        std::string reply;
        if (!c->send(hello.payloadView())) fail("cannot send a hello");
        const auto received = c->receive(reply);
        if (received != companion::xpc::ClientConnection::Receive::frame) {
            fail("no reply to a hello (" + std::to_string(static_cast<int>(received)) + ")");
        }
        if (!isReplyTo(reply, kIdBase)) fail("not a reply to the hello: " + hex(reply));
        s.requestSize = hello.payloadSize();
        s.replySize = reply.size();
    }
    PingPongServer raw(s.world->dir() + "/pingpong.sock", s.replySize);
    s.raw = &raw;
    std::optional<PrivateBus> bus;
    if (wanted("roundtrip") || wanted("coldstart")) {
        bus.emplace(s.world->dir() + "/bus", s.replySize);
        s.bus = &*bus;
    }
    std::printf(
        "# service benchmarks: helloWithReply: request %zu bytes, reply %zu bytes (+4 framing each); agent pid %d, "
        "pingpong_server pid %d, dbus-daemon pid %d, dbus_echo_service pid %d; %u CPUs\n",
        s.requestSize, s.replySize, static_cast<int>(s.agentPid), static_cast<int>(raw.pid()),
        bus ? static_cast<int>(bus->daemonPid()) : -1, bus ? static_cast<int>(bus->servicePid()) : -1,
        std::thread::hardware_concurrency());
    std::fflush(stdout);

    if (wanted("roundtrip")) {
        benchPerMessageChecks(s);
        benchRoundTrip(s);
    }
    if (wanted("pipelined")) benchPipelined(s);
    if (wanted("clients")) benchManyClients(s);
    if (wanted("coldstart") || wanted("memory")) benchColdStart(s, wanted("coldstart"), wanted("memory"));
    return 0;
}

#include "platform/ipc/xpc.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/codesign/codesign.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/child_process.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/ipc/peer_check.h"
#include "service/agent.h"
#include "service/wire.h"
#include "support/line_reader.h"
#include "support/sanitizers.h"
#include "support/scoped.h"
#include "support/world.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace companion::xpc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using testing::LineReader;

const std::string kClient = std::string(COMPANION_HELPERS_DIR) + "/admission_client";
// How long to wait for a line from a helper.
constexpr auto kLineWait = 10s;

std::string text(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A temporary folder for one listener's socket.
class SocketDir : public testing::TempDir {
public:
    SocketDir() : TempDir("xpc-test") {}
    std::string socket() const { return at("service"); }
};

// Records every frame and sends it back.
class Echo final : public ExportedObject {
public:
    bool handleFrame(Connection& connection, std::span<const std::uint8_t> frame) override {
        {
            MutexLock lock(mutex_);
            frames_.push_back(text(frame));
            if (!connection.queue()->isCurrent()) offQueue_ = true;
            thread_ = std::this_thread::get_id();
        }
        connection.send(text(frame));
        return true;
    }
    std::vector<std::string> frames() const {
        MutexLock lock(mutex_);
        return frames_;
    }
    bool offQueue() const {
        MutexLock lock(mutex_);
        return offQueue_;
    }
    std::thread::id thread() const {
        MutexLock lock(mutex_);
        return thread_;
    }

private:
    mutable Mutex mutex_;
    std::vector<std::string> frames_ GUARDED_BY(mutex_);
    bool offQueue_ GUARDED_BY(mutex_) = false;
    std::thread::id thread_ GUARDED_BY(mutex_);
};

// Answers every call with the greeting's values [2, "test"].
class Greeter final : public ExportedObject {
public:
    bool handleFrame(Connection& connection, std::span<const std::uint8_t> frame) override {
        const auto header = wire::decodeHeader(frame);
        if (!header || header->kind != wire::MessageKind::call) return false;
        std::string reply = wire::encodeReplyHeader(header->id);
        wire::Writer w(reply);
        w.arrayHeader(2);
        wire::encode(w, std::int64_t{2});
        wire::encode(w, std::string("test"));
        return connection.send(reply);
    }
};

// One accepted connection and what its invalidation handler saw.
struct Probe {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Echo> echo;
    std::atomic<int> invalidations{0};
    std::atomic<bool> handlerOnQueue{false};
    dispatch::Semaphore invalidated;
    std::atomic<bool> seenInvalidated{false};

    // True once the invalidation handler has run; may be asked again.
    bool waitInvalidated() {
        if (seenInvalidated.load()) return true;
        if (!invalidated.waitUntil(Clock::now() + 10s)) return false;
        seenInvalidated = true;
        return true;
    }
};

// Accepts every connection with an Echo (or the object `make` gives).
class Acceptor final : public ListenerDelegate {
public:
    Acceptor() = default;
    explicit Acceptor(std::function<std::shared_ptr<ExportedObject>()> make) : make_(std::move(make)) {}
    // Ends the connections and waits for their handlers, which use the probes.
    ~Acceptor() override {
        for (const auto& probe : probes()) {
            probe->connection->invalidate();
            EXPECT_TRUE(probe->waitInvalidated());
        }
    }

    bool shouldAcceptNewConnection(Listener& /*listener*/, const std::shared_ptr<Connection>& connection) override {
        auto probe = std::make_shared<Probe>();
        probe->connection = connection;
        probe->echo = std::make_shared<Echo>();
        if (make_) connection->setExportedObject(make_());
        else connection->setExportedObject(probe->echo);
        connection->setInvalidationHandler([p = probe.get(), queue = connection->queue()] {
            p->handlerOnQueue = queue->isCurrent();
            p->invalidations.fetch_add(1);
            p->invalidated.signal();
        });
        {
            MutexLock lock(mutex_);
            probes_.push_back(probe);
        }
        connection->resume();
        accepted_.signal();
        return true;
    }

    // The next accepted connection, waiting for it.
    std::shared_ptr<Probe> next() {
        if (!accepted_.waitUntil(Clock::now() + 10s)) return nullptr;
        MutexLock lock(mutex_);
        return probes_[taken_++];
    }
    std::size_t count() const {
        MutexLock lock(mutex_);
        return probes_.size();
    }

private:
    std::vector<std::shared_ptr<Probe>> probes() const {
        MutexLock lock(mutex_);
        return probes_;
    }

    std::function<std::shared_ptr<ExportedObject>()> make_;
    dispatch::Semaphore accepted_;
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Probe>> probes_ GUARDED_BY(mutex_);
    std::size_t taken_ GUARDED_BY(mutex_) = 0;
};

// Options of a listener that serves this test program (an unsigned peer).
ListenerOptions servingOwnProcess() {
    ListenerOptions options;
    options.admitOwnProcess = true;
    return options;
}

std::unique_ptr<Listener> startListener(const std::string& socketPath, ListenerDelegate* delegate,
                                        ListenerOptions options = servingOwnProcess()) {
    options.socketPath = socketPath;
    auto listener = Listener::createWithServiceName("test.companion", std::move(options));
    listener->setDelegate(delegate);
    std::string error;
    if (!listener->resume(&error)) {
        ADD_FAILURE() << "resume: " << error;
        return nullptr;
    }
    return listener;
}

std::unique_ptr<ClientConnection> connectTo(const std::string& socketPath) {
    std::string error;
    auto client = ClientConnection::connectToPath(socketPath, &error);
    EXPECT_TRUE(client) << error;
    return client;
}

std::optional<std::string> receiveFrame(ClientConnection& client) {
    std::string payload;
    if (client.receive(payload, Clock::now() + 10s) != ClientConnection::Receive::frame) return std::nullopt;
    return payload;
}

// True when the other end closes the connection (never a frame) in time.
bool closedByPeer(ClientConnection& client) {
    std::string payload;
    return client.receive(payload, Clock::now() + 10s) == ClientConnection::Receive::closed;
}

bool sendRaw(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string lengthHeader(std::uint32_t length) {
    std::string h;
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    return h;
}

// Waits until every block queued so far on `queue` has run.
void settle(dispatch::Queue& queue) {
    auto done = std::make_shared<dispatch::Semaphore>();
    queue.async([done] { done->signal(); });
    EXPECT_TRUE(done->waitUntil(Clock::now() + 10s));
}

// ---- Connections

class XpcConnection : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = startListener(dir_.socket(), &acceptor_);
        ASSERT_TRUE(listener_);
    }

    SocketDir dir_;
    Acceptor acceptor_;
    std::unique_ptr<Listener> listener_;
};

TEST_F(XpcConnection, FramesRoundTripInOrderThroughTheExportedObject) {
    auto client = connectTo(dir_.socket());
    ASSERT_TRUE(client);
    auto probe = acceptor_.next();
    ASSERT_TRUE(probe);

    std::vector<std::string> sent;
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65536 + 7},
                                   std::size_t{1} << 20, kMaxFramePayload}) {
        std::string frame(size, '\0');
        for (std::size_t j = 0; j < size; ++j) frame[j] = static_cast<char>((j * 31 + sent.size()) & 0xff);
        sent.push_back(std::move(frame));
    }
    // A connection that stops reading fails the sends instead of hanging.
    const timeval sendTimeout{20, 0};
    ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout), 0);
    // Replies are read while requests are still being written: a client that
    // stops reading is (rightly) no longer read from.
    std::vector<std::string> echoed;
    std::thread reader([&] {
        for (std::size_t i = 0; i < sent.size(); ++i) {
            auto frame = receiveFrame(*client);
            if (!frame) return;
            echoed.push_back(std::move(*frame));
        }
    });
    for (const auto& frame : sent) EXPECT_TRUE(client->send(frame));
    reader.join();

    EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " of " << sent.size() << " frames intact";
    EXPECT_TRUE(probe->echo->frames() == sent);
    EXPECT_FALSE(probe->echo->offQueue());
    EXPECT_TRUE(probe->connection->isValid());
    EXPECT_EQ(probe->connection->processIdentifier(), ::getpid());
    EXPECT_EQ(probe->connection->effectiveUserIdentifier(), ::geteuid());
}

TEST_F(XpcConnection, EveryWayToEndRunsTheHandlerOnceOnItsQueue) {
    struct Case {
        const char* name;
        std::function<void(ClientConnection&, Connection&)> end;
        bool clientSeesClose;
    };
    const Case cases[] = {
        {"zero-length frame", [](ClientConnection& c, Connection&) { EXPECT_TRUE(sendRaw(c.fd(), lengthHeader(0))); },
         true},
        {"frame over the limit",
         [](ClientConnection& c, Connection&) {
             EXPECT_TRUE(sendRaw(c.fd(), lengthHeader(static_cast<std::uint32_t>(kMaxFramePayload + 1))));
         },
         true},
        // A reply the peer could never take (a huge listing) must not leave
        // it waiting.
        {"sending a message over the limit",
         [](ClientConnection&, Connection& connection) {
             EXPECT_FALSE(connection.send(std::string(kMaxFramePayload + 1, 'x')));
         },
         true},
        {"framing a message over the limit among others",
         [](ClientConnection&, Connection& connection) {
             std::string framed;
             appendFrameHeader(framed, 2);
             framed += "ok";
             appendFrameHeader(framed, kMaxFramePayload + 1);
             framed.append(kMaxFramePayload + 1, 'x');
             EXPECT_FALSE(connection.sendFramed(framed));
             EXPECT_TRUE(framed.empty());
         },
         true},
        {"invalidate() from four threads at once",
         [](ClientConnection&, Connection& connection) {
             std::atomic<bool> go{false};
             std::vector<std::thread> threads;
             for (int i = 0; i < 4; ++i) {
                 threads.emplace_back([&] {
                     while (!go.load()) std::this_thread::yield();
                     connection.invalidate();
                 });
             }
             go = true;
             for (auto& t : threads) t.join();
         },
         true},
        {"client closes while the agent invalidates",
         [](ClientConnection& c, Connection& connection) {
             std::thread t([&] { connection.invalidate(); });
             c.close();
             t.join();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connectTo(dir_.socket());
        ASSERT_TRUE(client);
        auto probe = acceptor_.next();
        ASSERT_TRUE(probe);
        ASSERT_TRUE(client->send("ok"));
        ASSERT_EQ(receiveFrame(*client), "ok");

        c.end(*client, *probe->connection);
        if (c.clientSeesClose) {
            EXPECT_TRUE(closedByPeer(*client));
        }
        ASSERT_TRUE(probe->waitInvalidated());
        EXPECT_FALSE(probe->connection->isValid());
        EXPECT_FALSE(probe->connection->send("late"));
        probe->connection->invalidate();
        settle(*probe->connection->queue());
        EXPECT_EQ(probe->invalidations.load(), 1);
        EXPECT_TRUE(probe->handlerOnQueue.load());
        EXPECT_THAT(probe->echo->frames(), ElementsAre("ok"));
    }
}

// Frames framed by the caller leave whole and in order, after what was
// queued before them, and the caller's buffer comes back empty for the next
// ones. Bytes that are not whole frames are refused and send nothing; the
// connection goes on.
TEST_F(XpcConnection, FramedFramesLeaveWholeAndInOrder) {
    auto client = connectTo(dir_.socket());
    ASSERT_TRUE(client);
    auto probe = acceptor_.next();
    ASSERT_TRUE(probe);
    Connection& connection = *probe->connection;

    auto framedOf = [](const std::vector<std::string>& payloads) {
        std::string framed;
        for (const auto& p : payloads) {
            appendFrameHeader(framed, p.size());
            framed += p;
        }
        return framed;
    };
    const std::vector<std::string> first = {"a", std::string(70000, 'b'), "c"};
    const std::vector<std::string> second = {"d", std::string(300, 'e')};
    ASSERT_TRUE(connection.send("before"));
    std::string framed = framedOf(first);
    ASSERT_TRUE(connection.sendFramed(framed));
    EXPECT_TRUE(framed.empty());
    framed = framedOf(second);
    ASSERT_TRUE(connection.sendFramed(framed));

    const std::vector<std::string> malformed = {
        framedOf({"whole"}).substr(0, 7),            // a payload cut short
        framedOf({"whole"}) + std::string(2, '\0'),  // half a header after a frame
        framedOf({""}),                              // a frame of no bytes
    };
    for (const auto& bytes : malformed) {
        framed = bytes;
        EXPECT_FALSE(connection.sendFramed(framed));
        EXPECT_TRUE(framed.empty());
    }
    ASSERT_TRUE(connection.send("after"));

    std::vector<std::string> expected = {"before"};
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    expected.push_back("after");
    for (const auto& want : expected) {
        auto got = receiveFrame(*client);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), want.size());
        EXPECT_TRUE(*got == want);
    }
    EXPECT_TRUE(connection.isValid());
}

// A thread waiting for a connection's output to drain (a sync held back by
// a slow client) wakes once the peer has read enough, when the wait's time
// is up while it reads nothing, or when the connection ends.
TEST_F(XpcConnection, WaitForOutputToDrainEndsWithTheDrainTheDeadlineOrTheConnection) {
    enum class Then { peerReads, nothing, peerCloses };
    struct Case {
        const char* what;
        Then then;
        bool room;
    };
    const Case cases[] = {
        {"the peer reads", Then::peerReads, true},
        {"the peer reads nothing", Then::nothing, false},
        {"the peer closes", Then::peerCloses, true},
    };
    constexpr std::size_t kLevel = 64u << 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connectTo(dir_.socket());
        ASSERT_TRUE(client);
        auto probe = acceptor_.next();
        ASSERT_TRUE(probe);
        Connection& connection = *probe->connection;
        // Far more than the socket holds: most of it stays queued.
        const std::string payload(256u << 10, 'p');
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(connection.send(payload));
        ASSERT_GT(connection.pendingOutputBytes(), kLevel);

        const auto patience = c.then == Then::nothing ? 300ms : 20s;
        const auto asked = Clock::now();
        auto waited = std::async(std::launch::async, [&] {
            const bool room = connection.waitForOutputAtMost(kLevel, Clock::now() + patience);
            return std::make_pair(room, Clock::now());
        });
        EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "returned with the output still queued";
        if (c.then == Then::peerReads) {
            for (int i = 0; i < 16; ++i) ASSERT_EQ(receiveFrame(*client), payload);
        } else if (c.then == Then::peerCloses) {
            client->close();
        }
        const auto [room, at] = waited.get();
        EXPECT_EQ(room, c.room);
        if (c.then == Then::nothing) {
            EXPECT_GE(at - asked, 300ms);
        } else {
            EXPECT_LT(at - asked, 10s);
        }
        if (c.then == Then::peerReads) {
            EXPECT_LE(connection.pendingOutputBytes(), kLevel);
        }
    }
}

// The output queue writes every byte once, in the order queued, across
// writes the socket takes only in part: frames appended (sharing buffers),
// buffers adopted whole, a frame put in front before anything was written.
// An adopted buffer's place is taken by an empty one; a dead socket is told.
TEST(XpcOutputQueue, WritesEverythingOnceInOrderAcrossPartialWrites) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    OutputQueue queue;
    std::string expected;
    auto frame = [](const std::string& payload) {
        std::string f;
        appendFrameHeader(f, payload.size());
        return f + payload;
    };
    std::string spare;
    for (int i = 0; i < 200; ++i) {
        const std::string payload(static_cast<std::size_t>(1 + (i * 997) % 3000), static_cast<char>('a' + i % 26));
        if (i % 3 == 0) {
            std::string framed = frame(payload) + frame(payload.substr(0, 7));
            expected += framed;
            queue.adopt(framed);
            EXPECT_TRUE(framed.empty());
            if (framed.capacity() > 0) spare = "given back";
        } else {
            queue.appendFrame(payload);
            expected += frame(payload);
        }
        if (i == 0) {
            queue.prependFrame("token");
            expected = frame("token") + expected;
        }
    }
    EXPECT_EQ(queue.size(), expected.size());

    std::string received;
    char chunk[8192];
    for (int writes = 0; !queue.empty(); ++writes) {
        ASSERT_LT(writes, 100000) << "the queue does not drain";
        ASSERT_LE(received.size(), expected.size());
        const std::size_t before = queue.size();
        ASSERT_TRUE(queue.flush(pair[0]));
        EXPECT_LE(queue.size(), before);
        for (;;) {
            const ssize_t n = ::recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            received.append(chunk, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(spare, "given back") << "no written buffer came back to be used again";

    queue.appendFrame("late");
    ::close(pair[1]);
    EXPECT_FALSE(queue.flush(pair[0]));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    ::close(pair[0]);
}

// The client reads straight into its buffer and hands frames out in place:
// frames that straddle reads, outgrow the buffer or leave a few bytes of the
// next one behind all come out whole, whichever receive takes them.
TEST_F(XpcConnection, ClientTakesFramesWholeAcrossReadsInPlaceOrCopied) {
    auto client = connectTo(dir_.socket());
    ASSERT_TRUE(client);
    auto probe = acceptor_.next();
    ASSERT_TRUE(probe);
    const std::vector<std::size_t> sizes = {1, 65532, 3, 65536, 200000, 7, 65531, 1, 131072, 2, 5000, 65540};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string payload(sizes[i], '\0');
        for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>('a' + (i * 7 + j) % 26);
        ASSERT_TRUE(probe->connection->send(payload));
        sent.push_back(std::move(payload));
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (i % 2 == 0) {
            std::span<const std::uint8_t> frame;
            ASSERT_EQ(client->receive(frame, Clock::now() + 10s), ClientConnection::Receive::frame) << i;
            EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()) == sent[i]) << i;
        } else {
            auto got = receiveFrame(*client);
            ASSERT_TRUE(got) << i;
            EXPECT_TRUE(*got == sent[i]) << i;
        }
    }
}

TEST_F(XpcConnection, QueueRunsBlocksInOrderOnTheConnectionThread) {
    auto client = connectTo(dir_.socket());
    ASSERT_TRUE(client);
    auto probe = acceptor_.next();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(client->send("first"));
    ASSERT_EQ(receiveFrame(*client), "first");
    const std::thread::id connectionThread = probe->echo->thread();

    constexpr int kBlocks = 1000;
    struct Seen {
        Mutex mutex;
        std::vector<int> order GUARDED_BY(mutex);
        int offThread GUARDED_BY(mutex) = 0;
        dispatch::Semaphore done;
    };
    auto seen = std::make_shared<Seen>();
    auto queue = probe->connection->queue();
    // Blocks posted from here interleave with frames handled on the same thread.
    for (int i = 0; i < kBlocks; ++i) {
        queue->async([seen, queue, i, connectionThread] {
            MutexLock lock(seen->mutex);
            seen->order.push_back(i);
            if (std::this_thread::get_id() != connectionThread || !queue->isCurrent()) ++seen->offThread;
            if (i == kBlocks - 1) seen->done.signal();
        });
        if (i % 100 == 0) {
            const std::string frame = std::string("f").append(std::to_string(i));
            ASSERT_TRUE(client->send(frame));
        }
    }
    ASSERT_TRUE(seen->done.waitUntil(Clock::now() + 10s));
    for (int i = 0; i < kBlocks; i += 100) {
        EXPECT_EQ(receiveFrame(*client), std::string("f").append(std::to_string(i)));
    }

    MutexLock lock(seen->mutex);
    std::vector<int> expected(kBlocks);
    for (int i = 0; i < kBlocks; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_TRUE(seen->order == expected);
    EXPECT_EQ(seen->offThread, 0);
    EXPECT_FALSE(queue->isCurrent());
}

// ---- Listener

TEST(XpcListener, ReplacesAStaleSocketFile) {
    SocketDir dir;
    {
        // A socket file that nobody listens on any more, as a killed agent leaves it.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir.socket().c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(dir.socket().c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));

    Acceptor acceptor;
    auto listener = startListener(dir.socket(), &acceptor);
    ASSERT_TRUE(listener);
    auto client = connectTo(dir.socket());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("x"));
    EXPECT_EQ(receiveFrame(*client), "x");
}

TEST(XpcListener, DoesNotStealALiveSocketNorRemoveOtherFiles) {
    SocketDir dir;
    Acceptor first;
    auto running = startListener(dir.socket(), &first);
    ASSERT_TRUE(running);
    struct stat before {};
    ASSERT_EQ(::stat(dir.socket().c_str(), &before), 0);

    Acceptor second;
    ListenerOptions options;
    options.socketPath = dir.socket();
    auto intruder = Listener::createWithServiceName("test.companion", options);
    intruder->setDelegate(&second);
    std::string error;
    EXPECT_FALSE(intruder->resume(&error));
    EXPECT_THAT(error, HasSubstr(dir.socket()));
    intruder.reset();  // the loser's teardown must leave the socket alone

    struct stat after {};
    ASSERT_EQ(::stat(dir.socket().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto client = connectTo(dir.socket());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("still here"));
    EXPECT_EQ(receiveFrame(*client), "still here");
    EXPECT_EQ(second.count(), 0u);

    // Not a socket at all: never unlinked to make room.
    const std::string plain = dir.at("plain");
    {
        std::FILE* f = std::fopen(plain.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("data", f);
        std::fclose(f);
    }
    Acceptor third;
    options.socketPath = plain;
    auto misplaced = Listener::createWithServiceName("test.companion", options);
    misplaced->setDelegate(&third);
    EXPECT_FALSE(misplaced->resume(&error));
    misplaced.reset();
    struct stat st {};
    ASSERT_EQ(::lstat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(XpcListener, InvalidateThenResumeServesAgain) {
    SocketDir dir;
    Acceptor acceptor;
    auto listener = startListener(dir.socket(), &acceptor);
    ASSERT_TRUE(listener);
    auto established = connectTo(dir.socket());
    ASSERT_TRUE(established);
    ASSERT_TRUE(established->send("one"));
    ASSERT_EQ(receiveFrame(*established), "one");

    listener->invalidate();
    struct stat st {};
    EXPECT_NE(::lstat(dir.socket().c_str(), &st), 0);
    std::string error;
    EXPECT_FALSE(ClientConnection::connectToPath(dir.socket(), &error));
    // Established connections live on.
    ASSERT_TRUE(established->send("two"));
    EXPECT_EQ(receiveFrame(*established), "two");

    ASSERT_TRUE(listener->resume(&error)) << error;
    auto later = connectTo(dir.socket());
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->send("three"));
    EXPECT_EQ(receiveFrame(*later), "three");
    EXPECT_EQ(acceptor.count(), 2u);
    EXPECT_EQ(listener->stats().admitted, 2u);
}

// ---- What an admitted connection accepts

// A connection opened but not yet admitted by the client side: the test
// writes the bytes itself.
std::unique_ptr<ClientConnection> connectUnadmitted(const std::string& socketPath) {
    ClientOptions options;
    options.awaitAdmission = false;
    std::string error;
    auto client = ClientConnection::connectToPath(socketPath, &error, options);
    EXPECT_TRUE(client) << error;
    return client;
}

// The payload of a frame of `size` bytes read off the raw socket (the token
// the listener sends first is kAdmissionTokenSize long).
std::string readRawFrame(int fd, std::size_t size) {
    std::string bytes;
    char chunk[64];
    while (bytes.size() < kFrameHeaderSize + size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, kFrameHeaderSize + size - bytes.size()), 0);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes.size() < kFrameHeaderSize ? std::string() : bytes.substr(kFrameHeaderSize);
}

std::string framed(std::string_view payload) {
    std::string frame;
    appendFrameHeader(frame, payload.size());
    frame.append(payload);
    return frame;
}

TEST(XpcAdmittedConnection, OnlyTheTokenEchoedByThePeerOpensTheConnection) {
    struct Case {
        const char* name;
        // What the peer sends first, given the token it received.
        std::function<std::string(const std::string& token)> first;
        const char* reason;  // empty: served
    };
    const Case cases[] = {
        {"the token", [](const std::string& token) { return framed(token); }, ""},
        {"a request before the token", [](const std::string&) { return framed("hello"); },
         "first frame is not the admission token"},
        {"a frame of the token's size, other bytes",
         [](const std::string& token) { return framed(std::string(token.size(), '\x5a')); },
         "first frame is not the admission token"},
        {"a large frame before the token",
         [](const std::string&) {
             std::string header;
             appendFrameHeader(header, 1u << 20);
             return header + std::string(1000, 'x');
         },
         "first frame is not the admission token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketDir dir;
        Acceptor acceptor;
        auto listener = startListener(dir.socket(), &acceptor);
        ASSERT_TRUE(listener);
        auto client = connectUnadmitted(dir.socket());
        ASSERT_TRUE(client);
        const std::string token = readRawFrame(client->fd(), kAdmissionTokenSize);
        ASSERT_EQ(token.size(), kAdmissionTokenSize);
        auto probe = acceptor.next();
        ASSERT_TRUE(probe);
        ASSERT_TRUE(sendRaw(client->fd(), c.first(token)));
        // May fail: a refused connection can be closed by now.
        (void)sendRaw(client->fd(), framed("after"));
        if (*c.reason == '\0') {
            EXPECT_EQ(readRawFrame(client->fd(), 5), "after");
        } else {
            ASSERT_TRUE(probe->waitInvalidated());
            EXPECT_EQ(probe->connection->invalidationReason(), c.reason);
            EXPECT_THAT(probe->echo->frames(), ElementsAre());
        }
    }
}

// A message written on the admitted socket by another process (a child that
// inherited it) ends the connection before it is served.
TEST(XpcAdmittedConnection, AMessageFromAnotherProcessEndsTheConnection) {
    SocketDir dir;
    Acceptor acceptor;
    auto listener = startListener(dir.socket(), &acceptor);
    ASSERT_TRUE(listener);
    auto client = connectTo(dir.socket());
    ASSERT_TRUE(client);
    auto probe = acceptor.next();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(client->send("mine"));
    ASSERT_EQ(receiveFrame(*client), "mine");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string frame = framed("theirs");
        ::_exit(::send(client->fd(), frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(probe->waitInvalidated());
    EXPECT_EQ(probe->connection->invalidationReason(),
              "message from another process (pid " + std::to_string(child) + ")");
    EXPECT_THAT(probe->echo->frames(), ElementsAre("mine"));
    EXPECT_TRUE(closedByPeer(*client));
}

// Large frames draw on the listener's input budget: one that fits is served
// and gives its share back; one larger than what is left ends its connection.
TEST(XpcAdmittedConnection, LargeFramesAreBoundedByTheSharedInputBudget) {
    SocketDir dir;
    Acceptor acceptor;
    ListenerOptions options = servingOwnProcess();
    options.inputBudget = 1u << 20;
    auto listener = startListener(dir.socket(), &acceptor, options);
    ASSERT_TRUE(listener);

    // Served one after the other: the budget comes back after each.
    auto client = connectTo(dir.socket());
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {
        const std::string big(700u << 10, static_cast<char>('a' + i));
        ASSERT_TRUE(client->send(big));
        EXPECT_EQ(receiveFrame(*client), big);
    }
    // Held by one connection, the budget is not there for another.
    auto holder = connectTo(dir.socket());
    ASSERT_TRUE(holder);
    std::string header;
    appendFrameHeader(header, 700u << 10);
    ASSERT_TRUE(sendRaw(holder->fd(), header + std::string(1000, 'h')));
    std::this_thread::sleep_for(100ms);
    auto second = connectTo(dir.socket());
    ASSERT_TRUE(second);
    ASSERT_TRUE(sendRaw(second->fd(), header + std::string(1000, 's')));
    EXPECT_TRUE(closedByPeer(*second));
    // Small frames need no budget.
    ASSERT_TRUE(client->send("small"));
    EXPECT_EQ(receiveFrame(*client), "small");
    auto probes = std::vector<std::shared_ptr<Probe>>{acceptor.next(), acceptor.next(), acceptor.next()};
    ASSERT_TRUE(probes[2]);
    ASSERT_TRUE(probes[2]->waitInvalidated());
    EXPECT_EQ(probes[2]->connection->invalidationReason(), "input budget exhausted");
    EXPECT_TRUE(probes[1]->connection->isValid());
}

// Connections of one process are bounded; a slot freed is taken again.
TEST(XpcAdmittedConnection, ConnectionsPerProcessAreBounded) {
    SocketDir dir;
    Acceptor acceptor;
    ListenerOptions options = servingOwnProcess();
    options.maxConnectionsPerProcess = 2;
    auto listener = startListener(dir.socket(), &acceptor, options);
    ASSERT_TRUE(listener);
    auto first = connectTo(dir.socket());
    auto second = connectTo(dir.socket());
    ASSERT_TRUE(first && second);
    std::string error;
    EXPECT_FALSE(ClientConnection::connectToPath(dir.socket(), &error));
    EXPECT_THAT(error, StartsWith("refused"));
    EXPECT_EQ(listener->stats().connections, 2);
    auto probe = acceptor.next();
    ASSERT_TRUE(probe);
    first.reset();
    ASSERT_TRUE(probe->waitInvalidated());
    auto again = connectTo(dir.socket());
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->send("in"));
    EXPECT_EQ(receiveFrame(*again), "in");
}

// ---- What a peer's inspection reads

// A line of /proc/<pid>/maps for `path` as if it mapped the file `id`.
std::string mapsLine(const char* perms, const FileId& id, const std::string& path) {
    char line[512];
    std::snprintf(line, sizeof line, "7f0000000000-7f0000001000 %s 00000000 %02x:%02x %llu    %s\n", perms,
                  major(id.device), minor(id.device), static_cast<unsigned long long>(id.inode), path.c_str());
    return line;
}

FileId idOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return FileId{st.st_dev, st.st_ino};
}

// Each executable mapping is judged by the file the kernel says it maps
// (device and inode) against the file at its path for us, and by where that
// path lies; what is not executable, or no file, is not judged.
TEST(XpcPeerInspection, ExecutableMappingsAreTheFilesAtTheirPathsInTheBundleOrTheSystem) {
    testing::TempDir dir("xpc-maps");
    ASSERT_TRUE(dir.made());
    const std::string bundle = dir.at("Client.app");
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    const std::string exe = bundle + "/Contents/MacOS/client";
    const std::string outside = dir.at("outside.so");
    std::filesystem::copy_file(kClient, exe);
    std::filesystem::copy_file(kClient, outside);
    std::string libc;
    {
        std::ifstream own("/proc/self/maps");
        std::string line;
        while (libc.empty() && std::getline(own, line)) {
            if (line.find("/libc.so.6") != std::string::npos) libc = line.substr(line.find('/'));
        }
    }
    ASSERT_FALSE(libc.empty());
    const FileId exeId = idOf(exe);
    const FileId libcId = idOf(libc);
    const FileId otherId = idOf(outside);
    struct Case {
        const char* name;
        std::string maps;
        const char* refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"its executable and the system's C library",
         mapsLine("r-xp", exeId, exe) + mapsLine("r-xp", libcId, libc) + mapsLine("rw-p", otherId, outside), ""},
        {"anonymous and special executable memory",
         "7f0000000000-7f0000001000 rwxp 00000000 00:00 0 \n7fff00000000-7fff00001000 r-xp 00000000 00:00 0    "
         "[vdso]\n",
         ""},
        {"another file at the C library's path (bound over it elsewhere)", mapsLine("r-xp", otherId, libc),
         "which is not the file at that path"},
        {"another file at its executable's path", mapsLine("r-xp", otherId, exe), "which is not the file at that path"},
        {"a file outside the bundle and the system", mapsLine("r-xp", otherId, outside), "maps executable code from "},
        {"a file deleted since", mapsLine("r-xp", exeId, exe + " (deleted)"), "(deleted)"},
        {"a memfd", mapsLine("r-xp", FileId{makedev(0, 1), 7302}, "/memfd:code (deleted)"), "/memfd:code"},
        {"a path that climbs out of a system folder", mapsLine("r-xp", otherId, "/usr/lib/../../" + outside),
         "maps executable code from /usr/lib/../"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MappedFile> bundleFiles;
        const std::string why = foreignExecutableMapping(c.maps, bundle, &bundleFiles);
        if (*c.refusal == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_THAT(why, HasSubstr(c.refusal));
        }
    }
    // The bundle's files mapped are handed back, to be looked at again once
    // the bundle has been verified.
    std::vector<MappedFile> bundleFiles;
    EXPECT_EQ(foreignExecutableMapping(cases[0].maps, bundle, &bundleFiles), "");
    ASSERT_EQ(bundleFiles.size(), 1u);
    EXPECT_EQ(bundleFiles[0].path, exe);
    EXPECT_EQ(bundleFiles[0].id, exeId);
}

TEST(XpcPeerInspection, TheTracerIsReadFromTheStatusText) {
    EXPECT_EQ(tracerIn("Name:\tx\nState:\tS\nTracerPid:\t0\nUid:\t0\n"), 0);
    EXPECT_EQ(tracerIn("Name:\tx\nTracerPid:\t4242\nUid:\t0\n"), 4242);
    EXPECT_EQ(tracerIn("Name:\tx\nUid:\t0\n"), std::nullopt);
    EXPECT_EQ(tracerIn("Name:\tx\nTracerPid:\t\n"), std::nullopt);
    // Our own status, read from /proc: nothing traces this test.
    std::ifstream own("/proc/self/status");
    const std::string status((std::istreambuf_iterator<char>(own)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(tracerIn(status).has_value());
}

// A child that made namespaces of its own (a user namespace needs no
// privilege here) is told apart from one in ours.
TEST(XpcPeerInspection, APeerInNamespacesOfItsOwnIsTold) {
    struct Case {
        const char* name;
        int flags;
        const char* reason;
        bool needsRoot;
    };
    const Case cases[] = {
        {"ours", 0, "", false},
        {"a user namespace", CLONE_NEWUSER, "runs in another user namespace", false},
        {"a mount namespace", CLONE_NEWNS, "runs in another mount namespace", true},
        {"a pid namespace (its child)", CLONE_NEWPID, "runs in another pid namespace", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        // The thread sanitizer starts its own thread again in a forked child,
        // and a process of more than one thread may not enter a new user
        // namespace (EINVAL): that case is left to the other builds.
        if (testing::kUnderThreadSanitizer && (c.flags & CLONE_NEWUSER) != 0) continue;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.flags != 0 && ::unshare(c.flags) != 0) ::_exit(2);
            // A new pid namespace holds the children made after it.
            if ((c.flags & CLONE_NEWPID) != 0) {
                const pid_t inner = ::fork();
                if (inner != 0) {
                    std::string pid = std::to_string(inner) + "\n";
                    [[maybe_unused]] const ssize_t w = ::write(ready[1], pid.data(), pid.size());
                    ::pause();
                    ::_exit(0);
                }
                ::pause();
                ::_exit(0);
            }
            const std::string pid = std::to_string(::getpid()) + "\n";
            [[maybe_unused]] const ssize_t w = ::write(ready[1], pid.data(), pid.size());
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char buf[32] = {};
        ASSERT_GT(::read(ready[0], buf, sizeof buf - 1), 0);
        ::close(ready[0]);
        // The child's pid, or its child's in the new pid namespace (as its
        // parent, outside that namespace, saw it: our pid for it).
        const pid_t peer = static_cast<pid_t>(std::atoi(buf));
        platform::UniqueFd proc(::open(("/proc/" + std::to_string(peer)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(proc.valid());
        const std::string why = foreignNamespace(proc.get());
        ::kill(child, SIGKILL);
        if (peer != child) ::kill(peer, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(why, c.reason);
    }
}

// ---- Admission

// This test program lies in no bundle: it is an unsigned peer. A refused peer
// is closed without a byte of it being read (the client learns it while
// waiting for admission), and nothing reaches an exported object. Without a
// requirement nobody is admitted.
TEST(XpcListenerAdmission, AnUnsignedPeerIsRefusedWithOrWithoutARequirement) {
    struct Case {
        const char* name;
        std::optional<std::string> requirement;
        bool admitOwnProcess;
        bool admitted;
    };
    const std::string unparsable = "identifier (";
    ASSERT_FALSE(codesign::requirementCreateWithString(unparsable));
    const Case cases[] = {
        {"no requirement", std::nullopt, false, false},
        {"the client requirement", clientCodeSigningRequirement(), false, false},
        {"a requirement that does not parse", unparsable, false, false},
        // The one way in without a signature: a listener told to serve its
        // own process, reached from that process.
        {"own process admitted by option", clientCodeSigningRequirement(), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketDir dir;
        Acceptor acceptor;
        ListenerOptions options;
        options.trustStorePath = testing::World::shared().trustStorePath();
        options.admitOwnProcess = c.admitOwnProcess;
        auto listener = startListener(dir.socket(), &acceptor, options);
        ASSERT_TRUE(listener);
        if (c.requirement) listener->setConnectionCodeSigningRequirement(*c.requirement);

        std::string error;
        auto client = ClientConnection::connectToPath(dir.socket(), &error);
        if (c.admitted) {
            ASSERT_TRUE(client) << error;
            ASSERT_TRUE(client->send("hello"));
            EXPECT_EQ(receiveFrame(*client), "hello");
            EXPECT_EQ(listener->stats().admitted, 1u);
        } else {
            EXPECT_FALSE(client);
            EXPECT_THAT(error, StartsWith("refused"));
            EXPECT_EQ(acceptor.count(), 0u);
            EXPECT_EQ(listener->stats().refused, 1u);
            EXPECT_EQ(listener->stats().admitted, 0u);
        }
    }
}

// The peer that connected is gone by the time it is checked: it handed its
// socket to a child and exited. The listener is held between accept and the
// check until the peer has been reaped.
class XpcListenerPeerGone : public ::testing::Test {
public:
    ~XpcListenerPeerGone() override {
        if (heirOutput_ >= 0) ::close(heirOutput_);
    }

protected:
    void TearDown() override {
        release();
        listener_.reset();
        if (heirPidfd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, heirPidfd_, SIGKILL, nullptr, 0);
            ::close(heirPidfd_);
        }
    }

    void start(ListenerOptions options = {}) {
        options.beforePeerCheck = [this](pid_t pid) {
            if (hookCalls_.fetch_add(1) != 0) return;
            hookPid_ = pid;
            entered_.signal();
            EXPECT_TRUE(released_.waitUntil(Clock::now() + 60s));
        };
        listener_ = startListener(dir_.socket(), &acceptor_, std::move(options));
    }
    void release() {
        if (!releasedOnce_.exchange(true)) released_.signal();
    }

    // Runs the hand-off client and reaps it, with the listener held. Returns
    // the pid it had (now free), or -1.
    pid_t connectAndVanish() {
        platform::SpawnOptions o;
        o.executable = kClient;
        o.arguments = {"handoff", dir_.socket()};
        o.stderrMode = platform::SpawnOptions::Stdio::inherit;
        std::string error;
        auto helper = platform::Process::spawn(o, &error);
        EXPECT_TRUE(helper) << error;
        if (!helper) return -1;
        heirOutput_ = helper->releaseFd(platform::Stream::output);
        heirLines_.emplace(heirOutput_);
        EXPECT_TRUE(entered_.waitUntil(Clock::now() + 10s));
        EXPECT_EQ(hookPid_.load(), helper->pid());
        const auto line = heirLines_->next(kLineWait);
        EXPECT_THAT(line.value_or(""), StartsWith("child "));
        if (line && line->rfind("child ", 0) == 0) {
            heirPidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(line->c_str() + 6), 0));
        }
        const auto end = helper->waitUntil(Clock::now() + 10s);
        EXPECT_EQ(end, (platform::Termination{platform::TerminationReason::exit, 0}));
        return end ? helper->pid() : -1;
    }

    // What the child holding the socket saw: "eof" when it was closed.
    std::optional<std::string> heirSaw() { return heirLines_ ? heirLines_->next(kLineWait) : std::nullopt; }

    SocketDir dir_;
    Acceptor acceptor_{[] { return std::make_shared<Greeter>(); }};
    std::unique_ptr<Listener> listener_;
    std::atomic<int> hookCalls_{0};
    std::atomic<pid_t> hookPid_{-1};
    dispatch::Semaphore entered_;
    dispatch::Semaphore released_;
    std::atomic<bool> releasedOnce_{false};
    int heirOutput_ = -1;
    std::optional<LineReader> heirLines_;
    int heirPidfd_ = -1;
};

TEST_F(XpcListenerPeerGone, RefusesAPeerThatExitedBeforeTheCheck) {
    start();  // no requirement: only the peer's identity is checked
    ASSERT_TRUE(listener_);
    ASSERT_GT(connectAndVanish(), 0);
    release();
    EXPECT_EQ(heirSaw(), "eof");
    EXPECT_EQ(listener_->stats().refused, 1u);
    EXPECT_EQ(acceptor_.count(), 0u);
}

bool kernelHasPeerPidfd() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    const bool ok = ::getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0;
    if (ok) ::close(pidfd);
    ::close(pair[0]);
    ::close(pair[1]);
    return ok;
}

constexpr const char* kLastPid = "/proc/sys/kernel/ns_last_pid";

// Starts a process with pid `pid` by steering the kernel's next pid; gives
// up when another process keeps taking it first.
std::optional<platform::Process> spawnWithPid(pid_t pid, const platform::SpawnOptions& options) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(kLastPid, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        const std::string last = std::to_string(pid - 1);
        const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
        ::close(fd);
        if (!written) return std::nullopt;
        std::string error;
        auto process = platform::Process::spawn(options, &error);
        if (!process) return std::nullopt;
        if (process->pid() == pid) return process;
        process->signal(SIGKILL);
        process->waitUntilExit();
    }
    return std::nullopt;
}

std::string exeOf(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Between connect and the check, the peer's pid is given to a correctly signed
// client: a check by pid would admit the connection; the pidfd taken when the
// peer connected names the dead process and refuses it.
TEST_F(XpcListenerPeerGone, RefusesAPeerWhosePidWasReusedByASignedClient) {
    if (::geteuid() != 0 || ::access(kLastPid, W_OK) != 0) GTEST_SKIP() << kLastPid << " is not writable";
    if (!kernelHasPeerPidfd()) GTEST_SKIP() << "no SO_PEERPIDFD: a reused pid cannot be told from its first owner";
    testing::World& world = testing::World::shared();
    const std::string signedClient =
        world.makeClientBundle("ReusingClient", kClient, testing::kDevIdentifier, testing::kGoodIdentity);
    ListenerOptions options;
    options.trustStorePath = world.trustStorePath();
    start(std::move(options));
    ASSERT_TRUE(listener_);
    listener_->setConnectionCodeSigningRequirement(clientCodeSigningRequirement());

    const pid_t peer = connectAndVanish();
    ASSERT_GT(peer, 0);
    platform::SpawnOptions o;
    o.executable = signedClient;
    o.arguments = {"hello", dir_.socket(), "--wait", "--any-server"};
    o.stdinMode = platform::SpawnOptions::Stdio::pipe;
    o.stderrMode = platform::SpawnOptions::Stdio::inherit;
    auto impostor = spawnWithPid(peer, o);
    if (!impostor) GTEST_SKIP() << "pid " << peer << " could not be reused";
    LineReader impostorLines(impostor->fd(platform::Stream::output));
    ASSERT_EQ(impostorLines.next(kLineWait), "ready");
    ASSERT_EQ(exeOf(peer), signedClient);

    release();
    EXPECT_EQ(heirSaw(), "eof");
    EXPECT_EQ(listener_->stats().refused, 1u);
    EXPECT_EQ(acceptor_.count(), 0u);

    // The same process, connecting itself, is admitted by this listener.
    ASSERT_EQ(::write(impostor->fd(platform::Stream::input), "go\n", 3), 3);
    EXPECT_EQ(impostorLines.next(kLineWait), "reply [2,\"test\"]");
    EXPECT_EQ(impostor->waitUntil(Clock::now() + 10s), (platform::Termination{platform::TerminationReason::exit, 0}));
    EXPECT_EQ(listener_->stats().admitted, 1u);
}

}  // namespace
}  // namespace companion::xpc

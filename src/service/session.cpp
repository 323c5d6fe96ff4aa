#include "service/session.h"

#include <fcntl.h>

#include "platform/os/bundle.h"
#include "platform/os/log.h"

namespace companion::service {

namespace {

// A read of rclone's output (64 KiB of lines) frames to a little more; a
// larger buffer (a backlog's, given back by the connection) is let go.
constexpr std::size_t kKeptFramingBytes = 1u << 20;

}  // namespace

std::shared_ptr<CompanionSession> CompanionSession::create(const std::shared_ptr<xpc::Connection>& connection,
                                                           SessionServices services) {
    auto session = std::shared_ptr<CompanionSession>(new CompanionSession());
    session->axQueue = dispatch::SerialQueue::create("companion.accessibility", dispatch::QoS::userInitiated);
    session->work = services.work ? std::move(services.work)
                                  : dispatch::ConcurrentQueue::create("companion.work", dispatch::QoS::userInitiated);
    session->queues_ = DispatchQueues{session->work, session->axQueue, dispatch::mainQueue()};
    session->connection = connection;
    session->clientPID = connection->processIdentifier();
    session->greeting_.emplace();
    session->storage_.emplace(services.rclone ? *services.rclone : rclone::RcloneLocation::forThisProcess());
    // The session runs the features' slow parts on the row's queue (the
    // dispatch posted them there); what they queue for later goes to `work`.
    auto remote = services.remote ? std::move(*services.remote) : remote::RemoteServices::system();
    session->access_.emplace(session->work, remote);
    std::weak_ptr<feature::SessionRegistry> registry = session;
    std::weak_ptr<feature::ClientNotifications> client = session;
    session->mounts_ = std::make_shared<remote::RemoteMounts>(
        session->work, std::move(remote),
        services.mounts ? std::move(*services.mounts) : remote::MountSettings::system(), registry, client);
    session->syncs_ = std::make_shared<sync::SyncRuns>(
        session->work, services.syncs ? std::move(*services.syncs) : sync::SyncServices::system(), registry, client);
    session->images_.emplace(services.images ? std::move(*services.images) : images::ImageTools::system());
    session->cloud_.emplace(services.cloud ? std::move(*services.cloud) : images::CloudTools::system());
    session->git_.emplace(services.git ? std::move(*services.git) : sync::GitTools::system());
    session->backups_.emplace(services.backups ? std::move(*services.backups) : sync::BackupTools::system());
    auto care = services.care ? std::move(*services.care) : care::CareRunners::system();
    session->maintenance_.emplace(care);
    session->resets_.emplace(std::move(care),
                             services.finderIdentifier.value_or(std::string(care::kFinderBundleIdentifier)));
    session->finderPreferences_.emplace();
    session->uninstaller_.emplace();
    session->launchItems_.emplace();
    session->assistant_.emplace(platform::Desktop::shared(),
                                services.trust ? *services.trust : assistant::TrustCheck::shared(),
                                dispatch::mainQueue());
    return session;
}

// Empty in two cases: the connection object is gone, or it still exists but is no longer valid.
// The proxy takes over the strong pointer, so the connection object lives at least as long as the
// proxy. Validity is tested only at this moment, so ask for a new proxy for each notification
// instead of keeping one.
std::optional<ClientProxy> CompanionSession::clientProxy() const {
    auto c = connection.lock();
    if (!c || !c->isValid()) return std::nullopt;
    return ClientProxy(std::move(c));
}

// One `error` value passes through three stages: decoding, the kind test and the dispatch.
// Whatever stage sets it, the connection is invalidated and false returned. For example, a
// well-formed notification decodes, is marked notACall, skips the dispatch and costs the client
// its connection. True means the frame was accepted, not that its row has finished.
bool CompanionSession::handleFrame(xpc::Connection& conn, std::span<const std::uint8_t> frame) {
    wire::FrameError error = wire::FrameError::none;
    // Relies on the decoder setting `error` whenever it returns no header: the dispatch below
    // tests `error` alone before it dereferences `header`.
    auto header = wire::decodeHeader(frame, &error);
    if (header && header->kind != wire::MessageKind::call) error = wire::FrameError::notACall;
    if (error == wire::FrameError::none) {
        // The session goes along as a strong pointer, so that a row run later on another queue can
        // still have it alive. The connection goes along weakly, so a pending call need not keep
        // it open.
        error = dispatchCall(shared_from_this(), header->ordinal, header->id, header->values, conn.weak_from_this(),
                             queues_);
    }
    if (error == wire::FrameError::none) return true;
    // The rule, never the bytes: the first reason given is the one kept.
    conn.invalidate("frame refused: " + std::string(wire::frameErrorName(error)));
    return false;
}

void CompanionSession::addMount(const std::string& id, MountEntry entry) {
    MutexLock lock(lock_);
    mountEntries_.insert_or_assign(id, std::move(entry));
}

std::optional<MountEntry> CompanionSession::takeMount(const std::string& id) {
    MutexLock lock(lock_);
    auto node = mountEntries_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void CompanionSession::addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) {
    MutexLock lock(lock_);
    syncProcesses_.insert_or_assign(id, std::move(process));
}

std::shared_ptr<platform::RunningProcess> CompanionSession::findSync(const std::string& id) {
    MutexLock lock(lock_);
    auto found = syncProcesses_.find(id);
    return found == syncProcesses_.end() ? nullptr : found->second;
}

std::shared_ptr<platform::RunningProcess> CompanionSession::takeSync(const std::string& id) {
    MutexLock lock(lock_);
    auto node = syncProcesses_.extract(id);
    return node.empty() ? nullptr : std::move(node.mapped());
}

CompanionSession::Taken CompanionSession::takeAll() {
    Taken taken;
    MutexLock lock(lock_);
    for (auto& [id, entry] : mountEntries_) taken.mounts.push_back(std::move(entry));
    for (auto& [id, process] : syncProcesses_) taken.syncs.push_back(std::move(process));
    mountEntries_.clear();
    syncProcesses_.clear();
    return taken;
}

std::size_t CompanionSession::registeredCount() const {
    MutexLock lock(lock_);
    return mountEntries_.size() + syncProcesses_.size();
}

platform::UniqueFd CompanionSession::clientPidfd() const {
    // Duplicated only when asked (teardown with mounts), so that a session
    // costs no descriptor of its own.
    auto c = connection.lock();
    // `c` has to stay in scope until the duplicate is made: it keeps the connection object, and so
    // the descriptor borrowed from it, from going away in between.
    const int pidfd = c ? c->peerPidfd() : -1;
    // The duplicate is closed on exec, so child processes such as rclone do not inherit it. If
    // fcntl fails it returns -1 as well, which the caller cannot tell from a connection that is
    // gone.
    return platform::UniqueFd(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
}

void CompanionSession::releaseClientMounts(std::vector<MountEntry> mounts, platform::UniqueFd pidfd) {
    feature::PidfdClientProcess client{std::move(pidfd)};
    mounts_->releaseClientMounts(&client, std::move(mounts));
}

void CompanionSession::syncOutput(const std::string& id, std::string_view line) {
    if (auto proxy = clientProxy()) proxy->syncOutput({id, std::string(line)});
}

void CompanionSession::syncOutputLines(const std::string& id, std::span<const std::string_view> lines) {
    auto proxy = clientProxy();
    if (!proxy) return;
    MutexLock lock(framesLock_);
    proxy->syncOutputLines(id, lines, frames_);
    // What one read frames stays; what a backlog grew goes back.
    if (frames_.capacity() > kKeptFramingBytes) std::string().swap(frames_);
}

void CompanionSession::rcloneMountEnded(const std::string& id) {
    if (auto proxy = clientProxy()) proxy->rcloneMountEnded({id});
}

// A connection that is gone counts as 0 bytes, so it never looks full to a sync that compares this
// with unsentLimit().
std::size_t CompanionSession::unsentBytes() const {
    auto c = connection.lock();
    return c ? c->pendingOutputBytes() : 0;
}

bool CompanionSession::waitForRoom(feature::Clock::time_point deadline) {
    auto c = connection.lock();
    return !c || c->waitForOutputAtMost(unsentLimit(), deadline);
}

// The lambda runs once, on the first call, and C++ makes that thread-safe. Later calls return the
// same string, so the reference stays good while the program runs and the bundle is not read
// again.
const std::string& companionVersion() {
    static const std::string version = [] {
        const auto& bundle = platform::Bundle::mainBundle();
        if (bundle) {
            if (auto v = bundle->infoString("CFBundleShortVersionString")) return *v;
        }
        return std::string("?");
    }();
    return version;
}

void Greeting::helloWithReply(feature::Reply<std::int64_t, std::string> reply) const {
    reply(kProtocolVersion, companionVersion());
}

// ---- The rows, routed by the table.

namespace {

// The feature's reply that answers the call's. Held in place (no
// allocation per call): a call's reply is small.
template <class... R>
feature::Reply<R...> answering(Reply<std::tuple<R...>> reply) {
    auto answer = [reply = std::move(reply)](R... values) mutable { reply(values...); };
    static_assert(dispatch::UniqueFunction<void(R...)>::template holdsInPlace<decltype(answer)>);
    return feature::Reply<R...>(std::move(answer));
}

}  // namespace

namespace {

// One log line per refused call: the operation, the pid and the rule
// broken, never a value (arguments may be secrets or the user's paths).
void noteRefusedCall(Op op, pid_t client, const feature::Rule& rule) {
    const OperationInfo* info = operationByOrdinal(static_cast<std::uint16_t>(op));
    platform::logLine("refused " + std::string(info ? info->selector : "?") + " from pid " + std::to_string(client) +
                      ": " + rule.text());
}

}  // namespace

void CompanionSession::noteRefused(Op op, const feature::Rule& rule) const { noteRefusedCall(op, clientPID, rule); }

// A checked row: the feature's answer, given the row's arguments, is
// answered here and stops the call; a refusal is logged first, with its rule.
#define COMPANION_ROUTE_ARGUMENT(tag, field) a.field
#define COMPANION_ROUTE_CHECK_checked(name, Arguments, member, args)                                        \
    bool CompanionSession::name##Check(const Arguments& a, ReplyOf<Op::name>& reply) {                      \
        const auto answer =                                                                                 \
            member##_->name##Check(COMPANION_PP_LIST(COMPANION_ROUTE_ARGUMENT, COMPANION_PP_UNPAREN args)); \
        if (!answer) return true;                                                                           \
        if (const feature::Rule* rule = answer.rule()) noteRefused(Op::name, *rule);                        \
        feature::answerRefusal(answer, reply);                                                              \
        return false;                                                                                       \
    }
#define COMPANION_ROUTE_CHECK_unchecked(name, Arguments, member, args)
// The handler: the arguments moved to the feature, then its reply (a
// one-way row has none).
#define COMPANION_ROUTE_MOVED(tag, field) std::move(a.field)
#define COMPANION_ROUTE_MOVED_THEN(tag, field) std::move(a.field),
#define COMPANION_ROUTE_CALL_withReply(args) \
    COMPANION_PP_EACH(COMPANION_ROUTE_MOVED_THEN, COMPANION_PP_UNPAREN args) answering(std::move(reply))
#define COMPANION_ROUTE_CALL_noReply(args) COMPANION_PP_LIST(COMPANION_ROUTE_MOVED, COMPANION_PP_UNPAREN args)
#define COMPANION_OPERATION(ordinal, name, Arguments, selector, args, replies, queue, reply_, member, check) \
    COMPANION_ROUTE_CHECK_##check(name, Arguments, member, args) void CompanionSession::name(                \
        [[maybe_unused]] Arguments a, [[maybe_unused]] ReplyOf<Op::name> reply) {                            \
        member##_->name(COMPANION_ROUTE_CALL_##reply_(args));                                                \
    }
#include "service/operations.def"

}  // namespace companion::service

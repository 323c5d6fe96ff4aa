#include "service/session.h"

#include "platform/bundle.h"

namespace companion {

std::shared_ptr<CompanionSession> CompanionSession::create(const std::shared_ptr<xpc::Connection>& connection) {
    auto session = std::shared_ptr<CompanionSession>(new CompanionSession());
    session->axQueue = dispatch::SerialQueue::create("companion.accessibility", dispatch::QoS::userInitiated);
    session->work = dispatch::ConcurrentQueue::create("companion.work", dispatch::QoS::userInitiated);
    session->connection = connection;
    session->clientPID = connection->processIdentifier();
    return session;
}

std::optional<ClientProxy> CompanionSession::clientProxy() const {
    auto c = connection.lock();
    if (!c || !c->isValid()) return std::nullopt;
    return ClientProxy(std::move(c));
}

bool CompanionSession::handleFrame(xpc::Connection& conn, std::span<const std::uint8_t> frame) {
    auto header = wire::decodeHeader(frame);
    if (!header || header->kind != wire::MessageKind::call) return false;
    return service::dispatchCall(*this, header->ordinal, header->id, header->values, conn.weak_from_this());
}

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

void CompanionSession::helloWithReply(service::ArgumentsOf<service::Op::helloWithReply> /*arguments*/,
                                      service::ReplyOf<service::Op::helloWithReply> reply) {
    reply(kProtocolVersion, companionVersion());
}

}  // namespace companion

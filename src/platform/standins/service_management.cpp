#include "platform/standins/service_management.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/os/log.h"
#include "platform/os/text.h"
#include "platform/os/unique_fd.h"

namespace companion::platform {
namespace {

constexpr auto kReplyTime = std::chrono::seconds(5);
constexpr std::size_t kMaxReply = 1u << 20;

}  // namespace

std::optional<nlohmann::json> serviceManagerRequest(const nlohmann::json& request, std::string* error) {
    auto fail = [error](std::string why) -> std::optional<nlohmann::json> {
        if (error != nullptr) *error = std::move(why);
        return std::nullopt;
    };
    std::string why;
    auto path = serviceSocketPath(kServiceManagerName, &why);
    if (!path) return fail(why);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errnoText("socket"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("the service manager is not running (" + errnoText("connect") + ")");
    }
    const std::string line = request.dump() + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(errnoText("send"));
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + kReplyTime;
    while (reply.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the service manager did not answer");
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("the service manager closed the connection");
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() > kMaxReply) return fail("the service manager's reply is too long");
    }
    auto parsed = nlohmann::json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
    if (!parsed.is_object()) return fail("the service manager's reply is not an object");
    return parsed;
}

AgentService AgentService::agentServiceWithPlistName(const std::string& plistName) {
    const auto& bundle = Bundle::mainBundle();
    return inBundle(bundle ? bundle->bundlePath() : std::string(), plistName);
}

AgentService AgentService::inBundle(const std::string& bundlePath, const std::string& plistName) {
    if (bundlePath.empty() || plistName.empty() || plistName.find('/') != std::string::npos) return AgentService("");
    return AgentService(bundlePath + "/Contents/Library/LaunchAgents/" + plistName);
}

std::optional<std::string> AgentService::label() const {
    if (plistPath_.empty()) return std::nullopt;
    auto bytes = readFile(plistPath_, 1u << 20);
    if (!bytes) return std::nullopt;
    auto info = Bundle::parseInfo(*bytes);
    if (!info) return std::nullopt;
    auto it = info->find("Label");
    if (it == info->end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second); s != nullptr && !s->empty()) return *s;
    return std::nullopt;
}

ServiceStatus AgentService::status() const {
    auto name = label();
    if (!name) return ServiceStatus::notFound;
    auto reply = serviceManagerRequest({{"op", "status"}, {"label", *name}}, nullptr);
    if (!reply || !(*reply)["status"].is_number_integer()) return ServiceStatus::notRegistered;
    const int value = (*reply)["status"].get<int>();
    if (value < 0 || value > 3) return ServiceStatus::notRegistered;
    return static_cast<ServiceStatus>(value);
}

bool AgentService::registerService(std::string* error) const {
    if (!label()) {
        if (error != nullptr) *error = "no launch description at " + plistPath_;
        return false;
    }
    auto reply = serviceManagerRequest({{"op", "register"}, {"plist", plistPath_}}, error);
    if (!reply) return false;
    if ((*reply)["ok"] == true) return true;
    if (error != nullptr) *error = (*reply)["error"].is_string() ? (*reply)["error"].get<std::string>() : "refused";
    return false;
}

bool AgentService::unregisterService(std::string* error) const {
    auto name = label();
    if (!name) {
        if (error != nullptr) *error = "no launch description at " + plistPath_;
        return false;
    }
    auto reply = serviceManagerRequest({{"op", "unregister"}, {"label", *name}}, error);
    if (!reply) return false;
    if ((*reply)["ok"] == true) return true;
    if (error != nullptr) *error = (*reply)["error"].is_string() ? (*reply)["error"].get<std::string>() : "refused";
    return false;
}

void AgentService::unregister(std::function<void(std::string error)> completion) const {
    std::thread([self = *this, completion = std::move(completion)] {
        std::string error;
        if (self.unregisterService(&error)) error.clear();
        if (completion) completion(error);
    }).detach();
}

void AgentService::openSystemSettingsLoginItems() {
    logLine("no settings application here: open the login items settings yourself");
}

}  // namespace companion::platform

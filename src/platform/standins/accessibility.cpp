#include "platform/standins/accessibility.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/text.h"
#include "platform/os/unique_fd.h"

namespace companion::platform {
namespace {

using Seconds = std::chrono::duration<double>;

// What the window server's own answers (trust, events, the frontmost
// application) may take: they do not wait on an application.
constexpr Seconds kServiceTimeout{2.0};
constexpr std::size_t kMaxAnswerBytes = 4u << 20;

}  // namespace

Desktop& Desktop::shared() {
    static Desktop* desktop = [] {
        const char* path = std::getenv("COMPANION_DESKTOP");
        return new Desktop(path ? path : "");
    }();
    return *desktop;
}

std::optional<nlohmann::json> Desktop::request(const nlohmann::json& message, Seconds timeout) const {
    if (socketPath_.empty()) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return std::nullopt;
    const std::string line = message.dump() + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    std::string answer;
    char buffer[4096];
    while (answer.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // the deadline is checked above
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > kMaxAnswerBytes) return std::nullopt;
    }
    answer.resize(answer.find('\n'));
    auto parsed = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

bool Desktop::isProcessTrusted() {
    MutexLock lock(lock_);
    if (!firstTrustAnswer_) firstTrustAnswer_ = isProcessTrustedWithOptions(false);
    return *firstTrustAnswer_;
}

bool Desktop::isProcessTrustedWithOptions(bool prompt) {
    auto answer = request({{"op", prompt ? "prompt" : "trusted"}}, kServiceTimeout);
    return answer && answer->value("trusted", false);
}

AXError Desktop::copyAttributeValue(const AXElement& element, std::string_view attribute,
                                    AXAttributeValue* value) const {
    if (socketPath_.empty()) return kAXErrorAPIDisabled;
    auto answer = request({{"op", "get"}, {"pid", element.pid()}, {"element", element.id()}, {"attribute", attribute}},
                          Seconds(element.messagingTimeout()));
    if (!answer) return kAXErrorCannotComplete;
    const AXError error = answer->value("error", kAXErrorFailure);
    if (error == kAXErrorSuccess && value != nullptr) {
        *value = AXAttributeValue(answer->contains("value") ? (*answer)["value"] : nlohmann::json(),
                                  element.messagingTimeout());
    }
    return error;
}

AXError Desktop::setAttributeValue(const AXElement& element, std::string_view attribute, std::string_view value) const {
    if (socketPath_.empty()) return kAXErrorAPIDisabled;
    auto answer = request(
        {{"op", "set"}, {"pid", element.pid()}, {"element", element.id()}, {"attribute", attribute}, {"value", value}},
        Seconds(element.messagingTimeout()));
    if (!answer) return kAXErrorCannotComplete;
    return answer->value("error", kAXErrorFailure);
}

void Desktop::post(const KeyboardEvent& event) const {
    nlohmann::json units = nlohmann::json::array();
    for (const char16_t unit : event.text) units.push_back(static_cast<unsigned>(unit));
    (void)request(
        {{"op", "post"}, {"keyCode", event.keyCode}, {"down", event.keyDown}, {"flags", event.flags}, {"text", units}},
        kServiceTimeout);
}

std::optional<pid_t> Desktop::frontmostApplication() const {
    auto answer = request({{"op", "frontmost"}}, kServiceTimeout);
    if (!answer) return std::nullopt;
    auto it = answer->find("pid");
    if (it == answer->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<pid_t>();
}

namespace {

std::optional<DesktopApplication> applicationFrom(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto pid = value.find("pid");
    if (pid == value.end() || !pid->is_number_integer()) return std::nullopt;
    DesktopApplication app;
    app.processIdentifier = pid->get<pid_t>();
    if (auto b = value.find("bundleIdentifier"); b != value.end() && b->is_string()) app.bundleIdentifier = *b;
    if (auto u = value.find("bundleURL"); u != value.end() && u->is_string()) app.bundleURL = *u;
    return app;
}

}  // namespace

std::optional<DesktopApplication> Desktop::runningApplicationWithProcessIdentifier(pid_t pid) const {
    auto answer = request({{"op", "application"}, {"pid", pid}}, kServiceTimeout);
    if (!answer || !answer->contains("application")) return std::nullopt;
    return applicationFrom((*answer)["application"]);
}

std::vector<DesktopApplication> Desktop::runningApplicationsWithBundleIdentifier(
    std::string_view bundleIdentifier) const {
    std::vector<DesktopApplication> found;
    auto answer = request({{"op", "applications"}, {"bundleIdentifier", bundleIdentifier}}, kServiceTimeout);
    if (!answer) return found;
    auto list = answer->find("applications");
    if (list == answer->end() || !list->is_array()) return found;
    for (const auto& entry : *list) {
        if (auto app = applicationFrom(entry)) found.push_back(std::move(*app));
    }
    return found;
}

bool Desktop::activate(pid_t pid) const {
    auto answer = request({{"op", "activate"}, {"pid", pid}}, kServiceTimeout);
    return answer && answer->value("activated", false);
}

AXRect Desktop::mainDisplayBounds() const {
    auto answer = request({{"op", "display"}}, kServiceTimeout);
    if (!answer) return {};
    auto bounds = answer->find("bounds");
    if (bounds == answer->end() || !bounds->is_array() || bounds->size() != 4) return {};
    for (const auto& n : *bounds) {
        if (!n.is_number()) return {};
    }
    return {(*bounds)[0].get<double>(), (*bounds)[1].get<double>(), (*bounds)[2].get<double>(),
            (*bounds)[3].get<double>()};
}

void Desktop::beep() const { (void)request({{"op", "beep"}}, kServiceTimeout); }

std::optional<std::string> AXAttributeValue::string() const {
    if (!value_.is_string()) return std::nullopt;
    return value_.get<std::string>();
}

namespace {

std::optional<AXElement> elementFrom(const nlohmann::json& value, double timeout) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto ref = value.find("element");
    if (ref == value.end() || !ref->is_object()) return std::nullopt;
    auto pid = ref->find("pid");
    auto id = ref->find("id");
    if (pid == ref->end() || !pid->is_number_integer() || id == ref->end() || !id->is_string()) return std::nullopt;
    return AXElement(pid->get<pid_t>(), id->get<std::string>(), timeout);
}

// {"point": [x, y]} or {"size": [w, h]}: an AXValue of that type.
std::optional<std::pair<double, double>> pairFrom(const nlohmann::json& value, const char* type) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto it = value.find(type);
    if (it == value.end() || !it->is_array() || it->size() != 2) return std::nullopt;
    if (!(*it)[0].is_number() || !(*it)[1].is_number()) return std::nullopt;
    return std::pair{(*it)[0].get<double>(), (*it)[1].get<double>()};
}

}  // namespace

std::optional<AXElement> AXAttributeValue::element() const { return elementFrom(value_, timeout_); }

std::optional<std::vector<AXElement>> AXAttributeValue::elements() const {
    if (!value_.is_array()) return std::nullopt;
    std::vector<AXElement> list;
    for (const auto& item : value_) {
        auto e = elementFrom(item, timeout_);
        if (!e) return std::nullopt;
        list.push_back(std::move(*e));
    }
    return list;
}

std::optional<AXPoint> AXAttributeValue::point() const {
    auto p = pairFrom(value_, "point");
    if (!p) return std::nullopt;
    return AXPoint{p->first, p->second};
}

std::optional<AXSize> AXAttributeValue::size() const {
    auto p = pairFrom(value_, "size");
    if (!p) return std::nullopt;
    return AXSize{p->first, p->second};
}

std::u16string utf16Units(std::string_view utf8) {
    std::u16string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = 0xFFFD;
        std::size_t length = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
            length = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
            char32_t value = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
            bool ok = i + length <= utf8.size();
            for (std::size_t k = 1; ok && k < length; ++k) {
                const auto next = static_cast<unsigned char>(utf8[i + k]);
                ok = (next >> 6) == 0x2;
                value = (value << 6) | (next & 0x3F);
            }
            const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
            if (ok && value >= minimum && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                cp = value;
            } else {
                length = 1;
            }
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

std::string utf8FromUnits(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

}  // namespace companion::platform

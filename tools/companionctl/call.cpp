// One call to the agent: sent, then every frame handled as it arrives (the
// notifications of a watched call are printed while it runs), Ctrl-C and
// SIGTERM taken as events beside the connection, and the answer printed.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ctl.h"
#include "service/client.h"
#include "service/json_values.h"

namespace companion::ctl {

using nlohmann::json;
using service::CallOutcome;
using service::ClientEvent;
using service::OperationInfo;

namespace {

std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string byteText(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

std::string durationText(double seconds) {
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, s / 60 % 60);
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lds", s);
    }
    return text;
}

double number(const json& stats, const char* key) {
    const auto found = stats.find(key);
    return found != stats.end() && found->is_number() ? found->get<double>() : 0;
}

// The progress line of one of rclone's statistics records.
std::string progressLine(const std::string& id, const json& stats) {
    std::string line = id + ": " + std::to_string(static_cast<long>(number(stats, "transfers"))) + "/" +
                       std::to_string(static_cast<long>(number(stats, "totalTransfers"))) + " files, " +
                       byteText(number(stats, "bytes")) + " of " + byteText(number(stats, "totalBytes")) + ", " +
                       byteText(number(stats, "speed")) + "/s";
    const auto eta = stats.find("eta");
    line += eta != stats.end() && eta->is_number() ? ", " + durationText(eta->get<double>()) + " left" : ", -";
    if (const double checks = number(stats, "checks"); checks > 0) {
        line += ", " + std::to_string(static_cast<long>(checks)) + " checked";
    }
    if (const double deletes = number(stats, "deletes"); deletes > 0) {
        line += ", " + std::to_string(static_cast<long>(deletes)) + " deleted";
    }
    if (const double errors = number(stats, "errors"); errors > 0) {
        line += ", " + std::to_string(static_cast<long>(errors)) + (errors == 1 ? " error" : " errors");
    }
    return line;
}

// One of rclone's log records as a person reads it: its level when it is
// not a plain notice, the object it is about, its message.
std::string logLine(const json& record) {
    std::string out;
    const std::string level = record.value("level", "");
    if (level == "error" || level == "critical" || level == "warning") out += level + ": ";
    if (const auto object = record.find("object"); object != record.end() && object->is_string()) {
        out += object->get<std::string>() + ": ";
    }
    out += record.value("msg", "");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Prints replies and notifications: JSON lines, or escaped text, and on a
// terminal a sync's statistics as one line that is rewritten in place.
class Printer {
public:
    Printer(const OperationInfo& op, const CallOptions& options)
        : op_(op), options_(options), terminal_(::isatty(STDOUT_FILENO) == 1) {}

    void notification(const service::ClientNotification& n) {
        const bool syncLine = n.info->selector == "syncOutput:line:" && n.arguments.size() == 2 &&
                              n.arguments[0].is_string() && n.arguments[1].is_string();
        if (terminal_ && syncLine) {
            const std::string& text = n.arguments[1].get_ref<const std::string&>();
            const json record = json::parse(text, nullptr, false);
            if (record.is_object() && record.contains("stats") && record["stats"].is_object()) {
                progress_ = progressLine(n.arguments[0].get<std::string>(), record["stats"]);
                drawProgress();
                return;
            }
            line(record.is_object() ? logLine(record) : escapedText(text));
            return;
        }
        if (options_.text) {
            std::string out(n.info->selector);
            for (const auto& a : n.arguments)
                out += "\t" + (a.is_string() ? escapedText(a.get<std::string>()) : dumped(a));
            line(out);
            return;
        }
        line(dumped(json{{"notification", std::string(n.info->selector)}, {"arguments", n.arguments}}));
    }

    void answer(const CallOutcome& outcome) {
        endProgress();
        if (outcome.status == CallOutcome::Status::sent) {
            if (!options_.text) std::puts("[]");
        } else if (!options_.text) {
            std::puts(dumped(outcome.values).c_str());
        } else {
            for (std::size_t i = 0; i < outcome.values.size() && i < op_.replies.size(); ++i) {
                std::puts(textValue(op_.replies[i], outcome.values[i]).c_str());
            }
        }
        std::fflush(stdout);
    }

    // Before a message on standard error: the progress line ends first.
    void endProgress() {
        if (!shown_) return;
        std::fputs("\n", stdout);
        std::fflush(stdout);
        shown_ = false;
    }

private:
    static std::string textValue(wire::WireType type, const json& value) {
        if (type == wire::WireType::Data && value.is_string()) {
            if (auto bytes = service::base64Decode(value.get<std::string>())) {
                return escapedText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            }
        }
        if (value.is_string()) return escapedText(value.get<std::string>());
        return dumped(value);
    }

    void line(const std::string& text) {
        if (shown_) std::fputs("\r\033[K", stdout);
        std::puts(text.c_str());
        if (shown_) drawProgress();
        std::fflush(stdout);
    }

    void drawProgress() {
        // A line wider than the terminal would wrap, and \r would then
        // rewrite only its last part.
        winsize size{};
        std::string text = progress_;
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
            text.resize(size.ws_col - 1);
        }
        std::fputs(("\r" + text + "\033[K").c_str(), stdout);
        std::fflush(stdout);
        shown_ = true;
    }

    const OperationInfo& op_;
    const CallOptions& options_;
    const bool terminal_;
    std::string progress_;
    bool shown_ = false;
};

// Leaves by the signal itself, so that a shell running a loop of these
// sees the interruption and stops too.
[[noreturn]] void endBySignal(int signalNumber) {
    std::fflush(stdout);
    ::signal(signalNumber, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signalNumber);
    std::_Exit(128 + signalNumber);
}

int failure(Printer& printer, const std::string& message) {
    printer.endProgress();
    std::fprintf(stderr, "companionctl: %s\n", message.c_str());
    return kFailed;
}

}  // namespace

int runCall(const OperationInfo& op, const std::vector<std::string>& words, const CallOptions& options) {
    Printer printer(op, options);
    std::string error;
    auto client = service::ServiceClient::connect(&error);
    if (!client) {
        return failure(printer,
                       "cannot reach the companion agent: " + error + " (companionctl doctor checks the setup)");
    }

    // Ctrl-C and SIGTERM arrive as readable data beside the socket: blocked
    // here, so they never cut a frame in two.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &endSignals, nullptr);
    const int signals = ::signalfd(-1, &endSignals, SFD_CLOEXEC);

    const auto callId = client->send(op, words, &error);
    if (!callId) return failure(printer, error);
    // A one-way call is taken once a greeting sent after it is answered
    // (calls are served in order): its refusal would have come first.
    std::optional<std::uint64_t> barrier;
    if (!op.hasReply) {
        barrier = client->send(*service::operationByOrdinal(static_cast<std::uint16_t>(service::Op::helloWithReply)),
                               {}, &error);
        if (!barrier) return failure(printer, error);
    }
    const bool isSync = op.ordinal == static_cast<std::uint16_t>(service::Op::rcloneSyncWithId);
    int interrupted = 0;    // the signal that asked for the end
    bool answered = false;  // the call's answer printed (--follow goes on)
    std::optional<std::uint64_t> cancel;

    auto answer = [&](const CallOutcome& outcome) -> std::optional<int> {
        switch (outcome.status) {
            case CallOutcome::Status::replied:
            case CallOutcome::Status::sent:
                printer.answer(outcome);
                break;
            case CallOutcome::Status::unsupported:
                return failure(printer, std::string(op.selector) + " is not supported by this agent");
            default:
                return failure(printer, outcome.reason);
        }
        if (interrupted) endBySignal(interrupted);
        answered = true;
        if (!options.follow) return kAnswered;
        return std::nullopt;
    };

    for (;;) {
        // What has arrived is handled first; then both sources are waited on.
        const ClientEvent event = client->nextEvent(std::chrono::steady_clock::now());
        switch (event.kind) {
            case ClientEvent::Kind::notification:
                if (options.watch) printer.notification(event.notification);
                continue;
            case ClientEvent::Kind::answer:
                if (event.callId == *callId && op.hasReply) {
                    if (auto status = answer(event.outcome)) return *status;
                } else if (event.callId == *callId) {
                    // The refusal of a one-way call.
                    if (auto status = answer(event.outcome)) return *status;
                } else if (barrier && event.callId == *barrier) {
                    CallOutcome taken;
                    taken.status = CallOutcome::Status::sent;
                    if (auto status = answer(taken)) return *status;
                } else if (cancel && event.callId == *cancel) {
                    printer.endProgress();
                    std::fprintf(stderr, "companionctl: the agent refused the cancel: %s\n",
                                 event.outcome.reason.c_str());
                }
                continue;
            case ClientEvent::Kind::closed:
                return failure(printer, event.outcome.reason);
            case ClientEvent::Kind::timeout:
                break;
        }
        pollfd ready[2] = {{client->connection().fd(), POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) return failure(printer, "poll failed");
        if ((ready[1].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signalNumber = static_cast<int>(info.ssi_signo);
        // After the answer, a signal is how --follow ends.
        if (answered) return kAnswered;
        if (interrupted || !isSync) endBySignal(signalNumber);
        interrupted = signalNumber;
        printer.endProgress();
        std::fprintf(stderr,
                     "companionctl: cancelling sync '%s'; waiting for it to stop (Ctrl-C again leaves at once)\n",
                     words[0].c_str());
        cancel = client->send(*service::operationByOrdinal(static_cast<std::uint16_t>(service::Op::cancelSyncWithId)),
                              {words[0]}, &error);
        if (!cancel) return failure(printer, error);
    }
}

std::string escapedText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto hex = [&out](unsigned char c) {
        char text[8];
        std::snprintf(text, sizeof text, "\\x%02X", c);
        out += text;
    };
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        hex(c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A well-formed sequence is kept whole; anything else is one byte.
        std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool whole = length != 0 && i + length <= bytes.size();
        std::uint32_t code = whole ? (c & (0x7Fu >> length)) : 0;
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            whole = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
        whole = whole && code >= kLowest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!whole) {
            hex(c);
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace companion::ctl

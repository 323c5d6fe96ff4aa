// An X server of the test's own (Xvfb), so that the setup window is placed
// and drawn by a real display server and its geometry read back from it, as
// a person would see it; and xwininfo's view of a window on it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/os/child_process.h"

namespace companion::testing {

class VirtualDisplay {
public:
    static constexpr int kWidth = 1600;
    static constexpr int kHeight = 1000;
    static constexpr const char* kServer = "/usr/bin/Xvfb";
    static constexpr const char* kWindowInfo = "/usr/bin/xwininfo";

    // A running server, or nothing with the reason in *why (Xvfb or xwininfo
    // missing, or the server did not come up).
    static std::unique_ptr<VirtualDisplay> start(std::string* why) {
        if (::access(kServer, X_OK) != 0) {
            *why = std::string(kServer) + " is not installed (Debian package xvfb)";
            return nullptr;
        }
        if (::access(kWindowInfo, X_OK) != 0) {
            *why = std::string(kWindowInfo) + " is not installed (Debian package x11-utils)";
            return nullptr;
        }
        platform::SpawnOptions options;
        options.executable = kServer;
        // The server picks a free display and writes its number on fd 1.
        options.arguments = {
            "-displayfd", "1",  "-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
            "-nolisten",  "tcp"};
        options.stdoutMode = platform::SpawnOptions::Stdio::pipe;
        options.stderrMode = platform::SpawnOptions::Stdio::null;
        auto process = platform::Process::spawn(options, why);
        if (!process) return nullptr;
        std::string number;
        const int fd = process->fd(platform::Stream::output);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[32];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            number.append(chunk, static_cast<std::size_t>(n));
        }
        if (number.find('\n') == std::string::npos) {
            *why = "Xvfb gave no display number";
            process->signal(SIGKILL);
            process->waitUntilExit();
            return nullptr;
        }
        number.erase(number.find('\n'));
        return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(std::move(*process), ":" + number));
    }

    ~VirtualDisplay() {
        process_.terminate();
        if (!process_.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
            process_.signal(SIGKILL);
            process_.waitUntilExit();
        }
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // The DISPLAY value, ":N".
    const std::string& name() const { return name_; }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // The window titled `title` that is mapped and viewable, as the server
    // places it; nothing when there is none (or xwininfo is missing).
    std::optional<Geometry> windowTitled(const std::string& title) const {
        const std::string tree = windowInfo({"-root", "-tree"});
        // 0x400006 "TITLE": ("class" "Class")  540x578+530+211  +530+211
        static const std::regex line(
            R"re(^\s*(0x[0-9a-fA-F]+) "(.*)":.*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)re");
        std::size_t at = 0;
        while (at < tree.size()) {
            std::size_t end = tree.find('\n', at);
            if (end == std::string::npos) end = tree.size();
            const std::string text = tree.substr(at, end - at);
            at = end + 1;
            std::smatch m;
            if (!std::regex_match(text, m, line) || m[2] != title) continue;
            // The toolkit's own helper windows carry the title too; only the
            // mapped one is the window.
            if (auto geometry = windowWithId(m[1])) return geometry;
        }
        return std::nullopt;
    }
    // The window `id` ("0x…" or decimal) when it is viewable.
    std::optional<Geometry> windowWithId(const std::string& id) const {
        const std::string out = windowInfo({"-id", id});
        if (out.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
        auto field = [&out](const char* name) -> std::optional<int> {
            std::smatch m;
            if (!std::regex_search(out, m, std::regex(std::string(name) + ":\\s+(-?[0-9]+)"))) return std::nullopt;
            return std::stoi(m[1]);
        };
        const auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
        const auto w = field("Width"), h = field("Height");
        if (!x || !y || !w || !h) return std::nullopt;
        return Geometry{*x, *y, *w, *h};
    }

    // xwininfo's output for the display, "" when it does not run.
    std::string windowInfo(std::vector<std::string> arguments) const {
        platform::SpawnOptions options;
        options.executable = kWindowInfo;
        options.arguments = {"-display", name_};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.stderrMode = platform::SpawnOptions::Stdio::null;
        std::string error;
        auto process = platform::Process::spawn(options, &error);
        if (!process) return "";
        std::string out;
        const int fd = process->fd(platform::Stream::output);
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
        return process->waitUntilExit() == platform::Termination{platform::TerminationReason::exit, 0} ? out : "";
    }

private:
    VirtualDisplay(platform::Process process, std::string name)
        : process_(std::move(process)), name_(std::move(name)) {}
    platform::Process process_;
    std::string name_;
};

}  // namespace companion::testing

// The desktop program (tools/desktop) with a scene a test writes: started in
// a folder of the test's, stopped when it goes; its record read back.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/standins/accessibility.h"
#include "platform/os/child_process.h"

namespace companion::testing {

inline std::string desktopExecutable() { return std::string(COMPANION_BUILD_DIR) + "/companion-desktop"; }

class DesktopProgram {
public:
    // Writes `scene` to DIR/scene.json and starts the program on DIR/desktop.sock.
    DesktopProgram(const std::string& dir, nlohmann::json scene) : socket_(dir + "/desktop.sock"), client_(socket_) {
        std::ofstream(dir + "/scene.json") << scene.dump(2);
        platform::SpawnOptions options;
        options.executable = desktopExecutable();
        options.arguments = {socket_, dir + "/scene.json"};
        options.stdoutMode = platform::SpawnOptions::Stdio::null;
        options.stderrMode = platform::SpawnOptions::Stdio::inherit;
        std::string error;
        process_ = platform::Process::spawn(options, &error);
        if (!process_) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && process_->isRunning()) {
            if (client_.request({{"op", "record"}}, std::chrono::seconds(1))) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~DesktopProgram() {
        if (process_) {
            process_->terminate();
            process_->waitUntilExit();
        }
    }
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;

    bool ready() const { return ready_; }
    const std::string& socketPath() const { return socket_; }
    // A desktop client in this process (a fresh process's view of trust).
    platform::Desktop& client() { return client_; }

    // A control request ({"op":"click",...}); its answer.
    nlohmann::json control(nlohmann::json request) {
        return client_.request(request, std::chrono::seconds(5)).value_or(nlohmann::json());
    }
    // Everything recorded so far.
    std::vector<nlohmann::json> record() {
        auto answer = control({{"op", "record"}});
        std::vector<nlohmann::json> out;
        if (answer.contains("record")) {
            for (const auto& entry : answer["record"]) out.push_back(entry);
        }
        return out;
    }
    // The recorded entries whose fields include all of `pattern`'s.
    std::vector<nlohmann::json> recorded(nlohmann::json pattern) {
        std::vector<nlohmann::json> out;
        for (const auto& entry : record()) {
            bool match = true;
            for (const auto& [key, value] : pattern.items()) {
                if (!entry.contains(key) || entry[key] != value) match = false;
            }
            if (match) out.push_back(entry);
        }
        return out;
    }

private:
    std::string socket_;
    platform::Desktop client_;
    std::optional<platform::Process> process_;
    bool ready_ = false;
};

// Scene pieces.
inline nlohmann::json point(double x, double y) { return {{"point", {x, y}}}; }
inline nlohmann::json size(double w, double h) { return {{"size", {w, h}}}; }
inline nlohmann::json ref(const std::string& id) { return {{"ref", id}}; }

}  // namespace companion::testing

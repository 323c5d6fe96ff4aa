// The script host stand-in of tests/helpers/admin_script_host.cpp, installed
// at usr/bin/osascript under a test's system root: administrator runs really
// run their shell line; the user's answer at the password prompt is ours to
// set; every script it got can be read back.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_tool.h"

namespace companion::testing {

struct HostCall {
    std::string script;
    std::optional<std::string> line;  // the shell line of an administrator run
    long long at = 0;                 // CLOCK_MONOTONIC ns when it began
};

class AdminScriptHost {
public:
    explicit AdminScriptHost(const std::string& systemRoot) : path_(systemRoot + "/usr/bin/osascript") {
        installHelper("admin_script_host", path_);
        std::error_code ignored;
        std::filesystem::remove(path_ + ".calls", ignored);
    }

    // The user dismisses the password prompt.
    void cancelPrompt() const { write(".prompt", "cancel"); }
    // The user types `password` at the prompt.
    void typePassword(const std::string& password) const { write(".prompt", "password " + password); }
    // How scripts other than administrator runs are answered.
    void answerScripts(const std::string& output, const std::string& errorOutput, int status) const {
        write(".answer", nlohmann::json{{"stdout", output}, {"stderr", errorOutput}, {"status", status}}.dump());
    }

    std::vector<HostCall> calls() const {
        std::vector<HostCall> out;
        std::ifstream in(path_ + ".calls");
        for (std::string text; std::getline(in, text);) {
            const auto record = nlohmann::json::parse(text, nullptr, false);
            if (!record.is_object()) continue;
            HostCall call;
            call.script = fromHex(record["script"].get<std::string>());
            if (record["line"].is_string()) call.line = fromHex(record["line"].get<std::string>());
            call.at = record.value("at", 0LL);
            out.push_back(std::move(call));
        }
        return out;
    }

    const std::string& path() const { return path_; }

private:
    void write(const std::string& suffix, const std::string& text) const {
        std::ofstream(path_ + suffix + ".tmp", std::ios::binary) << text;
        std::filesystem::rename(path_ + suffix + ".tmp", path_ + suffix);
    }

    std::string path_;
};

}  // namespace companion::testing

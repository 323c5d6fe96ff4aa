// The script host stand-in (tests/helpers/system_script_host.cpp) installed
// at usr/bin/osascript under a test's system root: it runs administrator
// shell lines, keeps login items, and records every script it was given.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_tool.h"

namespace companion::testing {

class ScriptHost {
public:
    explicit ScriptHost(const std::string& systemRoot) : path_(systemRoot + "/usr/bin/osascript") {
        installHelper("system_script_host", path_);
        std::error_code ignored;
        std::filesystem::remove(path_ + ".scripts", ignored);
        std::filesystem::remove(path_ + ".mode", ignored);
    }

    // "cancel", "fail", or "" to run what the scripts ask.
    void mode(const std::string& mode) const { std::ofstream(path_ + ".mode") << mode; }
    void loginItems(const std::vector<std::string>& lines) const {
        std::ofstream out(path_ + ".login-items");
        for (const auto& line : lines) out << line << "\n";
    }
    std::string loginItemsFile() const {
        std::ifstream in(path_ + ".login-items");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<std::string> scripts() const {
        std::vector<std::string> out;
        std::ifstream in(path_ + ".scripts");
        for (std::string line; std::getline(in, line);) {
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_object()) continue;
            out.push_back(fromHex(record["script"].get<std::string>()));
        }
        return out;
    }

private:
    std::string path_;
};

}  // namespace companion::testing

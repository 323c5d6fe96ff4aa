// Stand-ins for system tools: a helper program of tests/helpers copied to a
// fixed path under a test's system root; and the recording one
// (tests/helpers/recording_tool.cpp), told how to answer, with every call it
// got read back.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace companion::testing {

// The bytes a stand-in recorded as hex (two digits each).
inline std::string fromHex(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Copies the helper program `helper` (built from tests/helpers) to `path`,
// folders made as needed, executable.
inline void installHelper(const std::string& helper, const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(std::string(COMPANION_HELPERS_DIR) + "/" + helper, path,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
}

struct ToolCall {
    std::vector<std::string> arguments;  // without argv[0]
    std::string program;                 // argv[0]
    std::string input;                   // standard input, every byte
    std::map<std::string, std::string> environment;
    long long at = 0;  // CLOCK_MONOTONIC nanoseconds when the call began
};

struct ToolAnswer {
    std::string output;
    std::string errorOutput;
    int status = 0;
    double delaySeconds = 0;
};

class RecordingTool {
public:
    // Copies the recorder to `systemRoot` + `absolutePath` (folders made as
    // needed) and forgets earlier calls there.
    RecordingTool(const std::string& systemRoot, const std::string& absolutePath) : path_(systemRoot + absolutePath) {
        installHelper("recording_tool", path_);
        clear();
    }

    const std::string& path() const { return path_; }

    // Every call answers this.
    void answer(const ToolAnswer& answer) const { answers({answer}); }
    // Call i answers entry i; the last entry answers every later call.
    void answers(const std::vector<ToolAnswer>& list) const {
        nlohmann::json all = nlohmann::json::array();
        for (const ToolAnswer& a : list) {
            all.push_back(
                {{"stdout", a.output}, {"stderr", a.errorOutput}, {"status", a.status}, {"delay", a.delaySeconds}});
        }
        std::ofstream(path_ + ".answers.tmp") << all.dump();
        std::filesystem::rename(path_ + ".answers.tmp", path_ + ".answers");
    }

    std::vector<ToolCall> calls() const {
        std::vector<ToolCall> out;
        std::ifstream in(path_ + ".calls");
        std::string line;
        while (std::getline(in, line)) {
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_object()) continue;
            ToolCall call;
            const auto& argv = record["argv"];
            for (std::size_t i = 0; i < argv.size(); ++i) {
                (i == 0 ? call.program : call.arguments.emplace_back()) = fromHex(argv[i].get<std::string>());
            }
            call.input = fromHex(record["stdin"].get<std::string>());
            call.at = record.value("at", 0LL);
            for (const auto& entry : record["env"]) {
                const std::string text = fromHex(entry.get<std::string>());
                const auto eq = text.find('=');
                if (eq != std::string::npos) call.environment[text.substr(0, eq)] = text.substr(eq + 1);
            }
            out.push_back(std::move(call));
        }
        return out;
    }

    // The argument lists alone, in call order.
    std::vector<std::vector<std::string>> argumentLists() const {
        std::vector<std::vector<std::string>> out;
        for (ToolCall& call : calls()) out.push_back(std::move(call.arguments));
        return out;
    }

    void clear() const {
        std::error_code ignored;
        std::filesystem::remove(path_ + ".calls", ignored);
    }

private:
    std::string path_;
};

}  // namespace companion::testing

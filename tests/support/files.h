// Files as tests read and write them: whole, byte for byte. Header-only, for
// test programs that do not link the test-support library.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace companion::testing {

// The bytes of the file at `path`; empty when it cannot be read. Read
// through operator<<, which turns a read error into a failed stream: the
// stream buffer throws on one (a /proc file of a process that just ended).
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Makes the folders above `path` and writes `text` as the whole file there;
// false when it could not be written.
inline bool writeText(const std::string& path, const std::string& text) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

// The lines of `text` without their '\n' (a last line without one too).
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace companion::testing

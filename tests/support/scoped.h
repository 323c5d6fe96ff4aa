// Small helpers every test program may use: an environment variable set for
// a scope, a temporary folder, bytes written as hex. Header-only, because
// only some test programs link the test-support library.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace companion::testing {

// Sets an environment variable (unsets it when `value` is null) and puts
// back what it was when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A new folder /tmp/PREFIX.XXXXXX, named by its real path (no links above
// it, so that paths resolved below it start with path()), removed with all
// it holds when it goes. path() is empty when the folder could not be made:
// callers that need it check made().
class TempDir {
public:
    explicit TempDir(std::string_view prefix) {
        std::string pattern = "/tmp/" + std::string(prefix) + ".XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(pattern, ec);
        path_ = ec ? pattern : real.string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // REQUIRES: `relative` does not start with '/'.
    std::string at(std::string_view relative) const { return path_ + "/" + std::string(relative); }

private:
    std::string path_;
};

// Lower-case hex of every byte, for messages and for comparing bytes that
// may not print.
inline std::string hexOf(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace companion::testing

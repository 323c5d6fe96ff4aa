#include "feature/environment.h"

#include <string>
#include <string_view>

extern char** environ;

namespace companion::feature {

platform::Environment processEnvironment() {
    platform::Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        // The first of duplicated names wins, as getenv() would answer.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

}  // namespace companion::feature

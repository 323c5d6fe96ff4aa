// Every text the setup application and the updater show: written in French,
// the French text being the key of the bundle's string tables. Shared by the
// setup window and the updater (which the agent links too: no window
// toolkit here).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace companion::platform {

class Bundle;

// The translation of `key` in the main bundle's tables (the key itself when
// there is none), with "%@" placeholders filled from `arguments` and "%%"
// read as "%". Word-suffix arguments ("s", "x", "es", "") written right
// after a letter are dropped when the interface language is not one that
// uses them (fr, en, es, pt). Thread-safe.
std::string localized(std::string_view key, const std::vector<std::string>& arguments = {});

// The same against `bundle` (nullptr: no tables, the localization "en").
std::string localizedIn(const platform::Bundle* bundle, std::string_view key,
                        const std::vector<std::string>& arguments = {});

// Tests: the bundle whose tables `localized` reads instead of the main
// bundle; nullptr: the main bundle again. REQUIRES: `bundle` outlives its use.
void setTextBundleForTesting(const platform::Bundle* bundle);

// `format` with "%%" -> "%", "%@" -> the next argument, "%N$@" -> argument N
// (from 1); a missing argument inserts nothing; any other conversion is
// copied as written.
std::string formatted(std::string_view format, const std::vector<std::string>& arguments);

// The arguments as `localized` passes them for a key shown in `localization`.
std::vector<std::string> adjustedArguments(std::string_view key, std::vector<std::string> arguments,
                                           std::string_view localization);

}  // namespace companion::platform

// String tables (Contents/Resources/<lang>.lproj/Localizable.strings) and
// the user's preferred languages, matched against a bundle's localizations.
//
// The table format: `"key" = "value";` pairs, /* */ and // comments, quoted
// texts with the escapes \" \\ \n \t \r \0, octal \NNN and \UXXXX (UTF-16
// units, surrogate pairs joined), unquoted keys and values of letters,
// digits and _ . - / : $ . UTF-8 (with or without a byte-order mark) or
// UTF-16 with a byte-order mark.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion::platform {

using StringsTable = std::map<std::string, std::string, std::less<>>;

// The pairs of a table, or nullopt (with the reason and its line in *error)
// when the text does not parse. A key given twice keeps its last value.
std::optional<StringsTable> parseStringsTable(std::string_view bytes, std::string* error = nullptr);

// The user's languages as BCP 47 tags ("fr-FR", "pt-BR", "de"), most
// preferred first: LANGUAGE (a colon-separated list) when set, otherwise the
// first set of LC_ALL, LC_MESSAGES, LANG. Encodings and modifiers are
// dropped ("fr_FR.UTF-8@euro" -> "fr-FR"); "C" and "POSIX" name no language.
std::vector<std::string> preferredLanguagesFromEnvironment();

// The localizations of a bundle to use for `preferred`, best first: for the
// first preferred language that any of `available` serves, the available
// names that serve it (an exact match, then the same language and region, then
// the bare language, then the same language with another region). When none
// is served: `developmentRegion` when available, else the first available.
// Names compare without case and with "_" and "-" alike.
std::vector<std::string> preferredLocalizations(const std::vector<std::string>& available,
                                                const std::vector<std::string>& preferred,
                                                std::string_view developmentRegion);

}  // namespace companion::platform

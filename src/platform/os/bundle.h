// Application bundles in the macOS layout, read from real folders:
//   X.app/Contents/Info.plist            (XML or binary property list)
//   X.app/Contents/MacOS/<CFBundleExecutable>
//   X.app/Contents/Resources/            (<lang>.lproj string tables...)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace companion::platform {

// The bundle X.app of an executable from its path alone: `executablePath` must
// be absolute and read "/.../X.app/Contents/MacOS/NAME" with no empty, "." or
// ".." component (nothing is standardised: a path that would need it is
// refused, so that what is checked is what the kernel names). Nothing is read
// from the file system. The one rule for "the bundle of this executable".
std::optional<std::string> bundlePathForExecutable(std::string_view executablePath);

// Bounds for a property list from a file another program may have written,
// checked before the property-list library sees a byte, without recursion.
struct PropertyListLimits {
    std::size_t maxBytes = 1u << 20;
    int maxDepth = 32;               // containers inside containers
    std::size_t maxObjects = 65536;  // objects reached, counting each reference
};

// nullopt when `bytes` is within `limits` and has the shape of a binary or XML
// property list; otherwise the reason it is refused.
std::optional<std::string> propertyListRefusal(std::string_view bytes, const PropertyListLimits& limits = {});

class Bundle {
public:
    // The values of Info.plist that are exposed: scalars and arrays of
    // strings. Integers are signed (a property-list integer above INT64_MAX
    // wraps). Dictionaries, data, dates and mixed arrays are not exposed.
    using InfoValue = std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>>;
    using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

    // The exposed values of a property list whose root is a dictionary, read
    // within `limits`; nullopt (and *error when given) otherwise.
    static std::optional<InfoDictionary> parseInfo(std::string_view bytes, const PropertyListLimits& limits = {},
                                                   std::string* error = nullptr);

    // The bundle at `path` (a relative path is taken from the current folder;
    // the stored path is standardised). nullopt unless `path` is a folder. A
    // missing, unreadable or refused Info.plist (PropertyListLimits) leaves
    // the information dictionary empty.
    static std::optional<Bundle> open(std::string_view path);

    // The bundle whose main executable is `executablePath`: the path must
    // pass bundlePathForExecutable and the bundle's Info.plist must name
    // <name> as CFBundleExecutable. nullopt otherwise.
    static std::optional<Bundle> forExecutable(std::string_view executablePath);

    // The bundle of the running executable, computed once (thread-safe) and
    // kept; nullopt for a program that does not run from a bundle.
    static const std::optional<Bundle>& mainBundle();

    const std::string& bundlePath() const { return bundlePath_; }
    // CFBundleIdentifier when it is a string.
    std::optional<std::string> bundleIdentifier() const;
    // Contents/MacOS/<CFBundleExecutable> when that names an existing file.
    std::optional<std::string> executablePath() const;
    // Contents/Resources (whether it exists or not).
    std::string resourcePath() const;
    // Names of the "<name>.lproj" folders in Resources, sorted.
    std::vector<std::string> localizations() const;

    // The localizations to use for the user's languages, best first
    // (preferredLocalizations of strings_table.h with
    // preferredLanguagesFromEnvironment and CFBundleDevelopmentRegion), read
    // once for this bundle.
    std::vector<std::string> preferredLocalizations() const;
    // localizedStringForKey:value:table: the value of `key` in
    // Resources/<localization>.lproj/<table>.strings ("Localizable" when
    // `table` is empty) of the first preferred localization whose table has
    // it; otherwise `value`, or `key` when `value` is empty. Tables are read
    // once; a table that does not parse counts as empty. Thread-safe.
    std::string localizedString(std::string_view key, std::string_view value = {}, std::string_view table = {}) const;

    // The value for `key` only when it is a string.
    std::optional<std::string> infoString(std::string_view key) const;
    std::optional<InfoValue> infoValue(std::string_view key) const;

private:
    Bundle(std::string path, InfoDictionary info) : bundlePath_(std::move(path)), info_(std::move(info)) {}

    struct LocalizationCache;
    static std::shared_ptr<LocalizationCache> newLocalizationCache();

    std::string bundlePath_;
    InfoDictionary info_;
    std::shared_ptr<LocalizationCache> localization_ = newLocalizationCache();
};

}  // namespace companion::platform

#include "care/finder_preferences.h"

#include <string>
#include <variant>

namespace companion::care {

using platform::Preferences;
using platform::PreferenceValue;

bool readsAsTrue(const std::optional<PreferenceValue>& value) {
    if (!value) return false;
    if (const bool* b = std::get_if<bool>(&*value)) return *b;
    // Only 1 itself counts: 2 or 0.5 reads as false, although C++ would convert either to true.
    if (const std::int64_t* n = std::get_if<std::int64_t>(&*value)) return *n == 1;
    if (const double* d = std::get_if<double>(&*value)) return *d == 1.0;
    return false;
}

namespace {

// The domain's name, made once and kept for the life of the process.
const std::string& desktopServicesDomain() {
    static const std::string domain(kDesktopServicesDomain);
    return domain;
}

bool readKey(std::string_view key, std::string_view domain) { return readsAsTrue(Preferences::copyValue(key, domain)); }

}  // namespace

DesktopServices FinderPreferences::desktopServices() {
    const std::string& domain = desktopServicesDomain();
    (void)Preferences::synchronize(domain);
    return {readKey(kNoNetworkStoresKey, domain), readKey(kNoUSBStoresKey, domain)};
}

bool FinderPreferences::setDesktopServices(bool noNetworkStores, bool noUSBStores) {
    const std::string& domain = desktopServicesDomain();
    // An empty optional stands for removing the key, so switching a setting off leaves no explicit
    // false behind.
    const auto valueFor = [](bool on) { return on ? std::optional<PreferenceValue>(true) : std::nullopt; };
    // Our domains are written through at once: a write that failed would
    // leave nothing for synchronize to report, so its result counts too.
    const bool network = Preferences::setValue(kNoNetworkStoresKey, valueFor(noNetworkStores), domain);
    const bool usb = Preferences::setValue(kNoUSBStoresKey, valueFor(noUSBStores), domain);
    // Runs even when a write above failed: the results are combined only afterwards, so one failed
    // key does not keep the other from being written.
    const bool synchronized = Preferences::synchronize(domain);
    return network && usb && synchronized;
}

bool FinderPreferences::removesOldTrash() {
    (void)Preferences::synchronize(kFinderDomain);
    return readKey(kRemoveOldTrashKey, kFinderDomain);
}

bool FinderPreferences::setRemovesOldTrash(bool removes) {
    const bool written = Preferences::setValue(kRemoveOldTrashKey, PreferenceValue(removes), kFinderDomain);
    // Called before the results are combined, so a failed write does not skip it.
    const bool synchronized = Preferences::synchronize(kFinderDomain);
    return written && synchronized;
}

}  // namespace companion::care

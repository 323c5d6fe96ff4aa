// The Finder's settings the client may read and change: whether folder
// settings files are written on network and USB volumes, and whether the
// Finder empties Trash items older than 30 days. Each is a key of a
// preference domain of the current user; every call reads or writes the
// domain's file at once (quick: the session runs them on the connection's
// queue).
#pragma once

#include <optional>
#include <string_view>

#include "feature/reply.h"
#include "platform/standins/preferences.h"

namespace companion::care {

inline constexpr std::string_view kDesktopServicesDomain = "com.apple.desktopservices";
inline constexpr std::string_view kNoNetworkStoresKey = "DSDontWriteNetworkStores";
inline constexpr std::string_view kNoUSBStoresKey = "DSDontWriteUSBStores";
inline constexpr std::string_view kFinderDomain = "com.apple.finder";
inline constexpr std::string_view kRemoveOldTrashKey = "FXRemoveOldTrashItems";

// True only for a boolean true or a number equal to 1; a missing key, any
// other number and any other kind of value read as false.
bool readsAsTrue(const std::optional<platform::PreferenceValue>& value);

struct DesktopServices {
    bool noNetworkStores = false;
    bool noUSBStores = false;
};

// The rows answer from the static reads and writes below.
class FinderPreferences {
public:
    void desktopServicesWithReply(feature::Reply<bool, bool> reply) const {
        const DesktopServices settings = desktopServices();
        reply(settings.noNetworkStores, settings.noUSBStores);
    }
    void setDesktopServicesWithNoNetworkStores(bool noNetworkStores, bool noUSBStores,
                                               feature::Reply<bool> reply) const {
        reply(setDesktopServices(noNetworkStores, noUSBStores));
    }
    void finderRemovesOldTrashWithReply(feature::Reply<bool> reply) const { reply(removesOldTrash()); }
    void setFinderRemovesOldTrash(bool removes, feature::Reply<bool> reply) const {
        reply(setRemovesOldTrash(removes));
    }

    // desktopServicesWithReply:
    static DesktopServices desktopServices();
    // setDesktopServicesWithNoNetworkStores:noUSBStores:reply: -- each key
    // set to true, or removed for false.
    static bool setDesktopServices(bool noNetworkStores, bool noUSBStores);
    // finderRemovesOldTrashWithReply:
    static bool removesOldTrash();
    // setFinderRemovesOldTrash:reply: -- true or an explicit false, never a
    // removal.
    static bool setRemovesOldTrash(bool removes);
};

}  // namespace companion::care

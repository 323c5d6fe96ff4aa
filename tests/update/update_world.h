// What the updater's tests share: the HTTPS update server with its own
// certificate authority, release bundles and their squashfs disk images,
// a private session bus with a recording notification service, and
// byte-for-byte snapshots of a bundle.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/child_process.h"
#include "platform/standins/url_loading.h"

namespace companion::testing::updates {

// True when this process may loop-mount images (the disk-image stand-in).
bool canMountImages();

class UpdateServer {
public:
    // Certificates under `dir` (made once per folder) for the build's update
    // host, and the server listening on a free loopback port.
    static std::unique_ptr<UpdateServer> start(const std::string& dir);
    ~UpdateServer();

    // The settings that reach the server under the update host's name.
    platform::UrlSettings settings() const;
    const std::string& caFile() const { return caFile_; }
    std::string connectTo() const;
    int port() const { return port_; }

    // Serves `route` ({"file": PATH} or {"status": N, "body": TEXT}, "stall")
    // at `path` from now on; a null route removes it.
    void route(const std::string& path, const nlohmann::json& route);
    // Every request so far: {"method", "path", "headers"}.
    std::vector<nlohmann::json> requests() const;
    std::vector<std::string> requestedPaths() const;
    void forgetRequests();

private:
    UpdateServer() = default;
    std::string dir_;
    std::string caFile_;
    int port_ = 0;
    nlohmann::json routes_ = nlohmann::json::object();
    std::optional<platform::Process> process_;
};

struct BundleRecipe {
    std::int64_t build = 42;
    std::optional<std::string> buildText;  // CFBundleVersion verbatim, instead of `build`
    std::string version = "1.2";
    std::string identity = "good";  // a World identity
    std::string identifier = "es.quillorbit.tavio.companion";
    bool notarized = true;
    bool sign = true;
    // The main executable's contents is a copy of this file when given.
    std::optional<std::string> executableFrom;
    int resourceFiles = 12;                // Contents/Resources/file-N.txt
    std::uint64_t largeResourceBytes = 0;  // Contents/Resources/large.bin of this size when not 0
    bool stringTables = false;             // the shipped en.lproj and fr.lproj
};

// Builds the bundle at `path` (replacing what is there) and signs it.
void makeBundle(const std::string& path, const BundleRecipe& recipe);

// Signs the bundle's signature payload again with `identity` after `edit`
// changed its file list: a signer that does not keep to the rules (what
// signBundle refuses to sign), so that only the verifier stands in the way.
void signEditedListing(const std::string& path, const std::string& identity,
                       const std::function<void(nlohmann::json& files)>& edit);

// A squashfs image of the folder `content` (its top level becomes the
// image's top level).
void makeImage(const std::string& content, const std::string& imagePath);
std::string sha256Hex(const std::string& path);

// Installs the disk-image stand-in at usr/bin/hdiutil under `systemRoot`.
void installDiskImageTool(const std::string& systemRoot);

// Every item under `root`: relative path -> kind, mode and contents (or link
// target), so that two snapshots are equal only when the trees are.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshot(const std::string& root);

// Names in `dir` that begin with `prefix`.
std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix);
// Mount points at or below `dir`.
std::vector<std::string> mountsBelow(const std::string& dir);

// A private session bus and the recording notification service on it.
class NotificationBus {
public:
    // `response` as notification_server takes it ("none", "update", ...).
    static std::unique_ptr<NotificationBus> start(const std::string& dir, const std::string& response);
    ~NotificationBus();
    const std::string& address() const { return address_; }
    // Every Notify so far.
    std::vector<nlohmann::json> notifications() const;
    // Waits until at least `count` were recorded.
    bool waitForNotifications(std::size_t count, double seconds) const;

private:
    NotificationBus() = default;
    std::string address_;
    std::string recordFile_;
    std::optional<platform::Process> daemon_;
    std::optional<platform::Process> server_;
};

// The preference domain's file of the updater under `home`.
std::string updaterPreferencesFile(const std::string& home);

}  // namespace companion::testing::updates

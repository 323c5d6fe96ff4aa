/*
 * Answers whether the running executable is trusted, from a JSON scene file named by an
 * environment variable. Each question loads the scene again, takes its list of trusted paths and
 * looks for this executable among them. Nothing is cached, and a failure at any step ends in "not
 * trusted".
 */
#include "platform/desktop.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/locations.h"

namespace companion::platform {
namespace {

constexpr size_t kMaxSceneBytes = 4u << 20;

std::optional<nlohmann::json> loadScene() {
    const char* path = std::getenv("COMPANION_DESKTOP_SCENE");
    if (path == nullptr || *path == '\0') return std::nullopt;
    auto text = readFile(path, kMaxSceneBytes);
    if (!text) return std::nullopt;
    // With exceptions off, malformed text comes back as a discarded value, tested below.
    nlohmann::json scene = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (scene.is_discarded() || !scene.is_object()) return std::nullopt;
    return scene;
}

}  // namespace

// Empty optional means no usable scene; an empty list means a scene whose "trusted" is missing,
// not an array or without strings. Entries that are not strings are skipped.
std::optional<std::vector<std::string>> trustedExecutables() {
    auto scene = loadScene();
    if (!scene) return std::nullopt;
    std::vector<std::string> paths;
    try {
        auto it = scene->find("trusted");
        if (it == scene->end() || !it->is_array()) return paths;
        for (const auto& entry : *it) {
            if (entry.is_string()) paths.push_back(entry.get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return paths;
}

bool isProcessTrusted() {
    auto trusted = trustedExecutables();
    if (!trusted || trusted->empty()) return false;
    auto self = currentExecutablePath();
    if (!self) return false;
    for (const auto& entry : *trusted) {
        // The scene may name the executable through a link (a temporary
        // folder behind a symbolic link, say); compare real paths.
        if (entry == *self || resolvingSymlinksInPath(entry) == *self) return true;
    }
    return false;
}

}  // namespace companion::platform

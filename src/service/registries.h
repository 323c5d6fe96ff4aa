// A session's registries of running mounts and synchronisations, as the
// features that start and stop them see them. The session keeps the maps and
// their lock to itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace companion::platform {
class RunningProcess;
}

namespace companion::service {

struct MountEntry {
    std::shared_ptr<platform::RunningProcess> process;
    std::string point;
};

class Registries {
public:
    virtual ~Registries() = default;
    // False when the identifier is taken (nothing changes).
    virtual bool addMount(const std::string& id, MountEntry entry) = 0;
    virtual std::optional<MountEntry> takeMount(const std::string& id) = 0;
    virtual bool addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) = 0;
    virtual std::shared_ptr<platform::RunningProcess> takeSync(const std::string& id) = 0;
};

}  // namespace companion::service

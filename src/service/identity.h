// Who the service is and whom it serves: the service's name and the signing
// requirement a client must satisfy, built from the client identifiers
// (policy/client_identifiers.h).
#pragma once

#include <string>
#include <string_view>

#include "policy/client_identifiers.h"

namespace companion::service {

// The companion's own signing identifier; the service name is the team
// identifier and this.
inline constexpr std::string_view kCompanionIdentifier = "es.quillorbit.tavio.companion";

// The listener's service name: team identifier + "." + kCompanionIdentifier.
std::string serviceName();
// The client signing requirement, built once per process.
const std::string& clientCodeSigningRequirement();

}  // namespace companion::service

namespace companion {
// Platform tests, test support and benchmarks name the service from outside
// its folder.
using service::clientCodeSigningRequirement;
using service::serviceName;
}  // namespace companion

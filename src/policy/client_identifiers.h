// The client's signing identifiers, which are also its container names: the
// service's signing requirement admits them, and the path rules find the
// client's containers by them.
#pragma once

#include <array>
#include <string_view>

namespace companion {

inline constexpr std::array<std::string_view, 3> kClientIdentifiers = {"es.quillorbit.tavio", "es.quillorbit.tavio.dev",
                                                                       "es.quillorbit.tavio.sandboxtest"};

}  // namespace companion

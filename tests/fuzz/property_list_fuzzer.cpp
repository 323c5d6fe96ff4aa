// Fuzzes the bounded property-list reader: any byte string is either refused
// by the checks made before the library parses or parsed by it, never a crash.
// Seeds worth starting from: a binary and an XML Info.plist (see
// tests/support/deep_plist.h for the shapes the checks must refuse).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/os/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    companion::platform::PropertyListLimits limits;
    limits.maxDepth = 8;  // small, so that the fuzzer reaches the bound often
    (void)companion::platform::Bundle::parseInfo(bytes, limits);
    return 0;
}

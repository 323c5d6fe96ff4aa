// Functions of a library opened at run time (dlopen), looked up by name.
#pragma once

#include <dlfcn.h>

namespace companion::platform {

// `out` is the function `name` of `library`, typed as `F`; false when the
// library has none of that name.
template <typename F>
bool resolveSymbol(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    return out != nullptr;
}

}  // namespace companion::platform

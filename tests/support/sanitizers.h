// Which sanitizer a test program was built with, for the few tests whose
// timing, memory figures or process model the sanitizer's runtime changes.
#pragma once

// GCC names a sanitizer by a macro, clang by a feature.
#if defined(__has_feature)
#define COMPANION_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define COMPANION_TEST_HAS_FEATURE(name) 0
#endif

namespace companion::testing {

#if defined(__SANITIZE_ADDRESS__) || COMPANION_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || COMPANION_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace companion::testing

#undef COMPANION_TEST_HAS_FEATURE

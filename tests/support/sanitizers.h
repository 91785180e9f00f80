#pragma once

// What a test needs to know of the sanitizers its build runs under.

// GCC names a sanitizer build with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define LT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LT_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef LT_ADDRESS_SANITIZER
#define LT_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define LT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LT_THREAD_SANITIZER 1
#endif
#endif
#ifndef LT_THREAD_SANITIZER
#define LT_THREAD_SANITIZER 0
#endif

namespace lt::test_support {

/// How many times longer work that allocates and frees much may take in this build than in an
/// optimised one: an unoptimised sanitizer build checks every access and frees memory several
/// times slower. Bounds a user would meet in the real program are stretched by it, no more.
inline constexpr int sanitizer_slowdown = LT_ADDRESS_SANITIZER || LT_THREAD_SANITIZER ? 5 : 1;

}  // namespace lt::test_support

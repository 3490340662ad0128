// Whether this test program is built with ThreadSanitizer, whose own background thread spends
// the process's processor time and which makes every step many times slower.
#pragma once

namespace pellawtest {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace pellawtest

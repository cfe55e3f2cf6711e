#pragma once
// Whether this build runs under AddressSanitizer: the test and the server are built alike.
// There, freed memory stays resident in the sanitizer's quarantine, so resident sizes bound
// nothing and the leak check is LeakSanitizer's own, at the server's exit.

namespace loadtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace loadtest

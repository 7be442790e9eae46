#pragma once

namespace kiv::test {

// For tests that only make sense on one platform; they skip with a reason on the other.
#ifdef _WIN32
inline constexpr bool k_windows = true;
#else
inline constexpr bool k_windows = false;
#endif

} // namespace kiv::test

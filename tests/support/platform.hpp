#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace kiv::test {

// For tests that only make sense on one platform; they skip with a reason on the other.
#ifdef _WIN32
inline constexpr bool k_windows = true;
#else
inline constexpr bool k_windows = false;
#endif

// True when this Windows program runs under Wine, whose emulation differs in a few places.
inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

} // namespace kiv::test

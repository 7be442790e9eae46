#include "base/text.hpp"

#include "platform/console.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
// shellapi.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace kiv::os {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // wchar_t is UTF-16 here; an unpaired surrogate becomes U+FFFD.
        arguments.push_back(utf16_to_utf8_lossy(reinterpret_cast<const char16_t*>(wide[i])));
    }
    LocalFree(wide);
    return arguments;
}

void use_binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // Messages end in a line feed alone, as on standard output.
    _setmode(_fileno(stderr), _O_BINARY);
}

} // namespace kiv::os

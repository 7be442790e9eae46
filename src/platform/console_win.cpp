#include "base/text.hpp"

#include "platform/console.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

// The C runtime's own splitting of the command line, in UTF-16: what a program with `wmain`
// receives. Declared by the runtime's startup code, not by a public header.
extern "C" {
struct KivStartupInfo {
    int new_mode;
};
_CRTIMP int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                                   KivStartupInfo* info);
}

namespace kiv::os {

// The runtime splits the command line by the rules that `argv` follows, which past `argv[0]` are
// CommandLineToArgvW's. That function would load shell32.dll at every start: under Wine, a
// program that does nothing but import it takes 1.5 times as long to start as one that does not.
// Wildcards are not expanded: "*" reaches the command as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    KivStartupInfo info{0};
    if (__wgetmainargs(&count, &wide, &environment, 0, &info) < 0 || wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // wchar_t is UTF-16 here. An unpaired surrogate stays as bytes that are not UTF-8, so
        // that the command refuses the argument as on POSIX, rather than work with an altered
        // text (a body with U+FFFD in its place).
        arguments.push_back(
            utf16_to_utf8_keeping_unpaired(reinterpret_cast<const char16_t*>(wide[i])));
    }
    return arguments;
}

void use_binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // Messages end in a line feed alone, as on standard output.
    _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

std::string last_error_text(const char* what) {
    return std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
}

} // namespace

Result<void> write_standard_output(std::string_view bytes) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return make_error("cannot write standard output: there is none");
    }
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(out, bytes.data(), chunk, &written, nullptr)) {
            return make_error(last_error_text("cannot write standard output"));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Result<std::size_t> read_standard_input(char* buffer, std::size_t size) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        return std::size_t{0};
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(in, buffer, chunk, &got, nullptr)) {
        // The writer of a pipe closed its end: that is the end of input.
        if (GetLastError() == ERROR_BROKEN_PIPE) {
            return std::size_t{0};
        }
        return make_error(last_error_text("cannot read standard input"));
    }
    return static_cast<std::size_t>(got);
}

// A console hands over a line at a time; a line of Ctrl-Z reads as nothing, the end of input.
Result<std::string> read_all_standard_input() {
    std::string content;
    std::string buffer(65536, '\0');
    for (;;) {
        auto got = read_standard_input(buffer.data(), buffer.size());
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return content;
        }
        content.append(buffer.data(), *got);
    }
}

} // namespace kiv::os

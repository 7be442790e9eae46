#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::os {

// The command-line arguments as UTF-8 texts, `argv[0]` first (Windows: from the wide command
// line, since `argv` holds the ANSI code page's bytes; POSIX: `argv` as it is).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Puts standard input and output in binary mode, so that bytes pass unchanged (Windows would
// otherwise turn "\n" into "\r\n" on output and stop reading input at a Ctrl-Z).
void use_binary_stdio();

// Writes all of `bytes` to standard output with the system's own calls, past the C library's
// buffer and its lock; blocks while the reader does not read.
Result<void> write_standard_output(std::string_view bytes);

// Reads what standard input has, up to `size` bytes, blocking until some come: the count, 0 at
// the end of input.
Result<std::size_t> read_standard_input(char* buffer, std::size_t size);

// All of standard input, byte for byte, up to its end. At a terminal that is the first end of
// input the user types: POSIX, Ctrl-D, also after text on a line (which the terminal hands on
// as that text without a line end, and a plain read to the end would wait for a second Ctrl-D);
// Windows, a line of Ctrl-Z in the console.
Result<std::string> read_all_standard_input();

} // namespace kiv::os

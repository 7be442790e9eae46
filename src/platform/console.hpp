#pragma once

#include <string>
#include <vector>

namespace kiv::os {

// The command-line arguments as UTF-8 texts, `argv[0]` first (Windows: from the wide command
// line, since `argv` holds the ANSI code page's bytes; POSIX: `argv` as it is).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Puts standard input and output in binary mode, so that bytes pass unchanged (Windows would
// otherwise turn "\n" into "\r\n" on output and stop reading input at a Ctrl-Z).
void use_binary_stdio();

} // namespace kiv::os

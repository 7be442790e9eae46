#include "platform/console.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace kiv::os {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// POSIX streams carry bytes unchanged already.
void use_binary_stdio() {}

Result<void> write_standard_output(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_error(std::string("cannot write standard output: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::size_t> read_standard_input(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return make_error(std::string("cannot read standard input: ") + std::strerror(errno));
        }
    }
}

Result<std::string> read_all_standard_input() {
    // A terminal in line mode hands over a line at a time, ended by a line end character, or
    // by Ctrl-D, which is not passed on: a read that ends otherwise was ended by Ctrl-D. The
    // buffer holds more than a terminal's longest line (4096 bytes on Linux).
    termios mode{};
    const bool lines = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &mode) == 0 &&
                       (mode.c_lflag & ICANON) != 0;
    const auto line_end = [&](char c) {
        const auto byte = static_cast<cc_t>(c);
        return c == '\n' || (mode.c_cc[VEOL] != _POSIX_VDISABLE && byte == mode.c_cc[VEOL])
#ifdef VEOL2
               || (mode.c_cc[VEOL2] != _POSIX_VDISABLE && byte == mode.c_cc[VEOL2])
#endif
            ;
    };
    std::string content;
    std::array<char, 65536> buffer{};
    for (;;) {
        auto got = read_standard_input(buffer.data(), buffer.size());
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return content;
        }
        content.append(buffer.data(), *got);
        if (lines && !line_end(buffer[*got - 1])) {
            return content;
        }
    }
}

} // namespace kiv::os

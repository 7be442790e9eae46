#include "platform/console.hpp"

#include <cerrno>
#include <cstring>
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

} // namespace kiv::os

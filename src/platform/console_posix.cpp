#include "platform/console.hpp"

namespace kiv::os {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// POSIX streams carry bytes unchanged already.
void use_binary_stdio() {}

} // namespace kiv::os

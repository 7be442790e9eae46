#include "platform/system.hpp"

namespace kiv::os {

System this_system() {
    return System::Posix;
}

} // namespace kiv::os

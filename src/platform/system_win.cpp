#include "platform/system.hpp"

namespace kiv::os {

System this_system() {
    return System::Windows;
}

} // namespace kiv::os

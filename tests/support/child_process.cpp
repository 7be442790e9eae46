#include "support/child_process.hpp"

namespace kiv::test {

std::uint32_t dead_pid() {
    ChildProcess child;
    child.kill_and_reap();
    return child.pid();
}

} // namespace kiv::test

#include "child.hpp"

namespace kiv::bench {

std::optional<test::Exit> run_child(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    std::chrono::seconds limit,
                                    const std::optional<std::string>& input) {
    auto child =
        test::Process::start(program, arguments, {.input = input, .output = test::Output::discard});
    if (!child) {
        return std::nullopt;
    }
    const test::Exit exit = child->finish(limit);
    if (exit.timed_out) {
        return std::nullopt;
    }
    return exit;
}

bool exited_zero(const std::optional<test::Exit>& exit) {
    return exit && exit->code == 0;
}

} // namespace kiv::bench

// What both platforms' child processes share; the halves are process_posix.cpp and
// process_win.cpp.
#include "support/process.hpp"

#include "common/files.hpp"

#include <stdexcept>
#include <utility>

namespace kiv::test {

std::string Process::captured(const std::string& piped, const std::filesystem::path& file) {
    return file.empty() ? piped : read_file(file).value_or("");
}

Process::Process(ChildPointer child) : m_child(std::move(child)) {}

Process::Process(Process&& other) noexcept : m_child(std::move(other.m_child)) {}

Process::~Process() {
    if (m_child) {
        kill();
    }
}

Exit Process::finish(std::chrono::milliseconds limit) {
    if (auto exit = wait(limit)) {
        return *exit;
    }
    Exit exit = kill();
    exit.timed_out = true;
    return exit;
}

Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments, std::string_view input,
                                  const std::map<std::string, std::string>& environment,
                                  std::chrono::milliseconds limit) {
    auto child = Process::start(
        program, arguments,
        {.environment = environment, .input = std::string(input), .console = Console::no_window});
    if (!child) {
        return forward_error(child);
    }
    const Exit exit = child->finish(limit);
    if (exit.timed_out) {
        return make_error("the child did not finish within the time limit");
    }
    return ProcessOutput{.exit_code = exit.code, .out = child->out(), .err = child->err()};
}

Process idle_process() {
#ifdef _WIN32
    // cmd.exe reads its commands from the held pipe and ends once the pipe closes. The tests
    // ask the system about its ID once it has ended.
    auto child = Process::start("cmd.exe", {"/q", "/k"},
                                {.hold_input = true,
                                 .output = Output::discard,
                                 .reap_until_gone = true,
                                 .ends_only_when_ended = true});
#else
    // Bounded: should the test process die without reaping it, the child still ends.
    auto child = Process::start("sleep", {"60"}, {.output = Output::discard});
#endif
    if (!child) {
        throw std::runtime_error("cannot start an idle child: " + child.error().message);
    }
    return std::move(*child);
}

std::uint32_t dead_pid() {
    auto child = idle_process();
    child.kill();
    return child.pid();
}

const char* kiv_program() {
#ifdef KIV_EXE
    return KIV_EXE;
#else
    return nullptr;
#endif
}

std::optional<std::string> missing_kiv_program() {
    if (kiv_program() == nullptr) {
        return "the kiv front end is not built";
    }
    return std::nullopt;
}

Result<Process> start_kiv(const std::vector<std::string>& arguments,
                          const std::filesystem::path& output_dir, const std::string& name,
                          bool output_gone) {
    if (auto missing = missing_kiv_program()) {
        return make_error(std::move(*missing));
    }
    return Process::start(kiv_program(), arguments,
                          {.output = Output::files,
                           .output_dir = output_dir,
                           .output_name = name,
                           .output_gone = output_gone,
                           .console = Console::own});
}

} // namespace kiv::test

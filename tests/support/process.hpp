#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

// How a child ended.
struct Exit {
    int code = -1;       // its exit status (Windows: exit code); -1 when a signal ended it
    int signal = 0;      // POSIX: the signal that ended it, or 0
    bool killed = false; // ended by Process::kill (POSIX: SIGKILL; Windows: exit code 137)
    // Ended the way terminate_process ends a process, as kiv stop ends an agent. POSIX: by
    // SIGKILL. Windows: with exit code 1, which is also kiv's failure status, so it counts only
    // where the child could not have given it by itself: one started with
    // Launch::ends_only_when_ended (idle_process), or one that Process::terminate ended.
    bool terminated = false;
    bool timed_out = false;   // Process::finish: still running at the limit, so it was killed
    long peak_memory_kib = 0; // POSIX: the child's largest resident set; 0 on Windows
};

// The exit status, once there is an exit.
inline std::optional<int> code_of(const std::optional<Exit>& exit) {
    return exit ? std::optional<int>(exit->code) : std::nullopt;
}

// How a test asks a running child to stop in order.
enum class StopRequest : std::uint8_t {
    Interrupt, // POSIX: SIGINT; Windows: Ctrl-C
    Terminate, // POSIX: SIGTERM; Windows: Ctrl-Break
};

// Where a child's standard output and error go.
enum class Output : std::uint8_t {
    pipes,   // pipes that wait() and finish() drain; out() and err() give what came so far
    files,   // <output_dir>/<output_name>.out and .err, which out() and err() read while the
             // child runs: a child never waits on a test that is busy elsewhere
    discard, // the null device
};

// Windows: the console a child runs on. POSIX children share this process's terminal.
enum class Console : std::uint8_t {
    none,      // no console: Wine then starts no console host that outlives a killed child
    no_window, // a console of its own without a window
    own,       // a hidden console of its own, so that request_stop's console events reach it alone
};

// How a child is started.
struct Launch {
    // Set on top of this process's environment (on Windows names compare case-insensitively).
    std::map<std::string, std::string> environment{};
    // Standard input: a pipe that is fed these bytes and then closed; the null device without.
    std::optional<std::string> input{};
    // Standard input is a pipe that stays open until the child is reaped, or until
    // Process::close_input, so that a child reading it waits until then, or until this process
    // has gone; only Process::write_input writes to it.
    bool hold_input = false;
    Output output = Output::pipes;
    std::filesystem::path output_dir{};
    std::string output_name{};
    // Standard output is a pipe that nobody reads any more, so that every write to it fails, as
    // when the program reading a listener's output has ended.
    bool output_gone = false;
    Console console = Console::none;
    // Reaping the child also waits (up to 10 s) until no process has its ID any more, for a
    // test that asks the system about the ID afterwards. On POSIX reaping alone frees the ID; on
    // Windows an ended process keeps it while others hold a handle, under Wine for about half a
    // second after every child.
    bool reap_until_gone = false;
    // Windows: the child never ends by itself while this process holds it (it waits on held
    // input), so that an exit with terminate_process's status is a termination (see
    // Exit::terminated). POSIX needs no such word: a signal tells.
    bool ends_only_when_ended = false;
};

// A child process that a test starts, then waits for, asks to stop or kills at a moment of its
// choosing. Only the child itself is ever ended, by its own ID, handle or console; the destructor
// kills and reaps a child still running, so no test leaves one behind. The child inherits no
// handle but its standard streams, so that it never holds a test's sockets or another child's
// pipes open, and starts with the default signal dispositions, as a shell starts it.
class Process {
public:
    // `program` is looked up on the PATH when it names no directory.
    static Result<Process> start(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 const Launch& launch = {});

    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    std::uint32_t pid() const;

    // Waits up to `limit` for the child to end, feeding its input and draining its output
    // meanwhile, and reaps it; nothing while it still runs. A reaped child answers at once.
    std::optional<Exit> wait(std::chrono::milliseconds limit);

    // As wait(), but a child still running at the limit is killed.
    Exit finish(std::chrono::milliseconds limit);

    // Ends the child at once (POSIX: SIGKILL; Windows: TerminateProcess) and reaps it. A child
    // that has just ended keeps its own exit.
    Exit kill();

    // Ends the child as kiv stop ends an agent, with terminate_process by its ID, and reaps it.
    // Exit::terminated is true when the child was still running at the call (one that exits by
    // itself in the very instant of the call would be taken for terminated). A child that has
    // already ended keeps its own exit.
    Exit terminate();

    // Asks the child to stop in order; false when the request could not be sent. On Windows
    // that needs Console::own.
    bool request_stop(StopRequest how);

    // With Launch::hold_input: writes `bytes` to the child's standard input, waiting up to
    // `limit` for the pipe to take them all (output through pipes is drained meanwhile); false
    // when they could not all be written: the input is closed, the child has ended, or the time
    // ran out (on Windows the write then goes on until the child reads or ends).
    bool write_input(std::string_view bytes,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Closes the child's standard input, so that it reads to its end; false when it was closed
    // already, or (Windows) when a write that ran out of time still holds it.
    bool close_input();

    // What the child has written so far.
    std::string out() const;
    std::string err() const;

    struct Child; // the child, as each platform holds it
    struct DeleteChild {
        void operator()(Child* child) const;
    };
    using ChildPointer = std::unique_ptr<Child, DeleteChild>;

private:
    explicit Process(ChildPointer child);
    // What came through a pipe, or what the file holds now.
    static std::string captured(const std::string& piped, const std::filesystem::path& file);

    ChildPointer m_child; // empty once moved from
};

struct ProcessOutput {
    int exit_code; // the child's exit status; -1 when a signal ended it
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` and the environment of this process, with the variables of
// `environment` set on top, feeds it `input` on standard input and collects both output
// streams. A child still running after `limit` is killed and reported as an error.
Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments, std::string_view input,
                                  const std::map<std::string, std::string>& environment = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// A real, harmless child that does nothing until it is ended (POSIX: `sleep 60`; Windows:
// `cmd.exe` waiting on a pipe that only this process holds), so that it ends by itself also
// when the test process dies. Throws std::runtime_error when it cannot be started.
Process idle_process();

// The ID of a child process that has ended and been reaped, so no process has it (unless the
// system reuses it, which the tests' short run makes very unlikely).
std::uint32_t dead_pid();

// The kiv front end built beside the tests, or nothing when it is not built.
const char* kiv_program();

// Why a test that runs the kiv front end cannot: nothing when it is built.
std::optional<std::string> missing_kiv_program();

// Skips the running GoogleTest test when the kiv front end is not built.
#define KIV_SKIP_WITHOUT_PROGRAM()                                                                 \
    do {                                                                                           \
        if (const auto kiv_missing = ::kiv::test::missing_kiv_program()) {                         \
            GTEST_SKIP() << *kiv_missing;                                                          \
        }                                                                                          \
    } while (false)

// The built kiv, started as a user's agent runs `kiv listen`: its output goes to two files in
// `output_dir` named after `name` (or, with `output_gone`, standard output is a pipe nobody
// reads), and on Windows it runs on a hidden console of its own.
Result<Process> start_kiv(const std::vector<std::string>& arguments,
                          const std::filesystem::path& output_dir, const std::string& name,
                          bool output_gone = false);

// A helper program built beside the running one (".exe" is added on Windows).
std::filesystem::path program_beside_this_one(std::string_view name);

} // namespace kiv::test

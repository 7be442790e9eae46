#pragma once

#include "common/types.hpp"
#include "platform/process_os.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

// The platform's own operations, under the names the rest of the core calls them by.
using os::is_process_alive;
using os::request_process_end;
using os::terminate_process;

// What the perch's info.json says about the process that may be ended as the perch's agent.
struct RecordedAgent {
    enum class Verdict : std::uint8_t {
        Agent,     // `pid` is the agent: the record is this user's, and the process is the one
                   // it was written for
        NoProcess, // nothing to end and nothing to tell: no record, one that does not parse or
                   // has no numeric pid, or no process has its ID
        NotAgent,  // nothing to end, though a process may be left running: the record is not
                   // this user's own file or cannot be read (no `pid` then), or the process
                   // with its ID is not the one it was written for; `reason` says which
    };
    Verdict verdict = Verdict::NoProcess;
    std::optional<std::uint32_t> pid; // the recorded numeric pid, where the record was read
    std::string reason;               // NotAgent: why, as a clause for a note
};

// Judges the process that the perch's info.json records. Only a record that belongs to the user
// running this process (its file's owner, read through the handle the record is read through;
// a link is not followed) names a process to end. That process must then be the one the record
// was written for: by its start fingerprint when the record carries one (`pid_start`), so that
// no clock that was set in between can mislead; otherwise it must have started no later than
// the record was written (with 2 s for the clocks' grain). A process whose start cannot be read
// is not the agent either.
RecordedAgent judge_recorded_agent(const std::filesystem::path& perch_dir);

// The recorded process when it is the perch's agent (judge_recorded_agent); nothing otherwise.
std::optional<std::uint32_t> recorded_agent(const std::filesystem::path& perch_dir);

// Online when `ready` exists and the recorded pid (or, when it is gone, the parent pid)
// lives; a ready perch without a numeric pid is online.
bool is_perch_online(const std::filesystem::path& perch_dir);

// The same test on the record the caller has read from `perch_dir` (read_info), for a caller
// that needs the record too and so reads the file once.
bool is_perch_online(const std::filesystem::path& perch_dir, const std::optional<InfoJson>& info);

} // namespace kiv

// `kiv whoami`: the perch of the calling session; and the sender its shell commands send as.

#pragma once

#include "base/error.hpp"

#include "common/outcomes.hpp"

namespace kiv {

// The calling session's perch (`KIV`, or the session that the process belongs to) and whether
// its recorded state is the live state. Fails outside any session when `KIV` is not set.
Result<WhoamiOutcome> whoami_result();

// Who a command run in a session's shell sends as when it names no sender: `KIV` where the user
// set it or this shell's own session exported it; nobody (empty) where it is unset, or where
// the session that exported it is another one (this process runs in an agent CLI started from
// that session's shell).
std::string default_sender();

} // namespace kiv

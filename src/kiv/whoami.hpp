// `kiv whoami`: the perch of the calling session.

#pragma once

#include "base/error.hpp"

#include "common/outcomes.hpp"

namespace kiv {

// The calling session's perch (`KIV`, or the session that the process belongs to) and whether
// its recorded state is the live state. Fails outside any session when `KIV` is not set.
Result<WhoamiOutcome> whoami_result();

} // namespace kiv

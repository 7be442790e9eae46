#pragma once

#include "base/error.hpp"

#include "common/outcomes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

Result<StopOutcome> stop_result(std::optional<std::string_view> id, bool all);

// Drops the perch's lines from the kivery's .session-cache; ignores every failure.
void forget_session(std::string_view id);

// The .session-cache text without the lines that end in a tab and `id`.
std::string without_session_lines(std::string_view text, std::string_view id);

// True when `name` has the extension "msg" (the part after its last ".", where that "." is
// not the name's first character).
bool has_msg_extension(std::string_view name);

} // namespace kiv

#pragma once

#include "base/error.hpp"

#include "common/outcomes.hpp"

#include <string_view>

namespace kiv {

// Sends one message to `target`'s agent, or queues it in the target's spool.
Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body);

} // namespace kiv

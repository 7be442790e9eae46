#pragma once

#include "common/outcomes.hpp"

namespace kiv {

ListOutcome list_result(bool online_only, bool live_only, bool include_zindle);

} // namespace kiv

// JSON from outside, parsed with a bound on its nesting: a few megabytes of "[" would otherwise
// build a nested array per byte, hundreds of megabytes, before the parse fails.

#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kiv {

// `text` as one JSON value, whose arrays and objects nest at most `max_depth` deep. Fails with
// "not valid JSON at byte N" or "arrays and objects nested more than MAX deep".
Result<nlohmann::json> parse_json_within_depth(std::string_view text, std::size_t max_depth);

} // namespace kiv

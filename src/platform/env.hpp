#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::os {

// Why an environment variable gives no text.
enum class EnvMissing : std::uint8_t { Absent, NotUnicode };

// The variable's value as UTF-8 text, or why there is none. An empty value is a value.
using EnvValue = std::expected<std::string, EnvMissing>;

EnvValue get_env(const char* name);

// "not set" or "not valid Unicode", for fatal messages.
const char* describe(EnvMissing why);

// Which default nuk home rule this platform follows (the rules themselves are in
// common/kivery, testable everywhere).
enum class NukHomeRule : std::uint8_t { Windows, Posix };
NukHomeRule nuk_home_rule();

// Sets (`value` present) or removes the variable in this process. Used by tests.
Result<void> set_env(const char* name, std::optional<std::string_view> value);

} // namespace kiv::os

// Where the running program is.

#pragma once

#include "base/error.hpp"

#include <filesystem>

namespace kiv::os {

// The absolute path of the running executable, links resolved.
Result<std::filesystem::path> executable_path();

} // namespace kiv::os

#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

// A metadata query that follows links; any failure counts as absence.
bool path_exists(const std::filesystem::path& path);

// True when `path` is a directory, following links; any failure counts as no.
bool is_directory(const std::filesystem::path& path);

// The whole file as bytes (no text conversion).
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `content`.
Result<void> write_file(const std::filesystem::path& path, std::string_view content);

} // namespace kiv

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::test {

// Creates the perch directory of `id` in the current nuk home and returns it.
std::filesystem::path make_perch(std::string_view id);

// The text of a valid info.json object with these values (other members fixed).
std::string info_text(std::uint32_t pid, std::string_view state = "live",
                      std::optional<std::uint32_t> parent_pid = std::nullopt);

// Writes `<perch_dir>/info.json`: a valid record, or the given text as is. Fails the running
// test when the file cannot be written.
void write_info(const std::filesystem::path& perch_dir, std::uint32_t pid,
                std::string_view state = "live",
                std::optional<std::uint32_t> parent_pid = std::nullopt);
void write_info_text(const std::filesystem::path& perch_dir, std::string_view text);

// Writes an empty marker file such as "ready" into the perch.
void write_marker(const std::filesystem::path& perch_dir, std::string_view name);

} // namespace kiv::test

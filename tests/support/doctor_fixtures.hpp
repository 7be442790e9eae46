#pragma once

#include "kiv/doctor.hpp"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// How GoogleTest shows a row in a failure message.
void PrintTo(const CheckRow& row, std::ostream* out);

namespace test {

CheckRow pass(std::string name, std::string detail);
CheckRow warn(std::string name, std::string detail);
CheckRow fail(std::string name, std::string detail);

// Writes `content` to `file`; fails the running test when it cannot.
void touch(const std::filesystem::path& file, std::string_view content = "");

// Fills the spool of the perch directory with `count` messages whose bodies add up to
// `total_chars` characters.
void fill_spool(const std::filesystem::path& perch, int count, std::int64_t total_chars);

// The number of rows in the kivery's registry; -1 when it cannot be read.
std::int64_t agent_count();

// Removes the kivery's registry with SQLite's companion files.
void remove_registry();

} // namespace test
} // namespace kiv

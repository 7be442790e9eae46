// The readable forms of list's and doctor's outcomes: a small table for a person at a terminal.
// The JSON line stays the default and the form for programs; these carry the same facts.
#pragma once

#include "common/outcomes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Rows of cells as aligned columns, two spaces apart, each row ended by a line feed. A cell's
// control characters are shown escaped ("\n", "\u0001"), so that each row stays one line
// whatever a directory's name holds; widths count characters, not bytes.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

// The perches, online ones first: ID, ONLINE, STATE, LIVE, PENDING; "no perches" when none.
std::string list_table(const ListOutcome& outcome);

// One row per check (STATUS, CHECK, DETAIL), then the counts ("4 pass, 1 warn, 1 fail").
std::string doctor_table(const DoctorOutcome& outcome);

} // namespace kiv

#pragma once

#include "base/error.hpp"

#include "platform/env.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// A perch ID taken from a caller must name one directory inside the kivery: non-empty, at most
// `k_perch_id_max_bytes` bytes, neither "." nor "..", and none of `\`, `/`, `:` (nor a NUL). On
// Windows it must also be a name that Win32 keeps as it is: no trailing "." or " " (which Win32
// drops, so "..." would name the kivery's parent), and no device name such as NUL or COM1, also
// with an extension. Both rules are pure functions, unit-tested on every platform;
// `is_valid_perch_id` applies this platform's.
bool is_valid_perch_id_posix(std::string_view id);
bool is_valid_perch_id_windows(std::string_view id);
bool is_valid_perch_id(std::string_view id);

// The ID is the perch directory's name, the longest name kiv builds from it (the files inside
// have short fixed names), and a name holds at most 255 bytes on Linux and 255 UTF-16 units on
// Windows, which no UTF-8 text of 255 bytes exceeds: an ID within the limit is a name on both,
// and a longer one is refused here rather than by the file system. (Windows without long-path
// support also bounds a whole path to 259 characters, which a long ID under a long nuk home can
// still pass.)
inline constexpr std::size_t k_perch_id_max_bytes = 255;

// Which part of the rule `id` breaks, as a phrase for the user ("it ends with \".\""); nothing
// when it is valid.
std::optional<std::string> perch_id_problem_posix(std::string_view id);
std::optional<std::string> perch_id_problem_windows(std::string_view id);

// The error for an ID that breaks this platform's rule, naming the part it breaks. The commands
// apply the rule where the caller's text enters; a layer below that tests it again only guards
// that contract and fails with this same error.
std::unexpected<Error> invalid_perch_id(std::string_view id);

// An ID in quotes for a message, its control characters escaped so that the message stays one
// line, and one longer than a perch ID may be cut short with "...".
std::string quoted_id(std::string_view id);

using EnvLookup = std::function<os::EnvValue(const char* name)>;

// The default nuk home rules as pure functions of an environment lookup; both are unit-tested
// on every platform. They throw FatalError when no rule applies.
std::filesystem::path default_nuk_home_windows(const EnvLookup& env);
std::filesystem::path default_nuk_home_posix(const EnvLookup& env);

// The platform's default nuk home, from the process environment.
std::filesystem::path default_nuk_home();

// Each call reads the environment and the file system afresh, and creates its directory
// (with missing parents) when it does not exist; failures throw FatalError.
std::filesystem::path nuk_home_dir();
std::filesystem::path kivery_dir();
std::filesystem::path status_dir();

// Paths inside the kivery (which is created when missing). `id` must be a valid perch ID.
std::filesystem::path perch_dir(std::string_view id);
std::filesystem::path ready_path(std::string_view id);
std::filesystem::path session_cache_path();

// A perch directory found by listing the kivery.
struct PerchEntry {
    std::string id;             // its name as UTF-8, what is not valid Unicode replaced by U+FFFD
    std::filesystem::path path; // the directory itself: the perch is reached through it, never
                                // through the lossy `id`, which may name another directory
};

// The kivery's subdirectories (links followed), in the order the listing yields them. Its files
// (`.registry`, `.session-cache`, any other) are left out, and so are entries whose type cannot
// be read; a listing that fails part-way ends there. Fails only when the listing cannot start.
Result<std::vector<PerchEntry>> list_perches(const std::filesystem::path& kivery);

// The names of the layout, each spelled only here; the agents use the same names. Join them to
// the directory that holds them (`perch_directory / k_ready_marker`).
// Folders of the nuk home that kiv creates:
inline constexpr const char* k_kivery_folder = "kivery";
inline constexpr const char* k_status_folder = "status";
// Files of the kivery, beside the perch directories:
inline constexpr const char* k_registry_file = ".registry"; // listener addresses (SQLite)
inline constexpr const char* k_session_cache_file = ".session-cache";
// Entries of a perch directory:
inline constexpr const char* k_info_file = "info.json"; // the perch's record
inline constexpr const char* k_spool_file = "spool.db"; // queued messages (SQLite)
inline constexpr const char* k_inbox_folder = "inbox";  // message files ("*.msg")
inline constexpr const char* k_ready_marker = "ready";  // an agent is ready to receive
inline constexpr const char* k_idle_ready_marker = ".idle-ready";
inline constexpr const char* k_has_messages_marker = ".has-messages"; // the spool gained a row
inline constexpr const char* k_poison_marker = "poison";              // the perch is being stopped

} // namespace kiv

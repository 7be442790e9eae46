#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::bench {

// The temporary root under which every fixture nuk home lives; made on first use and removed
// by remove_temp_root() at exit.
const std::filesystem::path& temp_root();
void remove_temp_root();

// A nuk home of its own under the temporary root (created on first use), e.g. "forms",
// "perches-100". Point NUK_HOME at it with use_home() before calling a result form.
std::filesystem::path home_path(std::string_view name);
void use_home(const std::filesystem::path& home);

struct PerchSpec {
    bool ready = true;
    // The state written into info.json; no info.json at all when empty.
    std::optional<std::string> state = "listener";
    std::uint32_t pid = 0;
    int spool_rows = 3;
};

// A perch directory with info.json, the ready marker and a spool holding `spool_rows` pending
// messages (a copy of a template spool made through the project's own spool code).
Result<void> make_perch(const std::filesystem::path& kivery, std::string_view id,
                        const PerchSpec& spec);

// `count` perches named p00000, p00001, ... in `home`'s kivery, made once per home.
Result<void> make_perches(const std::filesystem::path& home, int count, const PerchSpec& spec);

// A registry in `kivery` holding one row (`id`, `address`, `pid`).
Result<void> register_agent(const std::filesystem::path& kivery, std::string_view id,
                            std::string_view address, std::uint32_t pid);

// The bench process's own ID: always alive for the liveness tests.
std::uint32_t own_pid();

} // namespace kiv::bench

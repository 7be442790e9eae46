#pragma once

#include "base/error.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

struct ProcessOutput {
    int exit_code; // the child's exit status; -1 when a signal ended it
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` and the environment of this process, with the variables of
// `environment` set on top, feeds it `input` on standard input and collects both output
// streams. A child still running after `limit` is killed by its process ID and reported as an
// error.
Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments, std::string_view input,
                                  const std::map<std::string, std::string>& environment = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace kiv::test

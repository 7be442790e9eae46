#pragma once

// `kiv mcp ID` as an agent's client runs it in the tests: a child whose standard input the
// test holds open and writes JSON-RPC request lines to, and whose standard output it reads back
// as JSON lines. Uses GoogleTest, so it is part of kiv_tests only.

#include "support/process.hpp"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

// The whole lines of `text`; a last line without its newline is not one yet.
std::vector<std::string> lines_of(const std::string& text);

// Every line of a server's standard output, each of which must be a JSON-RPC 2.0 object.
std::vector<nlohmann::json> rpc_lines_in(const std::string& out);

// The JSON objects of a JSON-lines text; a line that is not one fails the test and is left out.
std::vector<nlohmann::json> objects_in(const std::string& text);

// A JSON-RPC request line, without "params" when `params` is null.
nlohmann::json request(const nlohmann::json& id, std::string_view method,
                       const nlohmann::json& params);

nlohmann::json tool_call(const nlohmann::json& id, std::string_view name,
                         const nlohmann::json& arguments);

// How `kiv mcp ID` is started and where its output goes.
struct McpLaunch {
    std::vector<std::string> arguments{}; // after `mcp ID`
    // Standard output to pipes that the test reads once the server has ended, not to files.
    bool stalls = false;
    // Standard output is a pipe nobody reads any more: every write fails.
    bool output_gone = false;
    std::filesystem::path output_dir{};
    std::string output_name{};
    std::chrono::milliseconds ready_limit{};
};

// Starts `kiv mcp ID` with its standard input held open for requests (on Windows on a console
// of its own, for Ctrl-C), and waits until it serves the perch: `ready` is there and the
// registry row names it. Fails the test and gives nothing when it does not.
std::optional<Process> start_mcp(const std::string& id, const McpLaunch& launch);

// Writes the requests, one line each.
void write_lines(Process& server, const std::vector<nlohmann::json>& requests);

// The reply with this id, once the server has written it; a null (and a failure) when it did
// not within `limit`.
nlohmann::json reply_to(const Process& server, const nlohmann::json& id,
                        std::chrono::milliseconds limit);

} // namespace kiv::test

// The tools a server offers, as data: each one's schema, the checks of a call's arguments
// against it, and what a call gives back.

#pragma once

#include "mcp/json_rpc.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::mcp {

// Told exactly once whether the line that carries a result was written whole (true), or not
// (false: the write failed, the line was never written, or the process ends before it is), so
// that what the call took can go back where it came from.
using Settle = std::function<void(bool written)>;

// What a tool gives the model: a text, and whether the call failed. A failure is still a
// result, so that the model reads why and can correct itself.
struct ToolResult {
    std::string text;
    bool is_error = false;
    // The call ended at its cancel without doing anything: nothing is answered.
    bool cancelled = false;
    // For a result that carries something taken (messages from a spool): told whether its reply
    // was written whole. The server calls it exactly once, whatever becomes of the reply.
    Settle settle{};
};

enum class ParameterType : std::uint8_t { String, Boolean, Integer, Number };

// One named argument of a tool, as its input schema describes it to the client.
struct Parameter {
    std::string name;
    ParameterType type = ParameterType::String;
    std::string description;
    bool required = false;
    // Integer and Number: the least value taken; an Integer is never below 0.
    std::optional<double> minimum;
};

// The arguments of one call, checked against the tool's parameters before the tool sees them:
// each accessor answers for a parameter of its type; an optional one not sent (or sent as null)
// is nothing.
class Arguments {
public:
    explicit Arguments(const Json& object) : m_object(object) {}

    std::optional<std::string_view> text(std::string_view name) const;
    std::optional<bool> flag(std::string_view name) const;
    // A whole number, 5.0 counting as 5 as JSON Schema's integers do; one beyond 2^64-1 is
    // 2^64-1.
    std::optional<std::uint64_t> whole(std::string_view name) const;
    std::optional<double> number(std::string_view name) const;

private:
    const Json& m_object;
};

// What a tool does. It runs on one of the server's threads, maybe beside other calls of any
// tool; `cancel` is requested when the client cancels the call or goes away.
using RunTool = std::function<ToolResult(const Arguments& arguments, std::stop_token cancel)>;

struct Tool {
    std::string name;
    std::string description;
    std::vector<Parameter> parameters;
    // It waits for something to happen: it runs on a thread of its own beside every other
    // request, a bounded number at once, and is cancelled when the client goes away.
    bool long_running = false;
    RunTool run;
};

// The result of tools/list.
Reply tool_list(const std::vector<Tool>& tools);

// Why `arguments` (an object) do not fit `tool`'s parameters, or nothing when they do. A name
// the tool does not take is refused, so that a misspelt option is not silently ignored.
std::optional<std::string> check_arguments(const Tool& tool, const Json& arguments);

// A tool's result as the result of tools/call.
Reply tool_call_result(std::string_view text, bool is_error);

} // namespace kiv::mcp

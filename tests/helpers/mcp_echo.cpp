// The perch's MCP server over standard input and output, with tools that only describe the
// call they were given, for tests that drive the engine through pipes with a real client.
//
//   mcp_echo [PERCH]    serves until standard input ends; exit status 0, or 1 when a read or
//                       a write failed
//
// Each tool answers with one compact JSON object naming the tool and its arguments, e.g.
// {"tool":"send","to":"bob","body":"hi"}; `send` to "nobody" fails (isError), as a send to a
// perch that does not exist does.
#include "mcp/serving.hpp"

#include "kiv/mcp.hpp"
#include "platform/console.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

class DescribingTools : public kiv::PerchTools {
public:
    kiv::mcp::ToolResult send(std::string_view to, std::string_view body) override {
        return describe({{"tool", "send"}, {"to", to}, {"body", body}}, to == "nobody");
    }
    kiv::mcp::ToolResult list(bool online_only) override {
        return describe({{"tool", "list"}, {"online_only", online_only}}, false);
    }
    kiv::mcp::ToolResult inbox(std::optional<std::size_t> limit, bool peek,
                               std::stop_token /*cancel*/) override {
        return describe(
            {{"tool", "inbox"}, {"limit", limit ? Json(*limit) : Json(nullptr)}, {"peek", peek}},
            false);
    }
    kiv::mcp::ToolResult wait(std::chrono::milliseconds timeout,
                              std::stop_token /*cancel*/) override {
        return describe({{"tool", "wait"}, {"timeout_ms", timeout.count()}}, false);
    }

private:
    static kiv::mcp::ToolResult describe(const Json& call, bool failed) {
        return {call.dump(-1, ' ', false, Json::error_handler_t::replace), failed};
    }
};

} // namespace

int main(int argc, char** argv) {
    kiv::os::use_binary_stdio();
    DescribingTools tools;
    const kiv::mcp::Server server = kiv::perch_mcp_server(argc > 1 ? argv[1] : "echo", tools);
    // The product's own standard input and output, as kiv mcp reads and writes them.
    kiv::mcp::LineReader lines([](std::span<char> buffer) {
        return kiv::os::read_standard_input(buffer.data(), buffer.size());
    });
    const auto served = kiv::mcp::serve(server, lines, [](std::string_view bytes) {
        return kiv::os::write_standard_output(bytes);
    });
    if (!served) {
        std::fprintf(stderr, "mcp_echo: %s\n", served.error().message.c_str());
        return 1;
    }
    return 0;
}

// The MCP server takes any line without crashing and answers it with nothing or with one line
// of JSON-RPC 2.0; a request with a usable id gets that id back. The same bytes read as a
// stream of lines (with a small line limit) give one such reply per line at most.

#include "kiv/mcp_rpc.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::json;

void require(bool ok, const char* what, std::string_view text) {
    if (!ok) {
        std::fprintf(stderr, "mcp_request: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                     text.data());
        std::abort();
    }
}

// Tools whose texts are the fuzzer's own bytes, valid UTF-8 or not.
class BytesTools : public kiv::mcp::Tools {
public:
    explicit BytesTools(std::string_view bytes) : m_bytes(bytes) {}

    kiv::mcp::ToolResult send(std::string_view to, std::string_view body) override {
        return {std::string(to) + std::string(body) + m_bytes, to.empty()};
    }
    kiv::mcp::ToolResult list(bool online_only) override { return {m_bytes, online_only}; }
    kiv::mcp::ToolResult inbox(std::optional<std::size_t> limit, bool peek) override {
        require(!limit || *limit >= 1, "inbox called with limit 0", m_bytes);
        return {m_bytes, peek};
    }
    kiv::mcp::ToolResult wait(std::chrono::milliseconds timeout,
                              std::stop_token /*cancel*/) override {
        require(timeout >= std::chrono::milliseconds(0) && timeout <= kiv::mcp::k_max_wait,
                "wait called with a timeout out of range", m_bytes);
        return {m_bytes, false};
    }

private:
    std::string m_bytes;
};

Json check_reply(const std::string& reply, std::string_view input) {
    require(reply.find_first_of("\r\n") == std::string::npos, "reply is not one line", input);
    const Json json = Json::parse(reply, nullptr, false);
    require(!json.is_discarded(), "reply is not JSON", input);
    require(json.is_object(), "reply is not an object", input);
    const auto version = json.find("jsonrpc");
    require(version != json.end() && *version == "2.0", "reply lacks jsonrpc 2.0", input);
    require(json.contains("id"), "reply lacks an id", input);
    require(json.contains("result") != json.contains("error"),
            "reply needs exactly one of result and error", input);
    return json;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    BytesTools tools(input);
    const kiv::mcp::Server server(tools, "fuzz");

    // The route is read from the same bytes: a wait or a cancel always names its request.
    const auto route = server.route(input);
    require(route.kind == kiv::mcp::Server::Route::Kind::Answer || !route.request.empty(),
            "a routed line names no request", input);

    if (const auto reply = server.handle_line(input)) {
        const Json json = check_reply(*reply, input);
        // A line refused as a parse error (by the nesting limit too) has no id to echo.
        const bool parsed = !(json.contains("error") && json["error"]["code"] == -32700);
        const Json request = parsed ? Json::parse(input, nullptr, false) : Json();
        if (request.is_object() && request.contains("method") && request.contains("id")) {
            const Json& id = request["id"];
            if (id.is_string() || id.is_number_integer()) {
                require(json["id"] == id, "the id did not come back", input);
            }
        }
    }

    std::size_t offset = 0;
    kiv::mcp::LineReader lines(
        [&](std::span<char> buffer) -> kiv::Result<std::size_t> {
            // Small reads, so that lines straddle them.
            const auto count = std::min<std::size_t>({buffer.size(), input.size() - offset, 7});
            std::copy_n(input.data() + offset, count, buffer.data());
            offset += count;
            return count;
        },
        64);
    std::size_t replies = 0;
    const auto served = kiv::mcp::serve(server, lines, [&](std::string_view line) {
        check_reply(std::string(line), input);
        ++replies;
        return kiv::Result<void>();
    });
    require(served.has_value(), "serving failed", input);
    require(replies <= size / 2 + 1, "more replies than lines", input);
    return 0;
}

// The MCP server takes any line without crashing and answers it with nothing or with one line
// of JSON-RPC 2.0; a request with a usable id gets that id back. The same bytes read as a
// stream of lines (with a small line limit) and served give one such reply per line at most,
// every settle told exactly once.

#include "mcp/line_reader.hpp"
#include "mcp/serving.hpp"

#include "kiv/mcp.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <stop_token>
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

// Tools whose texts are the fuzzer's own bytes, valid UTF-8 or not; `inbox` hands out a settle
// that counts how often it is told.
class BytesTools : public kiv::PerchTools {
public:
    explicit BytesTools(std::string_view bytes) : m_bytes(bytes) {}

    std::atomic<int> taken{0};
    std::atomic<int> settled{0};

    kiv::mcp::ToolResult send(std::string_view to, std::string_view body) override {
        return {std::string(to) + std::string(body) + m_bytes, to.empty()};
    }
    kiv::mcp::ToolResult list(bool online_only) override { return {m_bytes, online_only}; }
    kiv::mcp::ToolResult inbox(std::optional<std::size_t> limit, bool peek,
                               std::stop_token /*cancelled*/) override {
        require(!limit || *limit >= 1, "inbox called with limit 0", m_bytes);
        ++taken;
        return {m_bytes, peek, false, [this](bool) { ++settled; }};
    }
    kiv::mcp::ToolResult wait(std::chrono::milliseconds timeout,
                              std::stop_token /*cancel*/) override {
        require(timeout >= std::chrono::milliseconds(0) && timeout <= kiv::k_max_wait,
                "wait called with a timeout out of range", m_bytes);
        return {m_bytes, false};
    }

private:
    std::string m_bytes;
};

Json check_reply(std::string_view reply, std::string_view input) {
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
    const kiv::mcp::Server server = kiv::perch_mcp_server("fuzz", tools);

    // Parsed once: a request names its id as compact JSON, for the cancels that name it.
    const auto message = kiv::mcp::parse_message(input);
    require(message.kind != kiv::mcp::Message::Kind::Request || !message.id_key.empty(),
            "a request without an id key", input);

    auto answer = server.handle_line(input);
    if (answer.line) {
        const Json json = check_reply(*answer.line, input);
        // A line refused as a parse error (a NUL or the nesting limit too) has no id to echo.
        const bool parsed = !(json.contains("error") && json["error"]["code"] == -32700);
        const Json request = parsed ? Json::parse(input, nullptr, false) : Json();
        if (request.is_object() && request.contains("method") && request.contains("id")) {
            const Json& id = request["id"];
            if (id.is_string() || id.is_number_integer()) {
                require(json["id"] == id, "the id did not come back", input);
            }
        }
    }
    if (answer.settle) {
        answer.settle(answer.line.has_value());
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
    std::atomic<std::size_t> replies{0};
    const auto served = kiv::mcp::serve(server, lines, [&](std::string_view bytes) {
        require(bytes.ends_with('\n'), "a line without its line feed", input);
        bytes.remove_suffix(1);
        check_reply(bytes, input);
        ++replies;
        return kiv::Result<void>();
    });
    require(served.has_value(), "serving failed", input);
    require(replies <= size / 2 + 1, "more replies than lines", input);
    require(tools.settled == tools.taken, "a settle not told exactly once", input);
    return 0;
}

#include "support/mcp_process.hpp"

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "support/traffic.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace kiv::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::vector<Json> rpc_lines_in(const std::string& out) {
    std::vector<Json> found;
    for (const std::string& line : lines_of(out)) {
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object() && parsed.value("jsonrpc", "") == "2.0") << line;
        found.push_back(std::move(parsed));
    }
    return found;
}

std::vector<Json> objects_in(const std::string& text) {
    std::vector<Json> objects;
    for (const std::string& line : lines_of(text)) {
        Json object = Json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        if (object.is_object()) {
            objects.push_back(std::move(object));
        }
    }
    return objects;
}

Json request(const Json& id, std::string_view method, const Json& params) {
    Json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) {
        line["params"] = params;
    }
    return line;
}

Json tool_call(const Json& id, std::string_view name, const Json& arguments) {
    return request(id, "tools/call", {{"name", name}, {"arguments", arguments}});
}

std::optional<Process> start_mcp(const std::string& id, const McpLaunch& launch) {
    std::vector<std::string> arguments = {"mcp", id};
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    auto started = Process::start(kiv_program(), arguments,
                                  {.hold_input = true,
                                   .output = launch.stalls ? Output::pipes : Output::files,
                                   .output_dir = launch.output_dir,
                                   .output_name = launch.output_name,
                                   .output_gone = launch.output_gone,
                                   .console = Console::own});
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started) {
        return std::nullopt;
    }
    const bool serving = wait_until(
        [&] {
            return fs::exists(perch_dir(id) / "ready") &&
                   lookup_agent_pid(id, kivery_dir()) == started->pid();
        },
        launch.ready_limit);
    EXPECT_TRUE(serving) << "kiv mcp " << id << " did not get ready; it wrote: " << started->err();
    if (!serving) {
        return std::nullopt;
    }
    return std::move(*started);
}

void write_lines(Process& server, const std::vector<Json>& requests) {
    std::string lines;
    for (const Json& line : requests) {
        lines += line.dump() + "\n";
    }
    EXPECT_TRUE(server.write_input(lines)) << "the server took no more input";
}

Json reply_to(const Process& server, const Json& id, std::chrono::milliseconds limit) {
    Json found;
    wait_until(
        [&] {
            for (Json& reply : rpc_lines_in(server.out())) {
                if (reply.contains("id") && reply["id"] == id) {
                    found = std::move(reply);
                    return true;
                }
            }
            return false;
        },
        limit);
    EXPECT_FALSE(found.is_null()) << "no reply to " << id << "; the server wrote:\n"
                                  << server.out() << server.err();
    return found;
}

} // namespace kiv::test

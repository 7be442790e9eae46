#include "support/mcp_sdk.hpp"

#include "support/process.hpp"

#include <chrono>
#include <filesystem>

namespace kiv::test {

std::optional<std::string> installed_mcp_sdk(std::string& why_not) {
    using namespace std::chrono_literals;
    const std::filesystem::path tree = KIV_SOURCE_DIR;
    const auto found =
        run_process("bash", {(tree / "scripts" / "mcp-sdk").string(), "--installed"}, "", {}, 30s);
    if (!found || found->exit_code != 0) {
        why_not = "the MCP SDK is not installed: run scripts/mcp-sdk";
        return std::nullopt;
    }
    std::string folder = found->out;
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) {
        folder.pop_back();
    }
    folder.erase(0, folder.find_last_of('\n') + 1);
    if (folder.empty()) {
        why_not = "scripts/mcp-sdk --installed printed no folder";
        return std::nullopt;
    }
    return folder;
}

} // namespace kiv::test

#include "support/mcp_sdk.hpp"

#include "support/platform.hpp"
#include "support/process.hpp"

#include <chrono>
#include <filesystem>
#include <vector>

namespace kiv::test {

namespace {

// The last line scripts/mcp-sdk prints with `flags`: the folder it checked.
std::optional<std::string> installed(const std::vector<std::string>& flags,
                                     const std::string& install, std::string& why_not) {
    using namespace std::chrono_literals;
    if (k_windows) {
        why_not = "the SDK client runs on the host's node, which a Windows test cannot start; it "
                  "is tested natively";
        return std::nullopt;
    }
    const std::filesystem::path tree = KIV_SOURCE_DIR;
    std::vector<std::string> arguments = {(tree / "scripts" / "mcp-sdk").string()};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    const auto found = run_process("bash", arguments, "", {}, 30s);
    if (!found || found->exit_code != 0) {
        why_not = "the MCP SDK is not installed: run " + install;
        return std::nullopt;
    }
    std::string folder = found->out;
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) {
        folder.pop_back();
    }
    folder.erase(0, folder.find_last_of('\n') + 1);
    if (folder.empty()) {
        why_not = install + " --installed printed no folder";
        return std::nullopt;
    }
    return folder;
}

} // namespace

std::optional<std::string> installed_mcp_sdk(std::string& why_not) {
    return installed({"--installed"}, "scripts/mcp-sdk", why_not);
}

std::optional<std::string> installed_mcp_sdk2(std::string& why_not) {
    return installed({"--installed", "--v2"}, "scripts/mcp-sdk --v2", why_not);
}

} // namespace kiv::test

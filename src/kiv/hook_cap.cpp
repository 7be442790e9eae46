#include "kiv/hook_cap.hpp"

#include "common/files.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace kiv {
namespace {

// Beyond any cap a user would set; a larger value is taken as this.
constexpr std::size_t k_largest_cap = 1000000;

// A session id is any text its CLI chose: the file is named by its hash and holds the id itself.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

} // namespace

std::size_t stop_block_cap(HookClient client, const std::optional<std::string>& claude_override) {
    if (client == HookClient::ClaudeCode && claude_override && !claude_override->empty()) {
        const std::string& text = *claude_override;
        std::size_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range) {
            return k_largest_cap;
        }
        if (error == std::errc() && end == text.data() + text.size() && value >= 1) {
            return std::min(value, k_largest_cap);
        }
    }
    return k_default_stop_block_cap;
}

std::filesystem::path block_run_file(const std::filesystem::path& perch, std::string_view session) {
    char name[40];
    std::snprintf(name, sizeof name, ".stop-blocks-%016llx",
                  static_cast<unsigned long long>(fnv1a(session)));
    return perch / name;
}

Result<BlockRun> BlockRun::load(const std::filesystem::path& perch, std::string_view session,
                                std::optional<bool> after_block) {
    std::filesystem::path file = block_run_file(perch, session);
    if (!path_exists(file)) {
        return BlockRun(std::move(file), std::string(session), 0, false);
    }
    std::size_t count = 0;
    if (after_block.value_or(true)) {
        auto text = read_file(file);
        if (!text) {
            return forward_error(text);
        }
        // "COUNT\nSESSION"; another session's file under the same hash counts as none.
        const std::size_t line_end = text->find('\n');
        if (line_end != std::string::npos &&
            std::string_view(*text).substr(line_end + 1) == session) {
            std::from_chars(text->data(), text->data() + line_end, count);
        }
    }
    return BlockRun(std::move(file), std::string(session), count, true);
}

Result<void> BlockRun::add_block() {
    if (auto written = write_file_atomic(m_file, std::to_string(m_count + 1) + "\n" + m_session);
        !written) {
        return written;
    }
    ++m_count;
    m_stored = true;
    return {};
}

Result<void> BlockRun::end() {
    m_count = 0;
    if (!m_stored) {
        return {};
    }
    std::error_code error;
    std::filesystem::remove(m_file, error);
    if (error) {
        return make_error("cannot remove " + os::path_to_utf8(m_file) + ": " + error.message());
    }
    m_stored = false;
    return {};
}

} // namespace kiv

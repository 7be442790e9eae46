#include "agent/lines.hpp"

#include "common/outcomes.hpp"
#include "platform/console.hpp"

#include <charconv>

namespace kiv {
namespace {

void append_number(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec; // 24 bytes always hold a 64-bit value
    out.append(buffer, end);
}

} // namespace

std::string tcp_line(std::string_view sender, std::string_view body) {
    std::string line;
    line.reserve(32 + sender.size() + body.size());
    line.append(R"({"via":"tcp","from":)");
    append_json_string(line, sender);
    line.append(R"(,"body":)");
    append_json_string(line, body);
    line.append("}\n");
    return line;
}

std::string spool_line(const SpoolMessage& row) {
    std::string line;
    line.reserve(80 + row.from_id.size() + row.body.size());
    line.append(R"({"via":"spool","id":)");
    append_number(line, row.id);
    line.append(R"(,"from":)");
    append_json_string(line, row.from_id);
    line.append(R"(,"body":)");
    append_json_string(line, row.body);
    line.append(R"(,"created_at":)");
    append_number(line, row.created_at);
    line.append("}\n");
    return line;
}

std::string spool_lines(const std::vector<SpoolMessage>& rows) {
    std::string lines;
    for (const SpoolMessage& row : rows) {
        lines += spool_line(row);
    }
    return lines;
}

Result<void> StandardOutput::write(std::string_view lines) {
    return os::write_standard_output(lines);
}

Result<void> FileOutput::write(std::string_view lines) {
    std::lock_guard lock(m_mutex);
    if (std::fwrite(lines.data(), 1, lines.size(), m_stream) != lines.size() ||
        std::fflush(m_stream) != 0) {
        // The stream stays in error; clearing it lets a later write try again.
        std::clearerr(m_stream);
        return make_error("cannot write " + m_name);
    }
    return {};
}

} // namespace kiv

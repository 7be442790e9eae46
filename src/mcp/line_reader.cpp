#include "mcp/line_reader.hpp"

#include <string_view>
#include <utility>

namespace kiv::mcp {

namespace {

constexpr std::size_t k_chunk_bytes = 64 * 1024;

} // namespace

LineReader::LineReader(ReadBytes read, std::size_t max_line_bytes)
    : m_read(std::move(read)), m_max_line_bytes(max_line_bytes), m_chunk(k_chunk_bytes, '\0') {}

std::optional<LineReader::Line> LineReader::take_line() {
    if (m_line.ends_with('\r')) {
        m_line.pop_back();
    }
    if (m_line.size() > m_max_line_bytes) {
        m_line = std::string();
        return Line{{}, true};
    }
    if (m_line.empty()) {
        return std::nullopt;
    }
    return Line{std::exchange(m_line, std::string()), false};
}

Result<std::optional<LineReader::Line>> LineReader::next() {
    while (true) {
        if (m_chunk_pos < m_chunk_end) {
            const std::string_view rest(m_chunk.data() + m_chunk_pos, m_chunk_end - m_chunk_pos);
            const auto newline = rest.find('\n');
            const bool ends_here = newline != std::string_view::npos;
            const auto piece = rest.substr(0, newline);
            m_chunk_pos += ends_here ? newline + 1 : rest.size();
            if (!m_skipping) {
                // One byte over the limit is kept for a "\r" that may come before the "\n".
                if (m_line.size() + piece.size() > m_max_line_bytes + 1) {
                    m_line = std::string();
                    m_skipping = !ends_here;
                    return Line{{}, true};
                }
                m_line.append(piece);
            }
            if (ends_here) {
                if (std::exchange(m_skipping, false)) {
                    continue;
                }
                if (auto line = take_line()) {
                    return line;
                }
            }
            continue;
        }
        if (m_ended) {
            return std::optional<Line>();
        }
        auto got = m_read(std::span<char>(m_chunk.data(), m_chunk.size()));
        if (!got) {
            return forward_error(got);
        }
        if (*got > m_chunk.size()) {
            return make_error("the input source returned more bytes than it was asked for");
        }
        m_chunk_pos = 0;
        m_chunk_end = *got;
        if (*got == 0) {
            // A last line without a line feed is still a line.
            m_ended = true;
            m_skipping = false;
            return take_line();
        }
    }
}

} // namespace kiv::mcp

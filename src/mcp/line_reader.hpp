// Lines from a source of bytes: a client's messages, one a line.

#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kiv::mcp {

// A line longer than this is refused unread.
inline constexpr std::size_t k_max_line_bytes = std::size_t{16} * 1024 * 1024;

// Reads bytes into `buffer` and returns how many; 0 at the end of input.
using ReadBytes = std::function<Result<std::size_t>(std::span<char> buffer)>;

// Splits a byte source into lines. A line ends at "\n" (a "\r" before it is dropped) or at
// the end of input; empty lines are skipped. A line longer than `max_line_bytes` is reported
// once, as soon as it is known to be too long, and the rest of it is skipped unread. Bytes pass
// unchanged, a NUL byte too: judging them is the parser's business.
class LineReader {
public:
    struct Line {
        std::string text; // empty when too_long
        bool too_long = false;
    };

    explicit LineReader(ReadBytes read, std::size_t max_line_bytes = k_max_line_bytes);

    // The next line; nothing at the end of input; an error when reading failed.
    Result<std::optional<Line>> next();

    std::size_t max_line_bytes() const { return m_max_line_bytes; }

private:
    std::optional<Line> take_line();

    ReadBytes m_read;
    std::size_t m_max_line_bytes;
    std::string m_chunk;         // the read buffer
    std::size_t m_chunk_end = 0; // how much of it the last read filled
    std::size_t m_chunk_pos = 0; // the first byte of those not yet split
    std::string m_line;          // the line so far
    bool m_skipping = false;     // inside a line already reported too long
    bool m_ended = false;
};

} // namespace kiv::mcp

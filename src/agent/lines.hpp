#pragma once

#include "base/error.hpp"

#include "common/protocol.hpp"
#include "common/spool.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// One compact JSON line per message, line feed included; texts escaped as in the outcome
// forms. A frame: {"via":"tcp","from":F,"body":B}. A spool row:
// {"via":"spool","id":N,"from":F,"body":B,"created_at":T}.
std::string tcp_line(std::string_view sender, std::string_view body);
std::string spool_line(const SpoolMessage& row);
std::string spool_lines(const std::vector<SpoolMessage>& rows);

// Where whole lines go. `write` puts out all of `lines` and returns, or fails; it may block for
// as long as the reader does not read.
class LineOutput {
public:
    LineOutput() = default;
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;
    virtual ~LineOutput() = default;
    virtual Result<void> write(std::string_view lines) = 0;
};

// Whole lines to one C stream, each write flushed at once and never interleaved with another
// thread's.
class FileOutput final : public LineOutput {
public:
    // `name` ("standard error") names the stream in errors.
    FileOutput(std::FILE* stream, std::string name) : m_stream(stream), m_name(std::move(name)) {}

    Result<void> write(std::string_view lines) override;

private:
    std::mutex m_mutex;
    std::FILE* m_stream;
    std::string m_name;
};

// Standard output written directly, past the C library's buffer and lock, so that a process
// whose writer is blocked by a reader that does not read can still end.
class StandardOutput final : public LineOutput {
public:
    Result<void> write(std::string_view lines) override;
};

} // namespace kiv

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

namespace kiv {

// One compact JSON line per message, line feed included; texts escaped as in the outcome
// forms. A frame: {"via":"tcp","from":F,"body":B}. A spool row:
// {"via":"spool","id":N,"from":F,"body":B,"created_at":T}.
std::string tcp_line(std::string_view sender, std::string_view body);
std::string spool_line(const SpoolMessage& row);

// Whole lines to one C stream, each write flushed at once and never interleaved with another
// thread's.
class LineOutput {
public:
    // `name` ("standard output") names the stream in errors.
    LineOutput(std::FILE* stream, std::string name) : m_stream(stream), m_name(std::move(name)) {}

    Result<void> write(std::string_view lines);

private:
    std::mutex m_mutex;
    std::FILE* m_stream;
    std::string m_name;
};

} // namespace kiv

// without_session_lines drops exactly the lines that end in a tab and the perch ID, keeps
// every other line in order, and ends each kept line with one line feed, for any bytes.

#include "kiv/stop.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok, const char* what, std::string_view text, std::string_view id) {
    if (!ok) {
        std::fprintf(stderr, "without_session_lines: %s: id \"%.*s\" text \"%.*s\"\n", what,
                     static_cast<int>(id.size()), id.data(), static_cast<int>(text.size()),
                     text.data());
        std::abort();
    }
}

// The lines of the file: "\n" ends a line and goes with a "\r" right before it; a last line
// without "\n" keeps a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string id = provider.ConsumeRandomLengthString(32);
    const std::string text = provider.ConsumeRemainingBytesAsString();

    const std::string kept = kiv::without_session_lines(text, id);
    const std::string suffix = "\t" + id;
    std::string expected;
    for (const std::string_view line : lines_of(text)) {
        if (!line.ends_with(suffix)) {
            expected.append(line).push_back('\n');
        }
    }
    require(kept == expected, "kept other lines than those not ending in tab and ID", text, id);
    return 0;
}

// One of several processes on one spool, for the spool tests: queues COUNT messages
// "PREFIX/0" .. "PREFIX/COUNT-1" into the spool of PERCH in the nuk home it inherits.
//
//   spool_writer PERCH PREFIX COUNT    exit status 0 when every message was queued
#include "common/kivery.hpp"
#include "common/spool.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: spool_writer PERCH PREFIX COUNT\n", stderr);
        return 2;
    }
    const std::string_view count_text(argv[3]);
    int count = 0;
    const auto [end, ec] =
        std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    if (ec != std::errc() || end != count_text.data() + count_text.size() || count < 0) {
        std::fputs("spool_writer: COUNT must be a whole number\n", stderr);
        return 2;
    }
    try {
        const auto kivery = kiv::kivery_dir();
        int failures = 0;
        for (int m = 0; m < count; ++m) {
            const auto body = std::string(argv[2]) + "/" + std::to_string(m);
            if (const auto queued = kiv::queue_message(argv[1], "sender", body, kivery); !queued) {
                std::fprintf(stderr, "spool_writer: %s\n", queued.error().message.c_str());
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "spool_writer: %s\n", error.what());
        return 1;
    }
}

#include "kiv/listen.hpp"

#include "agent/inbox.hpp"

#include "platform/stop_request.hpp"

#include <cstdio>
#include <memory>

namespace kiv {

namespace {

int fail(std::string_view message) {
    std::fprintf(stderr, "kiv: %.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

} // namespace

int listen_command(std::string_view id, agent::ListenOptions options) {
    if (auto caught = os::catch_stop_requests(); !caught) {
        return fail(caught.error().message);
    }
    auto out = std::make_shared<StandardOutput>();
    auto notes = std::make_shared<FileOutput>(stderr, "standard error");
    const auto ended = agent::run_listener(id, options, out, notes, os::wait_for_stop_request);
    os::stop_request_done();
    if (!ended) {
        return fail(ended.error().message);
    }
    return *ended == agent::ListenEnd::TimedOut ? k_exit_timed_out : 0;
}

int inbox_command(std::string_view id, bool peek, std::optional<std::size_t> limit) {
    FileOutput out(stdout, "standard output");
    const auto printed = agent::print_waiting(id, peek, limit, out);
    return printed ? 0 : fail(printed.error().message);
}

} // namespace kiv

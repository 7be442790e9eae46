#include "kiv/listen.hpp"

#include "agent/inbox.hpp"

#include "platform/stop_request.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    if (auto caught = os::catch_stop_requests(); !caught) {
        return fail(caught.error().message);
    }
    StandardOutput out;
    agent::WaitingPrinter printer(std::string(id), peek, limit, out);
    // A stop may come while a write is blocked on a reader that does not read: a watcher settles
    // what is held and ends the process without the blocked write. It starts only when there is
    // a spool to read, which most calls (nothing waiting) do not reach; a stop that comes before
    // it is kept for it.
    struct Watch {
        std::mutex mutex;
        bool finished = false;
    };
    auto watch = std::make_shared<Watch>();
    std::thread watcher;
    printer.before_reading([&watcher, watch, &printer] {
        watcher = std::thread([watch, &printer] {
            while (!os::wait_for_stop_request(std::chrono::seconds(1))) {
                std::lock_guard lock(watch->mutex);
                if (watch->finished) {
                    return;
                }
            }
            std::lock_guard lock(watch->mutex);
            if (watch->finished) {
                return;
            }
            const auto back = printer.stop();
            os::stop_request_done();
            if (!back) {
                std::_Exit(fail("stopped: " + back.error().message));
            }
            std::_Exit(fail("stopped: " + std::to_string(*back) +
                            " message(s) not written wait in the spool again"));
        });
    });
    const auto printed = printer.run();
    {
        std::lock_guard lock(watch->mutex);
        watch->finished = true;
    }
    // The watcher may wait for a stop request a while longer; the process ends without it.
    if (watcher.joinable()) {
        watcher.detach();
    }
    return printed ? 0 : fail(printed.error().message);
}

} // namespace kiv

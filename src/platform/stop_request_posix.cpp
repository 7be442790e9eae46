#include "platform/stop_request.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace kiv::os {
namespace {

// An atomic rather than a volatile flag: the signal may land on any thread of the process, and
// a lock-free atomic is safe in a handler.
std::atomic<int> g_stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Written by the handler, so that a waiting poll() wakes at once.
int g_wake_read = -1;
int g_wake_write = -1;

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    g_stop_requested = 1;
    if (g_wake_write >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up: nothing is lost when this write fails.
        (void)!::write(g_wake_write, &byte, 1);
    }
    errno = saved;
}

} // namespace

Result<void> catch_stop_requests() {
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return make_error(std::string("pipe2: ") + std::strerror(errno));
    }
    g_wake_read = wake[0];
    g_wake_write = wake[1];

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume, so that no write fails with EINTR because of a stop.
    action.sa_flags = SA_RESTART;
    // A hang-up (the terminal closed, the ssh session dropped) ends the program as a stop does.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(signal_number, &action, nullptr) != 0) {
            return make_error(std::string("sigaction: ") + std::strerror(errno));
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        return make_error(std::string("sigaction: ") + std::strerror(errno));
    }
    return {};
}

bool wait_for_stop_request(std::chrono::milliseconds limit) {
    if (g_stop_requested != 0 || g_wake_read < 0) {
        return g_stop_requested != 0;
    }
    pollfd wake{g_wake_read, POLLIN, 0};
    const auto ms = limit.count() < 0 ? 0 : limit.count() > 60000 ? 60000 : limit.count();
    (void)::poll(&wake, 1, static_cast<int>(ms));
    return g_stop_requested != 0;
}

void stop_request_done() {}

} // namespace kiv::os

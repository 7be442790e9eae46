#pragma once

#include "base/error.hpp"

#include <chrono>

namespace kiv::os {

// Turns the requests to end the program into a stop request that it answers in its own time:
// SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break, closing the console, logoff and shutdown
// on Windows. POSIX also ignores SIGPIPE, so that a standard output nobody reads any more is a
// write error the program reports instead of the end of the process. Call once, before other
// threads start.
Result<void> catch_stop_requests();

// Waits up to `limit` for a stop request; true when one has come, now or earlier.
bool wait_for_stop_request(std::chrono::milliseconds limit);

// Says that the program has cleaned up after a stop request. Windows ends a process as soon as
// the handler of a console close returns, so that handler waits for this (a few seconds at
// most); elsewhere it does nothing.
void stop_request_done();

} // namespace kiv::os

#include "agent/listener.hpp"

#include "common/kivery.hpp"

#include <filesystem>
#include <system_error>

namespace kiv::agent {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the spool's marker is looked at, and how often the spool is read whatever the
// marker says (a file system that keeps times to the second or coarser may show no change).
constexpr auto k_poll_interval = 50ms;
constexpr auto k_full_check_interval = 5s;

// What the marker `.has-messages` looks like now; a queued message rewrites it.
struct MarkerStamp {
    bool exists = false;
    fs::file_time_type written{};

    bool operator==(const MarkerStamp&) const = default;
};

MarkerStamp marker_stamp(const fs::path& marker) {
    std::error_code ec;
    const auto written = fs::last_write_time(marker, ec);
    return ec ? MarkerStamp{} : MarkerStamp{true, written};
}

} // namespace

Result<ListenEnd> run_listener(std::string_view id, const ListenOptions& options,
                               std::shared_ptr<LineOutput> out, std::shared_ptr<LineOutput> notes,
                               const StopWait& stop) {
    if (!is_valid_perch_id(id)) {
        return invalid_perch_id(id);
    }
    const auto started = Clock::now();
    const auto note = [notes](std::string_view line) {
        (void)notes->write("kiv: " + std::string(line) + "\n");
    };
    Printer printer(std::string(id), kivery_dir(), out, notes, options.printer);
    auto session = Session::open(
        id, options.session,
        [&printer](std::string_view msg_id, std::string_view sender, std::string_view body,
                   Settle settle) { printer.on_frame(msg_id, sender, body, std::move(settle)); },
        note);
    if (!session) {
        return forward_error(session);
    }
    // The stamp is taken before the first reading, so that a message queued during it changes
    // the stamp and is read next time.
    const fs::path marker = (*session)->perch() / k_has_messages_marker;
    MarkerStamp seen = marker_stamp(marker);
    printer.start();
    note("listening as " + std::string(id) + " on " + (*session)->address());

    ListenEnd end = ListenEnd::Stopped;
    auto last_full_check = Clock::now();
    for (;;) {
        if (stop(k_poll_interval)) {
            break;
        }
        if (printer.count_reached()) {
            end = ListenEnd::CountReached;
            break;
        }
        if (printer.output_failed()) {
            break;
        }
        const auto now = Clock::now();
        if (options.timeout && now - started >= *options.timeout) {
            end = ListenEnd::TimedOut;
            break;
        }
        const MarkerStamp now_seen = marker_stamp(marker);
        if (now_seen != seen || now - last_full_check >= k_full_check_interval) {
            seen = now_seen;
            last_full_check = now;
            printer.spool_changed();
        }
    }
    // Senders queue from here on; then what is held goes to the spool, and the frames whose
    // message is safe there end in order.
    (*session)->stop_receiving();
    printer.shut_down();
    (*session)->close();
    if (printer.output_failed()) {
        return make_error("cannot write standard output; stopped listening");
    }
    return end;
}

} // namespace kiv::agent

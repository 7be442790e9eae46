#include "kiv/listen.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "kiv/frame_server.hpp"
#include "platform/env.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "platform/stop_request.hpp"

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace kiv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often the spool's marker is looked at, and how often the spool is read whatever the
// marker says (a file system that keeps times to the second or coarser may show no change).
constexpr auto k_poll_interval = 200ms;
constexpr auto k_full_check_interval = 5s;
// Rows printed and marked per transaction, so that the spool's write lock is held briefly.
constexpr std::size_t k_rows_per_take = 100;
// Tries and pauses of the rename that puts a new info.json in place.
constexpr int k_rename_attempts = 50;
constexpr auto k_rename_pause = 10ms;
// How long a listener already registered for the perch may take to accept a connection.
constexpr auto k_probe_limit = 500ms;

// True when something accepts a connection at `address`.
bool accepts_connection(std::string_view address) {
    const auto endpoint = parse_socket_address(address);
    if (!endpoint) {
        return false;
    }
    try {
        asio::io_context io;
        auto stream = connect_with_timeout(io, *endpoint, k_probe_limit);
        if (!stream) {
            return false;
        }
        std::error_code ignored;
        stream->close(ignored);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Readers never see a half-written file: the text goes to a file beside it, which then takes
// its name.
Result<void> write_atomically(const fs::path& target, std::string_view content) {
    fs::path temporary = target;
    temporary += ".tmp";
    if (auto written = write_file(temporary, content); !written) {
        return written;
    }
    std::error_code ec;
    // Windows refuses to replace a file that a reader (kiv list, say) holds open at that
    // moment; readers hold it for an instant, so a few more tries get through.
    for (int attempt = 0; attempt < k_rename_attempts; ++attempt) {
        fs::rename(temporary, target, ec);
        if (!ec) {
            break;
        }
        std::this_thread::sleep_for(k_rename_pause);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return make_error("cannot rename " + os::path_to_utf8(temporary) + " to " +
                          os::path_to_utf8(target) + ": " + ec.message());
    }
    return {};
}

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

class Listener {
public:
    Listener(std::string_view id, fs::path kivery, LineOutput& out, LineOutput& notes)
        : m_id(id), m_kivery(std::move(kivery)), m_out(out), m_notes(notes) {}

    Result<void> print_frame(std::string_view sender, std::string_view body) {
        return print(tcp_line(sender, body));
    }

    void note(std::string_view line) { (void)m_notes.write("kiv: " + std::string(line) + "\n"); }

    bool output_failed() const { return m_output_failed; }

    // Prints and marks the pending rows, a batch per transaction, until none is left or a
    // stop is requested. False when the spool could not be read; the next call tries again.
    bool drain_spool() {
        for (;;) {
            auto taken = take_pending(m_id, m_kivery, k_rows_per_take,
                                      [this](const std::vector<SpoolMessage>& rows) {
                                          std::string lines;
                                          for (const SpoolMessage& row : rows) {
                                              lines += spool_line(row);
                                          }
                                          return print(lines);
                                      });
            if (!taken) {
                // Said once, not at every poll while the spool stays unreadable.
                if (!m_output_failed && taken.error().message != m_spool_problem) {
                    m_spool_problem = taken.error().message;
                    note("cannot read the spool (trying again): " + m_spool_problem);
                }
                return false;
            }
            m_spool_problem.clear();
            if (*taken < k_rows_per_take || os::wait_for_stop_request(0ms)) {
                return *taken < k_rows_per_take;
            }
        }
    }

private:
    Result<void> print(std::string_view lines) {
        auto written = m_out.write(lines);
        if (!written) {
            m_output_failed = true;
        }
        return written;
    }

    std::string m_id;
    fs::path m_kivery;
    LineOutput& m_out;
    LineOutput& m_notes;
    std::atomic<bool> m_output_failed{false};
    std::string m_spool_problem;
};

} // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto second = floor<seconds>(when);
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss time{second - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::string listener_info_json(std::string_view id, std::string_view started, std::uint32_t pid,
                               std::string_view session_id,
                               std::optional<std::uint32_t> parent_pid) {
    std::string json = R"({"kiv_id":)";
    append_json_string(json, id);
    json += R"(,"started":)";
    append_json_string(json, started);
    json += R"(,"mode":"listen","pid":)" + std::to_string(pid) + R"(,"session_id":)";
    append_json_string(json, session_id);
    json += R"(,"state":"listener","parent_pid":)";
    json += parent_pid ? std::to_string(*parent_pid) : "null";
    json += "}\n";
    return json;
}

Result<void> listen(std::string_view id, const ListenOptions& options, LineOutput& out,
                    LineOutput& notes) {
    if (!is_valid_perch_id(id)) {
        return invalid_perch_id(id);
    }
    const fs::path kivery = kivery_dir();
    const fs::path perch = kivery / os::path_from_utf8(id);
    if (auto caught = os::catch_stop_requests(); !caught) {
        return caught;
    }

    Listener listener(id, kivery, out, notes);
    FrameServerLimits limits;
    limits.max_bytes = options.max_bytes;
    auto server = FrameServer::start(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), options.port), limits,
        [&listener](std::string_view sender, std::string_view body) {
            return listener.print_frame(sender, body);
        },
        [&listener](std::string_view line) { listener.note(line); });
    if (!server) {
        return forward_error(server);
    }
    const std::string address = "127.0.0.1:" + std::to_string((*server)->local_endpoint().port());
    const std::string started = utc_timestamp(std::chrono::system_clock::now());
    const std::uint32_t pid = os::current_process_id();

    // The claim comes first and is the only test: of two listeners that start at once, one
    // gets the row and the other leaves before it has changed anything in the perch.
    std::string holder;
    auto claimed =
        register_agent(id, address, pid, started, kivery, [&holder](const AgentRow& row) {
            if (is_process_alive(row.pid) && accepts_connection(row.address)) {
                holder = "pid " + std::to_string(row.pid) + " at " + row.address;
                return true;
            }
            return false;
        });
    if (!claimed) {
        return make_error("cannot register in .registry: " + claimed.error().message);
    }
    if (!*claimed) {
        return make_error("perch " + std::string(id) + " already has a live listener (" + holder +
                          ")");
    }

    const fs::path ready = perch / k_ready_marker;
    // Undoes what makes the perch look served, whatever happens after the claim.
    const auto leave = [&] {
        std::error_code ignored;
        fs::remove(ready, ignored);
        (void)unregister_agent(id, pid, kivery);
        (*server)->stop();
        os::stop_request_done();
    };

    std::error_code ec;
    fs::create_directories(perch, ec);
    if (ec) {
        leave();
        return make_error("cannot create directory " + os::path_to_utf8(perch) + ": " +
                          ec.message());
    }
    const std::string info = listener_info_json(
        id, started, pid, os::get_env("KIV_SESSION").value_or(""), os::parent_process_id());
    if (auto written = write_atomically(perch / k_info_file, info); !written) {
        leave();
        return written;
    }
    if (auto written = write_file(ready, ""); !written) {
        leave();
        return written;
    }
    listener.note("listening as " + std::string(id) + " on " + address);

    const fs::path marker = perch / k_has_messages_marker;
    // The stamp is taken before each reading, so that a message queued during it changes the
    // stamp and is read next time.
    MarkerStamp seen = marker_stamp(marker);
    bool drained = listener.drain_spool();
    auto last_drain = std::chrono::steady_clock::now();
    while (!os::wait_for_stop_request(k_poll_interval) && !listener.output_failed()) {
        const MarkerStamp now_seen = marker_stamp(marker);
        const auto now = std::chrono::steady_clock::now();
        if (now_seen != seen || !drained || now - last_drain >= k_full_check_interval) {
            seen = now_seen;
            drained = listener.drain_spool();
            last_drain = now;
        }
    }
    leave();
    if (listener.output_failed()) {
        return make_error("cannot write standard output; stopped listening");
    }
    return {};
}

} // namespace kiv

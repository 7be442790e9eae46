// A perch's messages put out as JSON lines, without ever letting a slow reader hold a sender, a
// stop or a message.

#pragma once

#include "agent/frame_server.hpp"
#include "agent/lines.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kiv::agent {

// Spool rows taken per transaction, so that the spool's write lock is held briefly and a huge
// spool is not held in memory at once.
inline constexpr std::size_t k_rows_per_take = 100;

struct PrinterOptions {
    // A message not put out this long after it arrived is stored in the perch's spool instead
    // (a frame's connection then ends in order), to be put out from there later.
    std::chrono::milliseconds settle_limit = std::chrono::seconds(1);
    // Put out at most this many messages; those that come later are refused or left waiting.
    std::optional<std::size_t> count;
};

// Puts out the perch's waiting spool rows, then each frame as it comes, one line each, on a
// writer thread of its own. Rows are taken under this process's lease and leave the spool once
// put out whole. Whatever the
// output does not take within the settle limit goes to the spool, and a line stuck in a write
// leaves a copy there that goes again if the write ends whole; the writer drains the spool
// again once the output takes lines. `shut_down` stores everything not yet put out and answers
// every frame without waiting for an output that does not take lines. Each message is put out
// whole or left in the spool once, never both.
class Printer {
public:
    Printer(std::string perch_id, std::filesystem::path kivery, std::shared_ptr<LineOutput> out,
            std::shared_ptr<LineOutput> notes, const PrinterOptions& options);
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    ~Printer();

    // Starts the writer, which drains the spool first. Frames that come before are kept.
    void start();

    // The frame handler of the perch's session. A frame without an id is given one.
    void on_frame(std::string_view msg_id, std::string_view sender, std::string_view body,
                  Settle settle);

    // The spool may have new rows.
    void spool_changed();

    bool count_reached() const;
    bool output_failed() const;

    // Stores every message not put out (frames as new rows, rows put back as they were), then
    // answers every frame; a writer blocked on the output is left to itself. Later calls do
    // nothing.
    void shut_down();

    struct State; // shared with the threads, which may outlive the object

private:
    std::shared_ptr<State> m_state;
    std::thread m_writer;
    std::thread m_keeper;
    bool m_shut_down = false;
};

} // namespace kiv::agent

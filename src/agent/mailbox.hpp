// An agent that reads its messages from its spool: every frame is stored there before its
// connection ends in order, so that a message its sender was told is sent survives even a hard
// kill of the agent.

#pragma once

#include "agent/frame_server.hpp"
#include "agent/lines.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace kiv::agent {

class Mailbox {
public:
    // Stores on a thread of its own, so that a busy spool holds up no connection. Problems go to
    // `notes`, one line each.
    Mailbox(std::string perch_id, std::filesystem::path kivery, std::shared_ptr<LineOutput> notes);
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    ~Mailbox();

    // The frame handler of the perch's session. A frame without an id is given one.
    void on_frame(std::string_view msg_id, std::string_view sender, std::string_view body,
                  Settle settle);

    // How many frames were stored so far.
    std::uint64_t arrivals() const;

    // Waits up to `limit` until more than `seen` frames were stored, `wake` was called or
    // `cancel` was requested; true for an arrival.
    bool wait_for_arrival(std::uint64_t seen, std::chrono::milliseconds limit,
                          std::stop_token cancel = {});

    // Ends every wait at once, now and later.
    void wake();

    // Stores the frames received so far and answers them; later frames are reset. Later calls
    // do nothing.
    void shut_down();

private:
    struct Frame {
        std::string msg_id;
        std::string sender;
        std::string body;
        Settle settle;
    };

    void store_loop();

    const std::string m_id;
    const std::filesystem::path m_kivery;
    const std::shared_ptr<LineOutput> m_notes;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<Frame> m_frames;
    std::uint64_t m_arrivals = 0;
    bool m_woken = false;
    bool m_stopping = false;
    std::thread m_storer;
};

} // namespace kiv::agent

#include "agent/mailbox.hpp"

#include "common/spool.hpp"

#include <utility>

namespace kiv::agent {

Mailbox::Mailbox(std::string perch_id, std::filesystem::path kivery,
                 std::shared_ptr<LineOutput> notes)
    : m_id(std::move(perch_id)), m_kivery(std::move(kivery)), m_notes(std::move(notes)),
      m_storer([this] { store_loop(); }) {}

Mailbox::~Mailbox() {
    shut_down();
}

void Mailbox::on_frame(std::string_view msg_id, std::string_view sender, std::string_view body,
                       Settle settle) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        return; // unanswered: a reset, and the sender queues the message itself
    }
    m_frames.push_back({msg_id.empty() ? new_message_id() : std::string(msg_id),
                        std::string(sender), std::string(body), std::move(settle)});
    m_changed.notify_all();
}

std::uint64_t Mailbox::arrivals() const {
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

bool Mailbox::wait_for_arrival(std::uint64_t seen, std::chrono::milliseconds limit,
                               std::stop_token cancel) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, cancel, limit, [&] { return m_arrivals > seen || m_woken; });
    return m_arrivals > seen;
}

void Mailbox::wake() {
    std::lock_guard lock(m_mutex);
    m_woken = true;
    m_changed.notify_all();
}

void Mailbox::shut_down() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
        m_woken = true;
        m_changed.notify_all();
    }
    // The storer ends once it has stored every frame already received.
    if (m_storer.joinable()) {
        m_storer.join();
    }
}

void Mailbox::store_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_frames.empty(); });
        if (m_frames.empty()) {
            return; // stopping, with nothing left
        }
        Frame frame = std::move(m_frames.front());
        m_frames.pop_front();
        lock.unlock();
        // A message whose copy is here already, or was handed over, is not stored twice: its
        // frame is answered all the same, since the perch has it.
        auto stored = store_message(m_id, {frame.sender, frame.body, frame.msg_id}, m_kivery);
        if (!stored) {
            // Reset: a sender that waits queues the message itself.
            (void)m_notes->write("kiv: cannot store a message: " + stored.error().message + "\n");
        }
        frame.settle(stored.has_value());
        lock.lock();
        if (stored) {
            ++m_arrivals;
            m_changed.notify_all();
        }
    }
}

} // namespace kiv::agent

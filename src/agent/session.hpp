// The agent of one perch: what makes a perch served, held for as long as one object lives.

#pragma once

#include "agent/frame_server.hpp"
#include "base/error.hpp"

#include "common/peer_check.hpp"
#include "common/protocol.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::agent {

struct SessionOptions {
    std::uint16_t port = 0; // 0: the system chooses
    std::uint32_t max_bytes = k_default_max_frame_bytes;
    std::string mode = "listen"; // what info.json says the agent runs as
    // Who is served; by default only this user's own processes. Empty: every peer (tests only).
    AdmitPeer admit = same_user_only;
};

// Opening claims the perch's registry row for a loopback listener of its own, makes the perch
// (private), writes info.json and `ready`; the object's end undoes what makes the perch look
// served (`ready`, its own registry row) and stops the listener, resetting every frame not yet
// settled. Frames go to `on_frame` on the listener's thread; refused or cut connections are
// told to `on_problem`, one line each, and so, once per process, is a system whose table of
// connections cannot tell users apart.
class Session {
public:
    // Fails, with nothing in the perch changed, for an invalid ID or when a live agent holds the
    // perch; fails after undoing its own steps when the perch cannot be written.
    static Result<std::unique_ptr<Session>> open(std::string_view id, const SessionOptions& options,
                                                 OnFrame on_frame, OnProblem on_problem);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    const std::string& id() const { return m_id; }
    const std::filesystem::path& kivery() const { return m_kivery; }
    const std::filesystem::path& perch() const { return m_perch; }
    // "127.0.0.1:port", as registered.
    const std::string& address() const { return m_address; }

    // The registry row goes first, then the listening socket: from here on senders queue.
    // Frames received already are still answered.
    void stop_receiving();

    // Everything the end of the object does; later calls do nothing.
    void close();

private:
    Session() = default;

    std::string m_id;
    std::filesystem::path m_kivery;
    std::filesystem::path m_perch;
    std::string m_address;
    std::uint32_t m_pid = 0;
    std::unique_ptr<FrameServer> m_server;
    bool m_registered = false;
    bool m_owns_perch = false; // claimed: `ready` is ours to remove
    bool m_closed = false;
};

} // namespace kiv::agent

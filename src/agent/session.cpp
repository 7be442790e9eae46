#include "agent/session.hpp"

#include "agent/identity.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/peer_check.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "platform/env.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"

#include <chrono>
#include <system_error>

namespace kiv::agent {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long an agent already registered for the perch may take to accept a connection.
constexpr auto k_probe_limit = 500ms;

} // namespace

Result<std::unique_ptr<Session>> Session::open(std::string_view id, const SessionOptions& options,
                                               OnFrame on_frame, OnProblem on_problem) {
    if (!is_valid_perch_id(id)) {
        return invalid_perch_id(id);
    }
    std::unique_ptr<Session> session(new Session());
    session->m_id = id;
    session->m_kivery = kivery_dir();
    session->m_perch = session->m_kivery / os::path_from_utf8(id);
    session->m_pid = os::current_process_id();

    // Whether the system can name a connection's owner is settled before the first connection:
    // from then on a peer whose owner is not found is refused, not given the benefit of doubt.
    // What that finding means is said once the perch is ours (a refused start says nothing).
    if (options.admit) {
        (void)table_names_owners();
    }
    const OnProblem note = on_problem;

    FrameServerLimits limits;
    limits.max_bytes = options.max_bytes;
    auto server =
        FrameServer::start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), options.port),
                           limits, std::move(on_frame), std::move(on_problem), options.admit);
    if (!server) {
        return forward_error(server);
    }
    session->m_server = std::move(*server);
    session->m_address = "127.0.0.1:" + std::to_string(session->m_server->local_endpoint().port());
    const std::string started = started_timestamp(std::chrono::system_clock::now());

    // The claim comes first and is the only test: of two agents that start at once, one gets
    // the row and the other leaves before it has changed anything in the perch.
    std::string holder;
    auto claimed = register_agent(
        id, session->m_address, session->m_pid, started, session->m_kivery,
        [&holder](const AgentRow& row) {
            if (is_process_alive(row.pid) && accepts_connection(row.address, k_probe_limit)) {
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
    session->m_registered = true;
    session->m_owns_perch = true;

    // From here on the object's end undoes the claim, whatever fails.
    if (const std::error_code ec = create_private_directories(session->m_perch)) {
        return make_error("cannot create directory " + os::path_to_utf8(session->m_perch) + ": " +
                          ec.message());
    }
    const InfoJson info{.kiv_id = std::string(id),
                        .started = started,
                        .mode = options.mode,
                        .pid = PidValue{session->m_pid},
                        .session_id = os::get_env("KIV_SESSION").value_or(""),
                        .state = PerchState::Listener,
                        .parent_pid = os::parent_process_id(),
                        .parent_id = std::nullopt,
                        .agent_id = std::nullopt};
    // The record also says that this listener acknowledges every frame it takes, so that its
    // senders count a frame delivered only on that answer.
    if (auto written = write_file_atomic(session->m_perch / k_info_file,
                                         with_ack_member(info_json_text(info)));
        !written) {
        return forward_error(written);
    }
    if (auto written = write_file(session->m_perch / k_ready_marker, ""); !written) {
        return forward_error(written);
    }
    if (options.admit) {
        (void)table_names_owners(note);
    }
    return session;
}

Session::~Session() {
    close();
}

void Session::stop_receiving() {
    if (m_registered) {
        m_registered = false;
        (void)unregister_agent(m_id, m_pid, m_kivery);
    }
    if (m_server) {
        m_server->stop_accepting();
    }
}

void Session::close() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    // A session's perch stays the session's while its CLI runs: it goes back to the session as
    // its hooks keep it, still ready. Where it cannot, it is left as any ended agent leaves it.
    if (m_owns_perch && !hand_back_to_session(m_perch, m_id).value_or(false)) {
        std::error_code ignored;
        fs::remove(m_perch / k_ready_marker, ignored);
    }
    stop_receiving();
    if (m_server) {
        m_server->stop();
    }
}

} // namespace kiv::agent

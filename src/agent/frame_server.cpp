#include "agent/frame_server.hpp"

#include "agent/lines.hpp"
#include "base/text.hpp"

#include "platform/listen_socket.hpp"

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kiv {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connection;

constexpr std::size_t k_prefix_size = k_length_prefix_size;
// After a failed accept (out of descriptors, say) the next one waits this long.
constexpr auto k_accept_retry = std::chrono::milliseconds(100);
// At most one report of reset surplus connections per this span, so a flood cannot flood
// standard error too.
constexpr auto k_surplus_report_gap = std::chrono::seconds(1);

std::string peer_of(const tcp::socket& socket) {
    std::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
        return "an unknown peer";
    }
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Closes with a reset instead of the orderly end: the sender learns the frame was not taken.
void reset(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// The orderly end, which tells a waiting sender that its frame was taken.
void close_in_order(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(false, 0), ignored);
    socket.close(ignored);
}

} // namespace

struct FrameServer::State : std::enable_shared_from_this<FrameServer::State> {
    State(const FrameServerLimits& server_limits, OnFrame frame_handler, OnProblem problem_handler,
          AdmitPeer admit_handler)
        : limits(server_limits), on_frame(std::move(frame_handler)),
          on_problem(std::move(problem_handler)), admit(std::move(admit_handler)) {}

    // Declared before the io_context, so that it outlives the handlers that io_context's
    // destruction releases.
    std::unordered_set<Connection*> open;
    asio::io_context io;
    // Keeps run() going while frames wait for their answers and nothing else is pending.
    asio::executor_work_guard<asio::io_context::executor_type> working{io.get_executor()};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    FrameServerLimits limits;
    OnFrame on_frame;
    OnProblem on_problem;
    AdmitPeer admit;
    bool stopping = false;
    Clock::time_point last_surplus_report{};
    std::size_t surplus_since_report = 0;

    void problem(const std::string& line) {
        if (on_problem) {
            on_problem(line);
        }
    }
};

namespace {

using State = FrameServer::State;

// One sender's connection, read to its end: the 4-byte length, the payload, then the
// sender's end of stream. Everything runs on the server's one thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(State& state, tcp::socket socket)
        : m_state(state), m_socket(std::move(socket)), m_timer(state.io),
          m_peer(peer_of(m_socket)) {}

    void start() {
        // Until its frame is settled, any end of this connection, the death of the process
        // included, is a reset: a sender never takes an unsettled frame for delivered.
        std::error_code ignored;
        m_socket.set_option(asio::socket_base::linger(true, 0), ignored);
        m_state.open.insert(this);
        m_deadline = Clock::now() + m_state.limits.idle_limit;
        wait_for_deadline();
        read_more();
    }

    // Ends the connection: in order when the frame was taken (after its answer), else with a
    // reset. A `why` is reported as one line.
    void close(bool orderly, const std::string& why = {}) {
        if (m_stage == Stage::Closed) {
            return;
        }
        m_stage = Stage::Closed;
        m_state.open.erase(this);
        m_timer.cancel();
        if (!why.empty()) {
            m_state.problem("connection from " + m_peer + ": " + why + "; closed");
        }
        if (orderly) {
            close_in_order(m_socket);
        } else {
            reset(m_socket);
        }
    }

    // The server stops: every frame not settled by now is reset.
    void close_for_stop() { close(false); }

private:
    enum class Stage : std::uint8_t { Prefix, Payload, Settling, Closed };

    void read_more() {
        m_socket.async_read_some(
            asio::buffer(m_chunk),
            [self = shared_from_this()](const std::error_code& ec, std::size_t got) {
                self->on_read(ec, got);
            });
    }

    void wait_for_deadline() {
        m_timer.expires_at(m_deadline);
        m_timer.async_wait(
            [self = shared_from_this()](const std::error_code&) { self->on_timer(); });
    }

    void on_timer() {
        if (m_stage == Stage::Closed || m_stage == Stage::Settling) {
            return;
        }
        if (Clock::now() < m_deadline) {
            wait_for_deadline(); // progress moved the deadline since this wait began
            return;
        }
        close(false, "no byte for " + std::to_string(m_state.limits.idle_limit.count()) + " ms");
    }

    void on_read(const std::error_code& ec, std::size_t got) {
        if (m_stage == Stage::Closed || m_stage == Stage::Settling) {
            return;
        }
        if (got > 0) {
            m_data.append(m_chunk.data(), got);
            m_received += got;
            m_deadline = Clock::now() + m_state.limits.idle_limit;
            take_what_arrived();
            if (m_stage == Stage::Closed || m_stage == Stage::Settling) {
                return;
            }
        }
        if (!ec) {
            read_more();
        } else if (ec == asio::error::eof) {
            on_end_of_stream();
        } else if (m_received == 0) {
            // Nothing came at all (a probe): nothing to say.
            close(true);
        } else {
            close(false, "read failed: " + ec.message());
        }
    }

    void on_end_of_stream() {
        if (m_stage == Stage::Prefix) {
            // A connection that brings nothing at all is a probe of whether anyone listens.
            close(m_received == 0, m_received == 0 ? std::string()
                                                   : "ended after " + std::to_string(m_received) +
                                                         " of the 4 bytes of the length prefix");
            return;
        }
        close(false, "ended after " + std::to_string(m_data.size() - m_head - k_prefix_size) +
                         " of the " + std::to_string(m_length) + " bytes it announced");
    }

    // Moves through the stages as far as the bytes received so far allow.
    void take_what_arrived() {
        if (m_stage == Stage::Prefix) {
            if (m_data.size() < m_head + k_prefix_size) {
                return;
            }
            if (m_head == 0 && std::string_view(m_data).starts_with(k_id_head_marker)) {
                // The id head of our senders; the plain frame follows it.
                auto head = read_id_head(m_data);
                if (head && !*head) {
                    return;
                }
                if (head) {
                    m_msg_id = (*head)->msg_id;
                    m_head = (*head)->size;
                    take_what_arrived();
                    return;
                }
                // Not a head after all: the four bytes are read as the length they spell.
            }
            m_length = decode_length_prefix(std::string_view(m_data).substr(m_head, k_prefix_size));
            if (m_length > m_state.limits.max_bytes) {
                close(false, "announced a frame of " + std::to_string(m_length) +
                                 " bytes, above the limit of " +
                                 std::to_string(m_state.limits.max_bytes));
                return;
            }
            m_stage = Stage::Payload;
        }
        if (m_stage == Stage::Payload) {
            const std::size_t taken = m_data.size() - m_head - k_prefix_size;
            if (taken < m_length) {
                return;
            }
            if (taken > m_length) {
                // One frame per connection: whatever follows it is no message.
                close(false, "sent " + std::to_string(taken - m_length) + " bytes after its frame");
                return;
            }
            take_frame();
        }
    }

    void take_frame() {
        const std::string_view payload =
            std::string_view(m_data).substr(m_head + k_prefix_size, m_length);
        if (!is_valid_utf8(payload)) {
            close(false, "sent a payload that is not UTF-8");
            return;
        }
        const auto parts = split_payload(payload);
        if (!parts) {
            close(false, "sent a payload without its final line feed");
            return;
        }
        // The frame is whole, and its answer is the handler's now. A sender that gives up
        // waiting for the answer resets the connection; one that expects no answer may have
        // closed its end already, which changes nothing.
        m_stage = Stage::Settling;
        m_timer.cancel();
        watch_sender();
        const std::shared_ptr<State> state = m_state.shared_from_this();
        m_state.on_frame(m_msg_id, parts->sender, parts->body,
                         Settle(
                             [state, self = shared_from_this()](bool taken) {
                                 asio::post(state->io, [self, taken] { self->settled(taken); });
                             },
                             m_withdrawn));
    }

    void watch_sender() {
        m_socket.async_read_some(
            asio::buffer(m_chunk),
            [self = shared_from_this()](const std::error_code& ec, std::size_t got) {
                if (self->m_stage != Stage::Settling || (ec == asio::error::eof && got == 0)) {
                    return; // answered, closed by a stop, or a sender that expects no answer
                }
                self->m_withdrawn->store(true);
                self->close(false, got > 0 ? "sent more bytes after its frame"
                                           : "its sender stopped waiting before the frame "
                                             "was settled");
            });
    }

    void settled(bool taken) {
        if (m_stage != Stage::Settling) {
            return; // closed meanwhile by a stop, or its sender gave up
        }
        if (!taken) {
            close(false, "frame not taken");
        } else {
            // One byte always fits the empty send buffer of a connection that sent nothing yet.
            std::error_code ec;
            asio::write(m_socket, asio::buffer(&k_ack, 1), ec);
            close(!ec, ec ? "cannot acknowledge its frame: " + ec.message() : std::string());
        }
        m_data.clear();
        m_data.shrink_to_fit();
    }

    State& m_state;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::string m_peer;
    Stage m_stage = Stage::Prefix;
    std::uint32_t m_length = 0;
    std::size_t m_head = 0; // the bytes of the id head before the length prefix
    std::string m_msg_id;   // the id the head carried, if any
    std::uint64_t m_received = 0;
    Clock::time_point m_deadline{};
    std::string m_data;
    // Set once the sender gives up waiting for the answer; read by whoever holds the Settle.
    std::shared_ptr<std::atomic<bool>> m_withdrawn = std::make_shared<std::atomic<bool>>(false);
    std::array<char, 64 * 1024> m_chunk; // filled by each read before it is looked at
};

// Why the peer of a new connection is not served, or nothing.
std::optional<std::string> refusal(State& state, const tcp::socket& socket) {
    if (!state.admit) {
        return std::nullopt;
    }
    std::error_code local_ec;
    std::error_code remote_ec;
    const auto local = socket.local_endpoint(local_ec);
    const auto remote = socket.remote_endpoint(remote_ec);
    if (local_ec || remote_ec) {
        return "its addresses cannot be read";
    }
    return state.admit(local, remote);
}

// True when the peer has ended its side (closed or reset) without sending a byte.
bool left_without_a_byte(tcp::socket& socket) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        return false;
    }
    char byte = 0;
    socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void accept_next(const std::shared_ptr<State>& state) {
    state->acceptor.async_accept([state](const std::error_code& ec, tcp::socket socket) {
        if (state->stopping) {
            // Accepted as the stop came (on Windows the system accepts ahead of the program):
            // dropped, it would end in order, and its sender would count its frame as taken.
            if (!ec) {
                reset(socket);
            }
            return;
        }
        if (ec) {
            state->problem("accept failed: " + ec.message());
            state->accept_retry.expires_after(k_accept_retry);
            state->accept_retry.async_wait([state](const std::error_code& wait_ec) {
                if (!wait_ec && !state->stopping) {
                    accept_next(state);
                }
            });
            return;
        }
        if (state->open.size() >= state->limits.max_connections) {
            // Reset rather than left waiting: its sender queues the message instead.
            reset(socket);
            ++state->surplus_since_report;
            const auto now = Clock::now();
            if (now - state->last_surplus_report >= k_surplus_report_gap) {
                state->problem(std::to_string(state->surplus_since_report) +
                               " connection(s) reset: already " +
                               std::to_string(state->limits.max_connections) + " open");
                state->last_surplus_report = now;
                state->surplus_since_report = 0;
            }
        } else if (auto refused = refusal(*state, socket)) {
            // A probe of whether anyone listens (doctor's, a starting agent's) may be gone by
            // the time it is judged: it sent nothing, so nothing was refused.
            if (!left_without_a_byte(socket)) {
                state->problem("connection from " + peer_of(socket) + " refused: " + *refused +
                               "; reset");
            }
            reset(socket);
        } else {
            std::make_shared<Connection>(*state, std::move(socket))->start();
        }
        accept_next(state);
    });
}

} // namespace

Result<std::unique_ptr<FrameServer>> FrameServer::start(const tcp::endpoint& where,
                                                        const FrameServerLimits& limits,
                                                        OnFrame on_frame, OnProblem on_problem,
                                                        AdmitPeer admit) {
    std::unique_ptr<FrameServer> server(new FrameServer());
    try {
        server->m_state = std::make_shared<State>(limits, std::move(on_frame),
                                                  std::move(on_problem), std::move(admit));
    } catch (const std::exception& error) {
        return make_error(std::string("cannot set up the socket layer: ") + error.what());
    }
    State& state = *server->m_state;
    const std::string where_text = where.address().to_string() + ":" + std::to_string(where.port());
    std::error_code ec;
    const auto fail = [&](const char* step) {
        return make_error("cannot listen on " + where_text + ": " + step + ": " + ec.message());
    };
    if (state.acceptor.open(where.protocol(), ec); ec) {
        return fail("open");
    }
    if (os::set_port_sharing(state.acceptor, ec); ec) {
        return fail("socket option");
    }
    if (state.acceptor.bind(where, ec); ec) {
        return fail("bind");
    }
    if (state.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return fail("listen");
    }
    server->m_endpoint = state.acceptor.local_endpoint(ec);
    if (ec) {
        return fail("local address");
    }
    accept_next(server->m_state);
    server->m_thread = std::make_unique<std::thread>([shared = server->m_state] {
        // A handler that throws (out of memory, say) ends only that handler; the server goes
        // on with the rest.
        for (;;) {
            try {
                shared->io.run();
                return;
            } catch (const std::exception& error) {
                shared->problem(std::string("connection handling failed: ") + error.what());
            }
        }
    });
    return server;
}

FrameServer::~FrameServer() {
    stop();
}

void FrameServer::stop_accepting() {
    if (!m_thread) {
        return;
    }
    asio::post(m_state->io, [state = m_state] {
        state->stopping = true;
        std::error_code ignored;
        state->acceptor.close(ignored);
        state->accept_retry.cancel();
    });
}

void FrameServer::stop() {
    if (!m_thread) {
        return;
    }
    asio::post(m_state->io, [state = m_state] {
        state->stopping = true;
        // Closing erases from `open`: work on a copy.
        const std::vector<Connection*> open(state->open.begin(), state->open.end());
        for (Connection* connection : open) {
            connection->close_for_stop();
        }
        std::error_code ignored;
        state->acceptor.close(ignored);
        state->accept_retry.cancel();
        state->working.reset();
    });
    // With the listening socket and every connection closed, run() runs out of work.
    m_thread->join();
    m_thread.reset();
}

} // namespace kiv

// What the listener's check of a new connection's owner costs: one pass over the system's
// table of connections, so its price grows with the connections open on the machine.

#include "common/peer_check.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace kiv::bench {

namespace {

using asio::ip::tcp;

// How many connections (two descriptors each) fit under this process's descriptor limit,
// with room for the rest of the program.
std::int64_t connections_that_fit(std::int64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    const auto room = (static_cast<std::int64_t>(limit.rlim_cur) - 100) / 2;
    return std::max<std::int64_t>(0, std::min(wanted, room));
}

// Checks one connection of this process while `state.range(0)` other loopback connections
// (fewer where the descriptor limit is lower; the counter says how many) are open beside it,
// all made before it so that its row comes late in the table.
void peer_check(benchmark::State& state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<tcp::socket> sockets;
    const auto connect_one = [&]() -> bool {
        std::error_code ec;
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint(), ec);
        if (ec) {
            state.SkipWithError(("connect: " + ec.message()).c_str());
            return false;
        }
        tcp::socket accepted = acceptor.accept(ec);
        if (ec) {
            state.SkipWithError(("accept: " + ec.message()).c_str());
            return false;
        }
        sockets.push_back(std::move(client));
        sockets.push_back(std::move(accepted));
        return true;
    };
    const std::int64_t others = connections_that_fit(state.range(0));
    for (std::int64_t i = 0; i < others; ++i) {
        if (!connect_one()) {
            return;
        }
    }
    if (!connect_one()) {
        return;
    }
    const tcp::socket& accepted = sockets.back();
    const tcp::endpoint local = accepted.local_endpoint();
    const tcp::endpoint remote = accepted.remote_endpoint();
    for (auto _ : state) {
        const PeerVerdict verdict = check_peer(local, remote);
        if (!verdict.admit) {
            state.SkipWithError(verdict.why.c_str());
            return;
        }
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["connections"] = static_cast<double>(others + 1);
}

} // namespace

BENCHMARK(peer_check)
    ->Name("peer_check/open_connections")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(5000)
    ->UseRealTime();

} // namespace kiv::bench

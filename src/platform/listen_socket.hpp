#pragma once

#include <asio/ip/tcp.hpp>
#include <system_error>

namespace kiv::os {

// Sets how an opened, not yet bound listening socket shares its port. POSIX: SO_REUSEADDR, so
// that a listener started again can bind its port while connections of the last one linger
// in TIME_WAIT (two sockets still cannot listen on one port). Windows: SO_EXCLUSIVEADDRUSE,
// since SO_REUSEADDR there would let another process bind the same port and take connections
// meant for this one.
void set_port_sharing(asio::ip::tcp::acceptor& acceptor, std::error_code& ec);

} // namespace kiv::os

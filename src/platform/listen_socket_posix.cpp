#include "platform/listen_socket.hpp"

#include <asio/socket_base.hpp>

namespace kiv::os {

void set_port_sharing(asio::ip::tcp::acceptor& acceptor, std::error_code& ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

} // namespace kiv::os

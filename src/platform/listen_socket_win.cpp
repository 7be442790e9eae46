#include "platform/listen_socket.hpp"

#include <asio/detail/socket_option.hpp>
#include <winsock2.h>

namespace kiv::os {

void set_port_sharing(asio::ip::tcp::acceptor& acceptor, std::error_code& ec) {
    using exclusive_address_use =
        asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_address_use(true), ec);
}

} // namespace kiv::os

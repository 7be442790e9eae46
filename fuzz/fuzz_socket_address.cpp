// parse_socket_address accepts numeric addresses only, and what it accepts reads back the
// same when written out again.

#include "common/protocol.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool ok, const char* what, std::string_view text) {
    if (!ok) {
        std::fprintf(stderr, "parse_socket_address: %s: \"%.*s\"\n", what,
                     static_cast<int>(text.size()), text.data());
        std::abort();
    }
}

bool only(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto endpoint = kiv::parse_socket_address(text);
    if (!endpoint) {
        return 0;
    }
    // No host name, interface name or stray byte: digits, dots, colons and, for IPv6 in its
    // brackets, hexadecimal digits.
    const auto colon = text.rfind(':');
    require(colon != std::string_view::npos, "accepted without a port", text);
    require(only(text.substr(colon + 1), "0123456789"), "port is not decimal", text);
    const std::string_view host = text.substr(0, colon);
    if (endpoint->address().is_v6()) {
        require(host.size() >= 2 && host.front() == '[' && host.back() == ']',
                "IPv6 without brackets", text);
        require(only(host.substr(1, host.size() - 2), "0123456789abcdefABCDEF:."),
                "IPv6 host is not numeric", text);
    } else {
        require(only(host, "0123456789."), "IPv4 host is not dotted decimal", text);
    }

    const std::string port = std::to_string(endpoint->port());
    const std::string address = endpoint->address().to_string();
    const std::string again =
        endpoint->address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
    const auto reread = kiv::parse_socket_address(again);
    require(reread && *reread == *endpoint, "does not read back the same", text);
    return 0;
}

#pragma once

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace zqTest {

// 127.0.0.1 at `port`, for bind and connect.
inline sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace zqTest

#pragma once

#include "support/test-certs.h"

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

namespace zqTest {

// A TLS WebSocket echo peer that is not ours (tests/support/wss-peer.py on Debian's python3-websockets),
// listening on 127.0.0.1 with the given certificate. It echoes messages and answers "whoami" with
// {"host": <Host header>, "path": <target>}, "big N" with N bytes, "close" with a close frame.
//
// Another peer script of the same kind (argument 1 the certificate, 2 the key; "port N" first on
// standard output; ends when standard input closes) runs with the second constructor.
class WssPeer {
public:
    explicit WssPeer(const TestCertificates::KeyPair& keyPair);
    WssPeer(const TestCertificates::KeyPair& keyPair, const std::string& script);
    ~WssPeer();
    WssPeer(const WssPeer&) = delete;
    WssPeer& operator=(const WssPeer&) = delete;

    unsigned short port() const { return m_port; }
    // The next line the peer printed ("ended <close code>" after each connection), or none in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    unsigned short m_port = 0;
};

} // namespace zqTest

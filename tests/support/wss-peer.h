#pragma once

#include "support/python-peer.h"
#include "support/test-certs.h"

#include <chrono>
#include <optional>
#include <string>

namespace zqTest {

// A TLS WebSocket echo peer that is not ours (tests/support/wss-peer.py on Debian's python3-websockets),
// listening on 127.0.0.1 with the given certificate. It echoes messages and answers "whoami" with
// {"host": <Host header>, "path": <target>}, "big N" with N bytes, "close" with a close frame.
class WssPeer {
public:
    explicit WssPeer(const TestCertificates::KeyPair& keyPair) : m_peer("wss-peer.py", {keyPair.cert, keyPair.key}) {}

    unsigned short port() const { return m_peer.port(); }
    // The next line the peer printed ("ended <close code>" after each connection), or none in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return m_peer.readLine(timeout);
    }

private:
    PythonPeer m_peer;
};

} // namespace zqTest

#pragma once

// A stand-in for the metering service: a Unix stream listener on an event loop that collects
// every connection's bytes up to the end of its stream.
//
//     zqTest::UnixListener listener{loop.ioContext(), dir.file("metering.sock")};
//     ... send ...
//     ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == 1; }));
//
// Construction binds and listens (backlog as given) and starts accepting unless `accept` is false,
// which leaves connections queued. Destroy it before its event loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zqTest {

class UnixListener {
public:
    UnixListener(boost::asio::io_context& ioContext, const std::string& path, int backlog = 128, bool accept = true);
    ~UnixListener();
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    // The texts of the connections that ended, in the order they were accepted; a text that ended
    // early shows once those before it ended too.
    const std::vector<std::string>& texts() const;
    // Stops listening; the socket file stays, so a later connect is refused.
    void close();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace zqTest

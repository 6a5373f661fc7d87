#pragma once

// Client of the metering socket: one new Unix stream connection per text, the whole text written,
// nothing read back, the connection closed when the client goes.
//
//     auto client = std::make_shared<zqs::regscan::SocketClient>(io, path, SocketClientTraces::regscan());
//     client->send(std::move(json));   // the caller drops its reference at once
//
// made -> connecting (send) -> writing (connected) -> destroyed (written, or the connect failed).
// The pending operation's handler is the only owner while the client connects or writes; a failed
// connect or write drops the text (logged), nothing is retried. A path longer than 107 bytes makes
// the constructor throw boost::system::system_error (ENAMETOOLONG).
//
// The three metering programs log differently, which SocketClientTraces holds.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace zq {
class LogChannel;
}

namespace zqs::regscan {

struct SocketClientTraces {
    const zq::LogChannel* channel;
    bool connect;   // "Connect" at debug
    bool separator; // a line of "=" on standard error after every connect
    bool writes;    // "Writing " and "TRANSFERRED " at notice

    // "regscanSocketWriter": every trace.
    static SocketClientTraces regscan();
    // "p1SocketWriter": no "Connect".
    static SocketClientTraces telewatch();
    // The program's own channel: failures only.
    static SocketClientTraces meterforge(const zq::LogChannel& channel);
};

class SocketClient : public std::enable_shared_from_this<SocketClient> {
public:
    SocketClient(boost::asio::io_context& ioContext, const std::string& path, const SocketClientTraces& traces);
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Called once, on the loop's thread, on a client that a std::shared_ptr owns.
    void send(std::string&& text);

private:
    void doConnect();
    void onConnect(const boost::system::error_code& ec);
    void doWrite();
    void onWrite(const boost::system::error_code& ec, std::size_t size);

    boost::asio::local::stream_protocol::endpoint m_endpoint;
    boost::asio::local::stream_protocol::socket m_socket;
    std::string m_buffer;
    SocketClientTraces m_traces;
};

} // namespace zqs::regscan

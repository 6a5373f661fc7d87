#include "metering/socket-client.h"

#include "zq/log.h"

#include <boost/asio/write.hpp>

#include <unistd.h>

namespace zqs::regscan {
namespace {

// Made on first use, so a program registers only the channel of the configuration it uses.
const zq::LogChannel& regscanChannel() {
    static const zq::LogChannel channel{"regscanSocketWriter", zq::LogSeverity::debug};
    return channel;
}

const zq::LogChannel& telewatchChannel() {
    static const zq::LogChannel channel{"p1SocketWriter", zq::LogSeverity::debug};
    return channel;
}

} // namespace

SocketClientTraces SocketClientTraces::regscan() {
    return {&regscanChannel(), true, true, true};
}

SocketClientTraces SocketClientTraces::telewatch() {
    return {&telewatchChannel(), false, true, true};
}

SocketClientTraces SocketClientTraces::meterforge(const zq::LogChannel& channel) {
    return {&channel, false, false, false};
}

SocketClient::SocketClient(boost::asio::io_context& ioContext, const std::string& path,
                           const SocketClientTraces& traces)
    : m_endpoint(path), m_socket(ioContext), m_traces(traces) {}

// The socket closes with it, which ends the stream for the metering service.
SocketClient::~SocketClient() = default;

void SocketClient::send(std::string&& text) {
    // Throws std::bad_weak_ptr before any I/O when nobody owns the client.
    auto self = shared_from_this();
    m_buffer = std::move(text);
    doConnect();
}

void SocketClient::doConnect() {
    if (m_traces.connect)
        ZQ_DEBUG(*m_traces.channel, "Connect");
    m_socket.async_connect(m_endpoint,
                           [self = shared_from_this()](const boost::system::error_code& ec) { self->onConnect(ec); });
}

void SocketClient::onConnect(const boost::system::error_code& ec) {
    if (m_traces.separator) {
        static constexpr char line[] = "=================================\n";
        zq::detail::writeAll(STDERR_FILENO, line, sizeof line - 1);
    }
    if (ec) {
        auto self = shared_from_this();
        ZQ_WARNING(*m_traces.channel, "Could not connect", ec, self->m_endpoint.path());
        return;
    }
    doWrite();
}

void SocketClient::doWrite() {
    if (m_traces.writes)
        ZQ_NOTICE(*m_traces.channel, "Writing ", m_buffer);
    // The composed write goes on after a short write until every byte is out or a write fails.
    boost::asio::async_write(m_socket, boost::asio::buffer(m_buffer),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
                                 self->onWrite(ec, size);
                             });
}

void SocketClient::onWrite(const boost::system::error_code& ec, std::size_t size) {
    auto self = shared_from_this();
    if (m_traces.writes)
        ZQ_NOTICE(*m_traces.channel, "TRANSFERRED ", size, self->m_buffer.size());
    if (ec)
        ZQ_ERROR(*m_traces.channel, ec);
}

} // namespace zqs::regscan

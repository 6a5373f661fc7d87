#pragma once

// telewatch's serial side: the connection that finds the USB serial adapter carrying P1 data and
// keeps one read pending on it, the frame buffer that cuts the byte stream into frames at every
// "/", and the sender queue that writes each reading to the metering socket.
//
//   SerialConnection::start()   (once at start-up, then every tick of the 10 s retry timer)
//   read completion -> FrameBuffer::push -> MeterParser::parseFrame -> SenderQueue::send
//
// Everything runs on the one event-loop thread. main owns all of it for the whole run.

#include "metering/fuf.h"
#include "metering/open-metering-system.h"
#include "metering/socket-client.h"

#include "zq/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zqs::p1 {

struct MeterParser;

using Fuf = zqs::regscan::Fuf;
using SocketClient = zqs::regscan::SocketClient;

// A "/dev" entry whose path contains this is a candidate port.
extern const std::string serialPortPattern;

// Writes each reading at once through a new metering-socket client; holds no queue.
struct SenderQueue {
    boost::asio::io_context& m_io;
    std::string m_socketPath;

    // A reading that cannot be handed to a client (no descriptor left) is logged and lost.
    void send(zqs::metering::readings::OpenMeteringSystem&& reading);
};

// Frames: from a "/" up to the next "/", which hands the collected frame to the parser. A frame
// that grows beyond maxFrameSize bytes is not P1 data: it is thrown away and counted.
struct FrameBuffer {
    static constexpr std::size_t maxFrameSize = 4096;

    SenderQueue* m_senderQueue;
    std::vector<char> m_frame;
    MeterParser* m_parser;
    // Bytes since the last "/", that "/" and flushed bytes included; only logged.
    std::int64_t m_sum = 0;
    // Flushes of an over-long frame; the connection reads and resets it.
    std::int64_t m_flushCount = 0;

    void push(std::vector<char>::const_iterator begin, std::vector<char>::const_iterator end);
    void processFrame();
};

// Finds the port on which the meter talks and reads it. A plain aggregate that main fills.
struct SerialConnection {
    std::string m_activePortPath;
    boost::asio::io_context& m_io;
    int m_baudRate;
    std::uint32_t m_readBufferCapacity;
    std::string m_serialDevice;
    std::vector<char> m_readBuffer;
    std::shared_ptr<boost::asio::serial_port> m_port;
    bool m_reading = false;
    FrameBuffer* m_frameBuffer;
    // Last data, on the steady clock: setting the wall clock must not make a working port look silent.
    zq::Clock::time_point m_lastReceived;

    void start();
    bool isDataStale();
    std::vector<std::string> getSerialPorts();
    std::optional<std::string> getNextPort();
    void doRead();

private:
    void onRead(const boost::system::error_code& ec, std::size_t size);
    // Opens the path into m_port and sets the line up; throws what the port throws.
    void open(const std::string& path);
};

} // namespace zqs::p1

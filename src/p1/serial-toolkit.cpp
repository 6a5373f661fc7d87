// The serial connection's life:
//
//              start() (start-up, then every 10 s tick)
//                 |
//   idle --choose a port--> open --ok--> reading <-----------------------+
//    ^    (first: the configured     |     | read completes with data:    |
//    |     device; later: the next   |     |  push to the frame buffer;   |
//    |     "/ttyUSB" entry of /dev)  |     |  more than 10 CRC failures   |
//    |                               |     |  or a flush: open the next   |
//    +-----failed (logged)-----------+     |  port, reset both counts ----+
//    +-----read completes with an error ---+
//
// Timers:
// - the retry timer (main, every 10 s): start() gives up a port silent for more than 5 minutes
//   (steady clock), and reopens a port when no read is pending;
// - none of its own: a pending read waits as long as the port is quiet.
// Replacing m_port closes the old port; its pending read completes with the abort error, which
// leaves the connection idle until the next tick unless the new port delivers first.

#include "p1/serial-toolkit.h"

#include "p1/parser.h"

#include "zq/json.h"
#include "zq/log.h"
#include "zq/reflect.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace zqs::p1 {

using zqs::metering::readings::OpenMeteringSystem;

const std::string serialPortPattern = "/ttyUSB";

namespace {

zq::LogChannel s_log{"p1Serial", zq::LogSeverity::notice};

constexpr std::chrono::milliseconds maxSilence{300000};
constexpr std::int64_t maxCrcFailures = 10;
const char* const portDirectory = "/dev";

} // namespace

void SenderQueue::send(OpenMeteringSystem&& reading) {
    try {
        std::string json = zq::toJson(zq::toJsonFragment(reading));
        auto client = std::make_shared<SocketClient>(m_io, m_socketPath, zqs::regscan::SocketClientTraces::telewatch());
        client->send(std::move(json));
    } catch (const std::exception& e) {
        // A reading is not worth the process: the port is read further.
        ZQ_ERROR(s_log, "Could not send reading", e);
    }
}

void FrameBuffer::push(std::vector<char>::const_iterator begin, std::vector<char>::const_iterator end) {
    for (auto it = begin; it != end; ++it) {
        const char c = *it;
        if (c == '/') {
            processFrame();
            m_frame.clear();
            m_sum = 0;
        }
        m_frame.push_back(c);
        if (m_frame.size() > maxFrameSize) {
            ZQ_WARNING(s_log, "Lots of non P1 data received, flushing buffer");
            m_frame.clear();
            ++m_flushCount;
        }
        ++m_sum;
    }
}

void FrameBuffer::processFrame() {
    if (s_log.admits(zq::LogSeverity::debug)) {
        const std::string frame = "frame:\n" + std::string(m_frame.begin(), m_frame.end());
        ZQ_DEBUG(s_log, m_frame.size(), m_sum, zq::detail::unlabelled(frame));
    }
    std::optional<OpenMeteringSystem> result = m_parser->parseFrame(m_frame);
    if (!result)
        return;
    OpenMeteringSystem& reading = *result;
    ZQ_NOTICE(s_log, reading);
    m_senderQueue->send(std::move(reading));
}

void SerialConnection::start() {
    if (isDataStale()) {
        ZQ_WARNING(s_log, "No data received on port, retrying next", m_activePortPath);
        m_lastReceived = zq::Clock::now();
    } else if (m_reading) {
        ZQ_NOTICE(s_log, "serial console is readable");
        return;
    }
    if (m_activePortPath.empty()) {
        m_activePortPath = m_serialDevice;
    } else {
        std::optional<std::string> next = getNextPort();
        if (!next)
            return;
        m_activePortPath = std::move(*next);
    }
    ZQ_NOTICE(s_log, "Attempting connection on port", m_activePortPath);
    try {
        open(m_activePortPath);
    } catch (const std::exception& exception) {
        ZQ_WARNING(s_log, "serialConsole", exception.what(), m_activePortPath);
        return;
    }
    ZQ_NOTICE(s_log, "Successfully connected on port", m_activePortPath);
    doRead();
}

bool SerialConnection::isDataStale() {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(zq::Clock::now() - m_lastReceived);
    ZQ_DEBUG(s_log, "Time elapsed since last received data", milliseconds.count());
    return milliseconds > maxSilence;
}

std::vector<std::string> SerialConnection::getSerialPorts() {
    std::vector<std::string> ports;
    std::error_code ec;
    std::filesystem::directory_iterator it(portDirectory, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string entryString = it->path().string();
        if (entryString.find(serialPortPattern) != std::string::npos) {
            ZQ_DEBUG(s_log, "Discovered serial port.", entryString);
            ports.push_back(entryString);
        }
    }
    if (ec)
        ZQ_WARNING(s_log, "Could not list the serial ports", portDirectory, ec.message());
    return ports;
}

std::optional<std::string> SerialConnection::getNextPort() {
    std::vector<std::string> ports = getSerialPorts();
    if (ports.empty())
        return std::nullopt;
    std::size_t next = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i] == m_activePortPath)
            next = i + 1 < ports.size() ? i + 1 : 0;
    }
    return std::move(ports[next]);
}

void SerialConnection::doRead() {
    m_reading = true;
    m_port->async_read_some(boost::asio::buffer(m_readBuffer.data(), m_readBuffer.size()),
                            [this](const boost::system::error_code& ec, std::size_t size) { onRead(ec, size); });
}

void SerialConnection::onRead(const boost::system::error_code& ec, std::size_t size) {
    m_reading = false;
    if (ec)
        return;
    m_lastReceived = zq::Clock::now();
    const auto begin = m_readBuffer.cbegin();
    m_frameBuffer->push(begin, begin + static_cast<std::ptrdiff_t>(size));

    MeterParser& parser = *m_frameBuffer->m_parser;
    if (parser.m_crcFailures > maxCrcFailures || m_frameBuffer->m_flushCount > 0) {
        ZQ_WARNING(s_log, "Non P1 serial port detected, switching to next", m_activePortPath);
        if (std::optional<std::string> newPort = getNextPort()) {
            ZQ_NOTICE(s_log, "Attempting connection to serial port.", *newPort);
            try {
                open(*newPort);
                ZQ_NOTICE(s_log, "Successfully connected to serial port.", *newPort);
            } catch (const std::exception& exception) {
                ZQ_WARNING(s_log, "serialConsole", exception.what(), *newPort);
            }
            m_activePortPath = std::move(*newPort);
            parser.m_crcFailures = 0;
            m_frameBuffer->m_flushCount = 0;
        }
    }
    doRead();
}

void SerialConnection::open(const std::string& path) {
    // The old port, if any, closes here; its pending read completes with the abort error.
    m_port = std::make_shared<boost::asio::serial_port>(m_io, path);
    using boost::asio::serial_port_base;
    m_port->set_option(serial_port_base::baud_rate(static_cast<unsigned>(m_baudRate)));
    m_port->set_option(serial_port_base::character_size(8));
    m_port->set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one));
    m_port->set_option(serial_port_base::parity(serial_port_base::parity::none));
    m_port->set_option(serial_port_base::flow_control(serial_port_base::flow_control::none));
}

} // namespace zqs::p1

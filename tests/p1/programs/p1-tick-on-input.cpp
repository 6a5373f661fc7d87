// telewatch as its main wires it (configuration, sender queue, parser, frame buffer, connection and
// its first start()), with the 10 s retry tick in the test's hands: each line on standard input is
// one tick, logged as telewatch logs its ticks ("callback" on "p1Main"). The tick is posted, so it
// runs after the completions already due, as the timer's would. Ends when standard input ends.

#include "p1/config-file.h"
#include "p1/parser.h"
#include "p1/serial-toolkit.h"

#include "zq/clock.h"
#include "zq/log.h"
#include "zq/system.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include <functional>
#include <vector>

#include <unistd.h>

namespace {
zq::LogChannel s_log{"p1Main", zq::LogSeverity::notice};
}

int main() {
    boost::asio::io_context io;
    const zqs::p1::SerialPortConfig config = zqs::p1::loadConfigFile(zq::system()).serialPortConfig;
    zqs::p1::SenderQueue sender{io, "/var/run/zqs-metering.sock"};
    zqs::p1::MeterParser parser;
    zqs::p1::FrameBuffer frames{&sender, {}, &parser};
    frames.m_frame.reserve(config.readBufferCapacity);
    zqs::p1::SerialConnection connection{{},
                                         io,
                                         config.baudRate,
                                         config.readBufferCapacity,
                                         config.serialDevice,
                                         std::vector<char>(config.readBufferCapacity),
                                         {},
                                         false,
                                         &frames,
                                         zq::Clock::now()};
    connection.start();

    boost::asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
    boost::asio::streambuf lines;
    std::function<void()> awaitTick = [&] {
        boost::asio::async_read_until(input, lines, '\n', [&](const boost::system::error_code& ec, std::size_t size) {
            if (ec) {
                io.stop();
                return;
            }
            lines.consume(size);
            boost::asio::post(io, [&] {
                ZQ_NOTICE(s_log, "callback");
                connection.start();
            });
            awaitTick();
        });
    };
    awaitTick();
    io.run();
    return 0;
}

// Runs telewatch's serial connection under the mocked steady clock, where /dev/ttyUSB0 and
// /dev/ttyUSB1 exist (a private host), and prints its port and state after each start():
// at start-up, after 300000 ms of silence, after 300001 ms, and once the given-up port's read ended.

#include "p1/parser.h"
#include "p1/serial-toolkit.h"

#include "zq/clock.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>

int main() {
    zq::ClockMocker mocker;
    boost::asio::io_context io;
    zqs::p1::SenderQueue sender{io, "/var/run/zqs-metering.sock"};
    zqs::p1::MeterParser parser;
    zqs::p1::FrameBuffer frames{&sender, {}, &parser};
    zqs::p1::SerialConnection connection{
        {}, io, 115200, 65536, "/dev/ttyUSB0", std::vector<char>(65536), {}, false, &frames, zq::Clock::now()};
    const auto show = [&](const char* when) {
        std::printf("%s: %s %s\n", when, connection.m_activePortPath.c_str(), connection.m_reading ? "reading" : "idle");
    };
    connection.start();
    show("start");
    zq::ClockMocker::advance(std::chrono::milliseconds(300000));
    connection.start();
    show("300000 ms");
    zq::ClockMocker::advance(std::chrono::milliseconds(1));
    connection.start();
    show("300001 ms");
    io.poll();
    show("aborted");
    return 0;
}

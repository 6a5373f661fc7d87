// CPU time of telewatch per P1 telegram (842 bytes, 34 lines): framing, CRC, OBIS parsing and the
// JSON text of the reading. On the wire at 115200 baud (10 bits per byte) that telegram takes
// 842 * 10 / 115200 s = 73.1 ms; the aim is at most 0.1 % of that, 73 us, per telegram.
//
// Telegram       the whole road as telewatch runs it: FrameBuffer::push of the bytes, the parse at
//                the next "/", the JSON text (the socket client is left out: its path is too long,
//                so it is refused before any system call; its error line is kept quiet).
// Framing        FrameBuffer::push alone (a frame that is never closed, emptied after each round).
// ParseAndJson   MeterParser::parseFrame (CRC and lines) and the JSON text.
// Lines/...      the lines alone: every pattern searched in turn, as written, against the quick test
//                for each pattern's OBIS code first (same results).

#include "p1/parser.h"
#include "p1/serial-toolkit.h"

#include "../tests/p1/telegrams.h"

#include "zq/json.h"
#include "zq/log.h"
#include "zq/reflect.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<char> telegramBytes(p1Test::telegram, p1Test::telegram + sizeof p1Test::telegram - 1);

std::vector<std::string> telegramLines() {
    std::vector<std::string> lines;
    std::istringstream in(p1Test::telegram);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, line.find('\r')));
    return lines;
}

void Telegram(benchmark::State& state) {
    zq::Logger::instance().setChannelSeverity("p1Serial", zq::LogSeverity::fatal);
    boost::asio::io_context io;
    zqs::p1::SenderQueue sender{io, std::string(200, 'x')};
    zqs::p1::MeterParser parser;
    zqs::p1::FrameBuffer frames{&sender, {}, &parser};
    frames.m_frame.reserve(65536);
    for (auto _ : state)
        frames.push(telegramBytes.cbegin(), telegramBytes.cend()); // its "/" parses the previous one
    if (parser.m_crcFailures != 0 || parser.m_parseFailures != 0)
        state.SkipWithError("the telegram was not read");
}
BENCHMARK(Telegram);

void Framing(benchmark::State& state) {
    const std::vector<char> body(telegramBytes.begin() + 1, telegramBytes.end()); // no "/"
    zqs::p1::FrameBuffer frames{nullptr, {}, nullptr};
    frames.m_frame.reserve(65536);
    for (auto _ : state) {
        frames.push(body.cbegin(), body.cend());
        frames.m_frame.clear();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Framing);

void ParseAndJson(benchmark::State& state) {
    zqs::p1::MeterParser parser;
    for (auto _ : state) {
        std::optional<zqs::metering::readings::OpenMeteringSystem> reading = parser.parseFrame(telegramBytes);
        std::string json = zq::toJson(zq::toJsonFragment(*reading));
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(ParseAndJson);

void Lines(benchmark::State& state, void (*parse)(const std::string&, zqs::metering::readings::OpenMeteringSystem&)) {
    const std::vector<std::string> lines = telegramLines();
    for (auto _ : state) {
        zqs::metering::readings::OpenMeteringSystem reading;
        for (const std::string& line : lines)
            parse(line, reading);
        benchmark::DoNotOptimize(reading);
    }
}
BENCHMARK_CAPTURE(Lines, EveryPattern, zqs::p1::detail::parseLineSearchingEveryPattern);
BENCHMARK_CAPTURE(Lines, ObisCodeFirst, zqs::p1::parseLine);

} // namespace

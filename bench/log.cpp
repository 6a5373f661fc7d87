// The cost of a message below its channel's severity (one comparison, no text built) against a
// message that is written.
#include "zq/log.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

zq::LogChannel s_log{"zqBenchLog", zq::LogSeverity::notice};

void DroppedMessage(benchmark::State& state) {
    const std::string path = "/var/lib/some/file";
    int attempt = 0;
    for (auto _ : state) {
        ZQ_DEBUG(s_log, "Dropped message.", path, attempt);
        ++attempt;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(DroppedMessage);

// The same message written, to a log function that discards it: text building and the mutex.
void WrittenMessageToSink(benchmark::State& state) {
    auto& logger = zq::Logger::instance();
    std::size_t bytes = 0;
    auto previous = logger.setLogFunction(
        [&bytes](const char*, zq::LogSeverity, std::string text) { bytes += text.size(); });
    const std::string path = "/var/lib/some/file";
    int attempt = 0;
    for (auto _ : state) {
        ZQ_NOTICE(s_log, "Written message.", path, attempt);
        ++attempt;
    }
    logger.setLogFunction(std::move(previous));
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(WrittenMessageToSink);

// The full default line (time text, thread id, write and fsync) with standard error on /dev/null.
void WrittenMessageDefaultLine(benchmark::State& state) {
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string path = "/var/lib/some/file";
    int attempt = 0;
    for (auto _ : state) {
        ZQ_NOTICE(s_log, "Written message.", path, attempt);
        ++attempt;
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
}
BENCHMARK(WrittenMessageDefaultLine);

} // namespace

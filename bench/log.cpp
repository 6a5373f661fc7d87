// The cost of a message below its channel's severity (one comparison, no text built) against a
// message that is written; then the same three with a secret registered, as in cloudtap.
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

// Registered for the rest of the run, so these come last. With a "/" the secret has four forms
// to look for: as it is, as json-c writes it, and percent-encoded in upper- and lower-case hex.
void registerSecret() { zq::registerLogSecret("S3cr3t/Zebra-42"); }

void DroppedMessageWithSecret(benchmark::State& state) {
    registerSecret();
    DroppedMessage(state);
}
BENCHMARK(DroppedMessageWithSecret);

void WrittenMessageToSinkWithSecret(benchmark::State& state) {
    registerSecret();
    WrittenMessageToSink(state);
}
BENCHMARK(WrittenMessageToSinkWithSecret);

void WrittenMessageDefaultLineWithSecret(benchmark::State& state) {
    registerSecret();
    WrittenMessageDefaultLine(state);
}
BENCHMARK(WrittenMessageDefaultLineWithSecret);

} // namespace

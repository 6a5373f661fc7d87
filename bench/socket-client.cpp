// Readings delivered per second to a metering-socket listener: through the socket client (one
// connection per reading, quiet configuration) against a bare socket/connect/write/close loop on
// the same listener in the same run. A batch counts once the listener has read every reading to
// its end of stream. BM_ClientVersusBareLoop alternates the two and reports their ratio.

#include "metering/socket-client.h"

#include "zq/log.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::local::stream_protocol;

// Handed to every socket client that sendThroughClient makes, through its meterforge traces.
const zq::LogChannel s_log{"benchSocketClient", zq::LogSeverity::notice};

// The one reading that both paths send. The listener counts a connection only when its byte total
// equals this text's size, so its length is the whole check for an intact reading.
const std::string reading =
    R"({"id":"4530303331303033","lastChanged":"2024-03-05T14:30:15.250Z","powerConsumed":1234.5,)"
    R"("powerProduced":0.25,"t1EnergyConsumed":3000000000.25,"t1EnergyProduced":360000000.25,)"
    R"("t2EnergyConsumed":1444200000.25,"t2EnergyProduced":1.5})";

// The metering service's part: accepts on its own thread and reads every connection to its end.
class Listener {
public:
    // The directory from mkdtemp gives each run its own socket path. The backlog of 4096 leaves
    // room for a whole batch of connections waiting at once.
    Listener() : m_acceptor(m_io) {
        char dir[] = "/tmp/zq-bench-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        m_dir = dir;
        m_path = m_dir + "/metering.sock";
        const stream_protocol::endpoint endpoint(m_path);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.bind(endpoint);
        m_acceptor.listen(4096);
        // The first accept is queued before the thread starts, so run() finds work and does not
        // return at once.
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    // The loop is stopped and joined before the files go. The socket file must be unlinked first,
    // because rmdir removes only an empty directory.
    ~Listener() {
        m_io.stop();
        m_thread.join();
        ::unlink(m_path.c_str());
        ::rmdir(m_dir.c_str());
    }

    const std::string& path() const { return m_path; }
    // Read from the benchmark thread while the listener thread increments it, which is why the
    // counter is atomic.
    long delivered() const { return m_delivered.load(); }
    // Until `count` readings arrived whole; false after 10 s.
    bool waitFor(long count) const {
        // Spins without sleeping, so it keeps a core busy while the listener thread does the
        // reading.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (m_delivered.load() < count)
            if (Clock::now() > deadline)
                return false;
        return true;
    }

private:
    // State for one accepted connection, shared by its chain of read handlers through a
    // shared_ptr, which keeps it alive between reads.
    struct Connection {
        explicit Connection(stream_protocol::socket s) : socket(std::move(s)) {}
        stream_protocol::socket socket;
        // Scratch space that each read overwrites; only the running byte count in size matters.
        std::array<char, 4096> chunk{};
        std::size_t size = 0;
    };

    // Each completed accept queues the next one. An accept error ends the chain and leaves no
    // accept pending.
    void accept() {
        m_acceptor.async_accept([this](const boost::system::error_code& ec, stream_protocol::socket socket) {
            if (ec)
                return;
            read(std::make_shared<Connection>(std::move(socket)));
            accept();
        });
    }

    // Reads until an error arrives, such as end of stream when the sender closes.
    void read(std::shared_ptr<Connection> c) {
        c->socket.async_read_some(boost::asio::buffer(c->chunk),
                                  [this, c](const boost::system::error_code& ec, std::size_t n) {
                                      // The bytes are added before ec is checked, so they count
                                      // whatever the outcome.
                                      c->size += n;
                                      if (!ec)
                                          return read(c);
                                      // An exact match is required, so a connection that closes
                                      // early or sends extra bytes is never counted. waitFor then
                                      // runs out its 10 s.
                                      if (c->size == reading.size())
                                          ++m_delivered;
                                  });
    }

    boost::asio::io_context m_io;
    stream_protocol::acceptor m_acceptor;
    std::string m_dir;
    std::string m_path;
    std::atomic<long> m_delivered{0};
    std::thread m_thread;
};

// Created on the first benchmark call and shared by all three benchmarks; it is destroyed at exit.
Listener& listener() {
    static Listener instance;
    return instance;
}

// The local reference is dropped right after send. io.run() then returns only once the loop has no
// work left, and restart() lets the same io_context run again for the next reading.
void sendThroughClient(boost::asio::io_context& io, const std::string& path) {
    auto client = std::make_shared<zqs::regscan::SocketClient>(io, path,
                                                               zqs::regscan::SocketClientTraces::meterforge(s_log));
    client->send(std::string(reading));
    client.reset();
    io.run();
    io.restart();
}

// A fresh socket for each reading. The send loop handles partial writes, and close gives the
// listener its end of stream. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A
// failed connect loses the reading silently, and waitFor catches that.
void sendBare(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        std::abort();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::size_t written = 0;
        while (written < reading.size()) {
            const ssize_t n = ::send(fd, reading.data() + written, reading.size() - written, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            written += std::size_t(n);
        }
    }
    ::close(fd);
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zeroed last byte stays the terminator. A
    // longer path is cut short.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

constexpr int batch = 200;

// One batch of readings, timed until the listener has them all.
template <class Send>
double timedBatch(benchmark::State& state, Send&& send) {
    // The target is relative to the current count, since the one counter keeps growing across
    // batches and benchmarks.
    const long target = listener().delivered() + batch;
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i)
        send();
    if (!listener().waitFor(target))
        state.SkipWithError("readings lost");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SocketClient(benchmark::State& state) {
    boost::asio::io_context io;
    const std::string path = listener().path();
    for (auto _ : state)
        state.SetIterationTime(timedBatch(state, [&] { sendThroughClient(io, path); }));
    // For example, 10 iterations report 2000 items.
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SocketClient)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareLoop(benchmark::State& state) {
    const sockaddr_un address = addressOf(listener().path());
    for (auto _ : state)
        state.SetIterationTime(timedBatch(state, [&] { sendBare(address); }));
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BareLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both in alternating batches, so a busy machine weighs on them alike.
void BM_ClientVersusBareLoop(benchmark::State& state) {
    boost::asio::io_context io;
    const std::string path = listener().path();
    const sockaddr_un address = addressOf(path);
    double clientSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        const double client = timedBatch(state, [&] { sendThroughClient(io, path); });
        const double bare = timedBatch(state, [&] { sendBare(address); });
        clientSeconds += client;
        bareSeconds += bare;
        state.SetIterationTime(client + bare);
    }
    const double readings = double(state.iterations()) * batch;
    // ratio is client throughput over bare throughput. For example, 0.2 s per client batch and 0.1
    // s per bare batch give 0.5: the client delivers half as many readings per second.
    state.counters["client/s"] = readings / clientSeconds;
    state.counters["bare/s"] = readings / bareSeconds;
    state.counters["ratio"] = bareSeconds / clientSeconds;
}
BENCHMARK(BM_ClientVersusBareLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

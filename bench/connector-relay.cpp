// The relay road in one process, and its two legs measured alone in the same run:
//   Relay   a local HTTP request on loopback -> our HTTP server -> the connector -> a TLS WebSocket
//           backend on loopback that answers the request with its content -> the HTTP reply
//   HttpLeg the same HTTP request to a second server on the same loop whose callee answers at once
//   WsLeg   a request/response round trip of the same size on a WebSocket session of our client to
//           the same backend (one session; with several clients their messages are pipelined on it,
//           as the connector's are)
// Each benchmark runs with 1 client (latency: real time per request) and 32 concurrent clients
// (throughput: items_per_second). Clients are threads with blocking sockets, one connection per
// HTTP request. The client side runs on one loop thread, the backend on another.
// The relay should cost at most 1.3 times the sum of the two legs. Each also reports the process's
// CPU time (every thread, user and system) and context switches per request: on loopback the kernel's
// share dominates, and these show whether the relay costs more work or only waits longer.

#include "../tests/zq-backend/fakes.h"
#include "../tests/zq-backend/mini-backend.h"
#include "bench-certs.h"

#include "zq-api/event.h"
#include "zq-api/http-server.h"
#include "zq-backend/connector.h"
#include "zq-net/buffered-message-writer.h"
#include "zq-net/wss-client.h"
#include "zq/asio/resource-base.h"
#include "zq/system.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;

const std::string body = R"({"data":")" + std::string(200, 'x') + R"("})";

// An event loop on a thread of its own, with its resource context bound to that thread.
class LoopThread {
public:
    explicit LoopThread(const std::string& etcDir) : m_system(zq::makeSystem(zq::System::Dirs{etcDir, "/usr/share"})) {
        std::promise<void> ready;
        m_thread = std::thread([this, &ready] {
            m_context = std::make_unique<zq::asio::ResourceContext>(m_data, m_io, *m_system, std::this_thread::get_id());
            ready.set_value();
            m_io.run();
        });
        ready.get_future().get();
    }

    // Runs f on the loop and waits for its result.
    template <class F>
    auto call(F&& f) {
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto future = task.get_future();
        asio::post(m_io, [&task] { task(); });
        return future.get();
    }

    asio::io_context& io() { return m_io; }
    zq::asio::ResourceBase& root() { return m_context->root(); }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_io);
    std::unique_ptr<zq::System> m_system;
    zq::asio::ResourceContextData m_data;
    std::unique_ptr<zq::asio::ResourceContext> m_context;
    std::thread m_thread;
};

class InstantCallee : public zqApi::AsyncCallee {
public:
    void asyncInvoke(zqApi::HttpRequest&& request, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) override {
        promise->result = zqApi::HttpResult{200, request.httpArgs.content, {}};
    }
};

// One WebSocket session of our client to the backend, authenticated once; round trips are answered
// in the order they were sent.
class WsLeg {
public:
    WsLeg(zq::asio::ResourceBase& parent, zqNet::MessageStreamClient& client, std::promise<void>& ready)
        : m_parent(parent), m_stream(client.asyncConnect()), m_ready(ready) {
        m_stream->asyncRun({[this] { authenticate(); }, [](boost::system::error_code) {}});
    }
    ~WsLeg() { m_writer = nullptr; }

    // On the loop: sends the text; `done` is set when its answer arrives.
    void send(std::string text, std::promise<void>* done) {
        m_waiting.push_back(done);
        m_writer->enqueue(std::move(text));
    }

private:
    void authenticate() {
        zqBackend::Message message;
        message.authenticate = zqBackend::Authenticate{"bench", "secret", "apartment", {}, {}};
        m_stream->asyncWrite(zq::toJson(message), [this](boost::system::error_code) {
            m_stream->asyncRead([this](boost::system::error_code ec, std::string&&) {
                if (ec)
                    throw std::runtime_error("ws leg: no answer to authenticate");
                m_writer = zqNet::makeBufferedMessageWriter(m_parent, *m_stream, {1024, 1u << 26},
                                                            {[](const std::exception&) { std::abort(); }});
                read();
                m_ready.set_value();
            });
        });
    }

    void read() {
        m_stream->asyncRead([this](boost::system::error_code ec, std::string&&) {
            if (ec)
                return;
            m_waiting.front()->set_value();
            m_waiting.pop_front();
            read();
        });
    }

    zq::asio::ResourceBase& m_parent;
    zqNet::ClosePtr<zqNet::MessageStream> m_stream;
    zqNet::ClosePtr<zqNet::BufferedMessageWriter> m_writer;
    std::deque<std::promise<void>*> m_waiting;
    std::promise<void>& m_ready;
};

struct Fixture {
    Fixture() {
        std::filesystem::create_directories(certificates.dir + "/etc");
        backendLoop = std::make_unique<LoopThread>(certificates.dir + "/etc");
        clientLoop = std::make_unique<LoopThread>(certificates.dir + "/etc");
        backendLoop->call([this] {
            serverTls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            serverTls->use_certificate_chain_file(certificates.cert());
            serverTls->use_private_key_file(certificates.key(), asio::ssl::context::pem);
            backend = std::make_unique<zqTest::MiniBackend>(backendLoop->root(), *serverTls);
        });
        std::promise<void> wsReady;
        clientLoop->call([this, &wsReady] {
            zq::asio::ResourceBase& root = clientLoop->root();
            clientTls = zqNet::systemClientSslContext();
            client = zqNet::makeWSSClient(root, {backend->url()}, *clientTls);
            hub = zqApi::makeEventHub(root);
            connector = zqBackend::makeConnector(root, "connector", *client, hook, *hub);
            connector->setActive(true);
            relayNode = std::make_unique<zq::asio::ResourceBase>(root, "relay");
            directNode = std::make_unique<zq::asio::ResourceBase>(root, "direct");
            relayServer = zqApi::makeHttpServer(*relayNode, {{{"127.0.0.1", 0}}}, clientLoop->io(), *connector);
            directServer = zqApi::makeHttpServer(*directNode, {{{"127.0.0.1", 0}}}, clientLoop->io(), instant);
            relayPort = relayServer->acceptor().localEndpoint().port;
            directPort = directServer->acceptor().localEndpoint().port;
            wsLeg = std::make_unique<WsLeg>(root, *client, wsReady);
        });
        wsReady.get_future().get();
        for (int i = 0; i < 500 && !connector->isConnected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!connector->isConnected())
            throw std::runtime_error("the connector did not connect");
        // The text the connector sends for the relayed request, near enough: same body, id and headers.
        zqBackend::Message message;
        message.request = zqBackend::Request{
            std::string(16, 'i'), "/echo",
            {zqApi::HttpMethod::POST, zq::parseJsonFragment(body.c_str()), "",
             {{"Content-Type", {"application/json"}}, {"Host", {"127.0.0.1:" + std::to_string(relayPort)}}}}};
        wsText = zq::toJson(message);
    }

    zqBench::Certificates certificates;
    std::unique_ptr<LoopThread> backendLoop, clientLoop;
    std::unique_ptr<asio::ssl::context> serverTls;
    std::unique_ptr<zqTest::MiniBackend> backend;
    std::shared_ptr<asio::ssl::context> clientTls;
    std::unique_ptr<zqNet::MessageStreamClient> client;
    zqTest::FakeHook hook;
    InstantCallee instant;
    std::unique_ptr<zqApi::EventHub> hub;
    std::unique_ptr<zqBackend::Connector> connector;
    std::unique_ptr<zq::asio::ResourceBase> relayNode, directNode;
    std::unique_ptr<zqApi::HttpServer> relayServer, directServer;
    std::unique_ptr<WsLeg> wsLeg;
    unsigned short relayPort = 0, directPort = 0;
    std::string wsText;
};

// Lives until the process ends: the loop threads never stop; only the files are removed.
Fixture& fixture() {
    static std::once_flag once;
    static Fixture* f = nullptr;
    std::call_once(once, [] { f = new Fixture; });
    static struct Cleanup {
        ~Cleanup() { std::filesystem::remove_all(f->certificates.dir); }
    } cleanup;
    return *f;
}

// One HTTP/1.1 request on a new loopback connection; the whole reply, read to its end.
std::string httpRequest(unsigned short port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd);
        throw std::runtime_error("send failed");
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, std::size_t(n));
    ::close(fd);
    return reply;
}

void checkReply(benchmark::State& state, const std::string& reply) {
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.find(body) == std::string::npos)
        state.SkipWithError(("unexpected reply: " + reply.substr(0, 200)).c_str());
}

struct Usage {
    double cpuUs = 0;
    double switches = 0;
};

Usage processUsage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return {us(u.ru_utime) + us(u.ru_stime), double(u.ru_nvcsw + u.ru_nivcsw)};
}

// Runs one request per iteration; the first thread reports the process's usage per request of all threads.
template <class Request>
void measure(benchmark::State& state, Request&& request) {
    const Usage before = processUsage();
    for (auto _ : state)
        request();
    const Usage after = processUsage();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        const double requests = double(state.iterations()) * state.threads();
        state.counters["cpu_us"] = (after.cpuUs - before.cpuUs) / requests;
        state.counters["switches"] = (after.switches - before.switches) / requests;
    }
}

void BM_Relay(benchmark::State& state) {
    Fixture& f = fixture();
    measure(state, [&] { checkReply(state, httpRequest(f.relayPort, "/backend/echo")); });
}

void BM_HttpLeg(benchmark::State& state) {
    Fixture& f = fixture();
    measure(state, [&] { checkReply(state, httpRequest(f.directPort, "/backend/echo")); });
}

void BM_WsLeg(benchmark::State& state) {
    Fixture& f = fixture();
    measure(state, [&] {
        std::promise<void> done;
        auto future = done.get_future();
        asio::post(f.clientLoop->io(), [&f, &done] { f.wsLeg->send(f.wsText, &done); });
        future.get();
    });
}

BENCHMARK(BM_HttpLeg)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(32);
BENCHMARK(BM_WsLeg)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(32);
BENCHMARK(BM_Relay)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(32);

} // namespace

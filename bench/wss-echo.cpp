// Echo round trips of 1 KiB text messages over loopback TLS: through a zqNet client session, and
// the same exchange written with bare Beast. Both talk to one Beast echo server on its own thread,
// with a throw-away CA made by the openssl command and trusted through SSL_CERT_FILE.

#include "bench-certs.h"

#include "zq-net/wss-client.h"

#include "zq/asio/resource-base.h"
#include "zq/system.h"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Both benchmarks check only that the echo has this size.
const std::string message(1024, 'm');

using zqBench::Certificates;

// Accepts connections one after the other and echoes every message until the peer goes.
class EchoServer {
public:
    // The acceptor is bound to port 0 in the initializer list, and m_port is then read from it.
    // This works only because m_port is declared after m_acceptor. The detached thread runs
    // serve() for the rest of the process.
    explicit EchoServer(const Certificates& certificates)
        : m_tls(ssl::context::tls_server), m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        m_tls.use_certificate_chain_file(certificates.dir + "/server.pem");
        m_tls.use_private_key_file(certificates.dir + "/server.key", ssl::context::pem);
        std::thread([this] { serve(); }).detach();
    }
    unsigned short port() const { return m_port; }

private:
    // Synchronous, one connection at a time: TLS handshake, WebSocket accept, then echo until a
    // read fails. A second client waits until the first one has gone.
    void serve() {
        for (;;) {
            tcp::socket socket{m_io};
            boost::system::error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec)
                return;
            websocket::stream<ssl::stream<tcp::socket>> ws{std::move(socket), m_tls};
            ws.next_layer().handshake(ssl::stream_base::server, ec);
            if (!ec)
                ws.accept(ec);
            boost::beast::flat_buffer buffer;
            while (!ec) {
                ws.read(buffer, ec);
                if (ec)
                    break;
                // Answers with the frame type it received, text or binary.
                ws.text(ws.got_text());
                ws.write(buffer.data(), ec);
                // Emptied so the next read does not append to the previous message.
                buffer.consume(buffer.size());
            }
        }
    }

    asio::io_context m_io;
    ssl::context m_tls;
    tcp::acceptor m_acceptor;
    unsigned short m_port = m_acceptor.local_endpoint().port();
};

// Member order matters: the certificates exist before the server loads them, and the URL needs the
// server's port.
struct Fixture {
    Certificates certificates;
    EchoServer server{certificates};
    std::string url = "wss://localhost:" + std::to_string(server.port()) + "/echo";
};

// Lives until the process ends: the server thread never stops; only the files are removed.
Fixture& fixture() {
    // Never deleted, so the objects the server thread uses outlive it. Cleanup's destructor at
    // exit removes only the certificate directory.
    static Fixture* f = new Fixture;
    static struct Cleanup {
        ~Cleanup() { std::filesystem::remove_all(f->certificates.dir); }
    } cleanup;
    return *f;
}

// Runs handlers one at a time until the flag is set. run_one() returning 0 means the loop stopped
// for lack of work. After one restart and a second empty run, the flag can no longer change, so it
// throws instead of spinning.
void runUntil(asio::io_context& io, const bool& done) {
    while (!done) {
        if (io.run_one() != 0)
            continue;
        // a loop that ran dry stops; operations started since then need a restart
        io.restart();
        if (io.run_one() == 0)
            throw std::runtime_error("event loop ran out of work");
    }
}

void BM_ZqNetEcho(benchmark::State& state) {
    Fixture& f = fixture();
    asio::io_context io;
    auto system = zq::makeSystem(zq::System::Dirs{f.certificates.dir, "/usr/share"});
    zq::asio::ResourceContextData data;
    zq::asio::ResourceContext context{data, io, *system, std::this_thread::get_id()};
    auto tls = zqNet::systemClientSslContext();
    auto client = zqNet::makeWSSClient(context.root(), {std::string(f.url)}, *tls);
    auto stream = client->asyncConnect();
    bool opened = false;
    stream->asyncRun({[&] { opened = true; }, [](boost::system::error_code) {}});
    // The connection must be open before timing starts, so the open callback is awaited here.
    runUntil(io, opened);
    for (auto _ : state) {
        bool written = false, read = false;
        // The write and the read are both queued before the loop runs. Waiting for the read first
        // and then the write covers a write handler that completes after the echo.
        stream->asyncWrite(std::string(message), [&](boost::system::error_code ec) {
            if (ec)
                throw std::runtime_error("write failed");
            written = true;
        });
        stream->asyncRead([&](boost::system::error_code ec, std::string&& text) {
            if (ec || text.size() != message.size())
                throw std::runtime_error("read failed");
            read = true;
        });
        runUntil(io, read);
        runUntil(io, written);
    }
    // The stream and client are released and the loop polled once, so the handlers they leave
    // behind can run.
    stream = nullptr;
    client.reset();
    io.poll();
}
BENCHMARK(BM_ZqNetEcho)->Unit(benchmark::kMicrosecond);

void BM_BareBeastEcho(benchmark::State& state) {
    Fixture& f = fixture();
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    tls.set_options(ssl::context::no_compression);
    // OpenSSL's default verify paths honour SSL_CERT_FILE, which is how the throw-away CA becomes
    // trusted here.
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<tcp::socket>> ws{io, tls};
    tcp::resolver resolver{io};
    asio::connect(boost::beast::get_lowest_layer(ws), resolver.resolve("localhost", std::to_string(f.server.port())));
    // Sets the server name sent in the TLS handshake. The next line checks the certificate against
    // that same name.
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("localhost:" + std::to_string(f.server.port()), "/echo");
    std::string outgoing;
    boost::beast::multi_buffer incoming;
    for (auto _ : state) {
        bool written = false, read = false;
        // async_write needs its buffer to stay valid until completion, so the message is copied
        // into a member that outlives the call. The handler clears it.
        outgoing = message;
        ws.async_write(asio::buffer(outgoing), [&](boost::system::error_code ec, std::size_t) {
            if (ec)
                throw std::runtime_error("write failed");
            outgoing.clear();
            written = true;
        });
        ws.async_read(incoming, [&](boost::system::error_code ec, std::size_t) {
            // The buffer is drained before the check, so each read starts from an empty buffer.
            std::string text = boost::beast::buffers_to_string(incoming.data());
            incoming.consume(incoming.size());
            if (ec || text.size() != message.size())
                throw std::runtime_error("read failed");
            read = true;
        });
        runUntil(io, read);
        runUntil(io, written);
    }
    boost::system::error_code ignored;
    // Closes the TCP socket without a WebSocket close. The server's read then fails and it goes
    // back to accepting.
    boost::beast::get_lowest_layer(ws).close(ignored);
}
BENCHMARK(BM_BareBeastEcho)->Unit(benchmark::kMicrosecond);

} // namespace

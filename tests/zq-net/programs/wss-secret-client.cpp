// Connects to the test peer on 127.0.0.1 (argv[1]: port; argv[2]: base directory of the System),
// sends an authentication with a secret directly and another through a buffered writer, reads both
// echoes and prints "echoed <n>" on standard output. Logging as the environment (ZQ_LOG) says.

#include "zq-net/buffered-message-writer.h"
#include "zq-net/wss-client.h"

#include "zq/asio/resource-base.h"
#include "zq/system.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <iostream>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    boost::asio::io_context io;
    std::unique_ptr<zq::System> system = zq::makeSystem(zq::System::Dirs{argv[2], "/usr/share"});
    zq::asio::ResourceContextData data;
    zq::asio::ResourceContext context{data, io, *system, std::this_thread::get_id()};
    auto tls = zqNet::systemClientSslContext();
    auto client = zqNet::makeWSSClient(context.root(), {std::string("wss://localhost:") + argv[1] + "/secret"}, *tls);

    const std::string secret = R"({"authenticate":{"apartmentId":"a1","secret":"S3cr3t"}})";
    int echoed = 0;
    zqNet::ClosePtr<zqNet::MessageStream> stream = client->asyncConnect();
    zqNet::ClosePtr<zqNet::BufferedMessageWriter> writer;
    std::function<void()> readNext = [&] {
        stream->asyncRead([&](boost::system::error_code ec, std::string&& text) {
            if (ec || text != secret)
                return io.stop();
            if (++echoed == 2)
                return io.stop();
            readNext();
        });
    };
    stream->asyncRun({[&] {
                          // one write at a time: the writer starts when the direct write is done
                          stream->asyncWrite(std::string(secret), [&](boost::system::error_code) {
                              writer = zqNet::makeBufferedMessageWriter(
                                  context.root(), *stream, {4, 1024}, {[&](const std::exception&) { io.stop(); }, [] {}});
                              writer->enqueue(std::string(secret));
                          });
                          readNext();
                      },
                      [&](boost::system::error_code) { io.stop(); }});
    boost::asio::steady_timer deadline{io, std::chrono::seconds(20)};
    deadline.async_wait([&](boost::system::error_code) { io.stop(); });
    io.run();
    std::cout << "echoed " << echoed << std::endl;
    writer = nullptr;
    stream = nullptr;
    return echoed == 2 ? 0 : 1;
}

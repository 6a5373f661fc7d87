#pragma once

// A small cloud backend on our own TLS WebSocket server (127.0.0.1, a port of the system's choice),
// for tests, helper programs and benchmarks. Each connection: "authenticate" is answered with
// "authenticated" (or, when `refuse` is set, with a "close" blocking for 30 s), "ping" with its
// "pong", "request" with a "response" of the same id, status 200 and the request's content; every
// message is kept in the peer's journal. Runs on the thread of the parent's resource context.

#include "zq-backend/message.h"
#include "zq-net/buffered-message-writer.h"
#include "zq-net/tcp-acceptor.h"
#include "zq-net/ws-server.h"
#include "zq/asio/resource-base.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zqTest {

class MiniBackend {
public:
    struct Peer {
        std::vector<zqBackend::Message> received;
        bool closed = false;
        // Last: they close the stream while the journal above still exists.
        zqNet::ClosePtr<zqNet::MessageStream> stream;
        zqNet::ClosePtr<zqNet::BufferedMessageWriter> writer;
    };

    MiniBackend(zq::asio::ResourceBase& parent, boost::asio::ssl::context& tls) {
        auto tcp = zqNet::makeTcpAcceptor(parent, zqNet::TcpAcceptorConfig{{"127.0.0.1", 0}});
        m_port = tcp->localEndpoint().port;
        m_acceptor = zqNet::makeWSSAcceptor(parent, std::move(tcp), tls,
                                            {[](zqNet::WebsocketUpgradeRequest&) {}});
        m_acceptor->asyncRun({[this](zqNet::ClosePtr<zqNet::MessageStream>&& stream) { accept(std::move(stream)); }});
    }

    ~MiniBackend() {
        // Writers before their streams.
        for (auto& peer : peers)
            peer->writer = nullptr;
    }

    unsigned short port() const { return m_port; }
    std::string url() const { return "wss://localhost:" + std::to_string(m_port) + "/zqs"; }

    void send(Peer& peer, const zqBackend::Message& message) {
        if (peer.writer)
            peer.writer->enqueue(zq::toJson(message));
    }

    std::vector<std::unique_ptr<Peer>> peers;
    bool refuse = false;

private:
    void accept(zqNet::ClosePtr<zqNet::MessageStream>&& stream) {
        auto entry = std::make_unique<Peer>();
        Peer* peer = entry.get();
        peer->stream = std::move(stream);
        peers.push_back(std::move(entry));
        peer->stream->asyncRun({[this, peer] {
                                    peer->writer = zqNet::makeBufferedMessageWriter(
                                        dynamic_cast<zq::asio::ResourceBase&>(*peer->stream), *peer->stream,
                                        zqNet::BufferedMessageWriterConfig{1024, 1u << 26},
                                        {[peer](const std::exception&) { peer->stream = nullptr; }});
                                    read(*peer);
                                },
                                [peer](boost::system::error_code) { peer->closed = true; }});
    }

    void read(Peer& peer) {
        peer.stream->asyncRead([this, &peer](boost::system::error_code ec, std::string&& text) {
            if (ec)
                return;
            zqBackend::Message message = zq::fromJson<zqBackend::Message>(text.c_str());
            answer(peer, message);
            peer.received.push_back(std::move(message));
            if (peer.stream)
                read(peer);
        });
    }

    void answer(Peer& peer, const zqBackend::Message& message) {
        zqBackend::Message reply;
        if (message.authenticate && !refuse)
            reply.authenticated = zqBackend::Authenticated{};
        else if (message.authenticate)
            reply.close = zqBackend::Close{"refused", std::chrono::seconds(30), false};
        else if (message.ping)
            reply.pong = zqBackend::Pong{message.ping->id};
        else if (message.request)
            reply.response = zqBackend::Response{message.request->id, {200, message.request->args.content, {}}};
        else
            return;
        send(peer, reply);
    }

    unsigned short m_port = 0;
    std::unique_ptr<zqNet::MessageStreamAcceptor> m_acceptor;
};

} // namespace zqTest

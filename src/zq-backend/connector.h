#pragma once

// The backend connector: keeps one authenticated WebSocket session to the cloud backend while it
// is active and rebuilds it after every failure, serves the backend's requests through the owner's
// hook, relays local requests under "/backend" to the backend and forwards subscribed events.
//
//   auto connector = zqBackend::makeConnector(backend, "connector", *wssClient, hook, *eventHub);
//   connector->setActive(true);                     // connects at once, then keeps reconnecting
//   httpServer = zqApi::makeHttpServer(root, {...}, ioContext, *connector);
//
// The client, the hook and the hub must outlive the connector. Settings are read from the
// configuration store under the connector's path (ConnectorConfig, "zq-backend/connector-config.h").

#include "zq-api/callee.h"
#include "zq-backend/connector-config.h"
#include "zq/signal.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zq::asio {
class ResourceBase;
}

namespace zqNet {
class BufferedMessageWriter;
class MessageStreamClient;
} // namespace zqNet

namespace zqApi {
class EventHub;
class EventSink;
} // namespace zqApi

namespace zqBackend {

// "zq-backend/message.h"
struct Authenticate;

// The current connection's writer, for whoever sends on it directly.
class ConnectorSession {
public:
    virtual ~ConnectorSession() = default;
    // Throws zq::Exception "Not connected." while no connection attempt exists.
    virtual zqNet::BufferedMessageWriter& bufferedWriter() = 0;
};

// Lets a producer of local input that reaches the connector through the event hub (cloudtap's
// standard input) hold back while the connection's writer has no room for it, so that its events
// wait in the producer's own input (a pipe then holds its writer back) instead of being dropped.
class LocalInputRoom {
public:
    virtual ~LocalInputRoom() = default;
    // Whether the event of a line of `lineSize` bytes, emitted now, finds room in the writer. False
    // while an emitted event is still on its way to the connector. True while not connected (the
    // event is then dropped as disconnected) and when the writer's capacities leave local input no
    // room at all (it is refused as ever), so that nothing waits for room that cannot come.
    virtual bool hasRoom(std::size_t lineSize) const = 0;
    // The event of a line of `lineSize` bytes has been emitted at the hub; it is on its way until the
    // connector's sink gets it, and the room it was given stays its own meanwhile: other local input
    // (a relayed request) counts it against the local share, and when the connector's own messages
    // (a pong, a response) take its place there, it takes one in their reserve.
    virtual void emitted(std::size_t lineSize) = 0;
    // Whether every event emitted has left: none on its way, and the writer has written all it
    // holds, or the link is down (what it held is gone with it).
    virtual bool drained() const = 0;
    // Posts `wake` once, after the next change that may make room or drain the writer: a message
    // written, an emitted event arriving, the link coming up or going down. A later call replaces it.
    virtual void onRoom(std::function<void()>&& wake) = 0;
};

// What the connector's owner supplies.
class ConnectorHook : public zqApi::AsyncCallee {
public:
    // asyncInvoke (inherited) serves a request that the backend sent; a promise let go without a
    // result answers it as cancelled.

    // The credentials, asked afresh for every connection.
    virtual Authenticate authenticate() = 0;
    // The backend closed the connection with "permanentlyDisconnect"; the connector keeps retrying.
    virtual void onPermanentDisconnect() = 0;
};

class Connector : public zqApi::AsyncCallee {
public:
    // asyncInvoke (inherited, any thread) relays a local request whose path is "/backend" or lies
    // under "/backend/" to the backend, without the prefix; it is answered with the backend's
    // result, or with an error result at once when not connected or the path is outside the prefix.

    // Whether an authenticated connection is up; any thread.
    virtual bool isConnected() const = 0;
    // Switches the maintaining of the connection on or off; any thread (posted when off the loop).
    virtual void setActive(bool active) = 0;
    // This connector while a connection attempt exists, else null.
    virtual ConnectorSession* session() = 0;
    // The reason of the last reconnect.
    virtual std::string lastDisconnectReason() const = 0;
    virtual zqApi::EventSink& eventSink() = 0;
    // For the producer of the events emitted at the hub; lives as long as the connector.
    virtual LocalInputRoom& localInputRoom() = 0;

    // true when a connection has been authenticated, false when an authenticated one is dropped.
    zq::Signal<bool> connected;
};

// The resource `id` below `parent`; inactive until setActive(true).
std::unique_ptr<Connector> makeConnector(zq::asio::ResourceBase& parent, std::string&& id,
                                         zqNet::MessageStreamClient& client, ConnectorHook& hook,
                                         zqApi::EventHub& hub);

} // namespace zqBackend

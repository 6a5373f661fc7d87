#pragma once

// The local HTTP/1.1 server: one request per connection, handed to the callee as an HttpRequest;
// the HttpResult it delivers is written back and the connection closed. A connection whose request
// has not arrived whole 10 s after it was accepted is closed unanswered. Simultaneous connections
// stop below the process's descriptor limit; further ones wait in the listen backlog.

#include "zq-api/callee.h"
#include "zq-net/tcp-acceptor.h"
#include "zq/json.h"
#include "zq/reflect.h"

#include <memory>

namespace boost::asio {
class io_context;
}

namespace zq::asio {
class ResourceBase;
}

namespace zqApi {

struct HttpServerConfig {
    zqNet::TcpAcceptorConfig acceptor;
};
ZQ_REFLECT(HttpServerConfig, acceptor)

class HttpServer {
public:
    virtual ~HttpServer() = default;
    virtual zqNet::TcpAcceptor& acceptor() = 0;
};

// The resource "httpServer" below parent, with its acceptor "tcpAcceptor" below it, accepting
// before it returns. A stored entry under the server's path replaces `config` whole. The callee
// must outlive the server and its connections. Throws the acceptor's system errors.
std::unique_ptr<HttpServer> makeHttpServer(zq::asio::ResourceBase& parent, HttpServerConfig&& config,
                                           boost::asio::io_context& ioContext, AsyncCallee& callee);

} // namespace zqApi

/*
 * Keeps the acceptor, the connections' buffers and the collected texts in a State that every
 * pending handler shares, so handlers that run after the UnixListener is gone still touch live
 * memory. Each accepted connection gets a slot in ended by acceptance order and is read until an
 * error. finish then moves the completed slots at the front, in order, into texts.
 */
#include "support/unix-listener.h"

#include <array>
#include <optional>

namespace zqTest {

struct UnixListener::State : std::enable_shared_from_this<UnixListener::State> {
    explicit State(boost::asio::io_context& ioContext) : acceptor(ioContext) {}

    struct Connection {
        Connection(boost::asio::local::stream_protocol::socket s, std::size_t i) : socket(std::move(s)), index(i) {}
        boost::asio::local::stream_protocol::socket socket;
        std::size_t index; // in the order of acceptance
        std::array<char, 65536> chunk{};
        std::string data;
    };

    void accept() {
        acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec,
                                                          boost::asio::local::stream_protocol::socket socket) {
            // Any accept error, including the one close() causes, ends the chain of accepts;
            // otherwise each completion starts the next.
            if (ec)
                return;
            // The slot is made before reading starts, so the index equals the count of earlier
            // accepts: the third accepted connection gets index 2.
            self->ended.emplace_back();
            self->read(std::make_shared<Connection>(std::move(socket), self->ended.size() - 1));
            self->accept();
        });
    }

    void read(std::shared_ptr<Connection> connection) {
        auto& c = *connection;
        c.socket.async_read_some(boost::asio::buffer(c.chunk),
                                 [self = shared_from_this(), connection](const boost::system::error_code& ec,
                                                                         std::size_t n) {
                                     // Appending before the error check keeps any bytes delivered
                                     // with the final completion.
                                     connection->data.append(connection->chunk.data(), n);
                                     if (ec) {
                                         // End of stream, or a reset: either way the text ends here.
                                         self->finish(*connection);
                                         return;
                                     }
                                     self->read(connection);
                                 });
    }

    // Texts leave in the order their connections were accepted (the order of the connects), so
    // a connection that ends early waits for those before it.
    void finish(Connection& connection) {
        ended[connection.index] = std::move(connection.data);
        // texts.size() is both the count delivered and the next index due. Example: with ended =
        // [none, "b"], finishing index 0 with "a" pushes "a", then "b".
        while (texts.size() < ended.size() && ended[texts.size()])
            texts.push_back(std::move(*ended[texts.size()]));
    }

    boost::asio::local::stream_protocol::acceptor acceptor;
    std::vector<std::optional<std::string>> ended;
    std::vector<std::string> texts;
};

UnixListener::UnixListener(boost::asio::io_context& ioContext, const std::string& path, int backlog, bool accept)
    : m_state(std::make_shared<State>(ioContext)) {
    const boost::asio::local::stream_protocol::endpoint endpoint(path);
    m_state->acceptor.open(endpoint.protocol());
    m_state->acceptor.bind(endpoint);
    m_state->acceptor.listen(backlog);
    if (accept)
        m_state->accept();
}

UnixListener::~UnixListener() { close(); }

const std::vector<std::string>& UnixListener::texts() const { return m_state->texts; }

void UnixListener::close() {
    boost::system::error_code ignored;
    // The error_code overload keeps close from throwing, also when the destructor calls it again.
    m_state->acceptor.close(ignored);
}

} // namespace zqTest

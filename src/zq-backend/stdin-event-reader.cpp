#include "zq-backend/stdin-event-reader.h"

#include "zq-api/event.h"
#include "zq/exception.h"
#include "zq/json.h"
#include "zq/log.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <string>

#include <unistd.h>

namespace zqBackend {
namespace {

zq::LogChannel s_log{"cloudtap", zq::LogSeverity::notice};

// The reading state lives as long as a read is pending on it, so a read that completes after the
// reader is gone finds `stopped` and does nothing.
struct ReaderState : std::enable_shared_from_this<ReaderState> {
    ReaderState(boost::asio::io_context& ioContext, zqApi::EventHub& hub, int fd) : descriptor(ioContext), hub(hub) {
        int copy = ::dup(fd);
        if (copy < 0)
            throw boost::system::system_error(errno, boost::system::system_category(), "dup");
        // A regular file, which epoll refuses to watch, is read directly: each read completes at once.
        descriptor.assign(copy);
    }

    void asyncRead() {
        boost::asio::async_read_until(descriptor, buffer, '\n',
                                      [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                          self->onRead(ec, n);
                                      });
    }

    void onRead(boost::system::error_code ec, std::size_t n) {
        if (stopped)
            return;
        if (ec)
            throw StdinReadFailure(zq::detail::failureText("!ec", __FILE__, __LINE__, "\"Failed to read from stdin.\", ec",
                                                           "Failed to read from stdin.", ec),
                                   ec == boost::asio::error::eof);
        std::string line(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + n - 1);
        buffer.consume(n);
        boost::algorithm::trim_if(line, boost::algorithm::is_any_of(" \t\r"));
        if (!line.empty())
            emit(line);
        asyncRead();
    }

    void emit(const std::string& line) {
        try {
            ZQ_INFO(s_log, line);
            zq::JsonFragment json = zq::parseJsonFragment(line.c_str());
            hub.emitEvent(zq::Box<zqApi::Event>(zq::fromJson<zqApi::Event>(json.get())));
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, "Failed to send message.", e);
        }
    }

    boost::asio::posix::stream_descriptor descriptor;
    boost::asio::streambuf buffer;
    zqApi::EventHub& hub;
    bool stopped = false;
};

class StdinEventReaderImpl : public StdinEventReader {
public:
    StdinEventReaderImpl(boost::asio::io_context& ioContext, zqApi::EventHub& hub, int fd)
        : m_state(std::make_shared<ReaderState>(ioContext, hub, fd)) {
        m_state->asyncRead();
    }

    ~StdinEventReaderImpl() override {
        m_state->stopped = true;
        boost::system::error_code ignored;
        m_state->descriptor.close(ignored);
    }

private:
    std::shared_ptr<ReaderState> m_state;
};

} // namespace

zq::LogChannel& cloudtapLogChannel = s_log;

std::unique_ptr<StdinEventReader> makeStdinEventReader(boost::asio::io_context& ioContext, zqApi::EventHub& hub,
                                                       int fd) {
    return std::make_unique<StdinEventReaderImpl>(ioContext, hub, fd);
}

} // namespace zqBackend

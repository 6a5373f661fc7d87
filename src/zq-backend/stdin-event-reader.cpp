#include "zq-backend/stdin-event-reader.h"

#include "zq-api/event.h"
#include "zq/exception.h"
#include "zq/json.h"
#include "zq/log.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqBackend {
namespace {

zq::LogChannel s_log{"cloudtap", zq::LogSeverity::notice};

// The longest line taken, without its "\n"; a longer one is dropped up to its end, so an endless
// line cannot take memory without bound.
constexpr std::size_t maxLineSize = 1024 * 1024;

// How the reader holds the caller's descriptor. The event loop makes what it watches non-blocking,
// which a dup would share with the caller (a shell's terminal, a pipe it keeps) and which nothing
// undoes when cloudtap is killed.
enum class Access {
    own,    // a description of our own of the same pipe, FIFO or terminal: the caller's is never touched
    direct, // a regular file or block device: its offset is the caller's, so it is shared, never made
            // non-blocking and read directly (such reads do not wait)
    shared, // what cannot be opened afresh (a socket): shared, its flag put back when the reader goes
};

struct Input {
    int fd;
    Access access;
};

Input openInput(int fd) {
    struct stat status {};
    const bool seekable = ::fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
    const bool readable = (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY; // a write end stays unreadable
    if (!seekable && readable) {
        // O_NONBLOCK: a FIFO whose writer has gone would otherwise block the open.
        int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0)
            return {own, Access::own};
    }
    int copy = ::dup(fd);
    if (copy < 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "dup");
    return {copy, seekable ? Access::direct : Access::shared};
}

// The reading state lives as long as a read is pending on it, so a read that completes after the
// reader is gone finds `stopped` and does nothing.
struct ReaderState : std::enable_shared_from_this<ReaderState> {
    ReaderState(boost::asio::io_context& ioContext, zqApi::EventHub& hub, int fd) : descriptor(ioContext), hub(hub) {
        Input input = openInput(fd);
        access = input.access;
        callerNonBlocking = ::fcntl(input.fd, F_GETFL) & O_NONBLOCK;
        descriptor.assign(input.fd);
    }

    ~ReaderState() { close(); }

    void close() {
        stopped = true;
        if (!descriptor.is_open())
            return;
        if (access == Access::shared) {
            int flags = ::fcntl(descriptor.native_handle(), F_GETFL);
            if (flags >= 0 && (flags & O_NONBLOCK) != callerNonBlocking)
                ::fcntl(descriptor.native_handle(), F_SETFL, (flags & ~O_NONBLOCK) | callerNonBlocking);
        }
        boost::system::error_code ignored;
        descriptor.close(ignored);
    }

    void asyncRead() {
        if (access == Access::direct) {
            // A synchronous read does not touch the descriptor's flags; posted, so the loop runs between reads.
            boost::asio::post(descriptor.get_executor(), [self = shared_from_this()] {
                if (self->stopped)
                    return;
                boost::system::error_code ec;
                std::size_t n = self->descriptor.read_some(boost::asio::buffer(self->chunk), ec);
                self->onRead(ec, n);
            });
            return;
        }
        descriptor.async_read_some(boost::asio::buffer(chunk),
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
        take(chunk.data(), chunk.data() + n);
        asyncRead();
    }

    // Adds what was read to the line and handles every line it completes; bytes after the last
    // "\n" wait for the next read.
    void take(const char* begin, const char* end) {
        while (begin != end) {
            const char* newline = std::find(begin, end, '\n');
            if (!dropping && line.size() + std::size_t(newline - begin) > maxLineSize) {
                ZQ_ERROR(s_log, "Dropped a line longer than the limit.", maxLineSize);
                dropping = true;
                line.clear();
            }
            if (!dropping)
                line.append(begin, newline);
            if (newline == end)
                return;
            if (!dropping)
                onLine();
            dropping = false;
            line.clear();
            begin = newline + 1;
        }
    }

    void onLine() {
        boost::algorithm::trim_if(line, boost::algorithm::is_any_of(" \t\r"));
        if (!line.empty())
            emit();
    }

    void emit() {
        try {
            ZQ_INFO(s_log, line);
            zq::JsonFragment json = zq::parseJsonFragment(line.c_str());
            hub.emitEvent(zq::Box<zqApi::Event>(zq::fromJson<zqApi::Event>(json.get())));
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, "Failed to send message.", e);
        }
    }

    boost::asio::posix::stream_descriptor descriptor;
    Access access = Access::own;
    int callerNonBlocking = 0;
    std::array<char, 64 * 1024> chunk;
    std::string line;       // the line read so far, at most maxLineSize bytes
    bool dropping = false;  // the current line passed the limit: skip up to its end
    zqApi::EventHub& hub;
    bool stopped = false;
};

class StdinEventReaderImpl : public StdinEventReader {
public:
    StdinEventReaderImpl(boost::asio::io_context& ioContext, zqApi::EventHub& hub, int fd)
        : m_state(std::make_shared<ReaderState>(ioContext, hub, fd)) {
        m_state->asyncRead();
    }

    ~StdinEventReaderImpl() override { m_state->close(); }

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

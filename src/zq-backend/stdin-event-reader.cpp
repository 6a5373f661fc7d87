#include "zq-backend/stdin-event-reader.h"

#include "zq-backend/connector.h"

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
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqBackend {
namespace {

zq::LogChannel s_log{"cloudtap", zq::LogSeverity::notice};

// The longest line taken, without its "\n"; a longer one is dropped up to its end, so an endless
// line cannot take memory without bound.
constexpr std::size_t maxLineSize = 1024 * 1024;

// How the reader holds the caller's descriptor. The event loop makes what it reads or waits on
// non-blocking, which a dup would share with the caller (a shell's terminal, a pipe it keeps) and
// which nothing undoes when cloudtap is killed; so the caller's description is never given to it.
enum class Access {
    own,    // a description of our own of the same pipe, FIFO or terminal: the caller's is never touched
    direct, // a regular file or block device (or what epoll cannot watch, or a write-only end): shared,
            // read directly, as such reads do not wait (or fail at once)
    shared, // a pipe or terminal we may not open afresh (made by another user), or a socket: shared,
            // watched through an epoll set of our own and read with a plain read once readable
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
    return {copy, seekable || !readable ? Access::direct : Access::shared};
}

// An epoll set watching `fd` for input: it becomes readable when `fd` does, and the loop may make
// it non-blocking, as it is ours. -1 when epoll refuses `fd`, which then never waits.
int watchInput(int fd) {
    int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0)
        return set;
    const int error = errno;
    ::close(set);
    if (error == EPERM)
        return -1;
    throw boost::system::system_error(error, boost::system::system_category(), "epoll_ctl");
}

// The reading state lives as long as a read or wait is pending on it, so one that completes after
// the reader is gone finds `stopped` and does nothing.
struct ReaderState : std::enable_shared_from_this<ReaderState> {
    ReaderState(boost::asio::io_context& ioContext, zqApi::EventHub& hub, LocalInputRoom* room, int fd)
        : descriptor(ioContext), watch(ioContext), hub(hub), room(room) {
        Input input = openInput(fd);
        descriptor.assign(input.fd);
        access = input.access;
        if (access == Access::shared) {
            struct stat status {};
            socket = ::fstat(input.fd, &status) == 0 && S_ISSOCK(status.st_mode);
            int set = watchInput(input.fd);
            if (set < 0)
                access = Access::direct;
            else
                watch.assign(set);
        }
    }

    ~ReaderState() { close(); }

    void close() {
        stopped = true;
        boost::system::error_code ignored;
        watch.close(ignored);
        descriptor.close(ignored);
    }

    void asyncRead() {
        if (access == Access::own) {
            descriptor.async_read_some(boost::asio::buffer(chunk),
                                       [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                           self->onRead(ec, n);
                                       });
            return;
        }
        // Posted, so the loop runs between reads.
        boost::asio::post(descriptor.get_executor(), [self = shared_from_this()] {
            if (!self->stopped)
                self->readNow();
        });
    }

    // A plain read of the shared description, which leaves its flags alone; on the shared road only
    // once it is readable, so the read does not wait.
    void readNow() {
        const int fd = descriptor.native_handle();
        if (access == Access::shared && !readable(fd))
            return awaitReadable();
        ssize_t n;
        do
            n = socket ? ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) : ::read(fd, chunk.data(), chunk.size());
        while (n < 0 && errno == EINTR);
        if (n < 0 && access == Access::shared && (errno == EAGAIN || errno == EWOULDBLOCK))
            return awaitReadable(); // another reader took the bytes, or the caller's description is non-blocking
        boost::system::error_code ec;
        if (n < 0)
            ec.assign(errno, boost::system::system_category());
        else if (n == 0)
            ec = boost::asio::error::eof;
        onRead(ec, n > 0 ? std::size_t(n) : 0);
    }

    // Whether a read would return at once (bytes, end of input or an error). Asked before every
    // wait: the loop is woken by changes of readiness, so bytes a read left behind need not wake it.
    static bool readable(int fd) {
        pollfd input{fd, POLLIN, 0};
        return ::poll(&input, 1, 0) > 0;
    }

    void awaitReadable() {
        watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](boost::system::error_code ec) {
                             if (self->stopped)
                                 return;
                             if (ec)
                                 return self->onRead(ec, 0);
                             self->readNow();
                         });
    }

    void onRead(boost::system::error_code ec, std::size_t n) {
        if (stopped)
            return;
        if (ec)
            return finish(ec);
        next = 0;
        end = n;
        resume();
    }

    // The end of input (or a failed read) ends cloudtap, but only once the events before it have
    // left: the writer's queue would go with the program. A stalled link is dropped by the
    // keep-alive, which ends the wait too.
    void finish(boost::system::error_code ec) {
        if (stopped)
            return;
        if (room && !room->drained()) {
            room->onRoom([self = shared_from_this(), ec] { self->finish(ec); });
            return;
        }
        throw StdinReadFailure(zq::detail::failureText("!ec", __FILE__, __LINE__, "\"Failed to read from stdin.\", ec",
                                                       "Failed to read from stdin.", ec),
                               ec == boost::asio::error::eof);
    }

    // Goes on with the chunk, and reads on once every line in it is handled; a line the writer has
    // no room for waits, and with it the rest of the chunk and the input behind it.
    void resume() {
        if (stopped)
            return;
        if (!take()) {
            room->onRoom([self = shared_from_this()] { self->resume(); });
            return;
        }
        asyncRead();
    }

    // Adds what was read to the line and handles every line it completes; bytes after the last
    // "\n" wait for the next read. False when a whole line waits for room.
    bool take() {
        while (true) {
            if (ready) {
                if (room && !room->hasRoom(line.size()))
                    return false;
                ready = false;
                emit();
                line.clear();
            }
            if (next == end)
                return true;
            const char* begin = chunk.data() + next;
            const char* last = chunk.data() + end;
            const char* newline = std::find(begin, last, '\n');
            if (!dropping && line.size() + std::size_t(newline - begin) > maxLineSize) {
                ZQ_ERROR(s_log, "Dropped a line longer than the limit.", maxLineSize);
                dropping = true;
                line.clear();
            }
            if (!dropping)
                line.append(begin, newline);
            next = std::size_t(newline - chunk.data());
            if (next == end)
                return true;
            ++next;
            if (!dropping)
                onLine();
            dropping = false;
        }
    }

    void onLine() {
        boost::algorithm::trim_if(line, boost::algorithm::is_any_of(" \t\r"));
        ready = !line.empty();
    }

    void emit() {
        try {
            ZQ_INFO(s_log, line);
            zq::JsonFragment json = zq::parseJsonFragment(line);
            hub.emitEvent(zq::Box<zqApi::Event>(zq::fromJson<zqApi::Event>(json.get())));
            if (room)
                room->emitted(line.size());
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, "Failed to send message.", e);
        }
    }

    boost::asio::posix::stream_descriptor descriptor; // what is read
    boost::asio::posix::stream_descriptor watch;      // shared: the epoll set that tells when it is readable
    Access access = Access::own;
    bool socket = false; // shared: read with MSG_DONTWAIT, so even a read whose bytes another reader took returns
    std::array<char, 64 * 1024> chunk;
    std::size_t next = 0;   // what of the chunk is not handled yet: from next
    std::size_t end = 0;    // up to end
    std::string line;       // the line read so far, at most maxLineSize bytes
    bool ready = false;     // `line` is whole and not blank, and waits to be emitted
    bool dropping = false;  // the current line passed the limit: skip up to its end
    zqApi::EventHub& hub;
    LocalInputRoom* room;   // null: every line is emitted at once
    bool stopped = false;
};

class StdinEventReaderImpl : public StdinEventReader {
public:
    StdinEventReaderImpl(boost::asio::io_context& ioContext, zqApi::EventHub& hub, int fd, LocalInputRoom* room)
        : m_state(std::make_shared<ReaderState>(ioContext, hub, room, fd)) {
        m_state->asyncRead();
    }

    ~StdinEventReaderImpl() override { m_state->close(); }

private:
    std::shared_ptr<ReaderState> m_state;
};

} // namespace

zq::LogChannel& cloudtapLogChannel = s_log;

std::unique_ptr<StdinEventReader> makeStdinEventReader(boost::asio::io_context& ioContext, zqApi::EventHub& hub,
                                                       int fd, LocalInputRoom* room) {
    return std::make_unique<StdinEventReaderImpl>(ioContext, hub, fd, room);
}

} // namespace zqBackend

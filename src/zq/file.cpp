#include "zq/file.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {

namespace {

[[noreturn]] void throwErrno() {
    throw std::system_error(errno, std::generic_category());
}

void requireRegular(const struct stat& status) {
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("Not a regular file.");
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { ::close(m_fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::string readRegularFile(const std::string& path) {
    // Checked before the open, as opening a device can act on it (a serial line's modem lines), and
    // again on the descriptor, for what was put in the file's place meanwhile; O_NONBLOCK keeps that
    // open from waiting for a pipe's writer.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throwErrno();
    requireRegular(status);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throwErrno();
    const Descriptor file(fd);
    if (::fstat(fd, &status) != 0)
        throwErrno();
    requireRegular(status);

    // A byte of room beyond the size, so the read that finds the end needs no growth.
    std::string content(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size())
            content.resize(content.size() * 2);
        const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwErrno();
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    content.resize(used);
    return content;
}

} // namespace zq

#pragma once

// A pseudo-terminal standing for a serial port or a terminal: the test writes to the master side;
// the program opens the slave side (name()).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zqTest {

class Pty {
public:
    Pty() : m_master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        m_name = ptsname(m_master);
    }
    ~Pty() { ::close(m_master); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& name() const { return m_name; }

    // Writes everything, waiting at most 5 s for room each time the pty's buffer is full.
    void write(std::string_view bytes) const {
        while (!bytes.empty()) {
            pollfd p{m_master, POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << "the reader of " << m_name << " does not read";
            const ssize_t n = ::write(m_master, bytes.data(), bytes.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            ASSERT_GT(n, 0) << "write to " << m_name << " failed";
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int m_master;
    std::string m_name;
};

} // namespace zqTest

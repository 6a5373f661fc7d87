#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zqTest {

// A peer written in Python (Debian's /usr/bin/python3) running a script of tests/support/ as a
// child process. The script prints "port N" once it listens and ends when its standard input closes;
// the destructor closes it and waits a bounded time before killing the child.
class PythonPeer {
public:
    PythonPeer(const std::string& script, const std::vector<std::string>& args = {});
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    unsigned short port() const { return m_port; }
    // The next line the peer printed, or none in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    unsigned short m_port = 0;
};

} // namespace zqTest

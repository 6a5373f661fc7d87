/*
 * Starts a Python script from the test source's support directory, with pipes on its standard
 * input and output, and waits up to 30 s for its first line, which must start "port "; the number
 * after it becomes m_port. readLine buffers reads from the pipe and hands out one line at a time.
 * The destructor closes the peer's standard input, waits about 5 s for it to exit, then kills it.
 */
#include "support/python-peer.h"

#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zqTest {

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps only the descriptors moved onto 0 and 1 open after exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{"/usr/bin/python3", std::string(ZQ_TEST_SOURCE_DIR) + "/support/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    // A peer that has died then makes writes fail with EPIPE rather than killing the test.
    signal(SIGPIPE, SIG_IGN);
    auto line = readLine(std::chrono::seconds(30));
    if (!line || line->rfind("port ", 0) != 0)
        throw std::runtime_error(script + " did not start");
    // "port 5000" gives 5000; text that is not a number makes std::stoi throw.
    m_port = static_cast<unsigned short>(std::stoi(line->substr(5)));
}

PythonPeer::~PythonPeer() {
    close(m_in); // the peer ends when its standard input closes
    // 50 checks 100 ms apart give the peer about 5 s to leave on its own.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        usleep(100 * 1000);
    }
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    close(m_out);
}

std::optional<std::string> PythonPeer::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{m_out, POLLIN, 0};
        // A time-out or failed poll goes back to recheck the deadline.
        if (poll(&fd, 1, int(left.count())) <= 0)
            continue;
        char chunk[512];
        ssize_t n = read(m_out, chunk, sizeof chunk);
        // End of file or a read error ends with nullopt; a partial line stays in m_buffer.
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(chunk, std::size_t(n));
    }
}

} // namespace zqTest

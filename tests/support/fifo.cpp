/*
 * Runs a call on a helper thread and stops waiting after a timeout, then unblocks it by opening
 * the named pipe it may be stuck on again and again, so the thread can always be joined.
 */
#include "support/fifo.h"

#include "support/failure.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqTest {

void makeFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
}

void releaseFifoReaders(const std::string& path) {
    // With O_NONBLOCK, this open fails with ENXIO instead of blocking when no reader has the pipe
    // open, so it never waits.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

std::string failureWithin(const std::function<void()>& call, std::chrono::milliseconds timeout,
                          const std::string& fifo) {
    std::promise<std::string> done;
    std::future<std::string> result = done.get_future();
    std::thread thread([&] { done.set_value(failureOf(call)); });
    if (result.wait_for(timeout) == std::future_status::ready) {
        thread.join();
        return result.get();
    }
    // The reader may not have reached open() yet: release until it has gone on.
    do
        releaseFifoReaders(fifo);
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    thread.join();
    return "still waiting after the time-out";
}

} // namespace zqTest

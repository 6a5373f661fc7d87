#pragma once

// Named pipes for readers that must never wait on one:
//
//     zqTest::makeFifo(dir.file("pipe"));                      // no one writes it
//     std::string failure = zqTest::failureWithin([&] { read(dir.file("pipe")); },
//                                                  std::chrono::seconds(5), dir.file("pipe"));
//
// failureWithin gives what the call throws, as failureOf does, but runs it on a thread of its own: a
// call that still runs after the time-out is taken to wait on the pipe, whose waiting readers are let
// go until the call ends, and the result is "still waiting after the time-out". So a reader that
// blocks fails its test instead of hanging it.

#include <chrono>
#include <functional>
#include <string>

namespace zqTest {

void makeFifo(const std::string& path);

// A reader waiting in open() on the pipe goes on and then reads its end: a writer opens it and
// closes it at once. Does nothing when no reader waits.
void releaseFifoReaders(const std::string& path);

std::string failureWithin(const std::function<void()>& call, std::chrono::milliseconds timeout,
                          const std::string& fifo);

} // namespace zqTest

#pragma once

// The frame of every program's main: whatever escapes the body ends the program with one error
// line on standard error and exit status 1, never as an uncaught exception (an abort with
// "terminate called" and status 134, which says nothing a supervisor can act on).
//
//   int main() {
//       return zq::runProgram(s_log, [] {
//           ...start-up, then io.run()...
//           return 0;
//       });
//   }

#include <functional>

namespace zq {

class LogChannel;

// The body's status; 1 once what it threw is logged at error on the channel.
int runProgram(const LogChannel& channel, const std::function<int()>& body);

} // namespace zq

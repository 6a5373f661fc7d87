#pragma once

// Whole-file reading that never waits on what is not a file.
//
//   zq::readRegularFile(path)   the bytes of the regular file at the path (links followed)
//
// A named pipe, a directory, a device or a socket fails at once with "Not a regular file."; a pipe
// is never waited on and a device never opened. Other failures carry the system's reason ("Permission
// denied", "No such file or directory"). The path is left to the caller's text. Nothing here logs,
// so the logger reads its own settings with it.

#include <string>

namespace zq {

// Throws std::runtime_error (std::system_error for the system's failures) with the reason alone.
std::string readRegularFile(const std::string& path);

} // namespace zq

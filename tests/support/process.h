#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zqTest {

struct ProcessResult {
    int exitCode = -1;     // exit status, -1 when killed by a signal
    int signal = 0;        // terminating signal, 0 when it exited
    std::string out;       // standard output
    std::string err;       // standard error
};

struct ProcessOptions {
    // Variables to set (a value) or remove (std::nullopt); the rest of the environment is inherited.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;     // written to standard input, which is then closed
    int timeoutSeconds = 60; // the child is killed after this long
};

// Runs argv[0] (a path) with the given arguments and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Path of a helper program built from a tests/**/programs/*.cpp file.
std::string testProgram(const std::string& name);

} // namespace zqTest

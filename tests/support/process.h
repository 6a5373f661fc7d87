#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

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
    // Child only: a descriptor of the caller's to be the child's standard input instead of a pipe
    // (the caller keeps it; write() and closeInput() then do nothing).
    int inputFd = -1;
    int timeoutSeconds = 60; // the child is killed after this long
};

// Runs argv[0] (a path) with the given arguments and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Namespaces a Child joins before exec, as descriptors of /proc/PID/ns/... (PrivateHost uses them);
// -1 leaves one alone.
struct ChildNamespaces {
    int mount = -1;
    int network = -1;
};

// A child process that runs alongside the test, in its own process group, its standard output and
// error drained by a thread of its own (so a chatty child never blocks on a full pipe):
//
//     zqTest::ProcessOptions options;
//     options.env["X"] = "1";
//     zqTest::Child peer{{"/usr/bin/python3", script}, options};
//     peer.write("line\n");
//     ASSERT_TRUE(peer.waitErr("listening"));            // bounded: false after the time-out
//     peer.closeInput();
//     auto result = peer.waitExit();                     // std::nullopt if still running in time
//
// The destructor (or stop()) ends the whole group with SIGTERM, then SIGKILL after a grace period,
// and reaps it. The child also gets SIGKILL if the thread that started it ends, so a test that
// crashes leaves nothing running: start children from the test's own thread.
class Child {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration defaultTimeout = std::chrono::seconds(10);

    // Starts argv[0] (a path). options.input is written to standard input, which stays open;
    // options.timeoutSeconds is not used here (every wait has its own time-out).
    explicit Child(const std::vector<std::string>& argv, const ProcessOptions& options = {}, ChildNamespaces ns = ChildNamespaces());
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // Writes to standard input (blocking, bounded by defaultTimeout); false if the child no longer reads.
    bool write(const std::string& text);
    void closeInput();
    // Sends a signal to the child's process group while it has not been reaped.
    void signal(int signal);

    // What it wrote so far.
    std::string out() const;
    std::string err() const;
    // Wait until the text appears on standard output / error (after `from` bytes), or the time-out.
    bool waitOut(const std::string& text, Duration timeout = defaultTimeout, std::size_t from = 0) const;
    bool waitErr(const std::string& text, Duration timeout = defaultTimeout, std::size_t from = 0) const;
    // Waits until the predicate over (out, err) holds; false after the time-out.
    bool waitFor(const std::function<bool(const std::string& out, const std::string& err)>& predicate,
                 Duration timeout = defaultTimeout) const;

    bool running() const;
    // The result once it has ended and its output is drained; std::nullopt after the time-out.
    std::optional<ProcessResult> waitExit(Duration timeout = defaultTimeout) const;
    // Ends it (SIGTERM, SIGKILL after the grace period) and returns what it did.
    ProcessResult stop(Duration grace = std::chrono::seconds(2));

private:
    void drain();
    ProcessResult resultLocked() const;

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_outText, m_errText;
    bool m_reaped = false;
    bool m_drained = false;
    int m_status = 0;
    std::thread m_reader;
};

// Runs a Child to its end: options.input is written and standard input closed; killed after
// options.timeoutSeconds ("[killed after timeout]" is added to its standard error).
ProcessResult runToEnd(const std::vector<std::string>& argv, const ProcessOptions& options, ChildNamespaces ns);

// The command that runs argv: argv itself or, cross-built, a program of our own architecture behind
// the emulator that runs the tests. Child applies it; a test that has a shell start a program needs it.
std::vector<std::string> launchCommand(const std::vector<std::string>& argv);

// Whether the tests run cross-built under the emulator, where the first TLS handshake of a process
// takes seconds on a loaded machine: what a test lets a peer do within a fixed time needs more there.
bool underEmulator();

// Path of a helper program built from a tests/**/programs/*.cpp file.
std::string testProgram(const std::string& name);

} // namespace zqTest

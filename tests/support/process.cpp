/*
 * Starts test programs as child processes and collects what they write. Child builds the argument
 * vector, the environment and the working directory before fork; the forked child joins the
 * requested network and mount namespaces and execs, and reports a failed setns or exec back
 * through a close-on-exec pipe. A reader thread (drain) fills the output strings under m_mutex,
 * notes the exit without reaping it and wakes m_changed, which waitOut, waitErr, waitFor and
 * waitExit sleep on. Once construction succeeds, only stop() reaps the leader, so the group id
 * stays valid for signal(). runToEnd and runProcess wrap a Child for a bounded run to completion.
 */
#include "support/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zqTest {

std::string testProgram(const std::string& name) { return std::string(ZQ_TEST_PROGRAMS_DIR) + "/" + name; }

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // Both namespace descriptors stay -1, so the program runs in the test's own namespaces.
    return runToEnd(argv, options, ChildNamespaces());
}

} // namespace zqTest

namespace zqTest {
namespace {

// The child writes this raw to the report pipe; step indexes the steps table in the constructor.
struct ChildFailure {
    int step; // 0: setns network, 1: setns mount, 2: exec
    int error;
};

// Each environ entry is split at its first '=', so "A=b=c" gives A -> "b=c"; entries without '='
// are dropped. A nullopt change erases the name, which does nothing if it was absent. The result
// is sorted by name.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto equals = entry.find('=');
        if (equals != std::string::npos)
            variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

// Resets the caller's descriptor to -1, so calling it twice closes nothing twice; the destructor
// and the failure path rely on this.
void closeFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

#ifdef ZQ_TEST_EMULATOR
// The ELF machine of a program file, 0 if it is none.
unsigned elfMachine(const std::string& path) {
    Elf32_Ehdr header{}; // e_machine sits at the same offset in 32- and 64-bit headers
    std::ifstream file(path, std::ios::binary);
    // A short file or a wrong magic gives 0, so a script never matches the test's own machine and
    // is run as it is.
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return 0;
    return header.e_machine;
}
#endif


} // namespace

// Cross-built, the tests run under an emulator and the machine has no binfmt registration, so a
// program built for our own architecture (a helper, one of the programs) is started through it too.
std::vector<std::string> launchCommand(const std::vector<std::string>& argv) {
#ifdef ZQ_TEST_EMULATOR
    // Computed once per process from the test binary itself; if it reads 0, no program is wrapped.
    static const unsigned ownMachine = elfMachine("/proc/self/exe");
    if (ownMachine && elfMachine(argv[0]) == ownMachine) {
        std::vector<std::string> command;
        // The setting is split on whitespace and argv is appended, so a two-word setting W1 W2
        // with argv {P, X} gives {W1, W2, P, X}.
        std::istringstream words(ZQ_TEST_EMULATOR);
        for (std::string word; words >> word;)
            command.push_back(word);
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }
#endif
    return argv;
}

bool underEmulator() {
#ifdef ZQ_TEST_EMULATOR
    return true;
#else
    return false;
#endif
}

ProcessResult runToEnd(const std::vector<std::string>& argv, const ProcessOptions& options, ChildNamespaces ns) {
    Child child{argv, options, ns};
    child.closeInput();
    // A timeoutSeconds of 0 makes this a single check.
    if (auto result = child.waitExit(std::chrono::seconds(options.timeoutSeconds)))
        return *result;
    // With no grace, stop() sends SIGTERM and then SIGKILL at once, waiting up to 30 s for the
    // end.
    ProcessResult result = child.stop(std::chrono::milliseconds(0));
    result.err += "\n[killed after timeout]";
    return result;
}

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options, ChildNamespaces ns) {
    // An empty argv throws before any pipe exists; SIGPIPE is then ignored for the whole test
    // process, so writing to a child that closed its input fails with EPIPE instead of killing the
    // test.
    if (argv.empty())
        throw std::invalid_argument("Child: empty argv");
    ::signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is made before fork: a test process has threads.
    std::vector<std::string> environment = environmentWith(options.env);
    std::vector<char*> envp, args;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // args points into argvCopy, which must stay alive until execve in the child.
    std::vector<std::string> argvCopy = launchCommand(argv);
    for (auto& a : argvCopy)
        args.push_back(a.data());
    args.push_back(nullptr);
    // Taken before fork and applied after setns, so the same path is looked up in the joined mount
    // namespace.
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        std::strcpy(cwd, "/");
    // Compared with getppid() in the child to catch a parent that ended before the death signal
    // was set.
    const pid_t parent = getpid();

    int in[2], out[2], err[2], report[2];
    // Close-on-exec keeps these out of other children, and a successful exec closes report's write
    // end, which the parent reads as end of file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(report, O_CLOEXEC))
        throw std::runtime_error(std::string("Child: pipe failed: ") + std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("Child: fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        // The child leads its own group (group id == pid), so kill(-m_pid) reaches it and every
        // descendant that stays in the group.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // errno is captured right after the failed call and sent with the step, then the child
        // exits 127.
        auto fail = [&](int step) {
            ChildFailure failure{step, errno};
            (void)!::write(report[1], &failure, sizeof failure);
            _exit(127);
        };
        if (ns.network >= 0 && setns(ns.network, CLONE_NEWNET))
            fail(0);
        if (ns.mount >= 0 && setns(ns.mount, CLONE_NEWNS))
            fail(1);
        // If the directory does not exist in the joined mount namespace, the child starts in "/".
        if (chdir(cwd))
            (void)!chdir("/");
        // dup2 clears close-on-exec on the target, so only descriptors 0, 1 and 2 survive exec.
        dup2(options.inputFd >= 0 ? options.inputFd : in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        // args[0] is used as a path: there is no PATH search.
        execve(args[0], args.data(), envp.data());
        fail(2);
    }
    m_pid = pid;
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The parent's copy of report's write end must close, or the read below would never see end of
    // file.
    close(report[1]);
    m_in = in[1];
    // With a caller's descriptor as standard input, the pipe is closed at once, so write() of
    // non-empty text returns false and closeInput() does nothing.
    if (options.inputFd >= 0)
        closeFd(m_in);
    m_out = out[0];
    m_err = err[0];
    ChildFailure failure{};
    ssize_t r;
    // Blocks until the child either reports a failure or execs (r == 0); interrupted reads are
    // retried.
    do
        r = read(report[0], &failure, sizeof failure);
    while (r < 0 && errno == EINTR);
    close(report[0]);
    // Only a whole ChildFailure counts as failure; any other result is taken as a started program.
    if (r == sizeof failure) {
        int status = 0;
        // The failed child is reaped here, since no Child remains to stop it.
        waitpid(pid, &status, 0);
        m_pid = -1;
        closeFd(m_in);
        closeFd(m_out);
        closeFd(m_err);
        static const char* steps[] = {"entering the network namespace", "entering the mount namespace", "exec"};
        // For a missing program, for example, the message ends "exec failed: No such file or
        // directory".
        throw std::runtime_error("Child: " + argv[0] + ": " + steps[failure.step] + " failed: " + std::strerror(failure.error));
    }
    // The thread captures this; the destructor joins it before any member is destroyed.
    m_reader = std::thread([this] { drain(); });
    if (!options.input.empty() && !write(options.input))
        throw std::runtime_error("Child: " + argv[0] + " does not read its standard input");
}

// stop() comes first because drain() ends only after the exit; joining before that could wait
// forever.
Child::~Child() {
    stop();
    if (m_reader.joinable())
        m_reader.join();
    closeFd(m_in);
    closeFd(m_out);
    closeFd(m_err);
}

bool Child::write(const std::string& text) {
    // One deadline covers all chunks, so the whole text is bounded by defaultTimeout, not each
    // write.
    const auto deadline = std::chrono::steady_clock::now() + defaultTimeout;
    std::size_t written = 0;
    while (written < text.size()) {
        if (m_in < 0)
            return false;
        int left = int(std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()).count());
        pollfd fd{m_in, POLLOUT, 0};
        // POLLERR or POLLHUP means the read end is gone.
        if (left <= 0 || poll(&fd, 1, left) <= 0 || (fd.revents & (POLLERR | POLLHUP)))
            return false;
        ssize_t w = ::write(m_in, text.data() + written, text.size() - written);
        // EINTR and EAGAIN go back to poll; a zero-byte write adds nothing and loops.
        if (w < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (w > 0)
            written += std::size_t(w);
    }
    return true;
}

void Child::closeInput() { closeFd(m_in); }

// stop() sets m_pid to -1 under the same mutex after reaping, so no signal goes to a reused id.
void Child::signal(int signal) {
    std::lock_guard lock(m_mutex);
    // The leader is reaped only by stop(), so until then the group id cannot name anyone else.
    if (m_pid > 0)
        kill(-m_pid, signal);
}

std::string Child::out() const {
    std::lock_guard lock(m_mutex);
    return m_outText;
}

std::string Child::err() const {
    std::lock_guard lock(m_mutex);
    return m_errText;
}

bool Child::waitOut(const std::string& text, Duration timeout, std::size_t from) const {
    // from skips earlier bytes; while the output is shorter than from, the wait goes on, e.g. from
    // = 5 with "abc" written.
    return waitFor([&](const std::string& out, const std::string&) { return out.size() >= from && out.find(text, from) != std::string::npos; }, timeout);
}

bool Child::waitErr(const std::string& text, Duration timeout, std::size_t from) const {
    return waitFor([&](const std::string&, const std::string& err) { return err.size() >= from && err.find(text, from) != std::string::npos; }, timeout);
}

// The predicate runs under m_mutex, so it must not call out() or err(): the mutex is not
// recursive.
bool Child::waitFor(const std::function<bool(const std::string&, const std::string&)>& predicate, Duration timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return predicate(m_outText, m_errText); });
}

// A child whose exit is noted but whose output is still draining counts as running.
bool Child::running() const {
    std::lock_guard lock(m_mutex);
    return !m_drained;
}

// The caller holds m_mutex; after a signal death exitCode stays -1, after an exit signal stays 0.
ProcessResult Child::resultLocked() const {
    ProcessResult result;
    if (WIFEXITED(m_status))
        result.exitCode = WEXITSTATUS(m_status);
    else if (WIFSIGNALED(m_status))
        result.signal = WTERMSIG(m_status);
    result.out = m_outText;
    result.err = m_errText;
    return result;
}

std::optional<ProcessResult> Child::waitExit(Duration timeout) const {
    std::unique_lock lock(m_mutex);
    // Waits for m_drained, not just the exit, so the returned output is complete; a zero timeout
    // only checks.
    if (!m_changed.wait_for(lock, timeout, [&] { return m_drained; }))
        return std::nullopt;
    return resultLocked();
}

ProcessResult Child::stop(Duration grace) {
    // An already finished child gets no signal; it is still reaped below.
    if (!waitExit(Duration(0))) {
        signal(SIGTERM);
        if (!waitExit(grace)) {
            signal(SIGKILL);
            // SIGKILL cannot be ignored; the wait only covers a machine under load.
            waitExit(std::chrono::seconds(30));
        }
    }
    std::lock_guard lock(m_mutex);
    if (m_pid > 0) {
        // Whatever it left behind in its group goes with it, then the leader is reaped.
        kill(-m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    return resultLocked();
}

// Reads standard output and error until both end (or go quiet after the exit) and notes the exit
// without reaping it (WNOWAIT), so the group id stays reserved until stop().
void Child::drain() {
    // The 10 ms poll time-out lets the exit check run even while nothing is written; with both
    // streams closed, poll just sleeps.
    bool outOpen = true, errOpen = true, exited = false;
    auto quietSince = std::chrono::steady_clock::now();
    for (;;) {
        pollfd fds[2];
        int n = 0;
        if (outOpen)
            fds[n++] = {m_out, POLLIN, 0};
        if (errOpen)
            fds[n++] = {m_err, POLLIN, 0};
        int ready = poll(fds, n, 10);
        for (int i = 0; ready > 0 && i < n; ++i) {
            if (!fds[i].revents)
                continue;
            char buffer[16384];
            // A read of 0 (end of file) or a failed read marks that stream closed.
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(m_mutex);
            std::string& target = fds[i].fd == m_out ? m_outText : m_errText;
            if (r > 0) {
                target.append(buffer, std::size_t(r));
                // Each chunk restarts the quiet period used to end the loop after the exit.
                quietSince = std::chrono::steady_clock::now();
            } else if (fds[i].fd == m_out) {
                outOpen = false;
            } else {
                errOpen = false;
            }
            m_changed.notify_all();
        }
        if (!exited) {
            siginfo_t info{};
            // WNOWAIT leaves the child a zombie, which keeps its pid and group id reserved until
            // stop().
            if (waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid) {
                exited = true;
                std::lock_guard lock(m_mutex);
                // Turned into a wait-style status: exit code 3 becomes W_EXITCODE(3, 0), so
                // WEXITSTATUS gives 3; a SIGKILL is stored as 9, which WIFSIGNALED accepts and
                // WTERMSIG returns.
                m_status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
            }
        }
        // A descendant may hold the pipes open: what it writes later is not the child's.
        if (exited && ((!outOpen && !errOpen) || std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(200)))
            break;
    }
    // The loop leaves once the exit is noted and either both streams are closed or 200 ms pass
    // without data, as when a grandchild keeps standard output open.
    std::lock_guard lock(m_mutex);
    m_drained = true;
    m_changed.notify_all();
}

} // namespace zqTest

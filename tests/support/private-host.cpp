/*
 * Builds a private host for end-to-end tests: a forked holder process enters new mount and network
 * namespaces, brings up lo, overlays /etc with a tmpfs upper layer, binds the test's run directory
 * over /run and replaces /dev with a tmpfs holding a few device nodes, pts, shm and the fd links.
 * The holder reports success or the failing step through a pipe, then blocks on a lifeline pipe.
 * The test reaches its files through /proc/PID/root and starts children with the holder's
 * namespace descriptors. release stops the children, closes the lifeline, reaps the holder and
 * closes those descriptors, in that order.
 */
#include "support/private-host.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zqTest {
namespace {

// What the holder could not do, with a hint at what the machine lacks.
const char* const setupSteps[] = {
    "unshare(mount, network) failed (the end-to-end tests need root, CAP_SYS_ADMIN, and mount and network namespaces)",
    "making the mounts private failed",
    "bringing up lo failed",
    "mounting a tmpfs for the /etc layers failed",
    "making the /etc layers failed",
    "mounting an overlay over /etc failed (the kernel needs overlayfs)",
    "binding the test's directory over /run failed",
    "keeping the machine's /dev aside failed",
    "mounting a tmpfs over /dev failed",
    "binding a device node failed",
    "binding /dev/pts failed",
    "making the /dev links failed",
};

// Sent whole over the report pipe: step indexes setupSteps, and error is the errno at the failure.
struct SetupReport {
    int step; // -1: ready
    int error;
};

} // namespace

PrivateHost::PrivateHost() {
    // A write to a pipe or socket whose reader has gone then returns EPIPE instead of ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    // Every string the holder uses is made before fork: a test process has threads.
    const std::string base = m_dir.path();
    for (const char* dir : {"run", "hostdev", "layers"})
        std::filesystem::create_directories(base + "/" + dir);
    const std::string run = base + "/run", hostDev = base + "/hostdev", layers = base + "/layers";
    const std::string upper = layers + "/upper", work = layers + "/work";
    const std::string overlayOptions = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    const std::vector<std::string> nodes = {"null", "zero", "full", "random", "urandom", "tty", "ptmx"};
    std::vector<std::string> nodeSources, nodeTargets;
    for (const auto& node : nodes) {
        nodeSources.push_back(hostDev + "/" + node);
        nodeTargets.push_back("/dev/" + node);
    }
    const std::string pts = hostDev + "/pts", shm = hostDev + "/shm";

    // report carries one SetupReport from the holder to the test; lifeline carries no data, and
    // the holder waits on it until the test closes the write end.
    int report[2], lifeline[2];
    if (pipe2(report, O_CLOEXEC) || pipe2(lifeline, O_CLOEXEC))
        throw std::runtime_error(std::string("PrivateHost: pipe failed: ") + std::strerror(errno));
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("PrivateHost: fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        // The holder dies with the test process; the getppid check covers a parent that had
        // already died before prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        close(report[0]);
        close(lifeline[1]);
        // errno is read at the call, before anything else can overwrite it; _exit skips the atexit
        // handlers and destructors the child copied from the test.
        auto fail = [&](int step) {
            SetupReport r{step, errno};
            (void)!write(report[1], &r, sizeof r);
            _exit(1);
        };
        if (unshare(CLONE_NEWNS | CLONE_NEWNET))
            fail(0);
        // Without recursive private propagation, the mounts below could spread back into the
        // machine's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            fail(1);
        // A new network namespace starts with lo down; its flags are read first so that only UP
        // and RUNNING are added.
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo))
            fail(2);
        lo.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(s, SIOCSIFFLAGS, &lo))
            fail(2);
        close(s);
        // The layers live in a tmpfs of the namespace: an upper layer may not sit on every file system.
        if (mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=755"))
            fail(3);
        if (mkdir(upper.c_str(), 0755) || mkdir(work.c_str(), 0755))
            fail(4);
        if (mount("overlay", "/etc", "overlay", 0, overlayOptions.c_str()))
            fail(5);
        if (mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr))
            fail(6);
        // The machine's /dev is bound aside before the tmpfs hides it, so its nodes stay reachable
        // as bind sources.
        if (mount("/dev", hostDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr))
            fail(7);
        if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755"))
            fail(8);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            struct stat st;
            // A node the machine lacks is skipped; each other node gets an empty file as a mount
            // point with the real node bound over it.
            if (stat(nodeSources[i].c_str(), &st))
                continue; // the machine has none
            int fd = open(nodeTargets[i].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0)
                fail(9);
            close(fd);
            if (mount(nodeSources[i].c_str(), nodeTargets[i].c_str(), nullptr, MS_BIND, nullptr))
                fail(9);
        }
        if (mkdir("/dev/pts", 0755) || mount(pts.c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr))
            fail(10);
        struct stat st;
        if (stat(shm.c_str(), &st) == 0 && (mkdir("/dev/shm", 01777) || mount(shm.c_str(), "/dev/shm", nullptr, MS_BIND | MS_REC, nullptr)))
            fail(10);
        if (symlink("/proc/self/fd", "/dev/fd") || symlink("/proc/self/fd/0", "/dev/stdin") ||
            symlink("/proc/self/fd/1", "/dev/stdout") || symlink("/proc/self/fd/2", "/dev/stderr"))
            fail(11);
        // The set-aside /dev is detached once every bind is made, so only the chosen nodes stay
        // visible in the namespace.
        umount2(hostDev.c_str(), MNT_DETACH);
        SetupReport ready{-1, 0};
        (void)!write(report[1], &ready, sizeof ready);
        // Holds the namespace (and /proc/PID/root for the test's writes) until the test lets go.
        char byte;
        while (read(lifeline[0], &byte, 1) != 0 && errno == EINTR) {
        }
        _exit(0);
    }
    m_holder = pid;
    close(report[1]);
    close(lifeline[0]);
    m_lifeline = lifeline[1];

    SetupReport result{0, 0};
    pollfd fd{report[0], POLLIN, 0};
    ssize_t r = -1;
    // The holder gets 10 s to report; a timeout, a death and a short read all end in the same
    // failure text.
    if (poll(&fd, 1, 10000) > 0)
        r = read(report[0], &result, sizeof result);
    close(report[0]);
    std::string failure;
    if (r != sizeof result)
        failure = "the namespace holder did not report (timed out or died)";
    else if (result.step >= 0)
        failure = std::string(setupSteps[result.step]) + ": " + std::strerror(result.error);
    if (failure.empty()) {
        // Descriptors for the holder's namespaces, passed to each child that start or run
        // launches.
        m_mountNs = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        m_networkNs = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (m_mountNs < 0 || m_networkNs < 0)
            failure = std::string("opening the holder's namespaces failed: ") + std::strerror(errno);
    }
    if (!failure.empty()) {
        release(); // a throwing constructor skips the destructor
        throw std::runtime_error("PrivateHost: no private namespace for the end-to-end test: " + failure);
    }
}

PrivateHost::~PrivateHost() { release(); }

void PrivateHost::release() {
    // Children go first, before the lifeline closes and the holder can leave.
    m_children.clear(); // each stops its process group
    if (m_lifeline >= 0)
        close(m_lifeline);
    m_lifeline = -1;
    if (m_holder > 0) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // After the lifeline closes, polls every 2 ms for up to 5 s for the holder to exit, then
        // kills and reaps it.
        while (waitpid(m_holder, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_holder, SIGKILL);
                waitpid(m_holder, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        m_holder = -1;
    }
    for (int* fd : {&m_mountNs, &m_networkNs}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// Paths inside the namespace are reached from outside through the holder's root in /proc, which
// sees its mounts; this works only while the holder lives.
std::string PrivateHost::inside(const std::string& path) const {
    return "/proc/" + std::to_string(m_holder) + "/root" + path;
}

void PrivateHost::writeEtc(const std::string& relative, const std::string& content) const {
    std::filesystem::path target = inside("/etc/" + relative);
    std::filesystem::create_directories(target.parent_path());
    // Renamed into place: a program never reads it half written, and a named pipe there is replaced
    // rather than written to.
    const std::filesystem::path written = target.string() + ".new";
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    std::error_code ec;
    if (!out || (std::filesystem::rename(written, target, ec), ec))
        throw std::runtime_error("PrivateHost: cannot write /etc/" + relative);
}

std::string PrivateHost::readEtc(const std::string& relative) const {
    std::ifstream in(inside("/etc/" + relative), std::ios::binary);
    if (!in)
        throw std::runtime_error("PrivateHost: cannot read /etc/" + relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void PrivateHost::removeEtc(const std::string& relative) const {
    std::error_code ec;
    std::filesystem::remove(inside("/etc/" + relative), ec);
}

void PrivateHost::writeConf(const std::string& key, const std::string& json) const {
    // A leading slash is dropped: key /zqBackend/connector becomes
    // /etc/zq-conf/zqBackend/connector.json, and key name becomes /etc/zq-conf/name.json.
    writeEtc("zq-conf/" + (key.rfind('/', 0) == 0 ? key.substr(1) : key) + ".json", json);
}

void PrivateHost::linkDevice(const std::string& name, const std::string& target) const {
    const std::string link = inside("/dev/" + name);
    // Any existing entry is removed first so a name can be linked again; when there is none, the
    // unlink failure is ignored.
    unlink(link.c_str());
    // The target is not checked, so a link to a path that does not exist is made and dangles.
    if (symlink(target.c_str(), link.c_str()))
        throw std::runtime_error("PrivateHost: cannot link /dev/" + name + ": " + std::strerror(errno));
}

// A path on the machine side: this directory is the one bound over /run inside, so a file made
// here appears there under the same relative name.
std::string PrivateHost::runPath(const std::string& relative) const { return m_dir.path() + "/run/" + relative; }

int PrivateHost::socket(int domain, int type) const {
    // The network namespace is a thread's own: a short-lived thread joins it to make the socket.
    int fd = -1, error = 0;
    std::thread([&] {
        if (setns(m_networkNs, CLONE_NEWNET)) {
            error = errno;
            return;
        }
        fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
        error = errno;
    }).join();
    if (fd < 0)
        throw std::runtime_error(std::string("PrivateHost: no socket in the private network: ") + std::strerror(error));
    return fd;
}

Child& PrivateHost::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // Children are owned here until release, and each sits behind its own pointer, so the returned
    // reference stays valid until then.
    m_children.push_back(std::make_unique<Child>(argv, options, ChildNamespaces{m_mountNs, m_networkNs}));
    return *m_children.back();
}

ProcessResult PrivateHost::run(const std::vector<std::string>& argv, const ProcessOptions& options) {
    return runToEnd(argv, options, ChildNamespaces{m_mountNs, m_networkNs});
}

} // namespace zqTest

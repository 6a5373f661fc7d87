#pragma once

// A private host for end-to-end tests: programs that use fixed paths (/etc/..., /var/run/...,
// /dev/tty...) and fixed ports run in mount and network namespaces of their own, so the machine's
// own /etc, /run, /dev and ports are never touched and tests can run in parallel.
//
//     zqTest::PrivateHost host;                                // throws, saying why, if it cannot
//     host.writeEtc("release-type", "production");             // /etc/release-type inside
//     host.writeConf("backendConnectorUrl", R"("wss://localhost:8443/v1")");  // /etc/zq-conf/<key>.json
//     host.linkDevice("ttyUSB0", ptySlaveName);                // /dev/ttyUSB0 -> the pty, inside
//     int listener = host.socket(AF_INET, SOCK_STREAM);        // a socket in the private network:
//                                                              //   bind 127.0.0.1:8088 and listen
//     // host.runPath("zqs-metering.sock") is /run/zqs-metering.sock (and /var/run/...) inside: a
//     // Unix listener the test binds there is reached by the programs inside.
//     zqTest::Child& program = host.start({bin, "arg"}, options);   // runs inside
//     auto result = host.run({"/usr/bin/curl", "-s", "http://127.0.0.1:8089/x"});   // bounded
//
// Inside: a loopback-only network with lo up; /etc is an overlay of the machine's /etc whose writes
// stay in the namespace; /run is a directory of the test's temp dir; /dev is a tmpfs with null, zero,
// full, random, urandom, tty, ptmx, pts, shm and fd links, plus the linked devices. The rest of the
// file system (the build tree, /tmp, /usr) is the machine's, so temp files are seen from both sides.
//
// Needs root (CAP_SYS_ADMIN) and a kernel with mount and network namespaces and overlayfs. The
// destructor stops every process started in it (by process group), then the namespace's holder.

#include "support/process.h"
#include "support/temp-dir.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zqTest {

class PrivateHost {
public:
    PrivateHost();
    ~PrivateHost();
    PrivateHost(const PrivateHost&) = delete;
    PrivateHost& operator=(const PrivateHost&) = delete;

    // Files under /etc inside, written through the overlay (directories are made on the way); each
    // replaces, whole, the file or named pipe that was there.
    void writeEtc(const std::string& relative, const std::string& content) const;
    std::string readEtc(const std::string& relative) const;
    void removeEtc(const std::string& relative) const;
    // /etc/zq-conf/<key>.json inside; a key may be a resource path (/zqBackend/connector).
    void writeConf(const std::string& key, const std::string& json) const;

    // /dev/<name> inside becomes a symbolic link to target (a path as seen inside, e.g. /dev/pts/3).
    void linkDevice(const std::string& name, const std::string& target) const;

    // Path, on the test's side, of /run/<relative> inside.
    std::string runPath(const std::string& relative) const;
    // A temp directory at the same path on both sides (removed with the host).
    const TempDir& shared() const { return m_shared; }

    // A socket of the private network (the caller binds, listens or connects it and closes it).
    int socket(int domain, int type) const;

    // Starts a program inside; the host owns it and stops it at the end.
    Child& start(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    // Runs a program inside to its end: options.input is written and standard input closed;
    // killed after options.timeoutSeconds.
    ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

private:
    std::string inside(const std::string& path) const;
    void release();

    TempDir m_dir;    // the namespace's mount points and /run
    TempDir m_shared;
    pid_t m_holder = -1;
    int m_lifeline = -1; // the holder leaves when this closes
    int m_mountNs = -1;
    int m_networkNs = -1;
    std::deque<std::unique_ptr<Child>> m_children;
};

} // namespace zqTest

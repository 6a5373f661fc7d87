#pragma once

// A throw-away CA and a localhost certificate for the TLS benchmarks, made with the openssl command
// in a temp directory; the process trusts the CA through SSL_CERT_FILE.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace zqBench {

inline void runCommand(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

struct Certificates {
    Certificates() {
        char pattern[] = "/tmp/zq-bench-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        runCommand("openssl req -x509 " + ec + " -keyout " + dir + "/ca.key -out " + dir +
                   "/ca.pem -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE");
        runCommand("openssl req " + ec + " -keyout " + dir + "/server.key -out " + dir +
                   "/server.csr -subj /CN=localhost");
        runCommand("printf 'subjectAltName=DNS:localhost\\n' > " + dir + "/server.ext");
        runCommand("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
                   "/ca.key -CAcreateserial -days 2 -out " + dir + "/server.pem -extfile " + dir + "/server.ext");
        setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    }
    std::string cert() const { return dir + "/server.pem"; }
    std::string key() const { return dir + "/server.key"; }

    std::string dir;
};

} // namespace zqBench

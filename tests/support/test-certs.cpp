#include "support/test-certs.h"

#include "support/process.h"

#include <stdexcept>

namespace zqTest {

namespace {

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    ProcessResult result = runProcess(args);
    if (result.exitCode != 0)
        throw std::runtime_error("openssl " + args.at(1) + " failed: " + result.err);
}

void makeCa(const TempDir& dir, const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir.file(name + ".key"), "-out", dir.file(name + ".pem"), "-days", "3", "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// days < 0 gives a certificate that has already expired
TestCertificates::KeyPair makeServer(const TempDir& dir, const std::string& name, const std::string& ca,
                                     const std::string& host, int days) {
    TestCertificates::KeyPair pair{dir.file(name + ".pem"), dir.file(name + ".key")};
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", pair.key, "-out",
             dir.file(name + ".csr"), "-subj", "/CN=" + host});
    std::string san = "subjectAltName=DNS:" + host + (host == "localhost" ? ",IP:127.0.0.1" : "") +
                      "\nextendedKeyUsage=serverAuth\n";
    dir.write(name + ".ext", san);
    openssl({"x509", "-req", "-in", dir.file(name + ".csr"), "-CA", dir.file(ca + ".pem"), "-CAkey",
             dir.file(ca + ".key"), "-CAcreateserial", "-out", pair.cert, "-days", std::to_string(days), "-extfile",
             dir.file(name + ".ext")});
    return pair;
}

} // namespace

TestCertificates::TestCertificates() {
    makeCa(m_dir, "zq-test-ca");
    makeCa(m_dir, "zq-stranger-ca");
    m_caFile = m_dir.file("zq-test-ca.pem");
    m_localhost = makeServer(m_dir, "localhost", "zq-test-ca", "localhost", 2);
    m_otherName = makeServer(m_dir, "other-name", "zq-test-ca", "other.example", 2);
    m_expired = makeServer(m_dir, "expired", "zq-test-ca", "localhost", -1);
    m_untrusted = makeServer(m_dir, "untrusted", "zq-stranger-ca", "localhost", 2);
}

const TestCertificates& TestCertificates::instance() {
    static const TestCertificates certificates;
    return certificates;
}

} // namespace zqTest

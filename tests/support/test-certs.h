#pragma once

#include "support/temp-dir.h"

#include <string>

namespace zqTest {

// A throw-away certificate authority and server certificates, made in the process in a
// temp directory: trust caFile() (through SSL_CERT_FILE) and serve one of the key pairs.
class TestCertificates {
public:
    struct KeyPair {
        std::string cert; // PEM file
        std::string key;  // PEM file
    };

    TestCertificates();

    const std::string& caFile() const { return m_caFile; }
    // localhost and 127.0.0.1, signed by the test CA
    const KeyPair& localhost() const { return m_localhost; }
    // valid and signed by the test CA, but for another name
    const KeyPair& otherName() const { return m_otherName; }
    // localhost, signed by the test CA, expired
    const KeyPair& expired() const { return m_expired; }
    // localhost, signed by a CA that nobody trusts
    const KeyPair& untrusted() const { return m_untrusted; }

    // One set per process: making keys costs time.
    static const TestCertificates& instance();

private:
    TempDir m_dir;
    std::string m_caFile;
    KeyPair m_localhost, m_otherName, m_expired, m_untrusted;
};

} // namespace zqTest

/*
 * Generates two self-signed P-256 CAs and four server certificates with the OpenSSL API, writing
 * each as a PEM certificate and key into the TestCertificates directory. newCert sets validity,
 * names, key and key identifiers; callers add their own extensions and then sign, because signing
 * must follow the last extension. instance() builds the set once per process.
 */
#include "support/test-certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zqTest {

namespace {

// Made in the process, not with the openssl command: a test process forks no child for them, which
// under the emulator of the controller's architecture is slow and now and then hangs.

struct Free {
    // One deleter for both owned OpenSSL types, picked by overload, so Key and Cert each free with
    // the matching function.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Turns any failed OpenSSL step into an exception naming that step.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    const int added = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores its own copy, so the built extension is freed here whether or not adding
    // worked.
    X509_EXTENSION_free(extension);
    check(added == 1, "X509_add_ext");
}

// Valid from now for `days` (days < 0: expired since -days, valid a day before that); self-issued
// when issuer is null. Signed once its extensions are all added.
Cert newCert(EVP_PKEY* key, const std::string& commonName, int days, X509* issuer) {
    // One counter for the process, so certificates get distinct serials 1, 2, 3 and on.
    static long serial = 1;
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509* x = cert.get();
    check(X509_set_version(x, 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) == 1, "serial");
    const long day = 24 * 60 * 60;
    // With days = -1, notBefore is now minus two days and notAfter now minus one day: valid for
    // one day, already expired. With days = 2 it runs from now to two days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), days < 0 ? (days - 1) * day : 0);
    X509_gmtime_adj(X509_getm_notAfter(x), days * day);
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    check(X509_set_pubkey(x, key) == 1, "X509_set_pubkey");
    X509* signer = issuer ? issuer : x;
    addExtension(x, signer, NID_subject_key_identifier, "hash");
    // For a self-issued certificate the signer is x itself, whose subject key identifier was added
    // on the line above, so these two lines keep their order.
    addExtension(x, signer, NID_authority_key_identifier, "keyid:always");
    return cert;
}

// Writes one PEM file; `write` returns 1 on success, as OpenSSL's PEM writers do.
template <typename Write>
void writePem(const std::string& path, Write write) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "opening a PEM file");
    // The file is closed even when writing failed; both outcomes are checked together.
    const bool ok = write(file) == 1;
    check(std::fclose(file) == 0 && ok, "writing a PEM file");
}

void writeKeyPair(const std::string& certPath, X509* cert, const std::string& keyPath, EVP_PKEY* key) {
    writePem(certPath, [cert](std::FILE* file) { return PEM_write_X509(file, cert); });
    writePem(keyPath, [key](std::FILE* file) {
        return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

struct Ca {
    Key key;
    Cert cert;
};

Ca makeCa(const TempDir& dir, const std::string& name) {
    Ca ca{newKey(), nullptr};
    ca.cert = newCert(ca.key.get(), name, 3, nullptr);
    // CA:TRUE and keyCertSign are what let certificates signed by this one verify against it; both
    // go in before the single signature.
    addExtension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    check(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) > 0, "X509_sign");
    writeKeyPair(dir.file(name + ".pem"), ca.cert.get(), dir.file(name + ".key"), ca.key.get());
    return ca;
}

// days < 0 gives a certificate that has already expired
TestCertificates::KeyPair makeServer(const TempDir& dir, const std::string& name, const Ca& ca,
                                     const std::string& host, int days) {
    TestCertificates::KeyPair pair{dir.file(name + ".pem"), dir.file(name + ".key")};
    Key key = newKey();
    Cert cert = newCert(key.get(), host, days, ca.cert.get());
    const std::string san = "DNS:" + host + (host == "localhost" ? ",IP:127.0.0.1" : "");
    addExtension(cert.get(), ca.cert.get(), NID_subject_alt_name, san.c_str());
    addExtension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the CA's key, not the server's, once every extension is in place.
    check(X509_sign(cert.get(), ca.key.get(), EVP_sha256()) > 0, "X509_sign");
    writeKeyPair(pair.cert, cert.get(), pair.key, key.get());
    return pair;
}

} // namespace

TestCertificates::TestCertificates() {
    // The stranger CA's files are written too, but caFile names the test CA alone.
    const Ca ca = makeCa(m_dir, "zq-test-ca");
    const Ca stranger = makeCa(m_dir, "zq-stranger-ca");
    m_caFile = m_dir.file("zq-test-ca.pem");
    m_localhost = makeServer(m_dir, "localhost", ca, "localhost", 2);
    m_otherName = makeServer(m_dir, "other-name", ca, "other.example", 2);
    // Same host as localhost(), so only expiry or the issuing CA sets these pairs apart from it.
    m_expired = makeServer(m_dir, "expired", ca, "localhost", -1);
    m_untrusted = makeServer(m_dir, "untrusted", stranger, "localhost", 2);
}

const TestCertificates& TestCertificates::instance() {
    // Built on first call, and its directory is removed when static objects are destroyed at exit.
    static const TestCertificates certificates;
    return certificates;
}

} // namespace zqTest

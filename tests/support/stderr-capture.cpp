/*
 * Points descriptor 2 at an unlinked temporary file for the object's lifetime. text() rereads that
 * file from offset 0 with pread, so repeated calls see everything written so far without moving
 * the write offset that stderr shares.
 */
#include "support/stderr-capture.h"

#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace zqTest {

StderrCapture::StderrCapture() {
    // Output already buffered by stdio still goes to the real stderr.
    std::fflush(stderr);
    char name[] = "/tmp/zq-stderr-XXXXXX";
    m_file = mkstemp(name);
    if (m_file < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(name);
    m_saved = dup(STDERR_FILENO);
    dup2(m_file, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    close(m_file);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string result;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t n = pread(m_file, buffer, sizeof buffer, offset);
        if (n <= 0)
            break;
        result.append(buffer, std::size_t(n));
        offset += n;
    }
    return result;
}

} // namespace zqTest

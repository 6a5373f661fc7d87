#pragma once

#include <string>

namespace zqTest {

// Sends descriptor 2 into a temporary file until destruction; text() reads what arrived so far.
// For output that bypasses the logger (a LogCapture catches log lines before they reach it).
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const;

private:
    int m_saved;
    int m_file;
};

} // namespace zqTest

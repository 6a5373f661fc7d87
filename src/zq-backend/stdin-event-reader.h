#pragma once

// cloudtap's reader of standard input: every line is one JSON event ({"type": ..., "path": ...,
// "data": ...}) emitted at the event hub; blank lines are skipped, a line that is not an event is
// logged ("Failed to send message.") and dropped. The end of input (or a read error) throws
// StdinReadFailure "Failed to read from stdin." out of the event loop, which ends the program.
//
//   auto reader = zqBackend::makeStdinEventReader(ioContext, *eventHub);   // reads a dup of fd 0
//
// Standard input may be a terminal, a pipe or a regular file. Destroying the reader closes its
// duplicate only; a read still pending then does nothing.

#include "zq/exception.h"

#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace zq {
class LogChannel;
}

namespace zqApi {
class EventHub;
}

namespace zqBackend {

// The channel of the cloudtap program ("cloudtap"), shared by its main and this reader.
extern zq::LogChannel& cloudtapLogChannel;

// What ends the reader: "Failed to read from stdin." with the read's error; endOfInput() tells the
// end of input (the normal way to stop cloudtap) from a read that failed.
class StdinReadFailure : public zq::Exception {
public:
    StdinReadFailure(const std::string& text, bool endOfInput) : zq::Exception(text), m_endOfInput(endOfInput) {}
    bool endOfInput() const { return m_endOfInput; }

private:
    bool m_endOfInput;
};

class StdinEventReader {
public:
    virtual ~StdinEventReader() = default;
};

// Reads a duplicate of `fd` (standard input unless a test gives another); the hub must outlive the reader.
std::unique_ptr<StdinEventReader> makeStdinEventReader(boost::asio::io_context& ioContext, zqApi::EventHub& hub,
                                                       int fd = 0);

} // namespace zqBackend

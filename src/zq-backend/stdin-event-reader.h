#pragma once

// cloudtap's reader of standard input: every line is one JSON event ({"type": ..., "path": ...,
// "data": ...}) emitted at the event hub; blank lines are skipped, a line that is not an event is
// logged ("Failed to send message.") and dropped, and so is a line longer than 1 MiB (without its
// content in the log). While the backend link's writer has no room for the next event, the reader
// stops taking lines and reading, and the writing process is held back by its pipe. The end of
// input (or a read error) throws StdinReadFailure "Failed to read from stdin." out of the event
// loop, which ends the program.
//
//   auto reader = zqBackend::makeStdinEventReader(ioContext, *eventHub);   // reads fd 0
//
// Standard input may be a terminal, a pipe, a socket or a regular file. The caller's description is
// never made non-blocking, however cloudtap ends: a pipe or terminal is read through a description
// of its own where /proc/self/fd lets it be opened; otherwise it is shared, as are a socket and a
// regular file, and read with plain reads, on a pipe, terminal or socket only once it is readable.
// Destroying the reader closes only its own descriptors; a read still pending then does nothing.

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

class LocalInputRoom;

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

// Reads `fd` (standard input unless a test gives another); the hub must outlive the reader. With a
// room (the connector's, which must outlive the reader too), a line is emitted only once the room
// has it, and nothing is read meanwhile.
std::unique_ptr<StdinEventReader> makeStdinEventReader(boost::asio::io_context& ioContext, zqApi::EventHub& hub,
                                                       int fd = 0, LocalInputRoom* room = nullptr);

} // namespace zqBackend

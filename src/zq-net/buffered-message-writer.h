#pragma once

// A bounded first-in-first-out queue in front of one message stream: the owner enqueues whole text
// messages at any time, the writer hands them to the stream one after the other with never more
// than one write in flight. enqueue throws when the queue would exceed countCapacity messages or
// sizeCapacity bytes. The first failed write is reported through writeFailed and stops the writer
// for good; the owner decides what comes next (usually a new stream and a new writer).
//
// The stream must outlive the writer. The writer is a resource ("bufferedMessageWriter") whose
// stored configuration, when present, replaces the capacities given to the factory.

#include "zq-net/message-stream.h"
#include "zq/asio/resource.h"
#include "zq/reflect.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace zqNet {

struct BufferedMessageWriterConfig {
    std::uint32_t countCapacity = 0; // the most messages the queue may hold
    std::uint32_t sizeCapacity = 0;  // the most bytes the queued messages may hold together
};
ZQ_REFLECT(BufferedMessageWriterConfig, countCapacity, sizeCapacity)

struct BufferedMessageWriterHooks {
    // once for each failure of the write loop; must be set
    std::function<void(const std::exception&)> writeFailed;
    // whenever a message has to wait because a write is active
    std::function<void()> enqueueWritePostponed = [] {};
    // after every write that completed without error, once the next one (if any) has started
    std::function<void()> written = [] {};
};

class BufferedMessageWriter : public virtual zq::asio::IResource<BufferedMessageWriterConfig>,
                              public virtual ISession {
public:
    // Queued messages; the one whose write is in flight is no longer counted.
    virtual std::size_t count() const = 0;
    // Their total length in bytes.
    virtual std::size_t size() const = 0;
    // Whether every message enqueued has been written: none queued and no write in flight.
    virtual bool idle() const = 0;
    // Queues the message and starts the write loop when it is idle. Throws zq::Exception
    // "Buffer message count overflow." or "Buffer total size overflow." and changes nothing then.
    virtual void enqueue(std::string&& message) = 0;
};

ClosePtr<BufferedMessageWriter> makeBufferedMessageWriter(zq::asio::ResourceBase& parent, MessageStream& stream,
                                                          BufferedMessageWriterConfig&& config,
                                                          BufferedMessageWriterHooks&& hooks);

} // namespace zqNet

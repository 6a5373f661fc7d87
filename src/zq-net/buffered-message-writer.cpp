/*
 * Keeps a first-in-first-out queue of text messages, bounded by count and by total bytes, and
 * hands them to one MessageStream one at a time. enqueue checks both capacities, queues the
 * message and, when no write is active, starts the loop. asyncWrite pops the front and writes it,
 * and onWrite calls asyncWrite again until the queue is empty, which ends the loop. On a failure
 * m_activeWrite stays set, so later enqueues only queue and call enqueueWritePostponed. A property
 * table exposes the counters and the state.
 */
#include "zq-net/buffered-message-writer.h"

#include "zq-net/message-mask.h"
#include "zq-net/session.h"
#include "zq/exception.h"
#include "zq/json.h"
#include "zq/log.h"

#include <json-c/json.h>

#include <deque>
#include <algorithm>

// A refused message is reported with the condition as the logs have always shown it, while the test
// itself is written so that it cannot overflow.
#define ZQ_NET_REFUSE(conditionText, ...)                                                                  \
    throw ::zq::Exception(::zq::detail::failureText(conditionText, __FILE__, __LINE__, #__VA_ARGS__, __VA_ARGS__))

namespace zqNet {

namespace {

// Message text reaches this channel only after maskSecrets, and only when info or debug is
// admitted, so masking costs nothing otherwise.
zq::LogChannel s_log{"zqNetMessageStream", zq::LogSeverity::notice};

class BufferedMessageWriterImpl : public Session<BufferedMessageWriterImpl, BufferedMessageWriterConfig>,
                                  public BufferedMessageWriter,
                                  public SessionStateBase {
public:
    BufferedMessageWriterImpl(zq::asio::ResourceBase& parent, MessageStream& stream, BufferedMessageWriterConfig&& config,
                              BufferedMessageWriterHooks&& hooks)
        : Session(parent, "bufferedMessageWriter", std::move(config)), m_stream(stream), m_hooks(std::move(hooks)) {}

    // The factory calls this once, right after make_shared; the state becomes open only after
    // startOpening returns.
    void open() {
        startOpening();
        m_state = SessionStateType::open;
    }

    // The message in flight is not counted, as asyncWrite pops it before the write starts.
    std::size_t count() const override { return m_queue.size(); }
    std::size_t size() const override { return m_size; }
    // m_activeWrite is cleared only when asyncWrite finds the queue empty, so idle means nothing
    // queued and nothing in flight.
    bool idle() const override { return !m_activeWrite; }

    // Only the state changes; queued messages and a write in flight are left as they are.
    void close() override { m_state = SessionStateType::closed; }

    void enqueue(std::string&& message) override {
        // The owner may drop the writer from a hook called below; it lives until we return.
        const std::shared_ptr<BufferedMessageWriterImpl> guard = shared_from_this();
        if (s_log.admits(zq::LogSeverity::info)) {
            const std::string& text = message;
            {
                // Shadows the parameter, so the log entry is named "message" but holds the masked
                // text.
                const std::string message = maskSecrets(text);
                ZQ_ENTER(s_log, zq::LogSeverity::info, message, count(), size());
            }
        }
        assertSynchronized();
        // Both checks run before anything changes, so a refused message leaves the queue and
        // counters untouched; with countCapacity 10 and 10 queued, the 11th is refused.
        if (count() >= config().countCapacity)
            ZQ_NET_REFUSE("count() + 1 <= config().countCapacity", "Buffer message count overflow.", count(), size(),
                          message.size(), config());
        // A subtraction instead of a sum, so it cannot overflow while m_size stays within
        // sizeCapacity: with capacity 1000 and m_size 900, 100 bytes fit and 101 are refused.
        if (message.size() > config().sizeCapacity - m_size)
            ZQ_NET_REFUSE("m_size + message.size() <= config().sizeCapacity", "Buffer total size overflow.", count(),
                          size(), message.size(), config());
        m_size += message.size();
        m_queue.push_back(std::move(message));
        // High-water marks, read only through the maxCount and maxSize properties.
        maxSize = std::max(maxSize, m_size);
        maxCount = std::max(maxCount, count());
        // The active loop will reach this message from onWrite; the hook only reports the wait.
        if (m_activeWrite) {
            m_hooks.enqueueWritePostponed();
            return;
        }
        m_activeWrite = true;
        ZQ_DEBUG(s_log, "Starting write loop.");
        asyncWrite();
    }

    static const zq::asio::Inside s_inside;
    const zq::asio::Inside* inside() const override { return &s_inside; }

    // A static cast, valid only for a resource that is a BufferedMessageWriterImpl; each property
    // getter is called with its own writer.
    static BufferedMessageWriterImpl& of(zq::asio::ResourceBase& resource) {
        return static_cast<BufferedMessageWriterImpl&>(resource);
    }

    std::size_t maxCount = 0;
    std::size_t maxSize = 0;

private:
    void asyncWrite() {
        ZQ_ENTER(s_log, zq::LogSeverity::debug, count(), size(), m_activeWrite);
        assertSynchronized();
        try {
            // An empty queue ends the loop; clearing m_activeWrite lets the next enqueue start it
            // again.
            if (m_queue.empty()) {
                m_activeWrite = false;
                ZQ_LEAVE(s_log, zq::LogSeverity::debug, "Stopping write loop.");
                return;
            }
            std::string text = std::move(m_queue.front());
            m_queue.pop_front();
            // Subtracted before the write, so size, like count, excludes the message in flight.
            m_size -= text.size();
            if (s_log.admits(zq::LogSeverity::debug)) {
                const std::string message = maskSecrets(text);
                ZQ_DEBUG(s_log, "Write", message);
            }
            m_activeWrite = true;
            // The stream's completion comes back through onWrite, which continues the loop.
            m_stream.asyncWrite(std::move(text), weakCallback(&BufferedMessageWriterImpl::onWrite));
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, "Write failed.", e, *this);
            m_hooks.writeFailed(e);
        }
    }

    void onWrite(boost::system::error_code ec) {
        try {
            // An error code becomes an exception so it takes the same path to writeFailed, and
            // written is then skipped.
            ZQ_REQUIRE(!ec, "Write failed.", ec, *this);
            asyncWrite();
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, "Write failed.", e, *this);
            m_hooks.writeFailed(e);
            return;
        }
        // Runs after asyncWrite has started the next write or stopped the loop.
        m_hooks.written();
    }

    MessageStream& m_stream;
    std::deque<std::string> m_queue;
    std::size_t m_size = 0;
    bool m_activeWrite = false;
    BufferedMessageWriterHooks m_hooks;
};

zq::JsonFragment jsonInt(std::size_t value) { return zq::makeJsonFragment(json_object_new_int64(std::int64_t(value))); }

const zq::asio::Inside::Property s_properties[] = {
    {"count", "Number of buffered messages.",
     [](zq::asio::ResourceBase& r) { return jsonInt(BufferedMessageWriterImpl::of(r).count()); }, 0, nullptr,
     nullptr},
    {"size", "Total size of buffered messages.",
     [](zq::asio::ResourceBase& r) { return jsonInt(BufferedMessageWriterImpl::of(r).size()); }, 0, nullptr,
     nullptr},
    {"maxCount", "Maximal number of buffered messages reached.",
     [](zq::asio::ResourceBase& r) { return jsonInt(BufferedMessageWriterImpl::of(r).maxCount); }, 0, nullptr,
     nullptr},
    {"maxSize", "Maximal total size of buffered messages reached.",
     [](zq::asio::ResourceBase& r) { return jsonInt(BufferedMessageWriterImpl::of(r).maxSize); }, 0, nullptr,
     nullptr},
    {"state", "State.",
     [](zq::asio::ResourceBase& r) {
         const std::string state = zq::fromEnum(BufferedMessageWriterImpl::of(r).state());
         // The state name's length is passed as an int.
         return zq::makeJsonFragment(json_object_new_string_len(state.data(), int(state.size())));
     },
     0, nullptr, nullptr},
};

// The count is taken from the array itself, so adding a property needs no other change.
const zq::asio::Inside BufferedMessageWriterImpl::s_inside{"Buffered message writer.", s_properties,
                                                           sizeof s_properties / sizeof s_properties[0], nullptr, 0};

} // namespace

ClosePtr<BufferedMessageWriter> makeBufferedMessageWriter(zq::asio::ResourceBase& parent, MessageStream& stream,
                                                          BufferedMessageWriterConfig&& config,
                                                          BufferedMessageWriterHooks&& hooks) {
    // Must be owned by a shared_ptr, as enqueue calls shared_from_this.
    auto writer = std::make_shared<BufferedMessageWriterImpl>(parent, stream, std::move(config), std::move(hooks));
    writer->open();
    return ClosePtr<BufferedMessageWriter>(std::move(writer));
}

} // namespace zqNet

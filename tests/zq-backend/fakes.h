/*
 * Test doubles for the connector's network and host sides. FakeClient creates a fresh FakeStream
 * on each connect and copies its current Options into it. The connector then runs the stream,
 * which opens, writes, reads and closes by posting work onto the parent's io_context, so callbacks
 * fire on later loop turns rather than inside the call. The stream's state, hooks, written texts,
 * held write callbacks, inbox and pending read are public so a test can inspect or drive them
 * directly. FakeHook records each request and answers it through a replaceable serve function.
 */
#pragma once

// In-process stand-ins around the connector: a stream client whose streams record what is written,
// deliver what the test queues, and fail on demand; a hook with fixed credentials.

#include "zq-backend/connector.h"
#include "zq-backend/message.h"
#include "zq-net/message-stream.h"
#include "zq/asio/resource-base.h"
#include "zq/clock.h"
#include "zq/exception.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zqTest {

// Must be owned by a shared_ptr, because post and sharedFromThis call shared_from_this; FakeClient
// creates it with make_shared.
class FakeStream : public zq::asio::ResourceBase,
                   public zqNet::MessageStream,
                   public std::enable_shared_from_this<FakeStream> {
public:
    struct Options {
        bool autoOpen = true;   // opens on the next loop turn after asyncRun
        bool autoPong = false;  // answers every ping with its pong
        bool holdWrites = false; // writes stay in flight
        // asyncWrite checks failWrites before holdWrites, and holdWrites before autoPong, so when
        // several are set the earlier one wins.
        bool failWrites = false; // writes fail: the stream closes, then the write reports
    };

    FakeStream(zq::asio::ResourceBase& parent, std::string id, Options options)
        : ResourceBase(parent, std::move(id)), options(options) {}

    // MessageStream

    void close() override { closeWith(boost::asio::error::operation_aborted); }
    std::shared_ptr<zqNet::ISession> sharedFromThis() override { return shared_from_this(); }

    // State only moves forward: init, then opening, then open, then closed. A second asyncRun
    // fails the requirement because the state is no longer init.
    void asyncRun(zqNet::MessageStreamHooks&& h) override {
        ZQ_REQUIRE(state == zqNet::SessionStateType::init, "Opening session in non-init state.");
        hooks = std::move(h);
        state = zqNet::SessionStateType::opening;
        // With autoOpen off the stream stays in opening until the test calls open().
        if (options.autoOpen)
            post([](FakeStream& s) { s.open(); });
    }

    void asyncWrite(std::string&& text, std::function<void(boost::system::error_code)>&& callback) override {
        // Recorded before any option is checked, so written also holds failed and held writes.
        written.push_back(text);
        if (options.failWrites) {
            // Closing first means hooks.closed fires and any pending read fails with broken_pipe
            // before the write's own callback reports the same error.
            post([callback](FakeStream& s) {
                s.closeWith(boost::asio::error::broken_pipe);
                callback(boost::asio::error::broken_pipe);
            });
            return;
        }
        if (options.holdWrites) {
            // The stream never calls held callbacks itself; the test completes them from
            // heldWrites.
            heldWrites.push_back(std::move(callback));
            return;
        }
        // rfind at position 0 is a prefix test, so only texts beginning exactly with the ping key
        // are answered. The pong is queued before the write's completion is posted.
        if (options.autoPong && text.rfind("{\"ping\":", 0) == 0) {
            const zqBackend::Message ping = zq::fromJson<zqBackend::Message>(text.c_str());
            zqBackend::Message pong;
            pong.pong = zqBackend::Pong{ping.ping->id};
            deliver(zq::toJson(pong));
        }
        post([callback](FakeStream&) { callback({}); });
    }

    void asyncRead(std::function<void(boost::system::error_code, std::string&&)>&& callback) override {
        // Only one read may be in flight; the reader must wait for its callback before reading
        // again.
        ZQ_REQUIRE(!pendingRead, "Second read in flight.");
        pendingRead = std::move(callback);
        pump();
    }

    // The test's side

    void open() {
        // Does nothing unless the stream is opening, so calling it after autoOpen has already
        // opened the stream, or after close, has no effect.
        if (state != zqNet::SessionStateType::opening)
            return;
        state = zqNet::SessionStateType::open;
        hooks.opened();
    }

    // Queues a message for the reader; handed over on a later loop turn once a read is pending.
    void deliver(std::string text) {
        inbox.push_back(std::move(text));
        pump();
    }

    // Ends the stream as a failing peer would: closed first, then a pending read fails.
    void closeWith(boost::system::error_code ec) {
        // Repeated closes are ignored, so hooks.closed runs at most once.
        if (state == zqNet::SessionStateType::closed)
            return;
        state = zqNet::SessionStateType::closed;
        hooks.closed(ec);
        if (pendingRead) {
            // pendingRead is cleared before the call so that reading() is false inside the
            // callback.
            auto callback = std::move(pendingRead);
            pendingRead = nullptr;
            callback(ec, std::string());
        }
    }

    bool reading() const { return bool(pendingRead); }

    // Parses every recorded text, so it throws if the connector wrote anything that is not a
    // Message.
    std::vector<zqBackend::Message> writtenMessages() const {
        std::vector<zqBackend::Message> result;
        for (const auto& text : written)
            result.push_back(zq::fromJson<zqBackend::Message>(text.c_str()));
        return result;
    }

    Options options;
    zqNet::SessionStateType state = zqNet::SessionStateType::init;
    zqNet::MessageStreamHooks hooks;
    std::vector<std::string> written;
    std::vector<std::function<void(boost::system::error_code)>> heldWrites;
    std::deque<std::string> inbox;
    std::function<void(boost::system::error_code, std::string&&)> pendingRead;

private:
    // The task keeps the stream alive through its captured shared_ptr until it has run on the
    // parent's io_context.
    void post(std::function<void(FakeStream&)> f) {
        boost::asio::post(context().ioContext(), [self = shared_from_this(), f = std::move(f)] { f(*self); });
    }

    // The pumping flag allows only one delivery task to be posted at a time, and each task hands
    // over only one message. For example, with a read pending, deliver("a") followed by
    // deliver("b") posts one task, which passes "a". "b" is passed only after the reader calls
    // asyncRead again.
    void pump() {
        if (!pendingRead || inbox.empty() || pumping)
            return;
        pumping = true;
        post([](FakeStream& s) {
            s.pumping = false;
            // Checked again because the read may have been failed by closeWith, or the stream
            // closed, between posting and running; queued messages then stay in the inbox.
            if (!s.pendingRead || s.inbox.empty() || s.state == zqNet::SessionStateType::closed)
                return;
            std::string text = std::move(s.inbox.front());
            s.inbox.pop_front();
            auto callback = std::move(s.pendingRead);
            s.pendingRead = nullptr;
            callback({}, std::move(text));
        });
    }

    bool pumping = false;
};

// Streams are named fake0, fake1 and so on, from the number created so far; refused attempts
// create no stream.
class FakeClient : public zqNet::MessageStreamClient {
public:
    explicit FakeClient(zq::asio::ResourceBase& parent) : m_parent(parent) {}

    zqNet::ClosePtr<zqNet::MessageStream> asyncConnect() override {
        // The attempt time is recorded before the failConnect check, so refused connects also
        // appear in attempts, for example when checking retry spacing.
        attempts.push_back(zq::Clock::now());
        if (failConnect)
            ZQ_THROW("Connect refused by test.");
        auto stream = std::make_shared<FakeStream>(m_parent, "fake" + std::to_string(streams.size()), options);
        streams.push_back(stream);
        return zqNet::ClosePtr<zqNet::MessageStream>(stream);
    }
    std::string url() const override { return m_url; }
    std::string configuredUrl() const override { return "wss://backend.test/zqs"; }
    // Changes what url() returns; configuredUrl() stays fixed.
    void setUrl(std::string url) override { m_url = std::move(url); }

    // Requires at least one successful connect.
    FakeStream& last() { return *streams.back(); }

    FakeStream::Options options;
    bool failConnect = false;
    std::vector<zq::Clock::time_point> attempts;
    std::vector<std::shared_ptr<FakeStream>> streams;

private:
    zq::asio::ResourceBase& m_parent;
    std::string m_url = "wss://backend.test/zqs";
};

class FakeHook : public zqBackend::ConnectorHook {
public:
    using Serve = std::function<void(zqApi::HttpRequest&&, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&&)>;

    void asyncInvoke(zqApi::HttpRequest&& request, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) override {
        // A copy is kept before the request is moved on to serve.
        requests.push_back(request);
        serve(std::move(request), std::move(promise));
    }
    zqBackend::Authenticate authenticate() override { return credentials; }
    void onPermanentDisconnect() override { ++permanentDisconnects; }

    zqBackend::Authenticate credentials{"client-7", "s3cr3t-Value-42", "apartment-9", {}, {}};
    std::vector<zqApi::HttpRequest> requests;
    int permanentDisconnects = 0;
    // By default answers 200 with the path as content and leaves the promise to the connector.
    Serve serve = [](zqApi::HttpRequest&& request, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) {
        promise->result = zqApi::HttpResult{200, zq::toJsonFragment(request.path), {}};
    };
};

} // namespace zqTest

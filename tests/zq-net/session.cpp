/*
 * Tests the session machinery against a small fake: the Sessions registry, ClosePtr, weak
 * callbacks, sharedFromThis and the checked state transitions. FakeSession appends each close and
 * each destruction to a journal vector owned by the fixture, and most tests assert on the order of
 * those entries. The entries tell a plain release ("~id" alone) apart from a close ("close id"). A
 * session is built against a registry, and it needs a shared_ptr owner before sharedFromThis can
 * work.
 */
#include "zq-net/session.h"

#include "support/event-loop.h"

#include "zq/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zqNet::SessionStateType;

// The smallest session-like resource: records its close calls in a shared journal.
class FakeSession : public zqNet::Session<FakeSession, zq::asio::EmptyResourceConfig>,
                    public zqNet::SessionsHook,
                    public zqNet::SessionStateBase {
public:
    // Session and SessionsHook both take the same registry. The journal is held by reference, so
    // it must outlive the session; the fixture's field does.
    FakeSession(zqNet::Sessions& sessions, std::string id, std::vector<std::string>& journal)
        : Session(sessions, std::move(id), zq::asio::EmptyResourceConfig{}), SessionsHook(sessions),
          m_journal(journal) {}
    // This entry is what tells destruction apart from closing in every journal check.
    ~FakeSession() override { m_journal.push_back("~" + id()); }

    // The early return makes close idempotent. RegistryClosesLive... relies on it when `held` is
    // reset after the registry has already closed b.
    void close() override {
        if (m_state == SessionStateType::closed)
            return;
        m_state = SessionStateType::closed;
        m_journal.push_back("close " + id());
    }

    // Forwards to startOpening. TransitionsAreChecked shows that it throws zq::Exception unless
    // the state is init.
    void run() { startOpening(); }
    // Forwards to finishOpening, which throws unless the state is opening.
    void opened() { finishOpening(); }
    // Serves as the target of weakCallback, so its journal entry shows whether the callback
    // actually ran.
    void tick(int n) { m_journal.push_back(id() + " tick " + std::to_string(n)); }

private:
    std::vector<std::string>& m_journal;
};

class SessionTest : public zqTest::EventLoopTest {
protected:
    // Returns a plain shared_ptr, so dropping it destroys the session without closing it ("~a"
    // with no "close a").
    std::shared_ptr<FakeSession> make(zqNet::Sessions& sessions, std::string id) {
        return std::make_shared<FakeSession>(sessions, std::move(id), journal);
    }

    std::vector<std::string> journal;
};

// a is released before the registry and is never closed. b, held by a ClosePtr, outlives the
// registry and is closed by the registry's destruction.
TEST_F(SessionTest, RegistryClosesLiveSessionsOldestFirstAndDetachesTheRest) {
    zqNet::ClosePtr<FakeSession> held;
    {
        zqNet::Sessions sessions{loop.root(), "sessions"};
        EXPECT_EQ("/sessions", sessions.path());
        auto a = make(sessions, "a");
        held = zqNet::ClosePtr<FakeSession>(make(sessions, "b"));
        auto c = make(sessions, "c");
        c.reset(); // destroyed: unlinks itself
        // Drops "~c" so that the expectation below sees only what follows.
        journal.clear();
        a.reset();
        // only `held` survives the registry, closed
    }
    EXPECT_THAT(journal, testing::ElementsAre("~a", "close b"));
    journal.clear();
    ASSERT_TRUE(held);
    EXPECT_EQ(SessionStateType::closed, held->state());
    // ClosePtr calls close, which returns early because the state is already closed, so the only
    // new entry is "~b".
    held = nullptr; // closing again does nothing, and the dead registry is not touched
    EXPECT_THAT(journal, testing::ElementsAre("~b"));
}

// The registry's destruction closes the sessions s1, s2 and s3 in the order they were made, while
// their owners still hold them.
TEST_F(SessionTest, RegistryDestructionClosesInCreationOrder) {
    std::vector<std::shared_ptr<FakeSession>> owned;
    {
        zqNet::Sessions sessions{loop.root(), "sessions"};
        for (const char* id : {"s1", "s2", "s3"})
            owned.push_back(make(sessions, id));
    }
    EXPECT_THAT(journal, testing::ElementsAre("close s1", "close s2", "close s3"));
    owned.clear();
}

// Move construction leaves the source empty, and resetting an empty ClosePtr logs nothing.
TEST_F(SessionTest, ClosePtrClosesWhatItLetsGoAndNothingElse) {
    zqNet::Sessions sessions{loop.root(), "sessions"};
    zqNet::ClosePtr<FakeSession> a{make(sessions, "a")};
    zqNet::ClosePtr<FakeSession> moved{std::move(a)};
    EXPECT_FALSE(a);
    a.reset(); // empty: nothing
    EXPECT_TRUE(journal.empty());

    // Move assignment releases the old object like a shared pointer: no close.
    zqNet::ClosePtr<FakeSession> b{make(sessions, "b")};
    // The object b held is released like a shared_ptr, destroyed with no close, and b now holds a.
    b = std::move(moved);
    EXPECT_THAT(journal, testing::ElementsAre("~b"));
    journal.clear();

    // Converting to the interface keeps the object open.
    zqNet::ClosePtr<zqNet::ISession> base{std::move(b)};
    EXPECT_TRUE(journal.empty());
    // Releasing the last ClosePtr closes a first and then destroys it, even through the ISession
    // conversion.
    base = nullptr;
    EXPECT_THAT(journal, testing::ElementsAre("close a", "~a"));
}

// An owner that drops its pointer from within close() must not destroy the object under the call.
class SelfReleasingSession : public FakeSession {
public:
    using FakeSession::FakeSession;
    // The base close runs first, then the ClosePtr that is doing the reset is cleared from inside
    // that same reset.
    void close() override {
        FakeSession::close();
        if (owner)
            *owner = nullptr;
    }
    zqNet::ClosePtr<SelfReleasingSession>* owner = nullptr;
};

// One reset must give "close s" then "~s", so the object lives until close has returned.
TEST_F(SessionTest, ClosePtrSurvivesReentrantReset) {
    zqNet::Sessions sessions{loop.root(), "sessions"};
    zqNet::ClosePtr<SelfReleasingSession> p{std::make_shared<SelfReleasingSession>(sessions, "s", journal)};
    p->owner = &p;
    p.reset();
    EXPECT_FALSE(p);
    EXPECT_THAT(journal, testing::ElementsAre("close s", "~s"));
}

TEST_F(SessionTest, WeakCallbackRunsOnlyWhileAliveAndNotClosed) {
    zqNet::Sessions sessions{loop.root(), "sessions"};
    auto s = make(sessions, "s");
    auto callback = s->weakCallback(&FakeSession::tick);
    callback(1);
    s->close();
    // After close, the callback does nothing.
    callback(2);
    auto t = make(sessions, "t");
    auto lateCallback = t->weakCallback(&FakeSession::tick);
    t.reset();
    // t is already destroyed, so the late callback does nothing either.
    lateCallback(3);
    EXPECT_THAT(journal, testing::ElementsAre("s tick 1", "close s", "~t"));
    // A count of 1 shows that neither callback keeps s alive.
    EXPECT_EQ(1, s.use_count()); // the callbacks hold no reference
}

TEST_F(SessionTest, SharedFromThisNeedsAnOwner) {
    zqNet::Sessions sessions{loop.root(), "sessions"};
    auto s = make(sessions, "s");
    EXPECT_EQ(s.get(), dynamic_cast<FakeSession*>(s->sharedFromThis().get()));
    // A stack object has no shared_ptr owner, so sharedFromThis throws std::bad_weak_ptr.
    FakeSession unowned{sessions, "unowned", journal};
    EXPECT_THROW(unowned.sharedFromThis(), std::bad_weak_ptr);
}

TEST_F(SessionTest, TransitionsAreChecked) {
    zqNet::Sessions sessions{loop.root(), "sessions"};
    auto s = make(sessions, "s");
    EXPECT_THROW(
        {
            try {
                // Opening from init is rejected. The message gives the state, the object's path
                // and the failed condition.
                s->opened();
            } catch (const zq::Exception& e) {
                EXPECT_THAT(e.what(), testing::StartsWith("Opened session in non-opening state. m_state:init "
                                                          "*this:/sessions/s condition:m_state == "
                                                          "SessionStateType::opening "));
                throw;
            }
        },
        zq::Exception);
    s->run();
    EXPECT_EQ(SessionStateType::opening, s->state());
    try {
        // A second run while opening is rejected the same way.
        s->run();
        ADD_FAILURE() << "second run accepted";
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::StartsWith("Opening session in non-init state. m_state:opening *this:/sessions/s "
                                                  "condition:m_state == SessionStateType::init "));
    }
    s->opened();
    EXPECT_EQ(SessionStateType::open, s->state());
    s->close();
    try {
        // Run after close throws, and the state stays closed.
        s->run();
        ADD_FAILURE() << "run after close accepted";
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("m_state:closed "));
    }
    EXPECT_EQ(SessionStateType::closed, s->state());
}

TEST(SessionStateTypeTest, OptionNames) {
    // zq::str prints the enum values by their names, and requireEnum parses a name back to its
    // value.
    EXPECT_EQ("init opening open closed", zq::str(SessionStateType::init, ' ', SessionStateType::opening, ' ',
                                                  SessionStateType::open, ' ', SessionStateType::closed));
    EXPECT_EQ(SessionStateType::closed, zq::requireEnum<SessionStateType>("closed"));
}

} // namespace

#include "zq-net/session.h"

#include "zq/exception.h"

#include <vector>

namespace zqNet {

void SessionStateBase::startOpening() {
    ZQ_REQUIRE(m_state == SessionStateType::init, "Opening session in non-init state.", m_state, *this);
    m_state = SessionStateType::opening;
}

void SessionStateBase::finishOpening() {
    ZQ_REQUIRE(m_state == SessionStateType::opening, "Opened session in non-opening state.", m_state, *this);
    m_state = SessionStateType::open;
}

SessionsHook::SessionsHook(Sessions& sessions) { sessions.push_back(*this); }

Sessions::Sessions(zq::asio::ResourceBase& parent, std::string&& id)
    : zq::asio::Resource<zq::asio::EmptyResourceConfig>(parent, std::move(id), zq::asio::EmptyResourceConfig{}) {}

Sessions::~Sessions() {
    // Hold every live session first: closing one may release others.
    std::vector<std::shared_ptr<ISession>> live;
    for (SessionsHook& hook : m_list) {
        try {
            live.push_back(hook.sharedFromThis());
        } catch (const std::bad_weak_ptr&) {
            // not owned (any more): nothing to close
        }
    }
    for (const std::shared_ptr<ISession>& session : live)
        session->close();
    live.clear();
    // Sessions owned elsewhere live on, detached.
    m_list.clear();
}

void Sessions::push_back(SessionsHook& hook) { m_list.push_back(hook); }

} // namespace zqNet

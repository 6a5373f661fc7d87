#pragma once

// Building blocks of session-like resources:
//   SessionStateBase   holds m_state and makes the checked transitions init -> opening -> open
//   Session<Impl, C>   resource with configuration C, owned by shared pointers from birth; weakCallback
//                      makes completion handlers that do nothing once the object is gone or closed
//   Sessions           registry resource ("sessions") of a client or server; its destructor closes
//                      every session still alive, oldest first, and detaches the rest
//   SessionsHook       links a session into a registry for as long as the session exists

#include "zq-net/message-stream.h"
#include "zq/asio/resource.h"

#include <boost/intrusive/list.hpp>

#include <memory>
#include <string>
#include <utility>

namespace zqNet {

class SessionStateBase : public virtual zq::asio::IResourceBase, public virtual SessionState {
public:
    SessionStateType state() const override { return m_state; }

protected:
    // init -> opening; throws "Opening session in non-init state." and changes nothing otherwise.
    void startOpening();
    // opening -> open; throws "Opened session in non-opening state." and changes nothing otherwise.
    void finishOpening();

    SessionStateType m_state = SessionStateType::init;
};

template <class Impl, class Config>
class Session : public zq::asio::Resource<Config>, public std::enable_shared_from_this<Impl>, public virtual ISession {
public:
    Session(zq::asio::ResourceBase& parent, std::string&& id, Config&& config)
        : zq::asio::Resource<Config>(parent, std::move(id), std::move(config)) {}

    std::shared_ptr<ISession> sharedFromThis() override { return std::shared_ptr<ISession>(this->shared_from_this()); }

    // A completion handler that calls the member on the object only while the object exists and is
    // not closed; otherwise it drops its arguments. It never keeps the object alive.
    template <class R, class... Params>
    auto weakCallback(R (Impl::*member)(Params...)) {
        return [weak = this->weak_from_this(), member](auto&&... args) {
            if (std::shared_ptr<Impl> self = weak.lock(); self && self->state() != SessionStateType::closed)
                ((*self).*member)(std::forward<decltype(args)>(args)...);
        };
    }
};

class Sessions;

using SessionsListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class SessionsHook : public virtual ISession, public SessionsListHook {
public:
    // Links the new object at the end of the registry.
    explicit SessionsHook(Sessions& sessions);
};

class Sessions : public zq::asio::Resource<zq::asio::EmptyResourceConfig> {
public:
    Sessions(zq::asio::ResourceBase& parent, std::string&& id);
    ~Sessions() override;

    // Appends a hook that is not linked yet.
    void push_back(SessionsHook& hook);

private:
    boost::intrusive::list<SessionsHook, boost::intrusive::constant_time_size<false>> m_list;
};

} // namespace zqNet

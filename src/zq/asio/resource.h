#pragma once

// Configured resources: zq::asio::Resource<Config> reads its configuration record from the
// configuration store under its own path when it is built; the creator's record is the default,
// and a stored entry replaces it as a whole (keys the entry lacks take the record type's own
// initial values). The record never changes afterwards.
//
//   class ServerImpl : public Server, public zq::asio::Resource<ServerConfig> {
//       ServerImpl(zq::asio::ResourceBase& parent, ServerConfig&& config)
//           : Resource(parent, "server", std::move(config)) {}
//   };
//   // reads <etcDir>/zq-conf//server.json when the parent is the root
//
// Interfaces that offer config() without being resources derive from zq::asio::IResource<Config>;
// the base is virtual, so the implementation's one config() answers for both. The Config type needs
// JSON reflection ("zq/reflect.h").

#include "zq/asio/resource-base.h"
#include "zq/conf.h"
#include "zq/json.h"
#include "zq/log.h"
#include "zq/reflect.h"
#include "zq/system.h"

#include <string>
#include <utility>

namespace zq::asio {

template <class Config>
class IResource {
public:
    virtual ~IResource() = default;
    virtual const Config& config() const = 0;
};

template <class Config>
class Resource : public ResourceBase, public virtual IResource<Config> {
public:
    // `defaultConfig` is used when the store holds no readable entry under the resource's path.
    Resource(ResourceBase& parent, std::string&& id, Config&& defaultConfig)
        : ResourceBase(parent, std::move(id)),
          m_config(context().system().conf().template readOr<Config>(path(), std::move(defaultConfig))) {
        ZQ_ENTER(resourceLogChannel, LogSeverity::info, path(), config());
    }

    const Config& config() const override { return m_config; }
    JsonFragment jsonConfig() const override { return toJsonFragment(m_config); }

private:
    const Config m_config;
};

// The record of resources without settings.
struct EmptyResourceConfig {
    bool dummy = false;
};

// Also defines ==, != and << (the JSON text, {} for the default).
ZQ_REFLECT(EmptyResourceConfig, dummy)

} // namespace zq::asio

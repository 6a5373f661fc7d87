#pragma once

// The resource tree: every long-lived object of an event-loop program is a resource, a node with
// an id, a path made of the ids from the root ("/zqBackend/connector") and a binding to one event
// loop and the thread that runs it.
//
//   zq::asio::ResourceContextData data;
//   zq::asio::ResourceContext context{data, ioContext, zq::system(), std::this_thread::get_id()};
//   zq::asio::ResourceBase backend{context.root(), "zqBackend"};
//
// Resources are built, used and destroyed on the context's thread only (assertSynchronized aborts
// otherwise); they must be gone before their context. Resources with a configuration record are
// zq::asio::Resource<Config> ("zq/asio/resource.h"); zq::asio::invoke ("zq/asio/invoke.h") runs a
// function on a loop's thread for callers on other threads.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct json_object;

namespace boost::asio {
class io_context;
}

namespace zq {
class LogChannel;
class System;
} // namespace zq

namespace zq::asio {

class ResourceBase;
class ResourceContext;

// The channel of the resource module ("zqAsioResource"); the header templates log on it too.
extern LogChannel& resourceLogChannel;

// Constant introspection descriptor that a resource class may publish through inside().
struct Inside {
    struct Property {
        const char* name;        // lowerCamelCase
        const char* description; // one sentence
        std::shared_ptr<json_object> (*get)(ResourceBase& resource);
        int flag;
        std::shared_ptr<json_object> (*getConfigured)(ResourceBase& resource); // may be null
        void (*set)(ResourceBase& resource, const std::shared_ptr<json_object>& value); // may be null
    };

    struct Action {
        const char* name;
        const char* description;
        void (*run)(ResourceBase& resource);
        int flag;
    };

    const char* description = nullptr;
    const Property* properties = nullptr;
    unsigned propertyCount = 0;
    const Action* actions = nullptr;
    unsigned actionCount = 0;
};

class IResourceBase {
public:
    virtual ~IResourceBase() = default;

    virtual ResourceContext& context() const = 0;
    virtual const std::string& path() const = 0;
    virtual const std::string& id() const = 0;
    // The default descriptor has no description, properties or actions.
    virtual const Inside* inside() const;
    // The default is an empty fragment: no configuration.
    virtual std::shared_ptr<json_object> jsonConfig() const;

    // Aborts unless called on the resource's event-loop thread; the report names the resource.
    void assertSynchronized() const;
    // Aborts when called on the resource's event-loop thread, where a blocking wait never ends.
    void assertBlockingAllowed() const;
    // Ids of the direct children, in registration order.
    std::vector<std::string> childIds() const;
};

// Writes the path (nothing for the root).
std::ostream& operator<<(std::ostream& os, const IResourceBase& resource);

class ResourceBase : public virtual IResourceBase {
public:
    struct Private {};

    // The ordinary constructor of every resource below the root. Throws when the id holds anything
    // but ASCII letters, digits, "_" and "-".
    ResourceBase(ResourceBase& parent, std::string&& id);
    // For the root and the ordinary constructor.
    ResourceBase(Private, ResourceContext& context, std::string&& path, std::string&& id);
    ~ResourceBase() override;

    ResourceBase(const ResourceBase&) = delete;
    ResourceBase& operator=(const ResourceBase&) = delete;

    ResourceContext& context() const override { return m_context; }
    const std::string& path() const override { return m_path; }
    const std::string& id() const override { return m_id; }

    static std::string composePath(std::string_view parentPath, const std::string& id);
    static bool isIdNormalized(const std::string& id);
    // Every character but an ASCII letter, digit or "_" becomes "-".
    static std::string normalizeId(const std::string& id);

private:
    ResourceContext& m_context;
    std::string m_path;
    std::string m_id;
};

// Storage that the context's owner keeps alive for the context's lifetime.
struct ResourceContextData {
    std::vector<std::reference_wrapper<ResourceBase>> resources;
};

class ResourceContext {
public:
    // Bound to the given thread, the one that runs (or will run) the loop.
    ResourceContext(ResourceContextData& data, boost::asio::io_context& ioContext, System& system,
                    std::thread::id thread);
    // Asks the loop for its thread: call it on the loop's thread or while another thread runs the
    // loop; before anybody runs the loop it never returns.
    ResourceContext(ResourceContextData& data, boost::asio::io_context& ioContext, System& system);
    ~ResourceContext();

    ResourceContext(const ResourceContext&) = delete;
    ResourceContext& operator=(const ResourceContext&) = delete;

    bool isSynchronized() const;
    bool isBlockingAllowed() const { return !isSynchronized(); }
    void assertSynchronized() const;
    void assertBlockingAllowed() const;

    std::vector<std::reference_wrapper<ResourceBase>>& resources();
    void addResource(ResourceBase& resource);
    void removeResource(ResourceBase& resource);

    boost::asio::io_context& ioContext() const { return m_ioContext; }
    System& system() const { return m_system; }
    ResourceBase& root() const { return *m_root; }
    std::thread::id thread() const { return m_thread; }

private:
    ResourceContextData& m_data;
    boost::asio::io_context& m_ioContext;
    System& m_system;
    std::thread::id m_thread;
    std::unique_ptr<ResourceBase> m_root;
};

// Every live context, in construction order.
std::vector<std::reference_wrapper<ResourceContext>>& resourceContexts();

// The context holding a resource that is the given path or one of its ancestors; asks contexts of
// other threads on their own thread. Throws "Resource context not found." when none does.
ResourceContext& resourceContext(std::string_view path);

} // namespace zq::asio

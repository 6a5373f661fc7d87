/*
 * Implements the resource tree as a flat list: each resource with a non-empty path adds itself to
 * its context's list when built and removes itself when destroyed, so parent and child exist only
 * as path prefixes. childIds and resourceContext answer their questions by scanning those paths. A
 * ResourceContext builds the root (empty path, never listed), adds itself to a process-wide list
 * of contexts, and keeps the thread it is bound to for the thread checks. Lookups in a context
 * bound to another thread run the scan on that context's loop through invoke, which blocks the
 * caller until it is done.
 */
#include "zq/asio/resource-base.h"

#include "zq/asio/invoke.h"
#include "zq/exception.h"
#include "zq/log.h"

#include <algorithm>
#include <exception>
#include <ostream>

namespace zq::asio {

static LogChannel s_log{"zqAsioResource", LogSeverity::notice};
// A reference to the static channel, so the header templates log through the same object as this
// file.
LogChannel& resourceLogChannel = s_log;

namespace {

// Plain ASCII ranges, so every byte of a non-ASCII UTF-8 character fails; "-" is left out here
// because normalizeId maps every non-id byte to it, while isIdNormalized accepts it explicitly.
bool isIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A resource holds the path when it is the path itself or one of its ancestors: the match must end
// at an id boundary, so /zqBackend does not hold /zqBackendX.
bool holdsPath(const std::string& resourcePath, std::string_view path) {
    // For example "/zqBackend" holds "/zqBackend/connector": the prefix matches and the next
    // character is "/". An empty resourcePath never holds anything.
    if (resourcePath.empty() || path.size() < resourcePath.size() ||
        path.compare(0, resourcePath.size(), resourcePath) != 0)
        return false;
    return path.size() == resourcePath.size() || path[resourcePath.size()] == '/';
}

} // namespace

const Inside* IResourceBase::inside() const {
    // One static descriptor, so the returned address stays valid for the whole program.
    static const Inside s_empty{};
    return &s_empty;
}

std::shared_ptr<json_object> IResourceBase::jsonConfig() const {
    // A null pointer stands for "no configuration".
    return {};
}

void IResourceBase::assertSynchronized() const {
    ZQ_LOG_CONTEXT(*this);
    context().assertSynchronized();
}

void IResourceBase::assertBlockingAllowed() const {
    ZQ_LOG_CONTEXT(*this);
    context().assertBlockingAllowed();
}

// A direct child has the path prefix + "/" + id with no further "/". For parent "/a": "/a/b"
// yields "b", while "/a/b/c" and "/ab" are skipped. For the root the prefix is empty, so "/a"
// yields "a". The order is that of the context's list, which is registration order.
std::vector<std::string> IResourceBase::childIds() const {
    assertSynchronized();
    const std::string prefix = path();
    const std::size_t n = prefix.size();
    context().assertSynchronized();
    std::vector<std::string> ids;
    for (const ResourceBase& resource : context().resources()) {
        const std::string& childPath = resource.path();
        if (childPath.size() > n && childPath.compare(0, n, prefix) == 0 && childPath[n] == '/' &&
            childPath.find('/', n + 1) == std::string::npos)
            ids.push_back(childPath.substr(n + 1));
    }
    return ids;
}

std::ostream& operator<<(std::ostream& os, const IResourceBase& resource) {
    return os << resource.path();
}

// composePath reads id before the delegated constructor moves from it: std::move only casts, and
// the move happens when m_id is initialised.
ResourceBase::ResourceBase(ResourceBase& parent, std::string&& id)
    : ResourceBase(Private{}, parent.context(), composePath(parent.path(), id), std::move(id)) {
    // Registered already: leaving by exception runs the destructor, which unregisters again.
    if (!isIdNormalized(m_id)) {
        ZQ_WARNING(s_log, "Special characters in id are not allowed", m_id, *this);
        ZQ_THROW("Special characters in id are not allowed", m_id, *this);
    }
}

ResourceBase::ResourceBase(Private, ResourceContext& context, std::string&& path, std::string&& id)
    : m_context(context), m_path(std::move(path)), m_id(std::move(id)) {
    // The root has an empty path, so it skips the thread check and is never listed.
    if (!m_path.empty()) {
        IResourceBase::assertSynchronized();
        m_context.addResource(*this);
    }
}

ResourceBase::~ResourceBase() {
    // Logs the number of uncaught exceptions, since assertSynchronized only logs, rather than
    // aborts, when a destructor runs on the wrong thread during unwinding.
    ZQ_ENTER(s_log, LogSeverity::info, path(), std::uncaught_exceptions());
    if (!m_path.empty()) {
        IResourceBase::assertSynchronized();
        m_context.removeResource(*this);
    }
}

// For example, parent "" (the root) and id "zqBackend" give "/zqBackend"; then "connector" gives
// "/zqBackend/connector". reserve makes it a single allocation.
std::string ResourceBase::composePath(std::string_view parentPath, const std::string& id) {
    std::string path;
    path.reserve(parentPath.size() + 1 + id.size());
    path.append(parentPath).append(1, '/').append(id);
    return path;
}

bool ResourceBase::isIdNormalized(const std::string& id) {
    return std::all_of(id.begin(), id.end(), [](char c) { return isIdCharacter(c) || c == '-'; });
}

std::string ResourceBase::normalizeId(const std::string& id) {
    std::string normalized = id;
    std::replace_if(normalized.begin(), normalized.end(), [](char c) { return !isIdCharacter(c); }, '-');
    return normalized;
}

ResourceContext::ResourceContext(ResourceContextData& data, boost::asio::io_context& ioContext, System& system,
                                 std::thread::id thread)
    : m_data(data), m_ioContext(ioContext), m_system(system), m_thread(thread),
      m_root(std::make_unique<ResourceBase>(ResourceBase::Private{}, *this, std::string(), std::string())) {
    resourceContexts().push_back(*this);
}

ResourceContext::ResourceContext(ResourceContextData& data, boost::asio::io_context& ioContext, System& system)
    : ResourceContext(data, ioContext, system, invoke(ioContext, [] { return std::this_thread::get_id(); })) {}

ResourceContext::~ResourceContext() {
    m_root.reset();
    auto& contexts = resourceContexts();
    contexts.erase(std::remove_if(contexts.begin(), contexts.end(),
                                  [this](const ResourceContext& context) { return &context == this; }),
                   contexts.end());
}

bool ResourceContext::isSynchronized() const {
    return std::this_thread::get_id() == m_thread;
}

void ResourceContext::assertSynchronized() const {
    if (isSynchronized())
        return;
    // Destructors that run while an exception unwinds must not abort the process.
    if (std::uncaught_exceptions() == 0)
        ZQ_ASSERT(false, "Execution is not synchronized to resource thread.");
    // Reached only while an exception unwinds: the mismatch is logged and the call returns.
    ZQ_ERROR(s_log, "Execution is not synchronized to resource thread.", std::uncaught_exceptions());
}

void ResourceContext::assertBlockingAllowed() const {
    ZQ_ASSERT(isBlockingAllowed(), "Blocking is not allowed when execution is synchronized to resource thread.");
}

std::vector<std::reference_wrapper<ResourceBase>>& ResourceContext::resources() {
    assertSynchronized();
    return m_data.resources;
}

// No thread check here: ResourceBase's constructor has already asserted it before calling.
void ResourceContext::addResource(ResourceBase& resource) {
    m_data.resources.push_back(resource);
}

void ResourceContext::removeResource(ResourceBase& resource) {
    auto& resources = m_data.resources;
    // Matches by address, so only this object's entries go; another resource with an equal path
    // stays listed.
    resources.erase(std::remove_if(resources.begin(), resources.end(),
                                   [&resource](const ResourceBase& other) { return &other == &resource; }),
                    resources.end());
}

std::vector<std::reference_wrapper<ResourceContext>>& resourceContexts() {
    static std::vector<std::reference_wrapper<ResourceContext>> s_contexts;
    return s_contexts;
}

ResourceContext& resourceContext(std::string_view path) {
    // Contexts are searched in construction order, and the first one that holds the path wins.
    for (ResourceContext& context : resourceContexts()) {
        auto search = [&context, path] {
            const auto& resources = context.resources();
            return std::any_of(resources.begin(), resources.end(),
                               [path](const ResourceBase& resource) { return holdsPath(resource.path(), path); });
        };
        bool found;
        if (context.isSynchronized()) {
            context.assertSynchronized();
            found = search();
        } else {
            // invoke blocks until the other loop has run search, so the references captured by
            // search stay valid; if that loop is not running, the caller waits.
            found = invoke(context.ioContext(), search);
        }
        if (found)
            return context;
    }
    ZQ_THROW("Resource context not found.", path);
}

} // namespace zq::asio

#include "zq/conf.h"

#include "zq/exception.h"
#include "zq/system.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

namespace zq {

namespace detail {
LogChannel confLogChannel{"zqConf", LogSeverity::notice};
}

LogChannel& Conf::logChannel() {
    return detail::confLogChannel;
}

namespace {
LogChannel& s_log = detail::confLogChannel;
}

class ConfImpl : public Conf {
public:
    explicit ConfImpl(System& system) : m_system(system) {}

    std::optional<JsonFragment> readJsonIfExists(std::string_view key) const override;
    void writeJson(std::string_view key, const std::string& json) const override;

private:
    System& m_system;
};

std::optional<JsonFragment> ConfImpl::readJsonIfExists(std::string_view key) const {
    ZQ_ENTER(s_log, LogSeverity::debug, key);
    const std::string filename = str(m_system.etcDir(), "/zq-conf/", key, ".json");
    std::optional<std::string> content = m_system.readFileIfExists(filename);
    if (!content)
        return std::nullopt;
    ZQ_LEAVE(s_log, LogSeverity::info, key); // never the content: it may hold a credential
    // The parser takes only the bare text "null" for null, but every stored file ends with a
    // newline, so a null written by the store would otherwise never read back.
    if (boost::algorithm::trim_copy(*content) == "null")
        return JsonFragment();
    // The store's files are the system's own and have always been read with json-c's leniency.
    return fromJson<JsonFragment>(content->c_str(), JsonSyntax::lenient);
}

void ConfImpl::writeJson(std::string_view key, const std::string& json) const {
    ZQ_ENTER(s_log, LogSeverity::debug, key);
    const std::string zqConfDir = m_system.etcDir() + "/zq-conf/";
    try {
        namespace fs = boost::filesystem;
        if (!fs::is_directory(fs::status(zqConfDir)))
            fs::create_directory(zqConfDir);
    } catch (const std::exception&) {
        ZQ_ERROR(s_log, "Cannot create directory. ", zqConfDir);
        return;
    }
    m_system.writeToFile(str(zqConfDir, key, ".json"), json);
}

std::unique_ptr<Conf> makeConf(System& system) {
    return std::make_unique<ConfImpl>(system);
}

} // namespace zq

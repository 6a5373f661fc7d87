/*
 * Locates and parses regscan's Modbus settings file below the system's base directory. A missing
 * file yields a default-constructed record.
 */
#include "modbus/config-file.h"

#include "zq/log.h"
#include "zq/system.h"

#include <filesystem>

namespace zqs::modbus {

static zq::LogChannel s_log{"zqsMODBUSConfigFile", zq::LogSeverity::notice};

std::string configFilePath(const std::string& etcDir) {
    // Example: an etcDir of /etc gives /etc/modbus-config.json.
    return (std::filesystem::path(etcDir) / "modbus-config.json").string();
}

ConfigFile loadConfigFile(zq::System& system) {
    const std::filesystem::path filePath = configFilePath(system.etcDir());
    ZQ_NOTICE(s_log, "Load configuration", filePath.string());
    const std::optional<std::string> text = system.readFileIfExists(filePath.string());
    // Only a missing file falls back to defaults; a file that exists but does not parse lets
    // fromJson's exception through.
    if (!text) {
        ZQ_NOTICE(s_log, "File not found. Load default configuration.");
        return {};
    }
    // our own file, read into the record only: json-c's leniency does no harm
    return zq::fromJson<ConfigFile>(text->c_str(), zq::JsonSyntax::lenient);
}

} // namespace zqs::modbus

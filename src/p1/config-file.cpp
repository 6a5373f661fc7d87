#include "p1/config-file.h"

#include "zq/log.h"
#include "zq/system.h"

#include <filesystem>

namespace zqs::p1 {

namespace {
zq::LogChannel s_log{"zqsP1ConfigFile", zq::LogSeverity::notice};
}

ConfigFile loadConfigFile(zq::System& system) {
    const std::filesystem::path filePath = std::filesystem::path(system.etcDir()) / "p1-config.json";
    ZQ_NOTICE(s_log, "Load configuration", filePath.string());
    const std::optional<std::string> text = system.readFileIfExists(filePath.string());
    if (!text) {
        ZQ_NOTICE(s_log, "File not found. Load default configuration.");
        return ConfigFile{};
    }
    // our own file, read into the record only: json-c's leniency does no harm
    ConfigFile config = zq::fromJson<ConfigFile>(text->c_str(), zq::JsonSyntax::lenient);
    // A buffer of 0 bytes makes every read complete at once without data, and one that cannot be
    // allocated would stop the start; neither is a usable setting.
    std::uint32_t& capacity = config.serialPortConfig.readBufferCapacity;
    if (capacity == 0 || capacity > maxReadBufferCapacity) {
        const std::uint32_t defaultCapacity = SerialPortConfig{}.readBufferCapacity;
        ZQ_ERROR(s_log, "Refusing readBufferCapacity, using the default.", capacity, maxReadBufferCapacity,
                 defaultCapacity);
        capacity = defaultCapacity;
    }
    return config;
}

} // namespace zqs::p1

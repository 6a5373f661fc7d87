/*
 * Makes a zq::System over a temporary directory, with share below it; the one-argument constructor
 * writes release-type before makeSystem reads it.
 */
#include "support/temp-system.h"

namespace zqTest {

// m_dir is declared before m_system, so its path exists here.
TempSystem::TempSystem() : m_system(zq::makeSystem(zq::System::Dirs{m_dir.path(), m_dir.path() + "/share"})) {}

TempSystem::TempSystem(const std::string& releaseType) {
    m_dir.write("release-type", releaseType);
    m_system = zq::makeSystem(zq::System::Dirs{m_dir.path(), m_dir.path() + "/share"});
}

std::string TempSystem::confFile(const std::string& key) const {
    return m_dir.path() + "/zq-conf/" + key + ".json";
}

void TempSystem::writeConf(const std::string& key, const std::string& json) const {
    m_dir.write("zq-conf/" + key + ".json", json);
}

} // namespace zqTest

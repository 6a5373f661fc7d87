#pragma once

// A zq::System over a fresh temporary base directory, removed with everything in it at the end.
//
//     zqTest::TempSystem sys;                          // etcDir() is the temporary directory
//     sys.writeConf("/zqBackend/connector", R"({"keepAlivePeriod": 5})");
//     auto config = sys.system().conf().readOr<MyConfig>("/zqBackend/connector", {});
//
// The release type is read when the System is made: pass the text of "release-type" to the
// constructor to have one (TempSystem sys{"production"}).

#include "support/temp-dir.h"

#include "zq/system.h"

#include <memory>
#include <optional>
#include <string>

namespace zqTest {

class TempSystem {
public:
    TempSystem();
    explicit TempSystem(const std::string& releaseType);

    zq::System& system() const { return *m_system; }
    zq::System* operator->() const { return m_system.get(); }
    const TempDir& dir() const { return m_dir; }
    const std::string& etcDir() const { return m_dir.path(); }

    // The store's file of a key: <etcDir>/zq-conf/<key>.json
    std::string confFile(const std::string& key) const;
    // Writes the file of a key, creating the directories on the way.
    void writeConf(const std::string& key, const std::string& json) const;

private:
    TempDir m_dir;
    std::unique_ptr<zq::System> m_system;
};

} // namespace zqTest

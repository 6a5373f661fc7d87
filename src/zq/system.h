#pragma once

// System access: base directories, whole-file reading and writing, directory listing, rename and
// remove, the wall clock, the configuration store, the release type, random ids, the time zone.
//
//   zq::system()                the process-wide System over "/etc" (built on first use)
//   zq::makeSystem()            a further System with the default directories
//   zq::makeSystem({etcDir, shareDir})   one over other directories (tests, tools)
//
// Code that needs the machine takes a zq::System&. Files are written whole and atomically: a new
// file is created readable by its owner only, a replaced file keeps its mode. Nothing here logs the
// content of a file.

#include "zq/enum.h"

#include <boost/core/noncopyable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class Conf;

enum class Release { devel = 0, testing = 1, fieldtest = 2, production = 3 };

ZQ_ENUM(Release, "::zq::Release", {Release::devel, "devel"}, {Release::testing, "testing"},
        {Release::fieldtest, "fieldtest"}, {Release::production, "production"})

class System : private boost::noncopyable {
public:
    struct Dirs {
        std::string etcDir = "/etc";       // parent of "zq-conf/", "release-type" and the readers' files
        std::string shareDir = "/usr/share";
    };

    virtual ~System() = default;

    virtual const std::string& etcDir() const = 0;
    // Anything at the path, links followed; a dangling link is nothing.
    virtual bool exists(const std::string& path) const = 0;
    // A regular file only: anything else fails at once, never waited on. Throws zq::Exception
    // "Failed to read file" with the reason ("Not a regular file.", "Permission denied" ...).
    virtual std::string readFile(const std::string& filename) const = 0;
    virtual std::optional<std::string> readFileIfExists(const std::string& filename) const = 0;
    // Replaces the file by the data and a newline; throws zq::Exception "Failed to write to file".
    virtual void writeToFile(const std::string& filename, const std::string& data) const = 0;
    // Full paths of the regular files (links followed) with the extension, dot included (".json").
    virtual std::vector<std::string> lsRegularFiles(const std::string& path, const std::string& extension) const = 0;
    virtual void rename(const std::string& oldPath, const std::string& newPath) const = 0;
    virtual void remove(const std::string& path) const = 0;
    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual Conf& conf() const = 0;
    virtual Release release() const = 0;
    // devel and testing
    virtual bool isInternalRelease() const = 0;
    virtual std::string randomId() const = 0;
    // A version 4 UUID, 36 characters.
    virtual std::string randomUuid() const = 0;
    // The zone name that /etc/localtime links to (Europe/Zurich), empty when unknown.
    virtual std::string timeZone() const = 0;
    // East positive.
    virtual std::chrono::duration<std::int64_t> utcOffset() const = 0;
};

std::unique_ptr<System> makeSystem();
std::unique_ptr<System> makeSystem(System::Dirs&& dirs);

System& system();

} // namespace zq

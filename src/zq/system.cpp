/*
 * Provides System on the local file system and clock: reading, replacing, listing, renaming and
 * removing files, the release type from etcDir, random ids and UUIDs, and the time zone name and
 * UTC offset. writeToFile goes through replaceFile, which writes a TemporaryFile with writeAll,
 * syncs it and renames it over the target, so the old content stays whole until the new content is
 * on disk. Failures become ZQ_THROW texts that name the file and the cause. makeSystem builds an
 * instance from given or default Dirs, and system() returns one process-wide instance.
 */
#include "zq/system.h"

#include "zq/conf.h"
#include "zq/exception.h"
#include "zq/file.h"
#include "zq/log.h"
#include "zq/random.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/entropy_error.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace zq {

namespace {

LogChannel s_log{"zqSystem", LogSeverity::notice};

namespace fs = boost::filesystem;

// Callers copy errno before calling this, because other calls in between could change errno.
std::string errnoText(int error) {
    return std::strerror(error);
}

// Removes the temporary file and closes it unless the write went through.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : m_path(std::move(path)) {
        // mkstemp replaces the XXXXXX in m_path with a unique name and opens the file, or returns
        // -1. path() then reports the real name.
        m_fd = ::mkstemp(m_path.data()); // mode 0600
    }
    // Any throw between creation and rename therefore leaves no temporary file behind.
    ~TemporaryFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_renamed)
            ::unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    int close() {
        // Sets m_fd to -1 even when close fails, so the destructor never closes the descriptor a
        // second time.
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }
    // After the rename the path names the target, so unlinking it would delete the new file.
    void renamed() { m_renamed = true; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_renamed = false;
};

void writeAll(int fd, const char* data, std::size_t size) {
    // write may write less than asked, so this loops. EINTR is retried, and zero bytes written
    // counts as a failure so the loop cannot spin forever.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        const int error = errno;
        const std::string reason = written < 0 ? errnoText(error) : "nothing written";
        ZQ_REQUIRE(written > 0, "Write failed.", reason);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The old content stays whole until the new one is on disk: a temporary file in the same
// directory, synced, renamed over the target, then the directory synced.
void replaceFile(const std::string& filename, const std::string& data) {
    std::string target = filename;
    struct stat linkStatus {};
    // If resolving the link fails, target stays the link and the rename replaces the link itself.
    if (::lstat(filename.c_str(), &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode)) {
        // Write through a link, as before, rather than replace the link itself.
        boost::system::error_code ec;
        const fs::path resolved = fs::canonical(filename, ec);
        if (!ec)
            target = resolved.string();
    }
    struct stat existing {};
    // Only an existing regular file has its mode carried over.
    const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    // Created next to the target, so the rename stays within one file system.
    TemporaryFile temporary(target + ".tmp-XXXXXX");
    const bool ofs = temporary.fd() >= 0;
    if (!ofs) {
        const std::string reason = errnoText(errno);
        ZQ_REQUIRE(ofs, reason);
    }
    // mkstemp creates mode 0600; this copies all permission bits of the old file, including
    // setuid, setgid and sticky.
    if (replacing && ::fchmod(temporary.fd(), existing.st_mode & 07777) != 0) {
        const std::string reason = errnoText(errno);
        ZQ_THROW("Cannot keep the file mode.", reason);
    }
    writeAll(temporary.fd(), data.data(), data.size());
    // A newline is always appended after the data.
    writeAll(temporary.fd(), "\n", 1);
    // The data must be on disk before the rename exposes it under the target name.
    if (::fsync(temporary.fd()) != 0) {
        const std::string reason = errnoText(errno);
        ZQ_THROW("Sync failed.", reason);
    }
    if (temporary.close() != 0) {
        const std::string reason = errnoText(errno);
        ZQ_THROW("Close failed.", reason);
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        const std::string reason = errnoText(errno);
        ZQ_THROW("Rename failed.", reason);
    }
    temporary.renamed();

    // Syncing the parent directory makes the rename itself durable. A bare filename has an empty
    // parent, which means ".".
    std::string directory = fs::path(target).parent_path().string();
    if (directory.empty())
        directory = ".";
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        const std::string reason = errnoText(errno);
        ZQ_THROW("Cannot open the directory to sync it.", reason);
    }
    const int synced = ::fsync(dirFd);
    // errno is saved before close can change it.
    const int syncError = errno;
    ::close(dirFd);
    // Some file systems cannot sync a directory at all; the rename is as durable as they allow.
    if (synced != 0 && syncError != EINVAL) {
        const std::string reason = errnoText(syncError);
        ZQ_THROW("Directory sync failed.", reason);
    }
}

} // namespace

class SystemImpl : public System {
public:
    explicit SystemImpl(Dirs&& dirs);
    ~SystemImpl() override;

    const std::string& etcDir() const override { return m_dirs.etcDir; }
    bool exists(const std::string& path) const override;
    std::string readFile(const std::string& filename) const override;
    std::optional<std::string> readFileIfExists(const std::string& filename) const override;
    void writeToFile(const std::string& filename, const std::string& data) const override;
    std::vector<std::string> lsRegularFiles(const std::string& path, const std::string& extension) const override;
    void rename(const std::string& old_p, const std::string& new_p) const override;
    void remove(const std::string& path) const override;
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    Conf& conf() const override { return *m_conf; }
    Release release() const override { return m_release; }
    bool isInternalRelease() const override;
    std::string randomId() const override { return zq::randomId(); }
    std::string randomUuid() const override;
    std::string timeZone() const override;
    std::chrono::duration<std::int64_t> utcOffset() const override;

private:
    std::string readFileImpl(const std::string& filename) const;
    Release readRelease() const;

    Dirs m_dirs;
    std::unique_ptr<Conf> m_conf;
    Release m_release;
};

// Members are set in declaration order, so makeConf receives *this before m_release is read.
SystemImpl::SystemImpl(Dirs&& dirs) : m_dirs(std::move(dirs)), m_conf(makeConf(*this)), m_release(readRelease()) {}

SystemImpl::~SystemImpl() {
    m_conf.reset(); // the store refers to this System
}

Release SystemImpl::readRelease() const {
    std::string text = readFileIfExists(m_dirs.etcDir + "/release-type").value_or(std::string());
    // Trimming lets a trailing newline, like the one writeToFile adds, pass.
    boost::algorithm::trim(text);
    return toEnum<Release>(text);
}

bool SystemImpl::exists(const std::string& path) const {
    // status follows links, so a dangling link counts as not existing. Errors other than "not
    // found" throw.
    return fs::status(path).type() != fs::file_not_found;
}

std::string SystemImpl::readFile(const std::string& filename) const {
    ZQ_ENTER(s_log, LogSeverity::debug, filename);
    return readFileImpl(filename);
}

std::optional<std::string> SystemImpl::readFileIfExists(const std::string& filename) const {
    ZQ_ENTER(s_log, LogSeverity::debug, filename);
    if (!exists(filename))
        return std::nullopt;
    return readFileImpl(filename);
}

std::string SystemImpl::readFileImpl(const std::string& filename) const {
    std::string content;
    try {
        // Every failure is rethrown with the filename. ZQ_LEAVE runs only on success.
        content = readRegularFile(filename);
    } catch (const std::exception& e) {
        ZQ_THROW("Failed to read file", filename, e);
    }
    ZQ_LEAVE(s_log, LogSeverity::debug, filename);
    return content;
}

void SystemImpl::writeToFile(const std::string& filename, const std::string& data) const {
    ZQ_ENTER(s_log, LogSeverity::debug, filename);
    try {
        replaceFile(filename, data);
    } catch (const std::exception& e) {
        ZQ_THROW("Failed to write to file", filename, e);
    }
}

std::vector<std::string> SystemImpl::lsRegularFiles(const std::string& path, const std::string& extension) const {
    ZQ_ENTER(s_log, LogSeverity::debug, path, extension);
    std::vector<std::string> files;
    try {
        // A missing directory gives an empty list instead of an error.
        if (fs::status(path).type() == fs::file_not_found)
            return files;
        for (fs::directory_iterator it(path), end; it != end; ++it) {
            const fs::path& entry = it->path();
            // extension() includes the dot, so extension must be given as ".ext". A link to a
            // regular file is listed. The order is the directory iterator's.
            if (fs::is_regular_file(fs::status(entry)) && entry.extension().string() == extension)
                files.push_back(entry.string());
        }
    } catch (const fs::filesystem_error& e) {
        ZQ_THROW("Failed to iterate files", path, e.what());
    }
    return files;
}

void SystemImpl::rename(const std::string& old_p, const std::string& new_p) const {
    ZQ_ENTER(s_log, LogSeverity::debug, old_p, new_p);
    // The throwing overload; a failure propagates as filesystem_error.
    fs::rename(old_p, new_p);
}

void SystemImpl::remove(const std::string& path) const {
    ZQ_ENTER(s_log, LogSeverity::debug, path);
    // Removing a path that does not exist is not an error.
    fs::remove(path);
}

bool SystemImpl::isInternalRelease() const {
    ZQ_ENTER(s_log, LogSeverity::debug, release());
    // Every release other than fieldtest and production counts as internal.
    return m_release != Release::fieldtest && m_release != Release::production;
}

std::string SystemImpl::randomUuid() const {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes or be interrupted, so this loops until all 16 bytes are
    // filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw boost::uuids::entropy_error(errno, "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    // Sets version 4 and the RFC 4122 variant bits, as a random UUID requires.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 dashes and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string SystemImpl::timeZone() const {
    boost::system::error_code ec;
    // If /etc/localtime is missing or not a link, the result is empty.
    const std::string target = fs::read_symlink("/etc/localtime", ec).string();
    if (ec)
        return {};
    // Handles absolute and relative link targets: "/usr/share/zoneinfo/America/New_York" gives
    // "America/New_York". Any other target gives an empty result.
    for (const std::string prefix : {"/usr/share/zoneinfo/", "../usr/share/zoneinfo/"})
        if (target.compare(0, prefix.size(), prefix) == 0)
            return target.substr(prefix.size());
    return {};
}

std::chrono::duration<std::int64_t> SystemImpl::utcOffset() const {
    timeval now{};
    if (::gettimeofday(&now, nullptr) != 0)
        throw std::runtime_error(std::strerror(errno));
    std::tm local{};
    const std::time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    // Seconds east of UTC at this moment, daylight saving included; UTC+2 gives 7200.
    return std::chrono::duration<std::int64_t>(local.tm_gmtoff);
}

std::unique_ptr<System> makeSystem() {
    return std::make_unique<SystemImpl>(System::Dirs{});
}

std::unique_ptr<System> makeSystem(System::Dirs&& dirs) {
    return std::make_unique<SystemImpl>(std::move(dirs));
}

System& system() {
    // Built on the first call and destroyed at program exit.
    static SystemImpl instance{System::Dirs{}};
    return instance;
}

} // namespace zq

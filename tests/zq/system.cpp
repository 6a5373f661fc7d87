/*
 * Tests the System services in zq (whole-file writes and reads, release type, listing, existence,
 * renames, random ids, UTC offset, time zone and the process-wide instance) against a throwaway
 * tree from TempSystem, whose `->` reaches the System under test while dir() reads and writes
 * files directly. Failures are compared as message text taken from failureOf, or from
 * failureWithin, which also takes a time limit so that a read that could block on a pipe cannot
 * stall the run. Process-wide state that a test changes, such as TZ or the thread's capabilities,
 * is restored or confined to one thread. The time-zone test runs a helper program in a private
 * mount namespace and is skipped where none can be made.
 */
#include "zq/system.h"

#include "zq/conf.h"
#include "zq/exception.h"

#include "support/fifo.h"
#include "support/log-capture.h"
#include "support/process.h"
#include "support/temp-system.h"

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// Masks with 07777 so only the permission bits are compared, e.g. 0600 rather than 0100600 for a
// regular file. A failed stat records a non-fatal failure and returns 0 from the zeroed struct.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sorted because directory iteration order is unspecified.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        result.push_back(entry.path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
}

using zqTest::failureOf;

TEST(System, WritesWholeFilesWithANewlineAndReadsThemBack) {
    zqTest::TempSystem sys;
    const std::string file = sys.dir().file("x.txt");
    sys->writeToFile(file, "x");
    EXPECT_EQ(sys.dir().read("x.txt"), "x\n");
    EXPECT_EQ(sys->readFile(file), "x\n");
    EXPECT_EQ(sys->readFileIfExists(file), std::optional<std::string>("x\n"));

    // Bytes as they are, NUL included.
    const std::string binary("a\0\r\n\xff", 5);
    // The string is built with the explicit length 5 because construction from the literal alone
    // stops at the embedded NUL. The read gives back those five bytes plus the appended newline.
    sys->writeToFile(file, binary);
    EXPECT_EQ(sys->readFile(file), binary + "\n");
    // x.txt lives under sys.dir(), and etcDir must list exactly that one name, so nothing used
    // while writing may remain beside it.
    EXPECT_EQ(names(sys.etcDir()), std::vector<std::string>{"x.txt"}) << "no temporary file is left";
}

TEST(System, NewFilesAreTheOwnersOnlyAndReplacedFilesKeepTheirMode) {
    zqTest::TempSystem sys;
    const std::string file = sys.dir().file("secret.json");
    sys->writeToFile(file, "1");
    EXPECT_EQ(fileMode(file), 0600u);

    // After the 0644 chmod a rewrite must still give 0644: the mode comes from the existing file,
    // and 0600 only from a new one.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    sys->writeToFile(file, "2");
    EXPECT_EQ(fileMode(file), 0644u);
    EXPECT_EQ(sys->readFile(file), "2\n");
}

TEST(System, WritingThroughALinkKeepsTheLink) {
    zqTest::TempSystem sys;
    sys.dir().write("real.json", "old");
    std::filesystem::create_symlink(sys.dir().file("real.json"), sys.dir().file("link.json"));
    sys->writeToFile(sys.dir().file("link.json"), "new");
    // The write must reach the target, so the link stays a link and is not replaced by a regular
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(sys.dir().file("link.json")));
    EXPECT_EQ(sys.dir().read("real.json"), "new\n");
}

TEST(System, FailuresNameTheFileButNeverTheData) {
    zqTest::TempSystem sys;
    const std::string missingDir = sys.dir().file("missing/x.json");
    // The parent directory does not exist, so the write fails; the message carries the path and
    // the failing stream condition, but never the content.
    const std::string write = failureOf([&] { sys->writeToFile(missingDir, "secret-data"); });
    EXPECT_THAT(write, StartsWith("Failed to write to file filename:" + missingDir + " e:"));
    EXPECT_THAT(write, HasSubstr("condition:ofs"));
    EXPECT_THAT(write, Not(HasSubstr("secret-data")));
}

// Takes from the calling thread alone the capabilities that let root read any file, so that a file
// without read permission is unreadable on that thread even when the tests run as root.
bool dropReadOverride() {
    // Version 3 with pid 0 addresses the calling thread and uses two 32-bit data words. Capability
    // n lives in word n / 32 at bit n % 32, so CAP_DAC_OVERRIDE (1) and CAP_DAC_READ_SEARCH (2)
    // both clear bits in word 0. Only the effective set is cleared.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[capability / 32].effective &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Only a regular file is read; anything else fails at once with the reason, and never waits.
TEST(System, ReadsRegularFilesOnlyAndSaysWhyNot) {
    zqTest::TempSystem sys;
    const std::string binary("a\0\r\n\xff", 5);
    sys.dir().write("regular", binary);
    zqTest::makeFifo(sys.dir().file("pipe"));
    std::filesystem::create_directory(sys.dir().file("directory"));
    sys.dir().write("unreadable", "secret-data");
    ASSERT_EQ(::chmod(sys.dir().file("unreadable").c_str(), 0), 0);

    struct Case {
        std::string name;
        std::string reason; // empty: read
    };
    // Nothing ever opens the pipe for writing, so an ordinary open for reading would block; the
    // reason must come at once, well within the 5 s limit.
    const std::vector<Case> cases = {
        {"regular", ""},
        {"pipe", "Not a regular file."},
        {"directory", "Not a regular file."},
        {"unreadable", "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = sys.dir().file(c.name);
        std::string content = "not read";
        std::optional<std::string> ifExists;
        const std::string failure = zqTest::failureWithin([&] {
            // The drop is made inside the callable, on the thread that performs the read, because
            // the capability change applies to that thread only.
            ASSERT_TRUE(dropReadOverride());
            content = sys->readFile(file);
        }, std::chrono::seconds(5), file);
        const std::string failureIfExists = zqTest::failureWithin([&] {
            ASSERT_TRUE(dropReadOverride());
            ifExists = sys->readFileIfExists(file);
        }, std::chrono::seconds(5), file);
        if (c.reason.empty()) {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(content, binary);
            EXPECT_EQ(ifExists, std::optional<std::string>(binary));
            continue;
        }
        // The reason is followed by a space, so the message goes on after it. readFileIfExists
        // must fail with the same text: only a missing file makes it return nullopt.
        EXPECT_THAT(failure, StartsWith("Failed to read file filename:" + file + " e:" + c.reason + " "));
        EXPECT_EQ(failureIfExists, failure);
        EXPECT_THAT(failure, Not(HasSubstr("secret-data")));
    }

    const std::string missing = sys.dir().file("none");
    EXPECT_THAT(failureOf([&] { sys->readFile(missing); }),
                StartsWith("Failed to read file filename:" + missing + " e:No such file or directory "));
    EXPECT_EQ(sys->readFileIfExists(missing), std::nullopt);

    // The store's road for what it cannot read: the default.
    std::filesystem::create_directories(sys.dir().file("zq-conf"));
    // The configuration file for "key" is made a FIFO, so readOr must reach its default through
    // the same non-regular-file failure without blocking, and log the reason.
    zqTest::makeFifo(sys.confFile("key"));
    std::string value;
    zqTest::LogCapture capture;
    EXPECT_EQ(zqTest::failureWithin([&] { value = sys->conf().readOr<std::string>("key", "default"); },
                                    std::chrono::seconds(5), sys.confFile("key")),
              "no exception");
    EXPECT_EQ(value, "default");
    EXPECT_TRUE(capture.contains("Not a regular file.")) << testing::PrintToString(capture.texts());
}

TEST(System, TracesNeitherContentNorData) {
    zqTest::TempSystem sys;
    zqTest::LogCapture capture;
    // Debug is raised on "zqSystem" so that the Enter and Leave traces are captured. They may name
    // the file, but never its content.
    capture.raise("zqSystem", zq::LogSeverity::debug);
    const std::string file = sys.dir().file("c.json");
    sys->writeToFile(file, "secret-data");
    sys->readFile(file);
    sys->readFileIfExists(file);
    EXPECT_TRUE(capture.contains("Enter virtual std::string zq::SystemImpl::readFile(const std::string&) const filename:" +
                                 file));
    EXPECT_TRUE(capture.contains("Leave"));
    EXPECT_TRUE(capture.contains("writeToFile"));
    EXPECT_FALSE(capture.contains("secret-data"));
}

TEST(System, ReadsTheReleaseTypeOnce) {
    // Surrounding whitespace is trimmed ("  testing \t\n" gives testing). Matching is otherwise
    // exact and case-sensitive ("Production" and "prod" fall back to devel), and empty text gives
    // devel too.
    const std::pair<const char*, zq::Release> cases[] = {
        {"production\n", zq::Release::production},
        {"  testing \t\n", zq::Release::testing},
        {"fieldtest", zq::Release::fieldtest},
        {"devel", zq::Release::devel},
        {"Production", zq::Release::devel},
        {"prod", zq::Release::devel},
        {"", zq::Release::devel},
    };
    for (const auto& [text, release] : cases) {
        zqTest::TempSystem sys{text};
        EXPECT_EQ(sys->release(), release) << "'" << text << "'";
        EXPECT_EQ(sys->isInternalRelease(), release == zq::Release::devel || release == zq::Release::testing);
    }
    zqTest::TempSystem noFile;
    EXPECT_EQ(noFile->release(), zq::Release::devel);
    EXPECT_TRUE(noFile->isInternalRelease());
}

TEST(System, UnreadableReleaseTypeFailsTheConstruction) {
    zqTest::TempDir dir;
    // A directory named release-type cannot be read, so makeSystem throws while it is being
    // constructed.
    std::filesystem::create_directory(dir.file("release-type"));
    EXPECT_THAT(failureOf([&] { zq::makeSystem(zq::System::Dirs{dir.path(), "/usr/share"}); }),
                StartsWith("Failed to read file"));
}

TEST(System, ListsRegularFilesByExtension) {
    zqTest::TempSystem sys;
    // A missing directory yields an empty list rather than an error.
    EXPECT_TRUE(sys->lsRegularFiles(sys.dir().file("missing"), ".json").empty());

    const std::string dir = sys.dir().file("d");
    sys.dir().write("d/a.json", "");
    sys.dir().write("d/b.txt", "");
    sys.dir().write("d/.json", "");
    std::filesystem::create_directory(dir + "/c.json");
    std::filesystem::create_symlink(dir + "/b.txt", dir + "/d.json");
    std::filesystem::create_symlink(dir + "/none", dir + "/e.json");

    // Expected: a.json, d.json (a link to a regular file is followed) and .json. Excluded: the
    // directory c.json, the dangling e.json and b.txt. The order is unchecked, so the results are
    // compared as a set.
    const std::vector<std::string> found = sys->lsRegularFiles(dir, ".json");
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
              (std::set<std::string>{dir + "/a.json", dir + "/d.json", dir + "/.json"}));
    // Without the leading dot nothing matches, not even a.json.
    EXPECT_TRUE(sys->lsRegularFiles(dir, "json").empty());

    // A path that exists but is not a directory is an iteration error, unlike a missing one.
    EXPECT_THAT(failureOf([&] { sys->lsRegularFiles(dir + "/b.txt", ".json"); }),
                StartsWith("Failed to iterate files path:" + dir + "/b.txt e.what():"));
}

TEST(System, ExistsRenameRemove) {
    zqTest::TempSystem sys;
    sys.dir().write("a", "1");
    std::filesystem::create_symlink(sys.dir().file("nowhere"), sys.dir().file("dangling"));
    // exists follows links: a directory counts, a dangling link does not.
    EXPECT_TRUE(sys->exists(sys.dir().file("a")));
    EXPECT_TRUE(sys->exists(sys.etcDir()));
    EXPECT_FALSE(sys->exists(sys.dir().file("dangling")));
    EXPECT_FALSE(sys->exists(sys.dir().file("b")));

    sys->rename(sys.dir().file("a"), sys.dir().file("b"));
    EXPECT_FALSE(sys->exists(sys.dir().file("a")));
    EXPECT_EQ(sys.dir().read("b"), "1");
    sys->remove(sys.dir().file("b"));
    sys->remove(sys.dir().file("b")); // nothing there: not an error
    EXPECT_FALSE(sys->exists(sys.dir().file("b")));
    EXPECT_THROW(sys->rename(sys.dir().file("none"), sys.dir().file("x")), std::exception);
}

TEST(System, RandomUuidsAreVersionFour) {
    zqTest::TempSystem sys;
    std::set<std::string> seen;
    // 64 ids must each be 36 characters with hyphens at 8, 13, 18 and 23, version digit '4' at 14,
    // variant character 8, 9, a or b at 19, and lowercase hex only. All of them must be distinct.
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = sys->randomUuid();
        ASSERT_EQ(uuid.size(), 36u);
        for (std::size_t at : {8, 13, 18, 23})
            EXPECT_EQ(uuid[at], '-') << uuid;
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, uuid[19]))) << uuid;
        EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(sys->randomId().size(), 16u);
}

TEST(System, UtcOffsetIsEastPositive) {
    const char* previous = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    zqTest::TempSystem sys;
    // POSIX TZ offsets count west as positive, and utcOffset must flip the sign: "-5:30" is 5*3600
    // + 30*60 = 19800 s east, and "3" is 3 h west, giving -10800.
    const std::pair<const char*, long> zones[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-03>3", -10800}};
    for (const auto& [zone, offset] : zones) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(sys->utcOffset().count(), offset) << zone;
    }
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// /etc/localtime is a fixed path: the helper sees another one through an overlay in its own
// mount namespace.
TEST(System, TimeZoneFromTheLocaltimeLink) {
    zqTest::TempDir dir;
    std::string program;
    // The words are joined with single spaces and no quoting, so sh receives them as they are.
    for (const auto& word : zqTest::launchCommand({zqTest::testProgram("time-zone")}))
        program += (program.empty() ? "" : " ") + word;
    auto zoneWith = [&](const std::function<void(const std::string&)>& makeLocaltime) {
        const std::string etc = dir.file("etc");
        std::filesystem::remove_all(etc);
        std::filesystem::create_directories(etc);
        makeLocaltime(etc + "/localtime");
        // The leftmost overlay lowerdir is the top layer, so the test localtime hides the real one
        // while the rest of /etc stays visible. exec makes the exit code and output the helper's
        // own.
        const std::string script = "mount -t overlay overlay -o lowerdir=" + etc + ":/etc /etc && exec " + program;
        return zqTest::runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
    };
    auto link = [](const char* target) {
        return [target](const std::string& path) { std::filesystem::create_symlink(target, path); };
    };

    const zqTest::ProcessResult probe = zoneWith(link("/usr/share/zoneinfo/Europe/Zurich"));
    // A non-zero exit here is taken to mean that unshare or the mount is not permitted in this
    // environment.
    if (probe.exitCode != 0)
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    EXPECT_EQ(probe.out, "Europe/Zurich");
    // A relative link resolves into zoneinfo like an absolute one. A link outside
    // /usr/share/zoneinfo, or a regular file, gives an empty name.
    EXPECT_EQ(zoneWith(link("../usr/share/zoneinfo/UTC")).out, "UTC");
    EXPECT_EQ(zoneWith(link("/opt/zoneinfo/UTC")).out, "");
    EXPECT_EQ(zoneWith([](const std::string& path) { std::ofstream(path) << "TZif"; }).out, "");
}

TEST(System, ProcessWideInstanceUsesTheDefaultDirectories) {
    EXPECT_EQ(zq::system().etcDir(), "/etc");
    // Every call returns the same instance, and that instance has a single conf.
    EXPECT_EQ(&zq::system(), &zq::system());
    EXPECT_EQ(&zq::system().conf(), &zq::system().conf());
}

} // namespace

/*
 * Tests zq::Conf, the system's key-value store of JSON text, on a temporary system directory. Each
 * key is kept as its own file under the zq-conf directory. A key with a leading slash maps to a
 * sub-directory and the file gets a .json suffix. Writes add a newline and go through a temporary
 * file and a rename. readOr gives the caller's default for a missing or unreadable entry and a
 * value-initialised value for a stored null, and it logs failures without the value. The fixture
 * raises the zqConf channel to debug so that every line is captured and errors can be counted.
 */
#include "zq/conf.h"

#include "zq/system.h"

#include "support/log-capture.h"
#include "support/process.h"
#include "support/temp-system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace confTest {

// A nested record, so that narrowing and object checks are exercised inside a record.
struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
};
// Makes the fields known by name to the JSON reading and writing used below.
ZQ_REFLECT(Endpoint, address, port)

struct ConnectorConfig {
    // These initial values are what a stored record falls back to for the keys it lacks.
    std::chrono::nanoseconds keepAlivePeriod = 60s;
    std::chrono::nanoseconds latencyStatisticsPeriod = 3600s;
    Endpoint endpoint;
};
ZQ_REFLECT(ConnectorConfig, keepAlivePeriod, latencyStatisticsPeriod, endpoint)

} // namespace confTest

namespace {

using confTest::ConnectorConfig;
using confTest::Endpoint;

// Keeps only the permission bits, without the file-type bits; a failed stat is reported and gives
// zero, since st starts zeroed.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class Conf : public testing::Test {
protected:
    Conf() { capture.raise("zqConf", zq::LogSeverity::debug); }

    zq::Conf& conf() const { return sys->conf(); }
    // Counts the entries at error or worse; lower severity values are the more severe.
    std::size_t errors() const {
        std::size_t count = 0;
        for (const zqTest::LogEntry& entry : capture.entries("zqConf"))
            count += entry.severity <= zq::LogSeverity::error;
        return count;
    }

    zqTest::TempSystem sys;
    zqTest::LogCapture capture;
};

TEST_F(Conf, MissingKeyGivesTheDefaultQuietly) {
    // A missing key gives nullopt or the default, and it is not an error.
    EXPECT_EQ(conf().readJsonIfExists("vrxToken"), std::nullopt);
    EXPECT_EQ(conf().readOr<std::string>("vrxToken", "dflt"), "dflt");
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Conf, StoredNullGivesTheValueInitialisedValueNotTheDefault) {
    // Bare, as written by hand, and with the newline that the store itself adds.
    for (bool byStore : {false, true}) {
        // The store writes a trailing newline and the hand-written file has none; both must read
        // as null.
        if (byStore)
            conf().writeJson("apartmentId", "null");
        else
            sys.writeConf("apartmentId", "null");
        const std::optional<zq::JsonFragment> json = conf().readJsonIfExists("apartmentId");
        ASSERT_TRUE(json.has_value());
        EXPECT_EQ(*json, nullptr);
        // null reads as the empty string, not as the default.
        EXPECT_EQ(conf().readOr<std::string>("apartmentId", "dflt"), "");
        // A record reads as its own initial values, not as the caller's 1 s and 2 s.
        EXPECT_EQ(conf().readOr<ConnectorConfig>("apartmentId", ConnectorConfig{1s, 2s, {}}), ConnectorConfig{});
    }
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Conf, UnreadableValuesGiveTheDefaultAndAreLoggedWithoutTheValue) {
    struct Case {
        const char* stored;
        const char* inText; // expected in the logged failure
    };
    // Broken JSON, and a number where a string is expected.
    const Case textCases[] = {
        {"{", "Failed to parse json."},
        {"5", "Expecting json string"},
    };
    for (const Case& c : textCases) {
        capture.clear();
        sys.writeConf("zqsId", c.stored);
        EXPECT_EQ(conf().readOr<std::string>("zqsId", "dflt"), "dflt") << c.stored;
        ASSERT_EQ(errors(), 1u) << c.stored;
        // The logged line names the key and the reason.
        EXPECT_THAT(capture.texts().back(), StartsWith("Failed to parse sysconf value. key:zqsId e:" +
                                                       std::string(c.inText)));
    }

    // A port beyond 16 bits, a negative port written as a string, and an array in place of an
    // object; each holds text that must not reach the log.
    const Case recordCases[] = {
        {R"({"endpoint":{"port":70123}})", "Narrowing error. condition:"},
        {R"({"endpoint":{"address":"s3cr3t","port":"-70123"}})", "Narrowing error. condition:"},
        {R"(["secret"])", "Expecting json object."},
    };
    for (const Case& c : recordCases) {
        capture.clear();
        sys.writeConf("/httpServer", c.stored);
        EXPECT_EQ(conf().readOr<ConnectorConfig>("/httpServer", ConnectorConfig{1s, 2s, {}}),
                  (ConnectorConfig{1s, 2s, {}}))
            << c.stored;
        ASSERT_EQ(errors(), 1u) << c.stored;
        const std::string text = capture.texts().back();
        EXPECT_THAT(text, HasSubstr(c.inText));
        // Neither the offending number nor any stored text may appear in the logged failure.
        EXPECT_THAT(text, Not(HasSubstr("70123")));
        EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(text, Not(HasSubstr("secret")));
    }
}

TEST_F(Conf, StoredRecordReplacesTheDefaultAsAWhole) {
    // Keys the entry lacks take the record's own initial values, not the caller's default.
    sys.writeConf("/zqBackend/connector", R"({"keepAlivePeriod": 5, "unknown": true})");
    // Every field of the default is set, so any of them surviving the read would show in the
    // comparison.
    const ConnectorConfig read =
        conf().readOr<ConnectorConfig>("/zqBackend/connector", ConnectorConfig{1s, 2s, {"h", 1}});
    EXPECT_EQ(read, (ConnectorConfig{5s, 3600s, {}}));
    // The leading slash maps the key to a sub-directory of zq-conf and a file with a .json suffix.
    EXPECT_TRUE(std::filesystem::exists(sys.etcDir() + "/zq-conf/zqBackend/connector.json"));
}

// The store's files are the system's own: a hand-edited one is read with json-c's leniency.
TEST_F(Conf, StoredFilesAreReadLeniently) {
    // A comment and a trailing comma are accepted.
    sys.writeConf("/zqBackend/connector", R"({"keepAlivePeriod": 5, /* by hand */ "latencyStatisticsPeriod": 7,})");
    EXPECT_EQ(conf().readOr<ConnectorConfig>("/zqBackend/connector", {}), (ConnectorConfig{5s, 7s, {}}));
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Conf, WrittenValuesReadBackEqual) {
    // The escaped slash shows that the text is stored exactly as given and reads back as a plain
    // slash.
    const std::string json = R"({"keepAlivePeriod":5.5,"endpoint":{"address":"a\/b","port":8089}})";
    conf().writeJson("electricityMetering", json);
    EXPECT_EQ(sys.dir().read("zq-conf/electricityMetering.json"), json + "\n");
    EXPECT_EQ(conf().readJsonIfExists("electricityMetering"), zq::parseJsonFragment(json.c_str()));
    EXPECT_EQ(conf().readOr<ConnectorConfig>("electricityMetering", {}),
              (ConnectorConfig{5500ms, 3600s, {"a/b", 8089}}));
}

TEST_F(Conf, FilesTheStoreCreatesAreTheOwnersOnly) {
    conf().writeJson("vrxToken", R"("t0ken")");
    const std::string file = sys.confFile("vrxToken");
    // A newly created file is readable and writable by its owner only.
    EXPECT_EQ(fileMode(file), 0600u);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // A rewrite keeps the mode set by hand, so the replacing file takes the old file's mode.
    conf().writeJson("vrxToken", R"("t0ken2")");
    EXPECT_EQ(fileMode(file), 0640u);
    EXPECT_EQ(conf().readOr<std::string>("vrxToken", {}), "t0ken2");
}

TEST_F(Conf, WriteFailures) {
    // The sub-directory of a resource path is not created.
    try {
        // The zqBackend sub-directory does not exist in the fresh store, so this write throws.
        conf().writeJson("/zqBackend/connector", "{}");
        ADD_FAILURE() << "no exception";
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), StartsWith("Failed to write to file"));
    }

    // Without the base directory nothing is written and nothing thrown.
    const std::unique_ptr<zq::System> gone =
        zq::makeSystem(zq::System::Dirs{sys.dir().file("missing"), "/usr/share"});
    capture.clear();
    // The store directory is not created, and the write throws nothing but logs one error.
    gone->conf().writeJson("vrxToken", R"("t0ken")");
    ASSERT_EQ(errors(), 1u);
    EXPECT_THAT(capture.texts().back(),
                StartsWith("Cannot create directory.  zqConfDir:" + sys.dir().file("missing") + "/zq-conf/"));
    EXPECT_FALSE(std::filesystem::exists(sys.dir().file("missing")));
}

TEST_F(Conf, NoLogLineShowsAStoredValue) {
    capture.raise("zqSystem", zq::LogSeverity::debug);
    conf().writeJson("vrxToken", R"("t0ken")");
    conf().readJsonIfExists("vrxToken");
    conf().readOr<std::string>("vrxToken", {});
    // The entry and leave traces name the key only, never the value.
    EXPECT_TRUE(capture.contains("Enter virtual void zq::ConfImpl::writeJson(std::string_view, const std::string&) const "
                                 "key:vrxToken"));
    EXPECT_TRUE(capture.contains("Leave virtual std::optional<std::shared_ptr<json_object> > "
                                 "zq::ConfImpl::readJsonIfExists(std::string_view) const key:vrxToken"));
    EXPECT_FALSE(capture.contains("t0ken"));
}

// A write cut short before the rename leaves the old value in place.
TEST_F(Conf, InterruptedWriteKeepsTheOldValue) {
    conf().writeJson("vrxToken", R"("old-token")");
    // A value of 100000 characters, far longer than the 4096 passed to the helper, so its write is
    // cut short.
    const std::string big = "\"" + std::string(100000, 'n') + "\"";
    const std::string program = zqTest::testProgram("conf-write");

    // In fail mode the helper reports the write error with the file name but no part of the value,
    // and exits with 1.
    const zqTest::ProcessResult failed = zqTest::runProcess({program, sys.etcDir(), "vrxToken", big, "4096", "fail"});
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    EXPECT_THAT(failed.out, StartsWith("Failed to write to file filename:" + sys.confFile("vrxToken")));
    EXPECT_THAT(failed.out, Not(HasSubstr("nnnn")));
    EXPECT_EQ(conf().readOr<std::string>("vrxToken", {}), "old-token");
    // Only the old value's file remains in zq-conf.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sys.etcDir() + "/zq-conf"), {}), 1)
        << "the temporary file is removed";

    // In die mode the helper is killed by SIGXFSZ during the write, and the old value still reads
    // back.
    const zqTest::ProcessResult died = zqTest::runProcess({program, sys.etcDir(), "vrxToken", big, "4096", "die"});
    EXPECT_EQ(died.signal, SIGXFSZ);
    EXPECT_EQ(conf().readOr<std::string>("vrxToken", {}), "old-token");
    EXPECT_EQ(errors(), 0u);
}

} // namespace

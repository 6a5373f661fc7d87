/*
 * Checks how a configured resource settles its record when it is built under a parent. With no
 * stored entry it keeps the record its creator passed. A readable stored entry under the
 * resource's path replaces that record whole. An unreadable entry keeps the creator's record and
 * logs a parse failure. The entries are stored through the event-loop fixture before construction,
 * since the record is read while the resource is made. The tests also cover the empty record, a
 * rejected id and the defaults of a bare ResourceBase.
 */
#include "zq/asio/resource.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "zq-backend/connector-config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using zq::asio::EmptyResourceConfig;
using zq::asio::IResource;
using zq::asio::Resource;
using zq::asio::ResourceBase;
using zqBackend::ConnectorConfig;

namespace {

// An interface that offers config() without being a resource, as component interfaces do.
class Connector : public virtual IResource<ConnectorConfig> {
public:
    virtual int answer() const = 0;
};

// Inherits the interface and the resource implementation side by side; the first test's address
// check shows both reach one stored record.
class ConnectorImpl : public Connector, public Resource<ConnectorConfig> {
public:
    // Takes the creator's record by rvalue; during construction it may give way to a stored entry
    // under the resource's path.
    ConnectorImpl(ResourceBase& parent, ConnectorConfig&& config)
        : Resource(parent, "connector", std::move(config)) {}
    int answer() const override { return 42; }
};

class ConfiguredResourceTest : public zqTest::EventLoopTest {
protected:
    // Parent of the resources in most tests, so their paths begin with /zqBackend.
    ResourceBase backend{loop.root(), "zqBackend"};
    // The creator's record, 10 s and 20 s, chosen to differ from the record's own defaults of 60 s
    // and 3600 s.
    const ConnectorConfig creators{10s, 20s};
};

TEST_F(ConfiguredResourceTest, MissingEntryKeepsTheCreatorsRecord) {
    zqTest::LogCapture capture;
    // Passes a copy so that creators stays intact for the comparisons.
    ConnectorImpl connector{backend, ConnectorConfig(creators)};
    const Connector& asInterface = connector;
    EXPECT_EQ(asInterface.config(), creators);
    // Same address: the interface call reaches the resource's stored record, not a separate one.
    EXPECT_EQ(&asInterface.config(), &connector.config());
    EXPECT_EQ(connector.path(), "/zqBackend/connector");
    // jsonConfig writes durations as floating seconds, while zq::str writes them without a
    // fraction.
    EXPECT_EQ(zq::toJson(connector.jsonConfig()), R"({"keepAlivePeriod":10.0,"latencyStatisticsPeriod":20.0})");
    // A missing entry is not an error, so nothing is logged.
    EXPECT_TRUE(capture.entries().empty());
}

TEST_F(ConfiguredResourceTest, StoredEntryReplacesTheCreatorsRecordAsAWhole) {
    // The missing key takes the record's own default (3600 s), not the creator's 20 s.
    loop.storeConf("/zqBackend/connector", R"({"keepAlivePeriod": 30})");
    zqTest::LogCapture capture;
    // Raised to info so that the resource's line with its path and final record is captured.
    capture.raise("zqAsioResource", zq::LogSeverity::info);
    ConnectorImpl connector{backend, ConnectorConfig(creators)};
    EXPECT_EQ(connector.config(), (ConnectorConfig{30s, 3600s}));
    EXPECT_TRUE(capture.contains(
        R"(path():/zqBackend/connector config():{"keepAlivePeriod":30,"latencyStatisticsPeriod":3600} )"));
    EXPECT_EQ(zq::toJson(connector.jsonConfig()), R"({"keepAlivePeriod":30.0,"latencyStatisticsPeriod":3600.0})");
}

TEST_F(ConfiguredResourceTest, UnreadableEntryKeepsTheCreatorsRecordAndLogs) {
    // Broken JSON, a wrong type for a field and an array in place of an object.
    for (const char* stored : {"{", R"({"keepAlivePeriod": true})", "[]"}) {
        SCOPED_TRACE(stored);
        zqTest::LogCapture capture;
        // Each pass overwrites the previous entry under the same key before building a new
        // resource.
        loop.storeConf("/zqBackend/connector", stored);
        ConnectorImpl connector{backend, ConnectorConfig(creators)};
        EXPECT_EQ(connector.config(), creators);
        EXPECT_TRUE(capture.contains("Failed to parse sysconf value. key:/zqBackend/connector"));
    }
}

TEST_F(ConfiguredResourceTest, EmptyConfig) {
    Resource<EmptyResourceConfig> sessions{loop.root(), "sessions", EmptyResourceConfig{}};
    EXPECT_EQ(zq::toJson(sessions.jsonConfig()), "{}");
    EXPECT_EQ(sessions.config(), EmptyResourceConfig{});
    EXPECT_EQ(zq::str(sessions.config()), "{}");
    // The record still holds a comparable value: one built from true compares unequal to the
    // default.
    EXPECT_NE(EmptyResourceConfig{true}, EmptyResourceConfig{});
}

TEST_F(ConfiguredResourceTest, InvalidIdReadsNothingAndLeavesNoRegistration) {
    zqTest::LogCapture capture;
    // An unreadable entry sits where the bad id's path would point, so any attempt to read it
    // would log a parse failure.
    loop.storeConf("/zqBackend/bad id", "{");
    // The id with a space is rejected by a throw before any entry is read.
    EXPECT_THROW((Resource<EmptyResourceConfig>{backend, "bad id", EmptyResourceConfig{}}), zq::Exception);
    EXPECT_FALSE(capture.contains("Failed to parse sysconf value."));
    // The failed construction leaves no child registered under the parent.
    EXPECT_TRUE(backend.childIds().empty());
}

TEST_F(ConfiguredResourceTest, DefaultsWithoutDescriptorOrRecord) {
    // A ResourceBase built without a descriptor reports no description, properties or actions.
    const zq::asio::Inside* inside = backend.inside();
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->description, nullptr);
    EXPECT_EQ(inside->propertyCount, 0u);
    EXPECT_EQ(inside->properties, nullptr);
    EXPECT_EQ(inside->actionCount, 0u);
    EXPECT_EQ(inside->actions, nullptr);
    // Without a record, jsonConfig is null rather than the empty object that an
    // EmptyResourceConfig resource gives.
    EXPECT_EQ(backend.jsonConfig(), nullptr);
}

TEST(ConnectorConfigTest, JsonForm) {
    EXPECT_EQ(ConnectorConfig{}, (ConnectorConfig{60s, 3600s}));
    EXPECT_EQ(zq::str(ConnectorConfig{}), R"({"keepAlivePeriod":60,"latencyStatisticsPeriod":3600})");
    // Reading is lenient: a number given as a string is accepted, and null falls back to the
    // field's default.
    EXPECT_EQ(zq::fromJson<ConnectorConfig>(R"({"keepAlivePeriod": "30", "latencyStatisticsPeriod": null})"),
              (ConnectorConfig{30s, 3600s}));
    // Fractional seconds keep their fraction: 1.5 becomes 1500 ms.
    EXPECT_EQ(zq::fromJson<ConnectorConfig>(R"({"keepAlivePeriod": 1.5})").keepAlivePeriod, 1500ms);
}

} // namespace

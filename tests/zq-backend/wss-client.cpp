/*
 * Checks how the backend WSS client chooses its URL: each release's built-in URL, or a
 * "backendConnectorUrl" value in the System's store that takes its place. Each case builds the
 * client inside its own temporary System and resource context, then compares both url() and
 * configuredUrl() with the expected text.
 */
#include "zq-backend/wss-client.h"

#include "support/log-capture.h"
#include "support/temp-system.h"

#include "zq-net/message-stream.h"
#include "zq-net/wss-client.h"
#include "zq/asio/resource-base.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

namespace zqBackend {
namespace {

// Every built-in URL must parse as a WSS URL on port 443 with target /zqs; the hosts go into a
// set, so the set's size shows whether they differ.
TEST(BackendWssClient, builtInUrlsAreOnPort443AtZqs) {
    std::set<std::string> distinct;
    for (zq::Release release : {zq::Release::devel, zq::Release::testing, zq::Release::production}) {
        std::string url = defaultBackendUrl(release);
        zqNet::WSSUrl parsed = zqNet::parseWSSUrl(url);
        EXPECT_EQ(parsed.port, "443") << url;
        EXPECT_EQ(parsed.target, "/zqs") << url;
        distinct.insert(parsed.host);
    }
    EXPECT_EQ(distinct.size(), 3u); // development, pre-release and production backends differ
    // fieldtest has no backend of its own and shares production's URL.
    EXPECT_EQ(defaultBackendUrl(zq::Release::fieldtest), defaultBackendUrl(zq::Release::production));
}

TEST(BackendWssClient, urlByReleaseTypeUnlessTheStoreNamesOne) {
    struct Case {
        const char* releaseType;
        std::optional<std::string> stored; // "backendConnectorUrl"
        std::string expected;
    };
    // Stored values are JSON texts: a JSON string is taken as the URL as it stands, while a
    // non-string such as 42 leaves the release's default.
    const Case cases[] = {
        {"testing", std::nullopt, defaultBackendUrl(zq::Release::testing)},
        {"devel", std::nullopt, defaultBackendUrl(zq::Release::devel)},
        {"fieldtest", std::nullopt, defaultBackendUrl(zq::Release::production)},
        {"testing", R"("wss://localhost:9443/v1")", "wss://localhost:9443/v1"},
        {"production", R"("not a url")", "not a url"},       // not checked before connecting
        {"testing", "42", defaultBackendUrl(zq::Release::testing)}, // unreadable: the default (logged)
    };
    auto tls = zqNet::systemClientSslContext();
    for (const Case& c : cases) {
        zqTest::LogCapture capture;
        // A fresh System per case keeps one case's stored URL out of the next.
        zqTest::TempSystem system{c.releaseType};
        if (c.stored)
            system.writeConf("backendConnectorUrl", *c.stored);
        boost::asio::io_context ioContext;
        zq::asio::ResourceContextData data;
        zq::asio::ResourceContext context{data, ioContext, system.system(), std::this_thread::get_id()};
        auto client = makeWSSClient(context.root(), *tls);
        EXPECT_EQ(client->url(), c.expected) << c.releaseType << " " << c.stored.value_or("-");
        EXPECT_EQ(client->configuredUrl(), c.expected);
    }
}

} // namespace
} // namespace zqBackend

#include "zq/log.h"

#include "zq/exception.h"
#include "zq/json.h"
#include "zq/reflect.h"

#include "support/fifo.h"
#include "support/log-capture.h"
#include "support/process.h"
#include "support/stderr-capture.h"
#include "support/temp-dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include <sys/stat.h>

using testing::HasSubstr;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

bool canUnshare() {
    static const bool result = [] {
        struct stat info;
        if (::stat("/usr/bin/unshare", &info) != 0)
            return false;
        return zqTest::runProcess({"/usr/bin/unshare", "-m", "/bin/true"}).exitCode == 0;
    }();
    return result;
}

// Runs the helper with the given environment in a private mount namespace in which /etc/libzq
// holds `file`, or is empty or absent when `file` is not given, or is a named pipe that no one writes;
// the machine's /etc stays as it is. The helper is killed after 20 s.
enum class Etc { asGiven, pipe };
zqTest::ProcessResult runHelper(const std::string& mode, Env env, const std::optional<std::string>& file = {},
                                Etc etc = Etc::asGiven) {
    env.emplace("ZQ_LOG", std::nullopt);
    env.emplace("ZQ_LOG_COLORS", std::nullopt);
    env.emplace("ZQ_TEST_ASSERT", std::nullopt);
    zqTest::TempDir dir;
    if (etc == Etc::pipe) {
        std::filesystem::create_directory(dir.file("over"));
        zqTest::makeFifo(dir.file("over/libzq"));
    } else {
        dir.write("over/libzq", file.value_or(""));
    }
    dir.write("empty", "");
    const char* script = R"(set -e
dir=$1; hasFile=$2; shift 2
mount --make-rprivate /
if [ -e /etc/libzq ]; then
    if [ "$hasFile" = 1 ]; then mount --bind "$dir/over/libzq" /etc/libzq; else mount --bind "$dir/empty" /etc/libzq; fi
elif [ "$hasFile" = 1 ]; then
    mount -t overlay overlay -o "lowerdir=$dir/over:/etc" /etc 2>/dev/null || {
        cp -a /etc "$dir/etc" && cp -a "$dir/over/libzq" "$dir/etc/libzq" && mount --bind "$dir/etc" /etc; }
fi
exec "$@")";
    zqTest::ProcessOptions options;
    options.env = std::move(env);
    options.timeoutSeconds = 20;
    std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", dir.path(),
                                  file || etc == Etc::pipe ? "1" : "0"};
    for (auto& word : zqTest::launchCommand({zqTest::testProgram("log-helper"), mode}))
        argv.push_back(std::move(word));
    return zqTest::runProcess(argv, options);
}

std::map<std::string, std::string> severities(const zqTest::ProcessResult& result) {
    std::map<std::string, std::string> values;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string regexEscape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c))
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

#define REQUIRE_UNSHARE()                                                            \
    if (!canUnshare())                                                               \
    GTEST_SKIP() << "no private mount namespace (unshare -m) on this machine"

struct RuleCase {
    std::optional<std::string> zqLog;
    // zqNet zqNetWebsocket zqConfX regscanSocketWriter HttpClient, then the default severity
    std::vector<std::string> expected;
};

TEST(LogSettings, RulesOfZqLog) {
    REQUIRE_UNSHARE();
    const std::vector<RuleCase> cases = {
        {std::nullopt, {"notice", "notice", "notice", "debug", "info", ""}},
        {"zqNet:D", {"debug", "debug", "notice", "debug", "info", ""}},
        {"zq:D", {"debug", "debug", "debug", "debug", "info", ""}},
        // A later empty-prefix rule matches every channel, the zqNet ones too.
        {"zqNet:D,W", {"warning", "warning", "warning", "warning", "warning", "warning"}},
        {"W,zqNet:D", {"debug", "debug", "warning", "warning", "warning", "warning"}},
        // The default replaces the initial severities.
        {"E", {"error", "error", "error", "error", "error", "error"}},
        {":D", {"debug", "debug", "debug", "debug", "debug", "debug"}},
        {"zqNetWebsocket:D,zqNet:E", {"error", "error", "notice", "debug", "info", ""}},
        {"zqNet:E,zqNetWebsocket:D", {"error", "debug", "notice", "debug", "info", ""}},
        // Invalid and empty pieces are ignored.
        {"zqNet:d,,P,zqConf:D", {"notice", "notice", "debug", "debug", "info", ""}},
        {"zqnet:D,zq_net:D,a:b:D,zqNet:,zqNet:DD,HttpClient:E,", {"notice", "notice", "notice", "debug", "error", ""}},
        // Empty in the environment: the file counts, and here there is none.
        {"", {"notice", "notice", "notice", "debug", "info", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zqLog.value_or("<unset>"));
        const auto result = runHelper("severities", {{"ZQ_LOG", c.zqLog}});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto values = severities(result);
        EXPECT_EQ((std::vector<std::string>{values["zqNet"], values["zqNetWebsocket"], values["zqConfX"],
                                            values["regscanSocketWriter"], values["HttpClient"], values["default"]}),
                  c.expected);
        EXPECT_EQ(result.err, "");
    }
}

TEST(LogSettings, FileFallback) {
    REQUIRE_UNSHARE();
    struct FileCase {
        const char* what;
        std::optional<std::string> zqLog;
        std::string file;
        std::string zqConf;
        bool coloured;
    };
    const std::vector<FileCase> cases = {
        {"empty value skipped, other names skipped, first value used", std::nullopt,
         "ZQ_LOG=\nZQ_LOG_COLORS=yes\nZQ_LOGX=E\nZQ_LOG=zqConf:D\nZQ_LOG=E\n", "debug", true},
        {"empty environment variable falls back", "", "ZQ_LOG=zqConf:W", "warning", false},
        {"environment wins over the file", "zqConf:I", "ZQ_LOG=zqConf:E\nZQ_LOG_COLORS=no\n", "info", false},
        {"last line without newline", std::nullopt, "# settings\nZQ_LOG=zqConf:E", "error", false},
        {"carriage return stays in the value", std::nullopt, "ZQ_LOG=zqConf:E\r\n", "notice", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = runHelper("severities", {{"ZQ_LOG", c.zqLog}}, c.file);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(severities(result)["zqConfX"], c.zqConf);
        EXPECT_EQ(result.err, "");
        result = runHelper("lines", {{"ZQ_LOG", c.zqLog}}, c.file);
        EXPECT_EQ(result.err.find("\x1b[") != std::string::npos, c.coloured) << result.err;
    }
}

TEST(LogSettings, LineThatIsOnlyTheNameIsReportedAndEndsTheSearch) {
    REQUIRE_UNSHARE();
    const auto result = runHelper("severities", {}, "ZQ_LOG\nZQ_LOG=zqConf:D\n");
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.err, testing::MatchesRegex("Failed to parse /etc/libzq, error:.*basic_string::at.*\n"));
    EXPECT_EQ(severities(result)["zqConfX"], "notice");
}

// The settings are read before main: a wait there would keep the program from ever starting.
TEST(LogSettings, ANamedPipeAsTheFileGivesNoSettingAndNoWait) {
    REQUIRE_UNSHARE();
    const auto result = runHelper("severities", {}, std::nullopt, Etc::pipe);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(severities(result)["zqConfX"], "notice");
    EXPECT_EQ(result.err, "");
}

TEST(LogSettings, TestAssertFromEnvironmentOrFile) {
    REQUIRE_UNSHARE();
    auto result = runHelper("test-assert", {});
    EXPECT_EQ(result.out, "returned\n");
    EXPECT_EQ(result.signal, 0);

    for (const auto& [env, file] : std::vector<std::pair<Env, std::optional<std::string>>>{
             {{{"ZQ_TEST_ASSERT", "1"}}, std::nullopt}, {{}, std::string("ZQ_TEST_ASSERT=yes\n")}}) {
        result = runHelper("test-assert", env, file);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.signal, SIGABRT);
        EXPECT_THAT(result.err, testing::ContainsRegex("^Assertion failed\\. Test assert\\. condition:false "
                                                       "[^ ]*src/zq/log\\.cpp:[0-9]+  zq::testAssert\\(\\)::<lambda\\(\\)>\n"
                                                       "Stacktrace:"));
        EXPECT_THAT(result.err, HasSubstr("\nDecoded stacktrace:\n  "));
    }
}

TEST(LogLine, FormatTagsAndColours) {
    REQUIRE_UNSHARE();
    const std::vector<std::string> tags = {"!!!!!", "FATAL", "ERROR", "WARN ", "NOTIC", "INFO ", "DEBUG", "?????"};
    const std::vector<std::string> colours = {"\x1b[34;01m", "\x1b[31;01m", "\x1b[31;01m", "\x1b[33;01m", "\x1b[36m"};
    for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional<std::string>("no"),
                                                     std::optional<std::string>("YES"), std::optional<std::string>("yes")}) {
        SCOPED_TRACE(setting.value_or("<unset>"));
        const bool coloured = setting == "yes"; // standard error is a pipe here
        const auto result = runHelper("lines", {{"ZQ_LOG_COLORS", setting}});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const long threadId = std::stol(result.out);
        char paddedId[16];
        std::snprintf(paddedId, sizeof paddedId, "%5ld", threadId);

        std::istringstream lines(result.err);
        std::string line;
        for (std::size_t severity = 0; severity < tags.size(); ++severity) {
            ASSERT_TRUE(std::getline(lines, line));
            const std::string tag = coloured && severity < colours.size() ? colours[severity] + tags[severity] + "\x1b[0m"
                                                                         : tags[severity];
            EXPECT_THAT(line, testing::MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                                                    "[+-][0-9]{2}:[0-9]{2}\\] " +
                                                    regexEscape(std::string(paddedId) + " " + tag + " zqLineTest text " +
                                                                std::to_string(severity))));
        }
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_THAT(line, testing::EndsWith(" null no channel"));
        // A macro's text: message, labelled values, contexts, then the position.
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_THAT(line, testing::MatchesRegex(".* zqLineTest Hello\\. value:42 mode:lines \\.\\.\\..*/log-helper\\.cpp:[0-9]+"));
        EXPECT_FALSE(std::getline(lines, line));
    }
}

// ---- In-process: parsing, registry, severities

TEST(LogRules, Pieces) {
    const std::vector<std::pair<std::string, std::optional<std::pair<std::string, zq::LogSeverity>>>> cases = {
        {"zqNet:D", {{"zqNet", zq::LogSeverity::debug}}},
        {"D", {{"", zq::LogSeverity::debug}}},
        {":D", {{"", zq::LogSeverity::debug}}},
        {"a1:F", {{"a1", zq::LogSeverity::fatal}}},
        {"x:E", {{"x", zq::LogSeverity::error}}},
        {"x:W", {{"x", zq::LogSeverity::warning}}},
        {"x:N", {{"x", zq::LogSeverity::notice}}},
        {"x:I", {{"x", zq::LogSeverity::info}}},
        {"zqNet:", std::nullopt},
        {"zqNet:d", std::nullopt},
        {"zqNet:DD", std::nullopt},
        {"P", std::nullopt},
        {"zq_net:D", std::nullopt},
        {"a:b:D", std::nullopt},
        {"", std::nullopt},
        {" D", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        std::string copy = text;
        const auto rule = zq::tryParseLogRule(copy.data());
        ASSERT_EQ(rule.has_value(), expected.has_value());
        if (rule) {
            EXPECT_EQ(rule->channel, expected->first);
            EXPECT_EQ(rule->severity, expected->second);
        }
    }
    const auto rules = zq::tryParseLogRules("zqNet:d,,P,zqConf:D,");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].channel, "zqConf");
    EXPECT_TRUE(zq::tryParseLogRules("").empty());
}

TEST(LogRules, SyslogLevels) {
    const std::vector<std::pair<int, zq::LogSeverity>> cases = {
        {-1, zq::LogSeverity::debug}, {0, zq::LogSeverity::fatal},  {1, zq::LogSeverity::fatal},
        {2, zq::LogSeverity::fatal},  {3, zq::LogSeverity::error},  {4, zq::LogSeverity::warning},
        {5, zq::LogSeverity::notice}, {6, zq::LogSeverity::info},   {7, zq::LogSeverity::debug},
        {8, zq::LogSeverity::debug}};
    for (const auto& [level, severity] : cases)
        EXPECT_EQ(zq::logSeverityFromSyslog(level), severity) << level;
}

TEST(LogChannels, DuplicateNameFailsUntilTheFirstIsGone) {
    auto first = std::make_unique<zq::LogChannel>("zqDuplicateTest", zq::LogSeverity::notice);
    try {
        zq::LogChannel second("zqDuplicateTest", zq::LogSeverity::debug);
        FAIL() << "no exception";
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::MatchesRegex("Log channels with duplicate name detected\\. "
                                                    "channel\\.name\\(\\):zqDuplicateTest "
                                                    "condition:x->name\\(\\) != channel\\.name\\(\\) zq/log\\.cpp:[0-9]+"));
    }
    EXPECT_EQ(zq::Logger::instance().channelSeverity("zqDuplicateTest"), zq::LogSeverity::notice);
    first.reset();
    EXPECT_THROW(zq::Logger::instance().channelSeverity("zqDuplicateTest"), zq::Exception);
    zq::LogChannel again("zqDuplicateTest", zq::LogSeverity::info);
    EXPECT_EQ(zq::Logger::instance().channelSeverity("zqDuplicateTest"), zq::LogSeverity::info);
}

TEST(LogChannels, UnknownChannelTextsCarryTheirContext) {
    auto& logger = zq::Logger::instance();
    try {
        logger.channelSeverity("zqNoSuchChannel");
        FAIL();
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::MatchesRegex("Log channel not found\\. zq/log\\.cpp:[0-9]+ channelName:zqNoSuchChannel"));
    }
    try {
        logger.setChannelSeverity("zqNoSuchChannel", zq::LogSeverity::debug);
        FAIL();
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::MatchesRegex(
                                  "Log channel not found\\. zq/log\\.cpp:[0-9]+ channelName:zqNoSuchChannel severity:debug"));
    }
}

TEST(LogChannels, SeveritiesAndDefault) {
    auto& logger = zq::Logger::instance();
    zq::LogChannel a("zqSeverityTestA", zq::LogSeverity::notice);
    zq::LogChannel b("zqSeverityTestB", zq::LogSeverity::debug);
    std::ostringstream text;
    text << a;
    EXPECT_EQ(text.str(), "zqSeverityTestA:notice");

    const auto listed = logger.channelSeverities();
    const auto it = std::find_if(listed.begin(), listed.end(), [](auto& c) { return c.name == "zqSeverityTestB"; });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->severity, zq::LogSeverity::debug);

    logger.setChannelSeverity("zqSeverityTestA", zq::LogSeverity::error);
    EXPECT_EQ(a.severity(), zq::LogSeverity::error);
    a.setInitialSeverity(zq::LogSeverity::info);
    EXPECT_EQ(a.severity(), zq::LogSeverity::info);

    const auto before = logger.defaultSeverity();
    logger.setDefaultSeverity(zq::LogSeverity::warning);
    EXPECT_EQ(a.severity(), zq::LogSeverity::warning);
    EXPECT_EQ(b.severity(), zq::LogSeverity::warning);
    // Clearing the default keeps what the channels have now.
    logger.setDefaultSeverity(std::nullopt);
    EXPECT_EQ(b.severity(), zq::LogSeverity::warning);
    logger.setDefaultSeverity(before);
}

TEST(LogChannels, MessagesBelowTheSeverityAreNotBuilt) {
    zq::LogChannel channel("zqFilterTest", zq::LogSeverity::notice);
    zqTest::LogCapture capture;
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    ZQ_DEBUG(channel, "dropped", count());
    ZQ_INFO(channel, "dropped", count());
    ZQ_NOTICE(channel, "kept", count());
    ZQ_PRINT(channel, "kept");
    channel.log(zq::LogSeverity::debug, "dropped too");
    EXPECT_EQ(evaluated, 1);
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].channel, "zqFilterTest");
    EXPECT_EQ(entries[0].severity, zq::LogSeverity::notice);
    EXPECT_THAT(entries[0].text, testing::StartsWith("kept count():1 "));
    EXPECT_EQ(entries[1].severity, zq::LogSeverity::print);
}

TEST(LogChannels, TracesCarryTheSignature) {
    zq::LogChannel channel("zqTraceTest", zq::LogSeverity::debug);
    zqTest::LogCapture capture;
    const int seq = 7;
    ZQ_ENTER(channel, zq::LogSeverity::debug, seq);
    ZQ_LEAVE(channel, zq::LogSeverity::info);
    const auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 2u);
    // The signature text is the compiler's: check its start and the function name only.
    EXPECT_THAT(texts[0], testing::MatchesRegex("Enter virtual void .*TracesCarryTheSignature_Test::TestBody\\(\\) seq:7 .*log\\.cpp:[0-9]+"));
    EXPECT_THAT(texts[1], testing::MatchesRegex("Leave virtual void .*TracesCarryTheSignature_Test::TestBody\\(\\) [^ ]*log\\.cpp:[0-9]+"));
}

TEST(LogChannels, EmptyLogFunctionThrowsBadFunctionCall) {
    auto& logger = zq::Logger::instance();
    auto previous = logger.setLogFunction(nullptr);
    EXPECT_THROW(logger.log("x", zq::LogSeverity::print, "text"), std::bad_function_call);
    logger.setLogFunction(std::move(previous));
}

// ---- Registered secrets (for the rest of this program: texts that no other test logs)

TEST(LogSecrets, WrittenTextsShowEveryFormMasked) {
    const std::string plain = "Zq-Plain-Secret-51";
    const std::string escapable = "Zq/Esc\"aped\\Secret\t52";
    const std::string padded = "Zq+Padded/Secret55==";
    zq::registerLogSecret(plain);
    zq::registerLogSecret(escapable);
    zq::registerLogSecret(plain);
    zq::registerLogSecret(padded);
    // An empty text would mask between every two characters, or never end.
    zq::registerLogSecret("");
    // As json-c writes it, "/" escaped or not.
    const std::string json = zq::toJson(zq::toJsonFragment(escapable));
    ASSERT_EQ(json, R"("Zq\/Esc\"aped\\Secret\t52")");
    const std::string jsonNoSlashEscape = R"("Zq/Esc\"aped\\Secret\t52")";
    const std::string near = plain.substr(0, plain.size() - 1);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"key:" + plain + " end", "key:*** end"},
        {plain + plain + " and " + plain, "****** and ***"},
        {"raw:" + escapable, "raw:***"},
        {"json:{\"k\":" + json + "}", R"(json:{"k":"***"})"},
        {"json:{\"k\":" + jsonNoSlashEscape + "}", R"(json:{"k":"***"})"},
        {"near:" + near + " " + plain.substr(1), "near:" + near + " " + plain.substr(1)},
        // Without its padding (a query value cut at "="), also inside JSON; the whole text first.
        {"q:token=" + padded + "&x=Zq+Padded/Secret55=&", "q:token=***&x=***=&"},
        {R"(json:{"token":"Zq+Padded\/Secret55"})", R"(json:{"token":"***"})"},
        // Percent-encoded, upper- or lower-case hex; not a mixture of both.
        {"Zq%2BPadded%2FSecret55%3D%3D Zq%2bPadded%2fSecret55%3d%3d", "*** ***"},
        {"url:Zq%2FEsc%22aped%5CSecret%0952 Zq-Plain-Secret-51", "url:*** ***"},
        {"mixed:Zq%2BPadded%2fSecret55%3D%3D", "mixed:Zq%2BPadded%2fSecret55%3D%3D"},
        {"nothing to hide", "nothing to hide"},
        {"", ""},
    };
    zqTest::LogCapture capture;
    for (const auto& [text, shown] : cases)
        zq::Logger::instance().log("zqSecretTest", zq::LogSeverity::notice, text);
    const auto texts = capture.texts();
    ASSERT_EQ(texts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(texts[i], cases[i].second) << cases[i].first;
}

TEST(LogSecrets, DroppedLinesStayUnbuiltAndTheDefaultLineIsMasked) {
    const std::string secret = "Zq-Default-Secret-53";
    zq::registerLogSecret(secret);
    zq::LogChannel channel("zqSecretLineTest", zq::LogSeverity::notice);
    int evaluated = 0;
    auto value = [&] {
        ++evaluated;
        return secret;
    };
    zqTest::StderrCapture err;
    ZQ_DEBUG(channel, "Dropped.", value());
    ZQ_NOTICE(channel, "Written.", value());
    EXPECT_EQ(evaluated, 1);
    EXPECT_THAT(err.text(), HasSubstr(" NOTIC zqSecretLineTest Written. value():*** "));
    EXPECT_THAT(err.text(), testing::Not(HasSubstr(secret)));
    EXPECT_THAT(err.text(), testing::Not(HasSubstr("Dropped.")));
}

TEST(LogSecretsDeathTest, TheAssertionReportShowsThemMasked) {
    const std::string secret = "Zq-Assert-Secret-54";
    EXPECT_DEATH(
        {
            zq::registerLogSecret(secret);
            const std::string path = "/x/" + secret;
            ZQ_LOG_CONTEXT(path);
            ZQ_ASSERT(false, "Broken.", secret);
        },
        testing::AllOf(HasSubstr("Assertion failed. Broken. secret:*** condition:false "), HasSubstr(" path:/x/*** "),
                       testing::Not(HasSubstr(secret))));
}

// ---- Local time text

TEST(LocalTime, OffsetWithColon) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    // 2021-03-04T05:06:07.123Z
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1614834367123LL));
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"UTC0", "2021-03-04T05:06:07.123+00:00"},
        {"CET-1", "2021-03-04T06:06:07.123+01:00"},
        {"XYZ+5:30", "2021-03-03T23:36:07.123-05:30"},
    };
    for (const auto& [zone, expected] : cases) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(zq::toLocalMsIsoString(time), expected) << zone;
    }
    if (previous)
        ::setenv("TZ", previous->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

} // namespace

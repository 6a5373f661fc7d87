// Runs the logger as a program does, with the settings of its environment (and /etc/libzq),
// and shows what came of them.
//   log-helper severities   one "name=severity" line per channel on stdout
//   log-helper lines        one log line per severity tag on stderr; stdout gets the thread id
//   log-helper test-assert  zq::testAssert(), then "returned" on stdout
#include "zq/exception.h"
#include "zq/log.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

zq::LogChannel s_zqNet{"zqNet", zq::LogSeverity::notice};
zq::LogChannel s_zqNetWebsocket{"zqNetWebsocket", zq::LogSeverity::notice};
zq::LogChannel s_zqConf{"zqConfX", zq::LogSeverity::notice};
zq::LogChannel s_socketWriter{"regscanSocketWriter", zq::LogSeverity::debug};
zq::LogChannel s_httpClient{"HttpClient", zq::LogSeverity::info};
zq::LogChannel s_line{"zqLineTest", zq::LogSeverity::debug};

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "severities") == 0) {
        for (const auto& channel : zq::Logger::instance().channelSeverities())
            std::cout << channel.name << '=' << channel.severity << '\n';
        const auto defaultSeverity = zq::Logger::instance().defaultSeverity();
        std::cout << "default=";
        if (defaultSeverity)
            std::cout << *defaultSeverity;
        std::cout << '\n';
        return 0;
    }
    if (std::strcmp(mode, "lines") == 0) {
        std::cout << ::syscall(SYS_gettid) << std::endl;
        auto& logger = zq::Logger::instance();
        for (int severity = 0; severity <= 7; ++severity)
            logger.log("zqLineTest", zq::LogSeverity(severity), "text " + std::to_string(severity));
        logger.log(nullptr, zq::LogSeverity::notice, "no channel");
        const int value = 42;
        ZQ_LOG_CONTEXT(mode);
        ZQ_NOTICE(s_line, "Hello.", value);
        return 0;
    }
    if (std::strcmp(mode, "test-assert") == 0) {
        zq::testAssert();
        std::cout << "returned" << std::endl;
        return 0;
    }
    std::cerr << "unknown mode\n";
    return 2;
}

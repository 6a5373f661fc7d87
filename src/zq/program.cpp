/*
 * Runs a program's main body, logging any exception that escapes it once on the channel and
 * turning it into status 1.
 */
#include "zq/program.h"

#include "zq/log.h"

#include <exception>

namespace zq {

int runProgram(const LogChannel& channel, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        ZQ_ERROR(channel, e);
    } catch (...) {
        ZQ_ERROR(channel, "Ended by an exception of unknown type.");
    }
    return 1;
}

} // namespace zq

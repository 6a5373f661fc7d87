// Every test of this program reads local times in one fixed zone, whatever the machine's.

#include "telegrams.h"

#include <cstdlib>
#include <ctime>

namespace {
const bool s_timeZoneSet = [] {
    setenv("TZ", p1Test::timeZone, 1);
    tzset();
    return true;
}();
} // namespace

// Prints the time zone that the System finds through /etc/localtime.

#include "zq/system.h"

#include <iostream>

int main() {
    std::cout << zq::makeSystem()->timeZone() << std::flush;
    return 0;
}

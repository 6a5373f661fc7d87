// Writes one key of the configuration store under a file-size limit, to show what an interrupted
// write leaves behind.
//     conf-write <etcDir> <key> <json> <limitBytes> fail|die
// "fail": the write past the limit fails (EFBIG) and the failure is printed, exit status 1.
// "die": the kernel kills the process in the middle of the write (SIGXFSZ).

#include "zq/conf.h"
#include "zq/system.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: conf-write <etcDir> <key> <json> <limitBytes> fail|die\n";
        return 2;
    }
    const std::unique_ptr<zq::System> system = zq::makeSystem(zq::System::Dirs{argv[1], "/usr/share"});
    const rlim_t limit = std::strtoull(argv[4], nullptr, 10);
    const rlimit fileSize{limit, limit};
    if (std::string(argv[5]) == "fail")
        std::signal(SIGXFSZ, SIG_IGN);
    const rlimit noCore{0, 0}; // the kill leaves no core file behind
    setrlimit(RLIMIT_CORE, &noCore);
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
        std::cerr << "setrlimit failed\n";
        return 2;
    }
    try {
        system->conf().writeJson(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return 1;
    }
    return 0;
}

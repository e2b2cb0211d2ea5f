// A small program that stands in for the packaged executable in the swap tests. It is built
// with self-replacement enabled and runs in one of three roles:
//   swap_helper apply <new file>   swaps <new file> in for itself and starts it
//   swap_helper cleanup            removes the previous version's ".old" file
//   swap_helper                    (as the started new version) writes "successor.txt" into
//                                  the current folder: what it inherited from the swap
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "update/updater.h"

using namespace strandkeep;

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Descriptors other than the standard three that this process holds.
std::string extra_descriptors() {
    std::string list;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return "?";
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "0" || name == "1" || name == "2" ||
            name == std::to_string(dirfd(folder))) {
            continue;
        }
        list += name + " ";
    }
    closedir(folder);
    return list;
}

int report_as_successor(int argc) {
    const std::string inherited = extra_descriptors();  // before the report file is opened
    {
        std::ofstream out("successor.txt.tmp");
        out << "mark=" << env_or_empty(updater::SUCCESSOR_ENV) << "\n"
            << "session_leader=" << (getsid(0) == getpid() ? 1 : 0) << "\n"
            << "fds=" << inherited << "\n"
            << "args=" << argc << "\n"
            << "ld=" << env_or_empty("LD_LIBRARY_PATH") << "\n"
            << "ld_orig=" << env_or_empty("LD_LIBRARY_PATH_ORIG") << "\n";
    }
    std::rename("successor.txt.tmp", "successor.txt");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        return report_as_successor(argc);
    }
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout, true);
    sink->set_pattern("%n: %v");
    logging::add_sink(sink);

    const std::string role = argv[1];
    try {
        if (role == "cleanup") {
            updater::cleanup_old();
            return 0;
        }
        if (role == "apply" && argc == 3) {
            // A descriptor opened without close-on-exec: the new version must not get it.
            [[maybe_unused]] const int leaked = open("/dev/null", O_RDONLY);
            updater::apply_and_restart(argv[2]);
            std::cout << "OK" << std::endl;
            return 0;
        }
    } catch (const updater::UpdateError& e) {
        std::cout << "UpdateError: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        return 3;
    }
    std::cerr << "usage: swap_helper [apply <new file> | cleanup]" << std::endl;
    return 64;
}

// A stand-in for a copy of the program in the single-instance tests on Windows: it takes the
// lock as the program's entry does and reports the answer. The lock lives as long as the process
// that took it, so every copy the tests need is one of these processes.
//
//   single_instance_probe acquire              exit 11 admitted, 10 refused
//   single_instance_probe wait LIMIT_MS STEP_MS   acquire_waiting; the same exit statuses
//   single_instance_probe successor LIMIT_MS STEP_MS
//                                               as a successor: tries once, writes "refused" or
//                                               "admitted" and a line break, then (when refused)
//                                               acquire_waiting; the same exit statuses
//   single_instance_probe hold                 writes "held" or "refused" and a line break to
//                                               standard output, then keeps running (holding the
//                                               lock when it got it) until it is ended
// Bad usage exits 64.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/single_instance.h"

namespace {

constexpr int REFUSED = 10;
constexpr int ADMITTED = 11;
constexpr int BAD_USAGE = 64;

int verdict(bool may_run) { return may_run ? ADMITTED : REFUSED; }

}  // namespace

int main(int argc, char** argv) {
    using namespace strandkeep;
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "acquire" && argc == 2) {
        return verdict(single_instance::acquire());
    }
    if (command == "wait" && argc == 4) {
        const std::chrono::milliseconds limit(std::atoll(argv[2]));
        const std::chrono::milliseconds step(std::atoll(argv[3]));
        return verdict(single_instance::acquire_waiting(limit, step));
    }
    if (command == "successor" && argc == 4) {
        const bool admitted = single_instance::acquire();
        std::printf("%s\n", admitted ? "admitted" : "refused");
        std::fflush(stdout);
        if (admitted) {
            return ADMITTED;
        }
        const std::chrono::milliseconds limit(std::atoll(argv[2]));
        const std::chrono::milliseconds step(std::atoll(argv[3]));
        return verdict(single_instance::acquire_waiting(limit, step));
    }
    if (command == "hold" && argc == 2) {
        std::printf("%s\n", single_instance::acquire() ? "held" : "refused");
        std::fflush(stdout);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    std::fprintf(stderr, "usage: single_instance_probe acquire | wait LIMIT_MS STEP_MS | successor LIMIT_MS STEP_MS | hold\n");
    return BAD_USAGE;
}

// One whole backup run from the command line, for side-by-side timing with rsync, cp and
// rclone (bench/compare_peers.sh). Prints the run's summary and the process's peak memory.
//
//   engine_run_bench designate DEST
//   engine_run_bench run SOURCE DEST [DAY]
//   engine_run_bench generate FOLDER FILES [PER_FOLDER]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/backup_engine.h"
#include "core/destination.h"

using namespace strandkeep;
namespace fs = std::filesystem;

namespace {

// The designate and run commands are separate processes, so they share this fixed id to refer to
// the same job at the destination.
constexpr const char* JOB_ID = "job-00bench00000";

// On Linux ru_maxrss is in KiB and holds the highest value since the process started, so it has to
// be read after the work it should cover.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Returns 2 so that main can pass it straight on, keeping a wrong command line distinct from a
// failed command, which gives 1.
int usage() {
    std::fprintf(stderr,
                 "usage: engine_run_bench designate DEST\n"
                 "       engine_run_bench run SOURCE DEST [DAY]\n"
                 "       engine_run_bench generate FOLDER FILES [PER_FOLDER]\n");
    return 2;
}

// Numbers the files in one sequence and derives the folder by division, so per_folder must be at
// least 1. With 100 per folder, file 250 goes into d2, which was created when i reached 200.
int generate(const fs::path& root, long files, long per_folder) {
    for (long i = 0; i < files; ++i) {
        const fs::path folder = root / ("d" + std::to_string(i / per_folder));
        if (i % per_folder == 0) {
            fs::create_directories(folder);
        }
        std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "content of file number " << i << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "designate") {
        const auto result = destination::designate(argv[2], JOB_ID, "Benchmark");
        if (!result.ok()) {
            std::fprintf(stderr, "%s %s\n", result.message.c_str(), result.how.c_str());
            return 1;
        }
        return 0;
    }
    // With too few arguments, generate falls through to the check below and ends in the usage
    // text.
    if (command == "generate" && argc >= 4) {
        return generate(argv[2], std::atol(argv[3]), argc >= 5 ? std::atol(argv[4]) : 100);
    }
    if (command != "run" || argc < 4) {
        return usage();
    }
    Job job;
    job.id = JOB_ID;
    job.name = "Benchmark";
    job.destination = argv[3];
    job.sources = {{argv[2], "data"}};
    const std::optional<std::string> day = argc >= 5 ? std::optional<std::string>(argv[4]) : std::nullopt;
    auto [stats, check] = backup_engine::run(job, {}, {}, day);
    // A refused run ends here with its message and advice, before any statistics are printed.
    if (!check.ok()) {
        std::fprintf(stderr, "%s %s\n", check.message.c_str(), check.how.c_str());
        return 1;
    }
    std::fprintf(stderr, "%s\npeak_rss_kib=%ld\n", stats.summary().c_str(), peak_rss_kib());
    // A run that finished but could not handle some files still exits with 1, so a calling script
    // can tell its timing from that of a complete run.
    return stats.failed == 0 ? 0 : 1;
}

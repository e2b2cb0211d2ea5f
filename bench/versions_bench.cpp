// The versions of one file on a large destination: 365 archive days holding 1,000,000 archived
// files in all (the generator's layout: 50 files per folder, two folder levels), and a latest
// copy. Listing the versions of one file must read only that file's folder in each day.
//
// The destination is built once (about a minute; each day after the first is a tree of hard
// links to the first) in $STRANDKEEP_BENCH_CACHE (default: the system's temporary folder) and
// kept for later runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <filesystem>
#include <string>

#include "bench_tree.h"
#include "base/clock.h"
#include "base/path_text.h"
#include "core/destination.h"
#include "core/versions.h"

using namespace strandkeep;
namespace fs = std::filesystem;

namespace {

constexpr int DAYS = 365;
constexpr long FILES_PER_DAY = 1000000 / DAYS + 1;  // 2,740: 1,000,100 in all
constexpr const char* JOB_ID = "job-0123456789ab";
constexpr const char* KEY = "Docs/d000/e17/file0000873.dat";

fs::path cache_root() {
    const char* chosen = std::getenv("STRANDKEEP_BENCH_CACHE");
    return (chosen && *chosen ? fs::path(chosen) : fs::temp_directory_path()) / "strandkeep-versions-bench";
}

Job prepared_job() {
    const fs::path root = cache_root();
    const fs::path dest = root / "backup";
    const fs::path done = root / "complete";
    if (!fs::exists(done)) {
        fs::remove_all(root);
        fs::create_directories(dest);
        if (!destination::designate(dest, JOB_ID, "Bench").ok()) {
            throw std::runtime_error("Could not set up " + dest.string());
        }
        bench_tree::generate(dest / "Docs", FILES_PER_DAY, 0.1);
        const fs::path archive = destination::archive_root(dest);
        const double first_day = 1735732800.0;  // 2025-01-01 12:00 UTC
        for (int i = 0; i < DAYS; ++i) {
            const fs::path day = archive / clock::local_text(first_day + i * 86400.0, clock::DAY_PATTERN) / "Docs";
            fs::create_directories(day.parent_path());
            fs::copy(dest / "Docs", day, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        }
        std::ofstream(done) << "ok\n";
    }
    Job job;
    job.id = JOB_ID;
    job.name = "Bench";
    job.destination = path_text::to_text(dest);
    job.sources = {{path_text::to_text(root / "source"), "Docs"}};
    return job;
}

void BM_VersionsOfOneFile(benchmark::State& state) {
    const versions::History history(prepared_job());
    if (!history.ok()) {
        state.SkipWithError(history.check().message.c_str());
        return;
    }
    std::size_t found = 0;
    for (auto _ : state) {
        found = history.versions(KEY).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["versions"] = static_cast<double>(found);
    state.counters["days"] = static_cast<double>(history.days().size());
}
BENCHMARK(BM_VersionsOfOneFile)->Unit(benchmark::kMillisecond);

// What opening the restore window costs before the first listing: the destination check and
// the list of days.
void BM_OpenHistory(benchmark::State& state) {
    const Job job = prepared_job();
    for (auto _ : state) {
        const versions::History history(job);
        benchmark::DoNotOptimize(history.days().size());
    }
}
BENCHMARK(BM_OpenHistory)->Unit(benchmark::kMillisecond);

void BM_ListAFolder(benchmark::State& state) {
    const versions::History history(prepared_job());
    for (auto _ : state) {
        benchmark::DoNotOptimize(history.list("Docs/d000/e17").size());
    }
}
BENCHMARK(BM_ListAFolder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

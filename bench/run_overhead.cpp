// The cost of a whole run as the worker does it (archive prune, plan, space decision, copy,
// history row, one event per planned file) against the engine's run alone, on a destination that
// already holds a copy of the source: the no-change run, where whatever the run adds around the
// engine shows most. The two kinds alternate, run after run, so that a drift of the machine's
// speed reaches both; it prints each kind's median wall and CPU seconds and the median of the
// pair-by-pair ratios. Linux only, run by hand, never a test.
//
// usage: run_overhead SOURCE DEST [RUNS] [--only engine|worker]
//   SOURCE  a source folder
//   DEST    its destination: designated for job-0123456789ab and already backed up once
//   RUNS    pairs of runs (default 9), after one warm-up pair
//   --only  runs one kind RUNS times, for an instruction count of it (valgrind --tool=callgrind)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/backup_engine.h"
#include "runs/backup_worker.h"
#include "runs/job_store.h"

namespace fs = std::filesystem;
using namespace strandkeep;

namespace {

struct Figures {
    double wall = 0.0;
    double cpu = 0.0;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Body>
Figures timed(Body&& body) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return {wall.count(), cpu_seconds() - cpu_before};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

Job bench_job(const std::string& source, const std::string& dest) {
    Job job;
    job.id = "job-0123456789ab";
    job.name = "Benchmark";
    job.destination = dest;
    job.retention_days = 0;  // every run does the same work
    job.sources = {{source, "data"}};
    return job;
}

// The run the tray program's worker makes, with a handler that does per event what the tray
// program's does for a file's progress: a cheap note that a redraw is due.
class WorkerRun {
public:
    explicit WorkerRun(const Job& job)
        : job_(job), history_dir_(fs::temp_directory_path() / ("strandkeep-run-overhead-" + std::to_string(getpid()))) {
        fs::create_directories(history_dir_);
        store_ = std::make_shared<JobStore>(history_dir_ / "history.db");
        worker_ = std::make_unique<BackupWorker>(
            [] { return std::make_shared<const Config>(); }, store_,
            [this](const WorkerEvent&) { events_.fetch_add(1, std::memory_order_relaxed); });
    }
    ~WorkerRun() {
        worker_.reset();
        store_.reset();
        std::error_code ignored;
        fs::remove_all(history_dir_, ignored);
    }
    void operator()() { worker_->_run_one(config_, job_, true); }

private:
    Job job_;
    Config config_;
    fs::path history_dir_;
    std::shared_ptr<JobStore> store_;
    std::unique_ptr<BackupWorker> worker_;
    std::atomic<long> events_{0};
};

void print(const char* kind, const std::vector<Figures>& runs) {
    std::vector<double> wall, cpu;
    for (const Figures& f : runs) {
        wall.push_back(f.wall);
        cpu.push_back(f.cpu);
    }
    std::printf("%-8s median wall %.3f s  cpu %.3f s  (runs %zu, wall min %.3f max %.3f)\n", kind, median(wall),
                median(cpu), runs.size(), *std::min_element(wall.begin(), wall.end()),
                *std::max_element(wall.begin(), wall.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_overhead SOURCE DEST [RUNS] [--only engine|worker]\n");
        return 64;
    }
    const Job job = bench_job(argv[1], argv[2]);
    int runs = 9;
    std::string only;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            runs = std::max(1, std::atoi(arg.c_str()));
        }
    }
    WorkerRun worker_run(job);
    const auto engine_run = [&] { backup_engine::run(job, {}, {}, std::string("2024-05-01")); };
    if (only == "engine" || only == "worker") {
        for (int i = 0; i < runs; ++i) {
            only == "engine" ? engine_run() : worker_run();
        }
        return 0;
    }
    engine_run();  // warm-up pair: caches filled, history created
    worker_run();
    std::vector<Figures> engine, worker;
    std::vector<double> wall_ratio, cpu_ratio;
    for (int i = 0; i < runs; ++i) {
        engine.push_back(timed(engine_run));
        worker.push_back(timed([&] { worker_run(); }));
        wall_ratio.push_back(worker.back().wall / engine.back().wall);
        cpu_ratio.push_back(worker.back().cpu / engine.back().cpu);
    }
    print("engine", engine);
    print("worker", worker);
    std::printf("worker/engine median of pair ratios: wall %.3fx  cpu %.3fx\n", median(wall_ratio), median(cpu_ratio));
    return 0;
}

// How well the GUI keeps answering while the worker runs a large backup: a timer that should
// fire every 10 ms measures how late each of its turns comes, while the worker backs up a
// generated tree (first a full copy, then a run that finds every file unchanged) and sends one
// progress event per file to the controller. Prints the figures; sets no bar of its own.
//
//   event_loop_latency [FILES]      (default 100000; runs on the offscreen platform)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "app/backup_app.h"
#include "bench_tree.h"
#include "base/path_text.h"
#include "core/destination.h"
#include "settings/config_manager.h"

namespace fs = std::filesystem;
using namespace strandkeep;

namespace {

constexpr int PROBE_MS = 10;
constexpr double FILE_KIB = 1.0;  // mean size: the run's cost here is per file, not per byte

struct Figures {
    std::vector<double> late_ms;
    double seconds = 0;
};

void report(const char* name, Figures figures) {
    auto& late = figures.late_ms;
    std::sort(late.begin(), late.end());
    const auto at = [&](double share) {
        return late.empty() ? 0.0 : late[std::min(late.size() - 1, static_cast<size_t>(share * late.size()))];
    };
    std::printf("%-10s run %.1f s, %zu timer turns: lateness median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                name, figures.seconds, late.size(), at(0.5), at(0.99), late.empty() ? 0.0 : late.back());
}

// Runs the job once through the controller and measures the timer's lateness meanwhile.
Figures measure_run(BackupApp& app, const Job& job) {
    Figures figures;
    QElapsedTimer clock;
    QElapsedTimer since_last;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(PROBE_MS);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        figures.late_ms.push_back(std::max(0.0, since_last.nsecsElapsed() / 1e6 - PROBE_MS));
        since_last.restart();
    });
    bool started = false;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        started = started || app.worker().is_busy();
        if (started && !app.worker().is_busy()) {
            QCoreApplication::quit();
        }
    });
    QTimer::singleShot(0, [&] {
        clock.start();
        since_last.start();
        probe.start();
        watch.start();
        app.run_now(job);
    });
    QApplication::exec();
    figures.seconds = clock.elapsed() / 1000.0;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const fs::path work = fs::temp_directory_path() / fmt::format("strandkeep-latency-{}", ::getpid());
    fs::create_directories(work / "program");
    config_manager::set_base_dir_for_tests(work / "program");

    std::printf("Generating %d files...\n", files);
    bench_tree::generate(work / "source", files, FILE_KIB);
    const std::string job_id = "job-0123456789ab";
    if (!destination::designate(work / "backup", job_id, "Latency").ok()) {
        std::fprintf(stderr, "Could not designate %s\n", path_text::to_text(work / "backup").c_str());
        return 1;
    }
    Config config = config_manager::DEFAULT_CONFIG();
    Job job;
    job.id = job_id;
    job.name = "Latency";
    job.destination = path_text::to_text(work / "backup");
    job.sources = {{path_text::to_text(work / "source"), "source"}};
    config.jobs = {job};
    config.schedule_enabled = false;
    config.catch_up_delay_minutes = 0;
    config.autostart_enabled = false;
    config.update_enabled = false;
    config_manager::save_config(config);

    {
        QApplication application(argc, argv);
        BackupApp app;
        app.worker().start();
        app.show_status();
        const Job saved = app.config()->jobs.front();
        report("full copy", measure_run(app, saved));
        report("unchanged", measure_run(app, saved));
        app._quit();
    }
    fs::remove_all(work);
    return 0;
}

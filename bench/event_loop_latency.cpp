// How well the GUI keeps answering while the worker runs a large backup: a timer that should
// fire every 10 ms measures how late each of its turns comes, while the worker backs up a
// generated tree (first a full copy, then a run that finds every file unchanged) and sends one
// progress event per file to the controller. At each turn it also reads the status window's
// progress line ("N of M   file") and measures how long ago the worker was last on a file
// before the one on screen: the age of what the window shows. Prints the figures; sets no bar
// of its own.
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
#include <QLabel>
#include <QRegularExpression>
#include <QTimer>

#include "app/backup_app.h"
#include "app/status_window.h"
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
    std::vector<double> shown_age_ms;  // per turn with a progress line: how old the file on screen is
    double seconds = 0;
};

// The file number of the status window's progress line ("N of M   file"), or -1 when none shows.
long long shown_file_number(const StatusWindow* window) {
    static const QRegularExpression progress_line(QStringLiteral("^(\\d+) of (\\d+)   "));
    if (!window) {
        return -1;
    }
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (const auto match = progress_line.match(label->text()); match.hasMatch()) {
            return match.captured(1).toLongLong();
        }
    }
    return -1;
}

// Follows the worker's file number at each turn and says how old the number on screen is: the
// time since the turn before the worker went past it (an upper bound, to within one turn).
class ShownAge {
public:
    void observe(double now_ms, long long worker_done, long long shown) {
        if (worker_done < seen_) {  // a new run
            passed_at_.clear();
            seen_ = 0;
        }
        passed_at_.resize(static_cast<std::size_t>(std::max<long long>(worker_done + 1, 0)), -1.0);
        for (long long n = seen_; n < worker_done; ++n) {
            passed_at_[static_cast<std::size_t>(n)] = previous_ms_;
        }
        seen_ = std::max(seen_, worker_done);
        previous_ms_ = now_ms;
        if (shown >= 0 && shown < worker_done && passed_at_[static_cast<std::size_t>(shown)] >= 0) {
            ages_.push_back(now_ms - passed_at_[static_cast<std::size_t>(shown)]);
        } else if (shown >= 0) {
            ages_.push_back(0.0);
        }
    }
    std::vector<double> take() { return std::move(ages_); }

private:
    std::vector<double> passed_at_;  // for file number n: when the worker was last seen before n+1
    long long seen_ = 0;
    double previous_ms_ = 0;
    std::vector<double> ages_;
};

double at_share(const std::vector<double>& sorted, double share) {
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * sorted.size()))];
}

void report(const char* name, Figures figures) {
    auto& late = figures.late_ms;
    std::sort(late.begin(), late.end());
    std::printf("%-10s run %.1f s, %zu timer turns: lateness median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                name, figures.seconds, late.size(), at_share(late, 0.5), at_share(late, 0.99),
                late.empty() ? 0.0 : late.back());
    auto& age = figures.shown_age_ms;
    std::sort(age.begin(), age.end());
    std::printf("%-10s file on screen: %zu turns with a progress line, age median %.0f ms, p99 %.0f ms, max %.0f ms\n",
                name, age.size(), at_share(age, 0.5), at_share(age, 0.99), age.empty() ? 0.0 : age.back());
}

// Runs the job once through the controller and measures the timer's lateness meanwhile.
Figures measure_run(BackupApp& app, const Job& job) {
    Figures figures;
    QElapsedTimer clock;
    QElapsedTimer since_last;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(PROBE_MS);
    ShownAge shown_age;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        figures.late_ms.push_back(std::max(0.0, since_last.nsecsElapsed() / 1e6 - PROBE_MS));
        since_last.restart();
        shown_age.observe(clock.nsecsElapsed() / 1e6, app.worker().progress().done,
                          shown_file_number(app.status_window()));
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
    figures.shown_age_ms = shown_age.take();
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

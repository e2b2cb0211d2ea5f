// strandkeep-run: a command-line harness that drives the same destination guard, archive
// retention and backup engine as the tray program, for benchmarks, scripts and black-box tests.
// Not shipped. Results go to standard output; log lines go to standard error in the log file's
// line layout.
//
//   strandkeep-run designate DIR JOB_ID [NAME]       exit 0 ok, 1 not designated
//   strandkeep-run verify DIR JOB_ID                 exit 0 ok, 1 not ok
//   strandkeep-run backup JOB_FILE [--day YYYY-MM-DD]
//       exit 0 ok, 1 partial, 2 blocked, 3 stopped
//   strandkeep-run versions JOB_FILE PATH            exit 0 ok, 1 no version, 2 blocked
//   strandkeep-run restore JOB_FILE PATH --day YYYY-MM-DD --to FOLDER
//       exit 0 ok, 1 partial or nothing to restore, 2 blocked, 3 stopped
//
// Bad usage or an unusable job file exits 64, an unexpected failure 70 (the sysexits codes),
// so that neither can be mistaken for a run's outcome.
// Single-threaded; SIGINT and SIGTERM ask a running backup to stop after the current file, and
// a backup that was asked to stop exits 3 even when the stop came while the sources were scanned.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "base/clock.h"
#include "base/log_file.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "core/backup_engine.h"
#include "core/destination.h"
#include "core/retention.h"
#include "core/versions.h"
#include "runs/runs.h"
#include "settings/config_manager.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace fs = std::filesystem;
using namespace strandkeep;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // designate/verify not ok; backup partial
constexpr int EXIT_BLOCKED = 2;
constexpr int EXIT_STOPPED = 3;
constexpr int EXIT_USAGE = 64;
constexpr int EXIT_SOFTWARE = 70;

constexpr const char* USAGE =
    "Usage:\n"
    "  strandkeep-run designate DIR JOB_ID [NAME]\n"
    "  strandkeep-run verify DIR JOB_ID\n"
    "  strandkeep-run backup JOB_FILE [--day YYYY-MM-DD]\n"
    "  strandkeep-run versions JOB_FILE PATH\n"
    "  strandkeep-run restore JOB_FILE PATH --day YYYY-MM-DD --to FOLDER\n"
    "\n"
    "JOB_FILE holds one job as a JSON object, in the settings file's job format.\n"
    "PATH is a file or folder inside one of the job's sources: its full path, or the source's alias\n"
    "followed by the path inside it (Documents/Reports/q3.xlsx).\n"
    "backup exits 0 ok, 1 partial, 2 blocked, 3 stopped; designate and verify exit 0 when ok, 1 otherwise;\n"
    "versions exits 1 when there is no version; restore exits 1 when a file failed or nothing was there.\n";

std::atomic<bool> stop_requested{false};

// Every log line on standard error, laid out as in the log file.
class StderrLogSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string line = log_file::file_line(msg);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

int usage(const std::string& problem) {
    std::cerr << problem << "\n\n" << USAGE;
    return EXIT_USAGE;
}

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        stop_requested = true;
        return TRUE;
    }
    return FALSE;
}

void install_stop_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

// The arguments as UTF-8: the narrow argv of Windows is in the ANSI code page.
std::vector<std::string> utf8_arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) {
        out.push_back(path_text::to_text(fs::path(wide[i])));
    }
    LocalFree(wide);
    return out;
}

// Texts are UTF-8, and the log's line breaks are already CR LF.
void prepare_console() {
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stderr), _O_BINARY);
}
#else
extern "C" void on_stop_signal(int) { stop_requested = true; }

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_console() {}
#endif

void print_problem(const destination::Result& result) {
    std::cout << result.message << "\n" << result.how << "\n";
}

// The exit status of a backup: its outcome, never a second reading of its counters.
int exit_code(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok:
        return EXIT_OK;
    case Outcome::partial:
        return EXIT_FAILED;
    case Outcome::blocked:
        return EXIT_BLOCKED;
    case Outcome::stopped:
        return EXIT_STOPPED;
    }
    return EXIT_SOFTWARE;  // not reached: every outcome is named above
}

void print_run(const runs::RunResult& run) {
    if (run.blocked) {
        std::cout << "Backup did not run: " << run.blocked->reason << "\n";
        if (run.blocked->how) {
            std::cout << *run.blocked->how << "\n";
        }
        return;
    }
    if (run.stopped_before_start) {
        std::cout << "The backup was stopped before it started.\n";
        return;
    }
    std::cout << run.stats.summary() << "\n";
    for (const auto& [path, reason] : run.stats.failures) {
        std::cout << path << ": " << reason << "\n";
    }
}

int designate_command(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) {
        return usage("designate takes a folder, a job id and an optional name.");
    }
    const std::string name = args.size() == 3 && !args[2].empty() ? args[2] : "Backup";
    const auto result = destination::designate(path_text::from_text(args[0]), args[1], name);
    if (!result.ok()) {
        print_problem(result);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int verify_command(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return usage("verify takes a folder and a job id.");
    }
    const auto result = destination::verify(path_text::from_text(args[0]), args[1]);
    std::cout << destination::code_text(result.code) << "\n";
    if (!result.ok()) {
        print_problem(result);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// The job in a JSON file, sanitized as the settings file's jobs are; nothing when unusable
// (after saying why).
std::optional<Job> read_job(const std::string& file) {
    std::ifstream in(path_text::from_text(file), std::ios::binary);
    if (!in) {
        std::cerr << "The job file " << file << " cannot be opened.\n";
        return std::nullopt;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {  // a byte-order mark, as the settings file allows
        text.erase(0, 3);
    }
    const nlohmann::json raw = nlohmann::json::parse(text, nullptr, false);
    std::optional<Job> job = config_manager::_sanitize_job(raw);
    if (!job) {
        std::cerr << "The job file " << file << " does not hold a job.\n"
                  << "Write one JSON object with the members of a job in the settings file "
                     "(id, name, destination, exclude, retention_days, sources).\n";
    }
    return job;
}

int backup_command(const std::vector<std::string>& args) {
    std::optional<std::string> job_file;
    std::optional<std::string> day;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--day") {
            if (i + 1 == args.size() || !retention::is_our_day_folder(args[i + 1])) {
                return usage("--day needs a real date written YYYY-MM-DD.");
            }
            day = args[++i];
        } else if (!job_file && args[i].rfind("--", 0) != 0) {
            job_file = args[i];
        } else {
            return usage("backup does not understand \"" + args[i] + "\".");
        }
    }
    if (!job_file) {
        return usage("backup needs a job file.");
    }
    const std::optional<Job> job = read_job(*job_file);
    if (!job) {
        return EXIT_USAGE;
    }

    runs::Hooks hooks;
    hooks.should_stop = [] { return stop_requested.load(); };
    hooks.archive_pruned = [](const PruneResult& pruned) { std::cout << pruned.summary() << "\n"; };
    runs::Options options;
    options.day = day;
    options.stop_rule = runs::StopRule::any_request;
    const runs::RunResult run = runs::run_job(*job, hooks, options);
    print_run(run);
    return exit_code(run.outcome);
}

// The job's history and the key of `path` in it; nothing after saying what is wrong, with the
// exit status in `status`.
std::optional<std::pair<versions::History, std::string>> open_history(const std::string& job_file,
                                                                      const std::string& path, int& status) {
    const std::optional<Job> job = read_job(job_file);
    if (!job) {
        status = EXIT_USAGE;
        return std::nullopt;
    }
    versions::History history(*job);
    if (!history.ok()) {
        print_problem(history.check());
        status = EXIT_BLOCKED;
        return std::nullopt;
    }
    std::optional<std::string> key = history.key_of(path);
    if (!key) {
        std::cerr << "\"" << path << "\" is not inside any source of the job.\n"
                  << "Give a path inside one of its sources, or the source's alias followed by the path inside it.\n";
        status = EXIT_USAGE;
        return std::nullopt;
    }
    return std::make_pair(std::move(history), std::move(*key));
}

std::string local_time_text(double seconds) {
    return clock::local_text(seconds, "%Y-%m-%d %H:%M:%S");
}

int versions_command(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return usage("versions takes a job file and a path.");
    }
    int status = EXIT_OK;
    const auto opened = open_history(args[0], args[1], status);
    if (!opened) {
        return status;
    }
    const auto& [history, key] = *opened;
    const std::vector<versions::Version> found = history.versions(key);
    if (found.empty()) {
        std::cout << "No version of " << key << " is in the backup.\n";
        return EXIT_FAILED;
    }
    // One a line: day (or "latest"), number within the day, size, modification time, file; a
    // last column "ambiguous" where the name may also be a version of its base name.
    for (const versions::Version& version : found) {
        std::cout << (version.is_latest() ? std::string("latest") : version.day) << "\t" << version.number << "\t"
                  << version.size << "\t" << local_time_text(version.mtime) << "\t"
                  << path_text::to_text(version.file) << (version.ambiguous ? "\tambiguous" : "") << "\n";
    }
    return EXIT_OK;
}

int restore_command(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::optional<std::string> day;
    std::optional<std::string> to;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--day") {
            if (i + 1 == args.size() || !retention::is_our_day_folder(args[i + 1])) {
                return usage("--day needs a real date written YYYY-MM-DD.");
            }
            day = args[++i];
        } else if (args[i] == "--to") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                return usage("--to needs the folder to restore into.");
            }
            to = args[++i];
        } else if (args[i].rfind("--", 0) != 0 && positional.size() < 2) {
            positional.push_back(args[i]);
        } else {
            return usage("restore does not understand \"" + args[i] + "\".");
        }
    }
    if (positional.size() != 2 || !day || !to) {
        return usage("restore takes a job file, a path, --day and --to.");
    }
    int status = EXIT_OK;
    const auto opened = open_history(positional[0], positional[1], status);
    if (!opened) {
        return status;
    }
    const auto& [history, key] = *opened;
    const versions::RestoreReport report =
        history.restore_as_of(key, *day, path_text::from_text(*to), clock::local_text(clock::now(), clock::DAY_PATTERN),
                              [] { return stop_requested.load(); });
    for (const auto& aside : report.kept_aside) {
        std::cout << "Kept the file that was in the way as " << path_text::to_text(aside) << "\n";
    }
    for (const auto& [path, error] : report.failures) {
        std::cout << "Could not restore " << path << ": " << error << "\n";
    }
    std::cout << "Restored " << report.restored << " files, " << report.unchanged << " already as they were, "
              << report.failures.size() << " failed.\n";
    if (report.stopped) {
        return EXIT_STOPPED;
    }
    if (report.restored + report.unchanged == 0 && report.failures.empty()) {
        std::cout << "Nothing of " << key << " was in the backup at the end of " << *day << ".\n";
        return EXIT_FAILED;
    }
    return report.failures.empty() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    prepare_console();
    install_stop_handlers();
    logging::add_sink(std::make_shared<StderrLogSink>());

    const std::vector<std::string> all = utf8_arguments(argc, argv);
    if (all.size() < 2) {
        return usage("No command given.");
    }
    const std::string& command = all[1];
    const std::vector<std::string> args(all.begin() + 2, all.end());
    try {
        if (command == "designate") {
            return designate_command(args);
        }
        if (command == "verify") {
            return verify_command(args);
        }
        if (command == "backup") {
            return backup_command(args);
        }
        if (command == "versions") {
            return versions_command(args);
        }
        if (command == "restore") {
            return restore_command(args);
        }
    } catch (...) {
        logging::log_failure(*logging::get("strandkeep_run"), "strandkeep-run failed unexpectedly", std::current_exception());
        std::cout.flush();
        return EXIT_SOFTWARE;
    }
    return usage("Unknown command \"" + command + "\".");
}

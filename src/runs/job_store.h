// The run history: one row per backup run in the SQLite database `history.db`, read back for the
// status window and for the worker's schedule. Also the vocabulary of run outcomes (`Outcome`,
// its words and `outcome_for`) and the wording of ages (`describe_age`), so every window uses
// the same words.
// Thread-safety: one `JobStore` is shared by the worker thread (record, last_run) and the GUI
// thread (last_run, recent, failures_of). The connection is opened in SQLite's serialized mode and
// every operation, `close` included, holds the store's own mutex, so a close on one thread never
// overlaps a read on another. The module functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup_engine.h"
#include "settings/config_manager.h"

struct sqlite3;

namespace strandkeep {

// How a run ended. Code passes the value; its word (`job_store::outcome_word`) is what the
// history stores and what logs and printouts show.
enum class Outcome {
    ok,       // the run went through and nothing failed
    partial,  // the run went through, but at least one file or source folder failed
    blocked,  // the run did not take place: the destination check failed or space was short
    stopped,  // the run was asked to stop and ended before it finished
};

namespace job_store {

inline constexpr int KEEP_RUNS = 500;          // rows kept over all jobs together
inline constexpr int MAX_FAILURES_KEPT = 50;   // failure pairs stored per run

// Outcome words, as stored in the `outcome` column.
inline constexpr const char* OK = "ok";
inline constexpr const char* PARTIAL = "partial";
inline constexpr const char* BLOCKED = "blocked";
inline constexpr const char* STOPPED = "stopped";

// How long an operation waits for another program's lock on the database before it fails.
inline constexpr double BUSY_TIMEOUT_SECONDS = 5.0;

// Appended to the name of a history file that is not a database, when it is moved aside.
inline constexpr const char* BROKEN_SUFFIX = ".broken";

// Waits the store may be given shorter than the program's, as tests do.
struct Options {
    double busy_timeout_seconds = BUSY_TIMEOUT_SECONDS;
};

// The table and its two indexes, each created only when missing.
extern const char* const SCHEMA;

}  // namespace job_store

// One row of the `runs` table, columns by name. NULL in a nullable text column is nothing.
struct RunRecord {
    std::int64_t id = 0;
    std::string job_id;
    std::string job_name;
    double started_at = 0.0;
    double finished_at = 0.0;
    double seconds = 0.0;
    std::string outcome;  // the stored word; `job_store::outcome_from_word` reads it
    std::optional<std::string> reason;
    std::int64_t scanned = 0;
    std::int64_t new_files = 0;
    std::int64_t updated = 0;
    std::int64_t archived = 0;
    std::int64_t unchanged = 0;
    std::int64_t failed = 0;
    std::int64_t bytes_copied = 0;
    std::optional<std::string> failures;  // JSON text: [[path, reason], ...]
    std::optional<std::string> destination;
};

// A failure entry as stored: (path, reason).
using FailurePair = std::pair<std::string, std::string>;

class JobStore {
public:
    // Opens (creating when missing) the database and its schema.
    // A file that is not an SQLite database, or a damaged one, is moved aside (to the path with
    // BROKEN_SUFFIX, replacing an older one) and a new database is started: `started_afresh`
    // says so. Throws std::runtime_error saying what happened and how to fix it when the file
    // cannot be created or opened (not permitted, or still locked after the busy time-out).
    // Every operation waits up to `options.busy_timeout_seconds` for a lock another program holds.
    explicit JobStore(const std::filesystem::path& path, job_store::Options options = {});
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // Closes the connection; later operations behave as if the database failed. Idempotent.
    void close();

    // Adds one row for a run, then trims the history to the newest KEEP_RUNS rows.
    // Never fails: a database error is logged and the run simply has no row.
    void record(const Job& job, const Stats& stats, Outcome outcome, const std::string& reason = "");

    // The job's newest run by `started_at`, or nothing (also on a database error).
    std::optional<RunRecord> last_run(const std::string& job_id);
    // The job's newest run that started within [from, to], or nothing (also on a database error).
    // Rows dated after `to` (written while the clock ran ahead) are passed over.
    std::optional<RunRecord> last_run_between(const std::string& job_id, double from, double to);
    // The job's newest run whose outcome is "ok" or "partial", or nothing.
    std::optional<RunRecord> last_success(const std::string& job_id);
    // Up to `limit` runs, newest first, of one job, or of all jobs when `job_id` is empty.
    std::vector<RunRecord> recent(const std::optional<std::string>& job_id = std::nullopt,
                                  int limit = 30);

    // The stored failures of a row; an empty list for no row, NULL, empty or damaged text.
    static std::vector<FailurePair> failures_of(const std::optional<RunRecord>& row);

    const std::filesystem::path& path() const { return path_; }
    // True when the file found at opening was not a database and a new one was started.
    bool started_afresh() const { return started_afresh_; }

private:
    std::optional<RunRecord> newest_where(const char* sql, const std::string& job_id);

    std::filesystem::path path_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;  // nullptr once closed
    bool started_afresh_ = false;
};

namespace job_store {

// The outcome of a run: blocked when a reason is given, else stopped, partial, ok.
Outcome outcome_for(const Stats& stats, const std::string& blocked_reason = "");

// "ok", "partial", "blocked" or "stopped".
const char* outcome_word(Outcome outcome);
// The outcome a stored word names, or nothing for a word that names none.
std::optional<Outcome> outcome_from_word(std::string_view word);

// "never", "just now", "%d minutes ago", "%d hours ago" or "%d days ago" (singular for 1).
std::string describe_age(std::optional<double> ts);
// The same, as seen at the moment `now`.
std::string describe_age(std::optional<double> ts, double now);

// The failures text as stored: a one-line JSON array of [path, reason] pairs, the first
// MAX_FAILURES_KEPT of them, ", " between elements, non-ASCII written as is and invalid UTF-8
// replaced rather than dropped.
std::string _failures_text(const std::vector<FailurePair>& failures);

}  // namespace job_store
}  // namespace strandkeep

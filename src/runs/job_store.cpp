/*
 * Keeps the run history in one SQLite connection, guarded by the store's mutex, and turns
 * outcomes, failure lists and ages into text. The constructor opens the file, moves aside one
 * SQLite reports as not a database or damaged, and throws if no connection results. After that
 * each operation takes the lock, prepares a self-finalizing statement, binds its values and steps
 * it, and a database error ends as a log line or an empty result, not an exception. `record`
 * writes the columns that `read_row` later reads back by position. `failures_of` parses the JSON
 * text that `_failures_text` builds.
 */
#include "runs/job_store.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/logging.h"
#include "base/path_text.h"

namespace strandkeep {
namespace job_store {

// Run at each open, so it must stay harmless on a database that already has its tables. The first
// index serves the newest-run queries of one job, the second the list over all jobs and the trim
// in `record`.
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job_id TEXT NOT NULL,"
    " job_name TEXT NOT NULL,"
    " started_at REAL NOT NULL,"
    " finished_at REAL NOT NULL,"
    " seconds REAL NOT NULL,"
    " outcome TEXT NOT NULL,"
    " reason TEXT,"
    " scanned INTEGER NOT NULL DEFAULT 0,"
    " new_files INTEGER NOT NULL DEFAULT 0,"
    " updated INTEGER NOT NULL DEFAULT 0,"
    " archived INTEGER NOT NULL DEFAULT 0,"
    " unchanged INTEGER NOT NULL DEFAULT 0,"
    " failed INTEGER NOT NULL DEFAULT 0,"
    " bytes_copied INTEGER NOT NULL DEFAULT 0,"
    " failures TEXT,"
    " destination TEXT"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_runs_job ON runs (job_id, started_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_runs_time ON runs (started_at DESC);";

}  // namespace job_store

namespace {

auto log() { return logging::get("job_store"); }

// `read_row` reads these columns by position, so a column added or moved here must change there
// too. The trailing space lets a WHERE or ORDER BY clause be appended directly.
constexpr const char* SELECT_COLUMNS =
    "SELECT id, job_id, job_name, started_at, finished_at, seconds, outcome, reason, scanned,"
    " new_files, updated, archived, unchanged, failed, bytes_copied, failures, destination"
    " FROM runs ";

// A prepared statement that finalizes itself.
class Statement {
public:
    // After `close` the store passes a null connection; turning that into an ordinary error lets
    // callers handle a closed store and a failed prepare with the same `ok` test.
    Statement(sqlite3* db, const char* sql) {
        if (db == nullptr) {
            error_ = "the history database is closed";
            return;
        }
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            // Copied at once, because SQLite may overwrite its message buffer on the next call on
            // the connection.
            error_ = sqlite3_errmsg(db);
            stmt_ = nullptr;
        }
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no special case. The
    // store's methods declare the lock before the statement, so the statement is finalized while
    // the mutex is still held.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    const std::string& error() const { return error_; }
    sqlite3_stmt* get() const { return stmt_; }

    // Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary
    // string may be passed and die before the step.
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
    // Callers cast other integer types to `std::int64_t` first: a plain `int` converts equally
    // well to this overload and to the `double` one, and the call would be ambiguous.
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
};

// Keeps NULL apart from an empty text. The type is asked first, since reading the text may convert
// the value, and the byte count after the text, so that it measures the converted form.
std::optional<std::string> optional_text(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string text(sqlite3_stmt* stmt, int column) { return optional_text(stmt, column).value_or(""); }

// The row the statement currently points at, in SELECT_COLUMNS order.
RunRecord read_row(sqlite3_stmt* stmt) {
    RunRecord row;
    row.id = sqlite3_column_int64(stmt, 0);
    row.job_id = text(stmt, 1);
    row.job_name = text(stmt, 2);
    row.started_at = sqlite3_column_double(stmt, 3);
    row.finished_at = sqlite3_column_double(stmt, 4);
    row.seconds = sqlite3_column_double(stmt, 5);
    row.outcome = text(stmt, 6);
    // Reason, failures and destination are the columns the schema lets be NULL, so they stay
    // optional; NULL in the other text columns would read as "".
    row.reason = optional_text(stmt, 7);
    row.scanned = sqlite3_column_int64(stmt, 8);
    row.new_files = sqlite3_column_int64(stmt, 9);
    row.updated = sqlite3_column_int64(stmt, 10);
    row.archived = sqlite3_column_int64(stmt, 11);
    row.unchanged = sqlite3_column_int64(stmt, 12);
    row.failed = sqlite3_column_int64(stmt, 13);
    row.bytes_copied = sqlite3_column_int64(stmt, 14);
    row.failures = optional_text(stmt, 15);
    row.destination = optional_text(stmt, 16);
    return row;
}

// One JSON string in the stored form: non-ASCII as is, invalid UTF-8 replaced by U+FFFD.
std::string json_string(const std::string& value) {
    // The default error handler would throw on invalid UTF-8, and `record` does not catch.
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Thrown out of the constructor, so `~JobStore` does not run; `open_database` has by then closed
// the connection that failed.
[[noreturn]] void fail_open(const std::filesystem::path& path, const std::string& what) {
    throw std::runtime_error(
        "The run history database " + path_text::to_text(path) + " could not be opened: " + what +
        ".\nMake sure its folder is writable; if the file is damaged or is not a "
        "history database, move it away and start the program again to create a new one.");
}

// An open connection with the schema in place, or the SQLite result code and text of the failure.
struct Opened {
    // Set when the schema is in place, and null after any failure; the constructor tests this, not
    // `code`.
    sqlite3* db = nullptr;
    int code = SQLITE_OK;
    std::string what;
};

Opened open_database(const std::string& name, const job_store::Options& options) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    Opened opened;
    sqlite3* db = nullptr;
    opened.code = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (opened.code != SQLITE_OK) {
        // A failed open usually still hands back a connection, which holds the error text and must
        // be closed. It is null when SQLite could not allocate it.
        opened.what = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return opened;
    }
    // Set before the schema runs, so that step waits for a lock as well. 5.0 seconds become 5000
    // ms; a negative setting becomes 0, which means no waiting.
    const double wait_ms = std::max(0.0, options.busy_timeout_seconds) * 1000;
    sqlite3_busy_timeout(db, static_cast<int>(std::lround(wait_ms)));
    char* message = nullptr;
    // SQLite opens files lazily: a file that is not a database usually passes the open above and
    // is first noticed here, when the schema makes SQLite read it.
    opened.code = sqlite3_exec(db, job_store::SCHEMA, nullptr, nullptr, &message);
    if (opened.code != SQLITE_OK) {
        // The text is copied before `message` is freed and the connection closed, as both own the
        // memory it comes from.
        opened.what = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        sqlite3_close(db);
        return opened;
    }
    opened.db = db;
    return opened;
}

// Only a file that is not a database, or a damaged one, is given up; a locked or forbidden one
// may well be fine and is never touched.
bool not_a_database(int code) {
    // An extended result code carries its primary code in the low byte: SQLITE_CORRUPT_INDEX is
    // 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

JobStore::JobStore(const std::filesystem::path& path, job_store::Options options) : path_(path) {
    std::error_code ignored;
    // Must be asked before the open, which creates a missing file.
    const bool existed = file_io::target_status(path, ignored).kind != file_io::Kind::missing;
    const std::string name = path_text::to_text(path);
    Opened opened = open_database(name, options);
    // A failure such as a lock or a refused permission skips this block and throws below, leaving
    // the file where it is.
    if (opened.db == nullptr && existed && not_a_database(opened.code)) {
        std::filesystem::path kept = path;
        kept += job_store::BROKEN_SUFFIX;
        if (const auto error = file_io::rename(path, kept, true)) {
            fail_open(path, opened.what + "; moving it aside failed: " + error.message());
        }
        log()->warn("The history database {} could not be read ({}); it was kept as {} and a new "
                    "one was started.", name, opened.what, path_text::to_text(kept));
        started_afresh_ = true;
        // One retry, now that the old file is out of the way; if this fails too, the constructor
        // throws.
        opened = open_database(name, options);
    }
    if (opened.db == nullptr) {
        fail_open(path, opened.what);
    }
    db_ = opened.db;
    if (!existed || started_afresh_) {
        log()->info("Created the history database: {}", name);
    }
}

JobStore::~JobStore() { close(); }

void JobStore::close() {
    std::lock_guard lock(mutex_);
    if (db_ != nullptr) {
        // Each operation finalizes its statements before it gives up the mutex, so none is open
        // here. The null pointer makes a second `close` do nothing and later operations fail in
        // `Statement`.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void JobStore::record(const Job& job, const Stats& stats, Outcome outcome, const std::string& reason) {
    std::vector<FailurePair> failures;
    // With 60 failures, 50 pairs are stored, while the `failed` column still gets the full
    // `stats.failed`.
    const std::size_t kept = std::min<std::size_t>(stats.failures.size(), job_store::MAX_FAILURES_KEPT);
    failures.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        failures.emplace_back(stats.failures[i].first, stats.failures[i].second);
    }
    const std::string failures_text = job_store::_failures_text(failures);

    // Taken after the JSON text is built, so a reader on another thread waits just for the
    // database work.
    std::lock_guard lock(mutex_);
    Statement insert(db_,
                     "INSERT INTO runs (job_id, job_name, started_at, finished_at, seconds, outcome,"
                     " reason, scanned, new_files, updated, archived, unchanged, failed, bytes_copied,"
                     " failures, destination)"
                     " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert.ok()) {
        log()->error("Could not write the run history: {}", insert.error());
        return;
    }
    insert.bind(1, job.id);
    insert.bind(2, job.name);
    insert.bind(3, stats.started_at);
    // Derived from the duration, not from the clock: a start of 1000.0 and 12.5 seconds give
    // 1012.5.
    insert.bind(4, stats.started_at + stats.seconds);
    insert.bind(5, stats.seconds);
    insert.bind(6, std::string(job_store::outcome_word(outcome)));
    // An empty reason is stored as empty text, not NULL, so it reads back as a present but empty
    // string.
    insert.bind(7, reason);
    insert.bind(8, static_cast<std::int64_t>(stats.scanned));
    insert.bind(9, static_cast<std::int64_t>(stats.new_));
    insert.bind(10, static_cast<std::int64_t>(stats.updated));
    insert.bind(11, static_cast<std::int64_t>(stats.archived));
    insert.bind(12, static_cast<std::int64_t>(stats.unchanged));
    insert.bind(13, static_cast<std::int64_t>(stats.failed));
    insert.bind(14, static_cast<std::int64_t>(stats.bytes_copied));
    insert.bind(15, failures_text);
    insert.bind(16, job.destination);
    // An INSERT yields no rows, so SQLITE_DONE is its success. Without an explicit transaction it
    // is committed here, and a trim that fails later cannot undo it.
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        log()->error("Could not write the run history: {}", sqlite3_errmsg(db_));
        return;
    }

    // Keep the newest rows over all jobs together; a failed trim is tried again next time.
    Statement trim(db_,
                   "DELETE FROM runs WHERE id NOT IN"
                   " (SELECT id FROM runs ORDER BY started_at DESC LIMIT ?)");
    if (trim.ok()) {
        trim.bind(1, static_cast<std::int64_t>(job_store::KEEP_RUNS));
        sqlite3_step(trim.get());
    }
}

// `sql` needs the SELECT_COLUMNS list, a single placeholder for the job id and newest-first order,
// as the first row is taken. It locks the non-recursive mutex itself, so a caller must not hold
// it.
std::optional<RunRecord> JobStore::newest_where(const char* sql, const std::string& job_id) {
    std::lock_guard lock(mutex_);
    Statement query(db_, sql);
    if (!query.ok()) {
        return std::nullopt;
    }
    query.bind(1, job_id);
    if (sqlite3_step(query.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return read_row(query.get());
}

std::optional<RunRecord> JobStore::last_run(const std::string& job_id) {
    static const std::string sql =
        std::string(SELECT_COLUMNS) + "WHERE job_id = ? ORDER BY started_at DESC LIMIT 1";
    return newest_where(sql.c_str(), job_id);
}

// Both bounds are inclusive: with runs at 100, 200 and 300, the window 150 to 250 gives the one at
// 200. It has three placeholders, so `newest_where` does not fit.
std::optional<RunRecord> JobStore::last_run_between(const std::string& job_id, double from, double to) {
    static const std::string sql = std::string(SELECT_COLUMNS) +
                                   "WHERE job_id = ? AND started_at >= ? AND started_at <= ?"
                                   " ORDER BY started_at DESC LIMIT 1";
    std::lock_guard lock(mutex_);
    Statement query(db_, sql.c_str());
    if (!query.ok()) {
        return std::nullopt;
    }
    query.bind(1, job_id);
    query.bind(2, from);
    query.bind(3, to);
    if (sqlite3_step(query.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return read_row(query.get());
}

std::optional<RunRecord> JobStore::last_success(const std::string& job_id) {
    // The words in the SQL must match `job_store::OK` and `job_store::PARTIAL`, which `record`
    // stores.
    static const std::string sql = std::string(SELECT_COLUMNS) +
                                   "WHERE job_id = ? AND outcome IN ('ok', 'partial')"
                                   " ORDER BY started_at DESC LIMIT 1";
    return newest_where(sql.c_str(), job_id);
}

std::vector<RunRecord> JobStore::recent(const std::optional<std::string>& job_id, int limit) {
    static const std::string for_job =
        std::string(SELECT_COLUMNS) + "WHERE job_id = ? ORDER BY started_at DESC LIMIT ?";
    static const std::string for_all =
        std::string(SELECT_COLUMNS) + "ORDER BY started_at DESC LIMIT ?";
    // An id that is present but empty also means all jobs.
    const bool one_job = job_id.has_value() && !job_id->empty();

    std::lock_guard lock(mutex_);
    Statement query(db_, one_job ? for_job.c_str() : for_all.c_str());
    if (!query.ok()) {
        return {};
    }
    if (one_job) {
        query.bind(1, *job_id);
    }
    // The limit is the second placeholder when a job id comes before it, else the first. SQLite
    // treats a negative limit as no limit.
    query.bind(one_job ? 2 : 1, static_cast<std::int64_t>(limit));
    std::vector<RunRecord> rows;
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(query.get())) == SQLITE_ROW) {
        rows.push_back(read_row(query.get()));
    }
    // The loop also ends on an error; the rows read so far are then dropped, so a caller does not
    // take a cut-off list for the whole history.
    if (status != SQLITE_DONE) {
        return {};
    }
    return rows;
}

std::vector<FailurePair> JobStore::failures_of(const std::optional<RunRecord>& row) {
    if (!row || !row->failures || row->failures->empty()) {
        return {};
    }
    // With exceptions off, damaged text gives a discarded value, which is not an array and so
    // fails the next test.
    const auto parsed = nlohmann::json::parse(*row->failures, nullptr, false);
    if (!parsed.is_array()) {
        return {};
    }
    std::vector<FailurePair> pairs;
    for (const auto& entry : parsed) {
        // The size is tested before the elements are indexed, because indexing a const array past
        // its end is undefined. One malformed entry discards the whole list.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
            return {};  // not a list this program wrote: treat as damaged
        }
        pairs.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
    }
    return pairs;
}

namespace job_store {

std::string _failures_text(const std::vector<FailurePair>& failures) {
    // Written element by element: the stored form has ", " between elements at both levels,
    // which nlohmann's compact dump does not produce.
    std::string out = "[";
    const std::size_t kept = std::min<std::size_t>(failures.size(), MAX_FAILURES_KEPT);
    for (std::size_t i = 0; i < kept; ++i) {
        if (i > 0) {
            out += ", ";
        }
        // Two failures come out as [["a.txt", "in use"], ["b.txt", "denied"]], and none as [].
        out += "[" + json_string(failures[i].first) + ", " + json_string(failures[i].second) + "]";
    }
    out += "]";
    return out;
}

// The order of the tests decides: a run that was stopped after 3 files failed counts as stopped,
// not partial.
Outcome outcome_for(const Stats& stats, const std::string& blocked_reason) {
    if (!blocked_reason.empty()) {
        return Outcome::blocked;
    }
    if (stats.stopped) {
        return Outcome::stopped;
    }
    if (stats.failed > 0) {
        return Outcome::partial;
    }
    return Outcome::ok;
}

const char* outcome_word(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok:
        return OK;
    case Outcome::partial:
        return PARTIAL;
    case Outcome::blocked:
        return BLOCKED;
    case Outcome::stopped:
        return STOPPED;
    }
    return OK;  // not reached: every value is named above
}

std::optional<Outcome> outcome_from_word(std::string_view word) {
    // Compares against `outcome_word`, so both directions share one set of words. A new outcome
    // must be added to this list or its stored word reads as nothing. The match is exact, so "OK"
    // names none.
    for (const Outcome outcome : {Outcome::ok, Outcome::partial, Outcome::blocked, Outcome::stopped}) {
        if (word == outcome_word(outcome)) {
            return outcome;
        }
    }
    return std::nullopt;
}

namespace {

// "1 day ago", "2 days ago": whole units, rounded down, singular only for one.
std::string ago(double units, const char* unit) {
    const auto count = static_cast<long long>(std::floor(units));
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s") + " ago";
}

}  // namespace

std::string describe_age(std::optional<double> ts) { return describe_age(ts, clock::now()); }

std::string describe_age(std::optional<double> ts, double now) {
    // A timestamp of 0 counts as no run at all.
    if (!ts || *ts == 0.0) {
        return "never";
    }
    // A moment that lies ahead of `now`, as after the clock was set back, gets age 0 and reads
    // "just now".
    const double age = std::max(0.0, now - *ts);
    if (age < 90) {
        return "just now";
    }
    // Each limit is at least one whole unit of the next wording, so a count of 0 cannot appear: 90
    // seconds are 1.5 minutes and give "1 minute ago", 3599 give "59 minutes ago", 7200 give "2
    // hours ago".
    if (age < 3600) {
        return ago(age / 60, "minute");
    }
    if (age < 86400) {
        return ago(age / 3600, "hour");
    }
    return ago(age / 86400, "day");
}

}  // namespace job_store
}  // namespace strandkeep

/*
 * Runs a SQLite-backed run history through real database files in a temporary folder and checks
 * what ends up on disk, in the log and in the values read back. Most tests open a JobStore on the
 * fixture's path, write rows with record and read them through last_run, last_success or recent.
 * Where the store's own calls could not produce a state, a separate raw SQLite connection to the
 * same file inserts rows, holds locks or reads the schema. Log expectations depend on a capture
 * being created before the call that logs. The remaining tests check the free functions for
 * outcomes, ages and failure text without a database.
 */
#include "runs/job_store.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/clock.h"
#include "base/path_text.h"
#include "support/test_support.h"

using namespace strandkeep;

namespace strandkeep {
// Failed expectations name outcomes by their words.
void PrintTo(Outcome outcome, std::ostream* out) { *out << job_store::outcome_word(outcome); }
}  // namespace strandkeep
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The fixed destination is what RecordMapsEveryColumn expects to read back from the destination
// column.
Job make_job(const std::string& id, const std::string& name = "Documents") {
    Job job;
    job.id = id;
    job.name = name;
    job.destination = "/media/backup";
    return job;
}

// Leaves the counters other than failed, and the failure list, at their defaults, so a test that
// needs them sets them on the result.
Stats make_stats(double started_at, int failed = 0, bool stopped = false) {
    Stats stats;
    stats.started_at = started_at;
    stats.seconds = 2.5;
    stats.failed = failed;
    stats.stopped = stopped;
    return stats;
}

// Runs one SQL text against the file directly and gives the first column of each row.
std::vector<std::string> query_file(const std::filesystem::path& path, const std::string& sql) {
    // Opens its own connection, so the result shows what is in the file and not what a JobStore
    // reports about it.
    sqlite3* db = nullptr;
    sqlite3_open(path_text::to_text(path).c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> out;
    // SQL that does not prepare gives an empty vector, which then fails an expectation that lists
    // rows.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            // A NULL column gets a visible marker, because building a string from a null pointer
            // is undefined and an empty string would look like stored empty text.
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<NULL>");
        }
    }
    // The statement has to go before the connection: sqlite3_close refuses to close while a
    // statement is still open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// Another program reading the database: it holds a read lock until `release`, so no writer can
// commit meanwhile.
class ReaderHoldingALock {
public:
    // The runs table must already exist, or the SELECT does not prepare and no lock is taken.
    // Tests therefore construct the JobStore first.
    explicit ReaderHoldingALock(const std::filesystem::path& path) {
        sqlite3_open(path_text::to_text(path).c_str(), &db_);
        // BEGIN takes no lock by itself, but it makes the read lock taken by the later step last
        // until COMMIT. That matters with an empty table, where the step finishes at once and
        // would otherwise give the lock back.
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "SELECT id FROM runs", -1, &stmt_, nullptr);
        sqlite3_step(stmt_);  // the read lock is taken here and held while the statement is open
    }
    ~ReaderHoldingALock() { release(); }
    // Can be called twice, since both pointers are nulled: the tests release early and the
    // destructor calls it again. The statement is finalized before the COMMIT and the close.
    void release() {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        if (db_ != nullptr) {
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// GoogleTest builds a new fixture for each test, so tests share no database. A store local to a
// test body is destroyed before these members are.
class JobStoreTest : public testing::Test {
protected:
    testkit::TempDir dir;
    // Initialized from dir, so it must stay declared after it.
    std::filesystem::path db_path = dir / "history.db";
};

}  // namespace

TEST_F(JobStoreTest, NewDatabaseGetsSchemaAndLogLineExistingOneKeepsRows) {
    {
        // Must exist before the store is constructed, because the creation line is logged by the
        // constructor.
        testkit::LogCapture capture;
        JobStore store(db_path);
        EXPECT_THAT(capture.lines(),
                    ElementsAre("INFO job_store: Created the history database: " + db_path.string()));
        // Gives the reopened store below a row to find, which proves that opening an existing file
        // does not recreate the table.
        store.record(make_job("job-a"), make_stats(1000), Outcome::ok);
    }
    // Ordering by cid pins the column order as well as the names, so adding or moving a column
    // means changing this list.
    EXPECT_THAT(query_file(db_path, "SELECT name FROM pragma_table_info('runs') ORDER BY cid"),
                ElementsAre("id", "job_id", "job_name", "started_at", "finished_at", "seconds",
                            "outcome", "reason", "scanned", "new_files", "updated", "archived",
                            "unchanged", "failed", "bytes_copied", "failures", "destination"));
    // The name filter leaves out indexes that SQLite creates by itself, whose names start with
    // sqlite_autoindex.
    EXPECT_THAT(query_file(db_path, "SELECT name FROM sqlite_master WHERE type = 'index'"
                                    " AND name LIKE 'idx_%' ORDER BY name"),
                ElementsAre("idx_runs_job", "idx_runs_time"));

    testkit::LogCapture capture;
    JobStore reopened(db_path);
    EXPECT_TRUE(capture.lines().empty());
    ASSERT_TRUE(reopened.last_run("job-a").has_value());
}

TEST_F(JobStoreTest, RecordMapsEveryColumn) {
    JobStore store(db_path);
    // The start and the duration are exact binary fractions, so the finish time is their plain
    // sum: 1000.25 + 4.5 = 1004.75.
    Stats stats = make_stats(1000.25, 3);
    stats.seconds = 4.5;
    stats.scanned = 10;
    stats.new_ = 2;
    stats.updated = 3;
    stats.archived = 4;
    stats.unchanged = 5;
    // Larger than a 32-bit integer can hold (4294967295), so a narrowing anywhere between writing
    // and reading would show.
    stats.bytes_copied = 12345678901LL;
    store.record(make_job("job-a", "Fotos"), stats, Outcome::partial);

    const auto row = store.last_run("job-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->job_name, "Fotos");
    EXPECT_DOUBLE_EQ(row->started_at, 1000.25);
    EXPECT_DOUBLE_EQ(row->finished_at, 1004.75);
    EXPECT_DOUBLE_EQ(row->seconds, 4.5);
    EXPECT_EQ(row->outcome, "partial");
    // A record call without a reason stores empty text, not NULL; a NULL reason would read back as
    // an empty optional.
    EXPECT_EQ(row->reason, "");
    EXPECT_EQ(std::make_tuple(row->scanned, row->new_files, row->updated, row->archived, row->unchanged,
                              row->failed, row->bytes_copied),
              std::make_tuple(10, 2, 3, 4, 5, 3, 12345678901LL));
    // The failed count is 3 while the list is empty: the count is taken from the stats and not
    // from the length of the list.
    EXPECT_EQ(row->failures, "[]");
    EXPECT_EQ(row->destination, "/media/backup");
}

TEST_F(JobStoreTest, FailuresKeepTheFirstFiftyPairsAndTheFullCount) {
    JobStore store(db_path);
    Stats stats = make_stats(1000, 120);
    for (int i = 0; i < 120; ++i) {
        stats.failures.emplace_back("file" + std::to_string(i), "Permission denied");
    }
    store.record(make_job("job-a"), stats, Outcome::partial);

    const auto row = store.last_run("job-a");
    ASSERT_TRUE(row.has_value());
    // The count stays at 120 although 50 pairs are stored, so the length of the list must not be
    // used as the number of failures.
    EXPECT_EQ(row->failed, 120);
    const auto pairs = JobStore::failures_of(row);
    ASSERT_EQ(pairs.size(), 50u);
    // Together the two ends show that the cut drops the later pairs: file0 to file49 stay, file50
    // to file119 go.
    EXPECT_EQ(pairs.front(), FailurePair("file0", "Permission denied"));
    EXPECT_EQ(pairs.back(), FailurePair("file49", "Permission denied"));
}

TEST(JobStoreFailuresText, OneLineWithBlanksNonAsciiAsIsInvalidUtf8Replaced) {
    // The exact spacing and escaping are pinned here. Quotes and line breaks are escaped, which
    // keeps the text on one line, while non-ASCII letters are written as they are.
    EXPECT_EQ(job_store::_failures_text({}), "[]");
    EXPECT_EQ(job_store::_failures_text({{"a/b.txt", "x"}, {"Grüße \"q\"\n", "日本"}}),
              "[[\"a/b.txt\", \"x\"], [\"Grüße \\\"q\\\"\\n\", \"日本\"]]");
    // A path that is not valid UTF-8 keeps its entry, with the bad byte replaced.
    EXPECT_EQ(job_store::_failures_text({{"bad\xff.txt", "x"}}), "[[\"bad\xEF\xBF\xBD.txt\", \"x\"]]");
}

TEST_F(JobStoreTest, TheNewestFiveHundredSurviveOverAllJobs) {
    { JobStore create(db_path); }
    // 499 rows written in one transaction; the other job's single run is the oldest, though it
    // is not the first row written.
    std::string fill = "BEGIN;";
    // The busy rows start at 10000 to 10499, and row 250 alone starts at 5000. Pruning by
    // insertion order would drop row 0, pruning by start time drops row 250, so the two can be
    // told apart.
    for (int i = 0; i < 499; ++i) {
        const bool quiet = i == 250;
        fill += "INSERT INTO runs (job_id, job_name, started_at, finished_at, seconds, outcome) VALUES ('" +
                std::string(quiet ? "job-quiet" : "job-busy") + "', 'x', " +
                std::to_string(quiet ? 5000 : 10000 + i) + ", 0, 0, 'ok');";
    }
    fill += "COMMIT;";
    sqlite3* db = nullptr;
    sqlite3_open(path_text::to_text(db_path).c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    JobStore store(db_path);
    store.record(make_job("job-busy"), make_stats(20000), Outcome::ok);  // the 500th run
    // The limit of 1000 lies above the cap, so the size reflects the rows stored and not the limit
    // of the query.
    EXPECT_EQ(store.recent(std::nullopt, 1000).size(), 500u);
    ASSERT_TRUE(store.last_run("job-quiet").has_value());

    store.record(make_job("job-busy"), make_stats(20001), Outcome::ok);  // the 501st run
    const auto all = store.recent(std::nullopt, 1000);
    EXPECT_EQ(all.size(), 500u);
    EXPECT_FALSE(store.last_run("job-quiet").has_value());
    // The row with i = 0 is now the oldest, which confirms that exactly the quiet job's row was
    // removed.
    EXPECT_DOUBLE_EQ(all.back().started_at, 10000);
    EXPECT_DOUBLE_EQ(all.front().started_at, 20001);
}

TEST_F(JobStoreTest, QueriesPickTheNewestByStartTime) {
    JobStore store(db_path);
    const Job job = make_job("job-a");
    // The start times are written out of order (100, 300, 200, 400), so a query that went by row
    // id would give other answers than one that goes by start time.
    store.record(job, make_stats(100), Outcome::ok);
    store.record(job, make_stats(300, 0, true), Outcome::stopped);
    store.record(job, make_stats(200), Outcome::partial);  // written late, started earlier
    store.record(job, make_stats(400), Outcome::blocked, "The backup disk is not connected.");
    store.record(make_job("job-b"), make_stats(500), Outcome::ok);

    EXPECT_DOUBLE_EQ(store.last_run("job-a")->started_at, 400);
    EXPECT_EQ(store.last_run("job-a")->reason, "The backup disk is not connected.");
    // A partial run counts as a success here, while the stopped run at 300 and the blocked one at
    // 400 are passed over. That leaves 100 and 200, and the newer one wins.
    EXPECT_DOUBLE_EQ(store.last_success("job-a")->started_at, 200);
    EXPECT_FALSE(store.last_run("job-none").has_value());

    std::vector<double> starts;
    // An empty job id means no filter, the same as nullopt, so the run of job-b at 500 comes
    // first.
    for (const auto& row : store.recent(std::string(), 3)) {
        starts.push_back(row.started_at);
    }
    EXPECT_THAT(starts, ElementsAre(500, 400, 300));
    starts.clear();
    for (const auto& row : store.recent(std::string("job-a"))) {
        starts.push_back(row.started_at);
    }
    EXPECT_THAT(starts, ElementsAre(400, 300, 200, 100));
}

TEST_F(JobStoreTest, FailuresOfToleratesMissingAndDamagedText) {
    RunRecord row;
    EXPECT_TRUE(JobStore::failures_of(std::nullopt).empty());
    // In turn: NULL, empty text, JSON cut off in the middle, an object where a list is expected,
    // and a list whose entries are not pairs. Each reads as no failures instead of throwing.
    for (const auto& text :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("[[\"a\", "), std::optional<std::string>("{\"a\": 1}"),
          std::optional<std::string>("[1, 2]")}) {
        row.failures = text;
        EXPECT_TRUE(JobStore::failures_of(row).empty()) << text.value_or("<NULL>");
    }
    row.failures = "[[\"a\", \"b\"]]";
    EXPECT_THAT(JobStore::failures_of(row), ElementsAre(FailurePair("a", "b")));
}

TEST_F(JobStoreTest, ARowWrittenWithNullFailuresReadsAsNoFailures) {
    { JobStore store(db_path); }
    // The raw INSERT leaves out reason and failures, so both become NULL, a state that record did
    // not produce in the tests above, where it stored empty text and an empty list.
    sqlite3* db = nullptr;
    sqlite3_open(path_text::to_text(db_path).c_str(), &db);
    sqlite3_exec(db,
                 "INSERT INTO runs (job_id, job_name, started_at, finished_at, seconds, outcome)"
                 " VALUES ('job-a', 'A', 1, 1, 0, 'ok')",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);

    JobStore store(db_path);
    const auto row = store.last_run("job-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->failures.has_value());
    EXPECT_FALSE(row->reason.has_value());
    EXPECT_TRUE(JobStore::failures_of(row).empty());
}

TEST_F(JobStoreTest, AfterCloseWritesLogAndReadsGiveNothing) {
    JobStore store(db_path);
    store.record(make_job("job-a"), make_stats(100), Outcome::ok);
    store.close();
    store.close();  // a second close does nothing

    testkit::LogCapture capture;
    // Recording on a closed store logs an error and returns, so a caller sees no exception. The
    // reads below likewise return empty results.
    store.record(make_job("job-a"), make_stats(200), Outcome::ok);
    EXPECT_TRUE(capture.contains("ERROR job_store: Could not write the run history: "));
    EXPECT_FALSE(store.last_run("job-a").has_value());
    EXPECT_FALSE(store.last_success("job-a").has_value());
    EXPECT_TRUE(store.recent().empty());
}

TEST_F(JobStoreTest, OpeningFailuresSayWhatHappenedAndHowToFixIt) {
    // SQLite can create a missing file but not a missing folder, so the open itself fails and the
    // constructor has to throw.
    const std::filesystem::path missing_folder = dir / "no-such-folder" / "history.db";
    try {
        JobStore store(missing_folder);
        ADD_FAILURE() << "opened " << missing_folder;
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(missing_folder.string()));
        EXPECT_THAT(error.what(), HasSubstr("move it away"));
    }
}

TEST_F(JobStoreTest, AFileThatIsNotADatabaseIsMovedAsideAndANewOneStarted) {
    const std::filesystem::path kept = dir / "history.db.broken";
    // The spoil functions capture the fixture by reference and run inside the loop, after the old
    // database has been removed.
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"not a database", [&] { testkit::write_file(db_path, std::string(4096, 'x')); }},
        {"damaged schema page",
         [&] {
             { JobStore store(db_path); }
             std::string bytes = testkit::read_file(db_path);
             // The 100 bytes before this stay intact, so SQLite still recognizes the file as a
             // database and fails later, when it reads the schema. The first case already fails on
             // the file header.
             bytes.replace(100, 8, std::string(8, '\xff'));  // the first page's b-tree header
             testkit::write_file(db_path, bytes);
         }},
    };
    for (const auto& c : cases) {
        // The previous round leaves a healthy database behind, which must go before the next file
        // is spoiled. In the first round there is nothing to remove, and that is not an error.
        std::filesystem::remove(db_path);
        // An older file already stands under the target name, so the check below also proves that
        // the move replaces it.
        testkit::write_file(kept, "an older broken history");
        c.spoil();
        // Read before the store is constructed, because the constructor moves the file away.
        const std::string spoiled = testkit::read_file(db_path);
        testkit::LogCapture capture;
        JobStore store(db_path);
        EXPECT_TRUE(store.started_afresh()) << c.what;
        EXPECT_EQ(testkit::read_file(kept), spoiled) << c.what;
        EXPECT_TRUE(capture.contains("WARNING job_store: The history database")) << c.what;
        store.record(make_job("job-1"), make_stats(1000.0), Outcome::ok);
        EXPECT_TRUE(store.last_run("job-1").has_value()) << c.what;
    }
    // The file left by the last round is a good one, so opening it again must not report a fresh
    // start.
    JobStore healthy(db_path);
    EXPECT_FALSE(healthy.started_afresh());
}

TEST_F(JobStoreTest, ALockedDatabaseIsNeverMovedAndOpeningFailsAfterTheBusyTimeOut) {
    { JobStore(db_path).record(make_job("job-1"), make_stats(1000.0), Outcome::ok); }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_text::to_text(db_path).c_str(), &other), SQLITE_OK);
    // An exclusive lock shuts out readers too, so the store cannot even look at the schema. It
    // must tell this apart from damage, or a good history would be moved aside.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        // 50 milliseconds keep the test short, as the lock is held for the whole wait.
        JobStore store(db_path, job_store::Options{.busy_timeout_seconds = 0.05});
        ADD_FAILURE() << "opened a locked database";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(db_path.string()));
        EXPECT_THAT(error.what(), HasSubstr("locked"));
    }
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_FALSE(std::filesystem::exists(dir / "history.db.broken"));
    // With the lock gone, the same file opens normally and still has its row.
    JobStore store(db_path);
    EXPECT_FALSE(store.started_afresh());
    EXPECT_TRUE(store.last_run("job-1").has_value());
}

TEST_F(JobStoreTest, RecordWaitsForAReaderWithinTheBusyTimeOut) {
    JobStore store(db_path, job_store::Options{.busy_timeout_seconds = 30.0});
    ReaderHoldingALock reader(db_path);
    testkit::LogCapture capture;
    // The reader lets go while the record waits; the time-out only bounds the wait.
    std::thread other_program([&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.release();
    });
    // Blocks this thread until the reader releases its lock after about 100 ms, far below the 30
    // seconds allowed.
    store.record(make_job("job-1"), make_stats(1000.0), Outcome::ok);
    // Joining first makes sure the other thread is done with the reader before its destructor
    // calls release again.
    other_program.join();
    EXPECT_FALSE(capture.contains("Could not write the run history"));
    EXPECT_TRUE(store.last_run("job-1").has_value());
}

TEST_F(JobStoreTest, RecordGivesUpAfterTheBusyTimeOutAndLogsIt) {
    JobStore store(db_path, job_store::Options{.busy_timeout_seconds = 0.05});
    ReaderHoldingALock reader(db_path);
    testkit::LogCapture capture;
    // The reader keeps its lock throughout, so the wait runs out. The run is lost, and the log
    // line is the sole sign of it, since record does not throw.
    store.record(make_job("job-1"), make_stats(1000.0), Outcome::ok);
    EXPECT_TRUE(capture.contains("Could not write the run history: database is locked"));
    reader.release();
    EXPECT_FALSE(store.last_run("job-1").has_value());
}

TEST(JobStoreOutcome, FirstMatchingRuleDecides) {
    struct Case {
        std::string reason;
        bool stopped;
        int failed;
        Outcome expected;
    };
    // The first row meets all three conditions and the second meets two, which fixes the order: a
    // reason beats stopped, and stopped beats failed files.
    const Case cases[] = {
        {"disk gone", true, 3, Outcome::blocked},
        {"", true, 3, Outcome::stopped},
        {"", false, 1, Outcome::partial},
        {"", false, 0, Outcome::ok},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(job_store::outcome_for(make_stats(1, c.failed, c.stopped), c.reason), c.expected)
            << c.reason << " " << c.stopped << " " << c.failed;
    }
}

TEST_F(JobStoreTest, EachOutcomeIsStoredAsItsWordAndReadBack) {
    struct Case {
        Outcome outcome;
        std::string word;
    };
    const Case cases[] = {{Outcome::ok, "ok"},
                          {Outcome::partial, "partial"},
                          {Outcome::blocked, "blocked"},
                          {Outcome::stopped, "stopped"}};
    JobStore store(db_path);
    for (const auto& c : cases) {
        // A job id per outcome means that last_run can find just the row written in this round,
        // although the start times are equal.
        store.record(make_job("job-" + c.word), make_stats(100), c.outcome);
        const auto row = store.last_run("job-" + c.word);
        ASSERT_TRUE(row.has_value()) << c.word;
        EXPECT_EQ(row->outcome, c.word);
        EXPECT_EQ(job_store::outcome_word(c.outcome), c.word);
        EXPECT_EQ(job_store::outcome_from_word(row->outcome), c.outcome) << c.word;
    }
    // Words must match exactly, including case and trailing blanks; anything else gives an empty
    // optional and not a default outcome.
    for (const char* foreign : {"", "OK", "failed", "ok "}) {
        EXPECT_FALSE(job_store::outcome_from_word(foreign).has_value()) << foreign;
    }
}

TEST(JobStoreAge, TextsAtTheirBorders) {
    const double now = 1'800'000'000.0;
    // Holds the current time still, so that an age of exactly 90 or 3600 seconds lands on its
    // border however slowly the test runs.
    const testkit::FixedClock fixed(now);
    struct Case {
        double age;
        std::string expected;
    };
    // Units are cut off, not rounded: 3599 seconds are 59 minutes and 86399 seconds are 23 hours.
    // The exception is the first minute, which begins at 90 seconds instead of 60. The negative
    // age is a start time in the future.
    const Case cases[] = {
        {30, "just now"},          {89.9, "just now"},          {90, "1 minute ago"},
        {119.9, "1 minute ago"},   {120, "2 minutes ago"},
        {150, "2 minutes ago"},    {3599, "59 minutes ago"},    {3600, "1 hour ago"},
        {2 * 3600 - 1, "1 hour ago"}, {2 * 3600, "2 hours ago"},
        {2 * 3600 + 59 * 60, "2 hours ago"}, {86399, "23 hours ago"}, {86400, "1 day ago"},
        {2 * 86400 - 1, "1 day ago"}, {2 * 86400, "2 days ago"},
        {49 * 3600, "2 days ago"}, {-600, "just now"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(job_store::describe_age(now - c.age), c.expected) << c.age;
    }
    // A start time of zero is treated like a missing one, not as a very old run.
    EXPECT_EQ(job_store::describe_age(0.0), "never");
    EXPECT_EQ(job_store::describe_age(std::nullopt), "never");
}

TEST_F(JobStoreTest, ReadsFromAnotherThreadWhileRecordingAndClosing) {
    JobStore store(db_path);
    std::atomic<bool> done{false};
    // The results are ignored because they depend on timing; what counts is that reads may overlap
    // with record and close on the same store.
    std::thread reader([&] {
        while (!done) {
            (void)store.last_run("job-a");
            (void)store.recent();
        }
    });
    for (int i = 0; i < 40; ++i) {
        store.record(make_job("job-a"), make_stats(i), Outcome::ok);
    }
    // Closed before done is set, so the reader may still be calling the store during and after the
    // close. Setting done must come before the join, or the loop would not end.
    store.close();
    done = true;
    reader.join();
    EXPECT_FALSE(store.last_run("job-a").has_value());
}

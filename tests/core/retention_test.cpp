/*
 * Checks how old day folders leave a backup's archive: first the pure rules for names, age and
 * space, fed from tables of cases, then whole prune runs on a real folder tree. In those runs
 * Destination designates a temporary folder and fills its archive, a fixed clock supplies the time
 * the prune reads, and the result, the log and the disk are compared afterwards. The runs expect a
 * destination check first, then removal by age, then removal by space, and a time stamp in the
 * marker after a successful removal. Tests that need links, another user or a mounted file system
 * are built only outside Windows.
 */
#include "core/retention.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json_file.h"
#include "base/path_text.h"
#include "core/destination.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace fs = std::filesystem;
using namespace strandkeep;
using strandkeep::testkit::FixedClock;
using strandkeep::testkit::LogCapture;
using strandkeep::testkit::TempDir;

namespace {

// Written into the marker by Destination and repeated in its job. The prune compares the two, so a
// test that wants a refusal changes the job's side only.
constexpr const char* JOB_ID = "job-0123456789ab";
constexpr std::int64_t MiB = 1024 * 1024;

// Local noon of a date, so that whole days subtracted never cross midnight through DST.
double local_noon(int year, int month, int day) {
    // Starts zeroed because mktime reads the other fields too. Years count from 1900 and months
    // from 0, so June 2026 is stored as 126 and 5.
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = 12;
    // A negative value lets mktime find out whether summer time applies on that date. A fixed 0
    // would shift summer dates by an hour.
    parts.tm_isdst = -1;
    return static_cast<double>(std::mktime(&parts));
}

// Lists one level, files as well as folders. Directory order is unspecified, so the names are
// sorted before they are compared with literal lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the order of removal on purpose: the tests use it to prove that older days go before newer
// ones.
std::vector<std::string> removed_names(const PruneResult& result) {
    std::vector<std::string> names;
    for (const auto& day : result.removed_days) {
        names.push_back(day.day);
    }
    return names;
}

// A designated destination at `root` with helpers to fill its archive.
struct Destination {
    fs::path root;
    Job job;

    // Designation writes the marker that later prunes verify, so it must come before any of them.
    // It reads `root`, since `where` has already been moved from. The check is an EXPECT because
    // an ASSERT returns from the function, which a constructor does not allow.
    explicit Destination(fs::path where, int retention_days = 90) : root(std::move(where)) {
        const auto designated = destination::designate(root, JOB_ID, "Documents");
        EXPECT_TRUE(designated.ok()) << designated.message << " " << designated.how;
        job.id = JOB_ID;
        job.name = "Documents";
        job.destination = path_text::to_text(root);
        job.retention_days = retention_days;
    }
    fs::path archive() const { return destination::archive_root(root); }
    fs::path day(const std::string& name) const { return archive() / name; }
    // A day folder holding one file of `bytes` bytes below an alias folder.
    void add_day(const std::string& name, std::int64_t bytes = 10) const {
        // The file lies two levels below the day, so its size is found only by a measurement that
        // descends into subfolders.
        testkit::write_file(day(name) / "Docs" / "report.txt", std::string(static_cast<std::size_t>(bytes), 'x'));
    }
    // Raw text rather than parsed members, so that a rewrite with the same values but another
    // layout or order also shows up as a change.
    std::string marker_text() const { return testkit::read_file(destination::marker_path(root)); }
};

}  // namespace

// A name accepted here makes a folder a candidate for deletion, hence the strictness. The table
// covers leap years by the full rule (2000 is one, 1900 is not), days a month lacks, missing
// zeros, and stray characters at either end.
TEST(DayFolderName, OnlyRealCalendarDatesInTheExactFormAreOurs) {
    const struct {
        const char* name;
        bool ours;
    } cases[] = {
        {"2026-09-01", true},   {"2026-01-31", true},   {"2026-12-31", true},    {"0001-01-01", true},
        {"2024-02-29", true},   {"2000-02-29", true},   {"2023-02-29", false},   {"1900-02-29", false},
        {"2026-02-30", false},  {"2026-04-31", false},  {"2026-13-01", false},   {"2026-00-10", false},
        {"2026-01-00", false},  {"0000-01-01", false},  {"2026-9-05", false},    {"26-09-05", false},
        {"02026-09-05", false}, {"2026-09-051", false}, {"2026-09-05 ", false},  {" 2026-09-05", false},
        {"2026-09-05\n", false}, {"2026_09_05", false}, {"backup-old", false},   {"", false},
        {"2026-0a-05", false},  {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6-09-05", false},  // Arabic-Indic digits
    };
    const std::regex day_form(retention::DAY_RE);
    for (const auto& c : cases) {
        EXPECT_EQ(retention::is_our_day_folder(c.name), c.ours) << '"' << c.name << '"';
        // The comparison with the pattern goes one way. A real date must have its form, but a
        // pattern match alone proves nothing about the calendar: 2026-02-30 has the right shape
        // and is still refused.
        if (c.ours) {
            EXPECT_TRUE(std::regex_match(c.name, day_form)) << '"' << c.name << '"';
        }
    }
}

TEST(AgeRule, DaysBeforeTheCutoffDayGoAndAPeriodOfZeroKeepsEverything) {
    // The dates sit in pairs on both sides of the cutoffs below. From 2026-06-15, 90 days back is
    // 2026-03-17, one day back is 2026-06-14, and 3650 days back is 2016-06-17, because ten
    // calendar years hold two leap days here and so last 3652 days.
    const std::vector<std::string> archive = {"2016-06-16", "2016-06-17", "2025-12-31", "2026-03-16",
                                              "2026-03-17", "2026-06-14", "2026-06-15"};
    const struct {
        const char* name;
        std::vector<std::string> days;
        double now;
        int retention_days;
        std::vector<std::string> past;
    } cases[] = {
        {"90 days: the cutoff day itself stays", archive, local_noon(2026, 6, 15), 90,
         {"2016-06-16", "2016-06-17", "2025-12-31", "2026-03-16"}},
        {"one day keeps yesterday", archive, local_noon(2026, 6, 15), 1,
         {"2016-06-16", "2016-06-17", "2025-12-31", "2026-03-16", "2026-03-17"}},
        {"the longest period", archive, local_noon(2026, 6, 15), 3650, {"2016-06-16"}},
        {"zero removes nothing by age", archive, local_noon(2026, 6, 15), 0, {}},
        {"a negative period removes nothing", archive, local_noon(2026, 6, 15), -5, {}},
        {"no day folders", {}, local_noon(2026, 6, 15), 90, {}},
        {"across February 29", {"2024-02-28", "2024-02-29", "2024-03-01"}, local_noon(2024, 3, 1), 1,
         {"2024-02-28"}},
        {"days in any order keep theirs", {"2026-06-15", "2026-01-02", "2026-06-14", "2026-01-01"},
         local_noon(2026, 6, 15), 30, {"2026-01-02", "2026-01-01"}},
    };
    // The result is compared as a sequence, so the days returned must keep the order of the input,
    // as the unsorted case shows.
    for (const auto& c : cases) {
        EXPECT_EQ(retention::days_past_retention(c.days, c.now, c.retention_days), c.past) << c.name;
    }
}

#ifndef _WIN32
// Sets the local time zone for one test (a POSIX rule, so that no zone database is needed).
class TimeZone {
public:
    // Copies the old value before setting the new one, because the text getenv points to may
    // change with the environment. The tzset call makes the C library take up the new rule.
    explicit TimeZone(const char* rule) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    // A variable that was unset is unset again rather than left empty, since the two can mean
    // different zones. Without this the rule would leak into later tests of the same process.
    ~TimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from being set to an empty text.
    std::optional<std::string> old_;
};

TEST(AgeRule, TheInstantIsCountedBackNotTheCalendar) {
    // Needs a name: an unnamed temporary would be destroyed at the end of this statement and the
    // old zone would be back before the check. The rule puts the change to summer time on the last
    // Sunday of March, which in 2026 is the 29th.
    const TimeZone central_europe("CET-1CEST,M3.5.0,M10.5.0/3");
    // 00:30 on 2026-03-30 in summer time; one day of 86400 s earlier is 23:30 on 2026-03-28 in
    // winter time, so the cutoff day is the 28th, not the 29th the calendar would give.
    const double half_past_midnight = 1774823400;  // 2026-03-29T22:30:00Z
    // The 28th is the day that tells the two methods apart. It equals the cutoff when seconds are
    // subtracted, so it stays; counting calendar days would put it before the cutoff and remove
    // it.
    EXPECT_EQ(retention::days_past_retention({"2026-03-27", "2026-03-28", "2026-03-29"}, half_past_midnight, 1),
              (std::vector<std::string>{"2026-03-27"}));
}
#endif

// The step is chosen from three numbers. Enough space stops the removals whether or not days
// remain, and equality counts as enough: 100 free of 100 wanted stops, 99 does not. Unknown free
// space, given as -1, also stops, so nothing is deleted or refused on a guess.
TEST(SpaceRule, RemoveTheOldestWhileShortAndDaysRemainRefuseWhenNoneRemain) {
    using retention::SpaceStep;
    const struct {
        const char* name;
        std::int64_t free;
        std::int64_t wanted;
        std::size_t days_left;
        SpaceStep step;
    } cases[] = {
        {"short with days left", 99, 100, 3, SpaceStep::remove_oldest},
        {"a full disk with one day left", 0, 100, 1, SpaceStep::remove_oldest},
        {"exactly enough", 100, 100, 3, SpaceStep::stop},
        {"more than enough", 500, 100, 0, SpaceStep::stop},
        {"short with no day left", 99, 100, 0, SpaceStep::refuse},
        {"a full disk with no day left", 0, 100, 0, SpaceStep::refuse},
        {"free space unknown, days left", -1, 100, 3, SpaceStep::stop},
        {"free space unknown, no day left", -1, 100, 0, SpaceStep::stop},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retention::space_step(c.free, c.wanted, c.days_left), c.step) << c.name;
    }
}

// The test is whether free space plus the archive's size reaches the amount wanted: 10 + 90 meets
// 100, while 10 + 89 falls one byte short. It guards against deleting every day and still having
// too little room. The last case repeats the one-byte miss at realistic sizes.
TEST(SpaceRule, ClearingHelpsOnlyWhenFreeSpaceAndTheWholeArchiveReachTheNeed) {
    const struct {
        std::int64_t free;
        std::int64_t archive;
        std::int64_t wanted;
        bool helps;
    } cases[] = {
        {10, 90, 100, true},  // exactly
        {60, 50, 100, true},
        {10, 89, 100, false},
        {0, 0, 1, false},
        {0, retention::HEADROOM_BYTES, retention::HEADROOM_BYTES + 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retention::clearing_can_help(c.free, c.archive, c.wanted), c.helps)
            << c.free << " + " << c.archive << " vs " << c.wanted;
    }
}

// Each test gets a new fixture, and with it an untouched temporary folder and a clock back at its
// starting time.
class RetentionTest : public ::testing::Test {
protected:
    TempDir temp;
    // prune takes no time argument, so the age cutoff and the stamps in the marker both follow
    // this clock. Noon local time is why the stamps expected below end in 12:00:00.
    FixedClock clock_{local_noon(2026, 6, 15)};  // 90 days back is 2026-03-17
};

TEST_F(RetentionTest, AgePhaseRemovesExactlyTheDaysBeforeTheCutoffAndNothingThatIsNotOurs) {
    Destination dest(temp / "dest", 90);
    // The two March dates lie on either side of the 90-day cutoff, so a shift of one day in either
    // direction changes the result.
    for (const char* day : {"2025-12-31", "2026-03-16", "2026-03-17", "2026-06-15"}) {
        dest.add_day(day, 100);
    }
    // Never ours, however old: impossible dates, other forms, other names, plain files.
    for (const char* other : {"2020-02-30", "2020-9-05", "backup-old"}) {
        dest.add_day(other);
    }
    testkit::write_file(dest.archive() / "2020-01-01", "a file, not a folder");
    LogCapture log;

    const PruneResult result = retention::prune(dest.job);

    EXPECT_EQ(removed_names(result), (std::vector<std::string>{"2025-12-31", "2026-03-16"}));
    // Name, number of files and bytes, as measured for the removed folder.
    EXPECT_EQ(result.removed_days[0], (PruneResult::RemovedDay{"2025-12-31", 1, 100}));
    EXPECT_EQ(result.freed_bytes, 200);
    // Counts day folders only. Six entries remain in the archive, but the four with other names or
    // of another kind are not included.
    EXPECT_EQ(result.kept_days, 2);
    EXPECT_TRUE(result.blocked.empty());
    // The marker comes fresh from designation and holds no earlier prune time, which is what makes
    // this run the first.
    EXPECT_TRUE(result.first_ever);
    EXPECT_EQ(names_in(dest.archive()), (std::vector<std::string>{"2020-01-01", "2020-02-30", "2020-9-05",
                                                                  "2026-03-17", "2026-06-15", "backup-old"}));
    EXPECT_TRUE(log.contains("INFO retention: Removing archive day 2025-12-31: 1 files, 100 B (" +
                             path_text::to_text(dest.day("2025-12-31")) + ")"));
    EXPECT_TRUE(log.contains("INFO retention: Pruned archive 2025-12-31 (1 files, 100 B), "
                             "2026-03-16 (1 files, 100 B) - freed 200 B"));
    EXPECT_EQ(result.summary(), "Pruned archive 2025-12-31 (1 files, 100 B), 2026-03-16 (1 files, 100 B) - freed 200 B");
}

TEST_F(RetentionTest, ZeroRetentionRemovesNothingByAgeAndLeavesTheMarkerAlone) {
    Destination dest(temp / "dest", 0);
    dest.add_day("2001-01-01");
    dest.add_day("2026-06-15");
    const std::string marker_before = dest.marker_text();

    // No space requirement is passed and the period is zero, so neither phase has a reason to
    // remove anything, not even a folder from 2001.
    const PruneResult result = retention::prune(dest.job);

    EXPECT_TRUE(result.removed_days.empty());
    EXPECT_EQ(result.kept_days, 2);
    EXPECT_TRUE(result.blocked.empty());
    EXPECT_EQ(result.summary(), "Archive: nothing old enough to remove (2 day folder(s) kept).");
    EXPECT_EQ(dest.marker_text(), marker_before);  // byte for byte
}

TEST_F(RetentionTest, FailedDestinationCheckBlocksAndTouchesNothing) {
    Destination dest(temp / "dest", 1);
    dest.add_day("2001-01-01");
    const std::string marker_before = dest.marker_text();

    // Two ways to fail the check: the folder carries a marker for another job id, or the folder is
    // not there, as with a disk that is not connected.
    Job other_job = dest.job;
    other_job.id = "job-ffffffffffff";
    Job unplugged = dest.job;
    unplugged.destination = path_text::to_text(temp / "gone" / "dest");
    for (const Job& job : {other_job, unplugged}) {
        LogCapture log;
        // The expected wording is taken from the check itself, so this test holds only that the
        // prune passes the reason on unchanged, in the result and in the log.
        const auto check = destination::verify(path_text::from_text(job.destination), job.id);
        const PruneResult result = retention::prune(job, 1);
        EXPECT_EQ(result.blocked, check.message);
        EXPECT_FALSE(result.blocked.empty());
        EXPECT_TRUE(result.removed_days.empty());
        EXPECT_FALSE(result.first_ever);
        EXPECT_TRUE(log.contains("WARNING retention: Archive prune skipped: " + check.message));
    }
    EXPECT_TRUE(fs::exists(dest.day("2001-01-01")));
    // A missing destination must not be created by the attempt, or an empty folder would stand
    // where the disk belongs.
    EXPECT_FALSE(fs::exists(temp / "gone"));
    EXPECT_EQ(dest.marker_text(), marker_before);
}

TEST_F(RetentionTest, WithoutDayFoldersNothingIsTestedOrBlocked) {
    Destination dest(temp / "dest");
    // 2 to the power of 60 bytes. If free space were tested at all, this would be refused, so an
    // empty `blocked` proves the test was skipped. The braces make the shift run in 64 bits; a
    // plain int would be too narrow.
    const std::int64_t far_more_than_any_disk = std::int64_t{1} << 60;
    // No archive at all, then an archive holding only things that are not day folders.
    for (int round = 0; round < 2; ++round) {
        const PruneResult result = retention::prune(dest.job, far_more_than_any_disk);
        EXPECT_TRUE(result.blocked.empty());
        EXPECT_FALSE(result.first_ever);
        EXPECT_EQ(result.kept_days, 0);
        // Prepares the second round, in which the archive exists but holds no folder with a date
        // for a name.
        dest.add_day("not-a-day");
    }
}

TEST_F(RetentionTest, StampKeepsUnknownMembersInOrderAndTheFirstPruneTimeForever) {
    Destination dest(temp / "dest", 30);
    // A marker with members this program does not know, in the middle and at the end.
    auto marker = *destination::read_marker(dest.root);
    // The marker is rebuilt member by member because assigning a new key to the existing object
    // would put it at the end, and one unknown member has to sit in the middle.
    destination::Marker edited = destination::Marker::object();
    for (auto it = marker.begin(); it != marker.end(); ++it) {
        edited[it.key()] = it.value();
        if (it.key() == "created_by") {
            edited["zz_note"] = "kept";
        }
    }
    edited["aa_extra"] = {{"nested", 1}};
    json_file::atomic_write(destination::marker_path(dest.root), edited);

    dest.add_day("2026-01-01");
    const PruneResult first = retention::prune(dest.job);
    // Later checks read the stamp, which is written only after something was removed, so there is
    // no point in going on without a removal.
    ASSERT_EQ(first.removed(), 1u);
    EXPECT_TRUE(first.first_ever);
    const auto stamped = *destination::read_marker(dest.root);
    std::vector<std::string> keys;
    for (auto it = stamped.begin(); it != stamped.end(); ++it) {
        keys.push_back(it.key());
    }
    // Existing members keep their places, unknown ones included, and the two new times follow at
    // the end. A stamp that rebuilt the marker from known fields would lose zz_note and aa_extra.
    EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "job_name", "created_at", "created_by", "zz_note",
                                              "app_version", "volume_id", "_readme", "aa_extra", "pruned_at",
                                              "pruned_last"}));
    EXPECT_EQ(stamped["zz_note"], "kept");
    EXPECT_EQ(stamped["aa_extra"]["nested"], 1);
    EXPECT_EQ(stamped["pruned_at"], "2026-06-15T12:00:00");
    EXPECT_EQ(stamped["pruned_last"], "2026-06-15T12:00:00");
    EXPECT_FALSE(fs::exists(destination::marker_path(dest.root).string() + ".tmp"));

    // One day later, so that a first time that is kept and a last time that is replaced can be
    // told apart.
    clock_.advance(86400);
    dest.add_day("2026-01-02");
    const PruneResult second = retention::prune(dest.job);
    ASSERT_EQ(second.removed(), 1u);
    EXPECT_FALSE(second.first_ever);
    const auto restamped = *destination::read_marker(dest.root);
    EXPECT_EQ(restamped["pruned_at"], "2026-06-15T12:00:00");
    EXPECT_EQ(restamped["pruned_last"], "2026-06-16T12:00:00");

    // An empty first-prune time still announces, and stays empty.
    auto blank = restamped;
    // The announcement goes by the value, so an empty text counts as no earlier prune. The stamp
    // goes by the member being present, so it does not fill the text in.
    blank["pruned_at"] = "";
    json_file::atomic_write(destination::marker_path(dest.root), blank);
    dest.add_day("2026-01-03");
    EXPECT_TRUE(retention::prune(dest.job).first_ever);
    EXPECT_EQ((*destination::read_marker(dest.root))["pruned_at"], "");
}

// The marker may change while a prune is deleting folders. The stamp is therefore called directly
// here, with a marker read earlier and a disk changed since, a moment a whole prune run gives no
// chance to reach.
TEST_F(RetentionTest, StampGoesOnlyOntoAMarkerThatIsStillThisJobs) {
    struct Case {
        const char* name;
        std::function<void(const Destination&)>
            change;  // what happens to the disk during the prune
    };
    const Case cases[] = {
        {"marker removed",
         [](const Destination& dest) { fs::remove(destination::marker_path(dest.root)); }},
        {"another job's marker",
         [](const Destination& dest) {
             // The first job's marker goes before the new designation, so the folder ends up
             // belonging to the other job alone.
             fs::remove(destination::marker_path(dest.root));
             ASSERT_TRUE(destination::designate(dest.root, "job-fedcba987654", "Photos").ok());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir where;
        Destination dest(where / "dest");
        // Stands for what the prune knew when it began. It must be read before the change, or the
        // stamp would have no difference to notice.
        const std::optional<destination::Marker> before = destination::read_marker(dest.root);
        ASSERT_TRUE(before.has_value());
        c.change(dest);
        // Taken after the change and before the stamp: this is the state the stamp has to leave as
        // it is, whether that is no marker or another job's text.
        const bool had_marker = fs::exists(destination::marker_path(dest.root));
        const std::string text = had_marker ? dest.marker_text() : std::string();

        retention::_stamp_pruned(dest.root, before);

        EXPECT_EQ(fs::exists(destination::marker_path(dest.root)), had_marker);
        if (had_marker) {
            EXPECT_EQ(dest.marker_text(), text);
        }
        EXPECT_FALSE(fs::exists(destination::marker_path(dest.root).string() + ".tmp"));
    }
}

// With no marker known from before and none on disk, the stamp must not create one, since a marker
// is what designates a folder for a job.
TEST_F(RetentionTest, StampWithoutAReadableMarkerWritesNothing) {
    Destination dest(temp / "dest");
    fs::remove(destination::marker_path(dest.root));
    retention::_stamp_pruned(dest.root, std::nullopt);
    EXPECT_FALSE(fs::exists(destination::marker_path(dest.root)));
}

#ifndef _WIN32
TEST_F(RetentionTest, DayFolderThatIsALinkIsNeverDeletedThrough) {
    Destination dest(temp / "dest", 30);
    testkit::write_file(temp / "elsewhere" / "precious.txt", "not ours");
    fs::create_directories(dest.archive());
    fs::create_directory_symlink(temp / "elsewhere", dest.day("2026-01-01"));
    dest.add_day("2026-01-02");
    LogCapture log;

    // Called directly, the removal of a link throws. The prune below meets the same error, logs it
    // and continues with the next day.
    EXPECT_THROW(retention::_remove_day("2026-01-01", dest.day("2026-01-01")), fs::filesystem_error);
    const PruneResult result = retention::prune(dest.job);

    EXPECT_EQ(removed_names(result), (std::vector<std::string>{"2026-01-02"}));  // the others still go
    // The link has a valid day name and is still in place, so it counts as kept.
    EXPECT_EQ(result.kept_days, 1);
    EXPECT_TRUE(fs::is_symlink(dest.day("2026-01-01")));
    EXPECT_EQ(testkit::read_file(temp / "elsewhere" / "precious.txt"), "not ours");
    EXPECT_TRUE(log.contains("WARNING retention: Could not remove archive day 2026-01-01: "));
}

TEST_F(RetentionTest, LinksInsideADayFolderAreRemovedAsLinks) {
    Destination dest(temp / "dest", 30);
    testkit::write_file(temp / "elsewhere" / "precious.txt", "not ours");
    dest.add_day("2026-01-01", 5);
    fs::create_directory_symlink(temp / "elsewhere", dest.day("2026-01-01") / "folder-link");
    fs::create_symlink(temp / "elsewhere" / "precious.txt", dest.day("2026-01-01") / "file-link");

    // The link to a file counts with its target's size; the link to a folder is not entered.
    EXPECT_EQ(retention::_measure(dest.day("2026-01-01")), (std::pair<std::int64_t, std::int64_t>{2, 13}));
    // The removal reports the same two numbers as the measurement, although the folder no longer
    // exists when they are returned.
    EXPECT_EQ(retention::_remove_day("2026-01-01", dest.day("2026-01-01")),
              (std::pair<std::int64_t, std::int64_t>{2, 13}));
    EXPECT_FALSE(fs::exists(dest.day("2026-01-01")));
    EXPECT_EQ(testkit::read_file(temp / "elsewhere" / "precious.txt"), "not ours");
}

TEST_F(RetentionTest, ArchiveThatCannotBeListedRaises) {
    if (!testkit::can_drop_root()) {
        GTEST_SKIP() << "needs root to switch to nobody";
    }
    Destination dest(temp / "dest", 30);
    dest.add_day("2026-01-01");
    // Only the owner may now open the archive. The prune runs as another user because root would
    // pass these permissions and list the folder anyway.
    fs::permissions(dest.archive(), fs::perms::owner_all);
    // The lambda's number carries the verdict: 0 when listing raised the error, 1 when prune
    // returned normally, which would mean an unreadable archive had passed for an empty one.
    const int status = testkit::run_as_nobody([&] {
        try {
            retention::prune(dest.job);
        } catch (const fs::filesystem_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(dest.day("2026-01-01")));
}

// A destination on a small file system of its own, so that the free space is known exactly.
class SpacePhaseTest : public RetentionTest {
protected:
    void SetUp() override {
        // The mount needs an existing folder. Its 530 MiB leave about 18 MiB above the headroom
        // for the files of a test.
        fs::create_directories(mount_point);
        // The headroom alone is 512 MiB; a tmpfs takes memory only for what is written into it.
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=530m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        }
        // Set only after a successful mount. A skip returns from SetUp before this line, yet
        // TearDown still runs and must then leave the folder alone.
        mounted = true;
    }
    // Runs before the fixture's members are destroyed, so the file system is detached before the
    // temporary folder holding its mount point is removed. Detaching works even while something on
    // it is still in use.
    void TearDown() override {
        if (mounted) {
            ::umount2(mount_point.c_str(), MNT_DETACH);
        }
    }
    // Asks the file system on every call, so values taken before and after a prune differ by what
    // it freed.
    std::int64_t free_now() const { return destination::free_bytes(mount_point); }

    // Can use `temp` because members of the base class are constructed first.
    fs::path mount_point = temp / "disk";
    bool mounted = false;
};

// Each day holds 2 MiB, so the shortage decides how many must go: 1 MiB takes one day, 3 MiB takes
// two, and 5 MiB takes all three. Removal stops as soon as the need is met.
TEST_F(SpacePhaseTest, OldestDaysGoFirstUntilTheRunFits) {
    const struct {
        std::int64_t shortage;  // bytes missing before pruning
        std::vector<std::string> removed;
    } cases[] = {
        {1 * MiB, {"2026-06-01"}},
        {3 * MiB, {"2026-06-01", "2026-06-10"}},
        {5 * MiB, {"2026-06-01", "2026-06-10", "2026-06-15"}},  // down to today's folder
    };
    for (const auto& c : cases) {
        const fs::path where = mount_point / ("dest" + std::to_string(c.shortage));
        Destination dest(where, 0);  // no age phase
        // Created out of order, so the oldest day has to be found by its name and not by creation
        // time or listing order.
        for (const char* day : {"2026-06-15", "2026-06-01", "2026-06-10"}) {
            dest.add_day(day, 2 * MiB);
        }
        // The prune adds the headroom to the need, so it is subtracted here. What remains is a
        // requirement exactly `shortage` bytes above the free space.
        const std::int64_t needed = free_now() - retention::HEADROOM_BYTES + c.shortage;
        const PruneResult result = retention::prune(dest.job, needed);
        EXPECT_EQ(removed_names(result), c.removed) << c.shortage;
        EXPECT_TRUE(result.blocked.empty()) << result.blocked;
        EXPECT_EQ(result.kept_days, static_cast<int>(3 - c.removed.size()));
        EXPECT_GE(free_now(), needed + retention::HEADROOM_BYTES);
        // Gives the space back to the shared small disk before the next case measures it.
        fs::remove_all(where);
    }
}

TEST_F(SpacePhaseTest, RefusesWithTheAmountsWhenEvenAnEmptyArchiveWouldNotDo) {
    Destination dest(mount_point / "dest", 30);
    dest.add_day("2026-01-01", 1 * MiB);  // old enough to go by age
    dest.add_day("2026-06-10", 2 * MiB);
    dest.add_day("2026-06-15", 2 * MiB);
    const std::string marker_before = dest.marker_text();
    LogCapture log;

    // The age phase frees 1 MiB of the 6 that are missing. The two days left hold 4 MiB, so even
    // without them 1 MiB would be lacking, and the space phase refuses before touching either.
    const std::int64_t needed = free_now() - retention::HEADROOM_BYTES + 6 * MiB;
    const PruneResult result = retention::prune(dest.job, needed);

    // The age phase ran; the space phase removed nothing and wrote no stamp or summary.
    EXPECT_EQ(removed_names(result), (std::vector<std::string>{"2026-01-01"}));
    EXPECT_EQ(result.kept_days, 2);
    EXPECT_TRUE(fs::exists(dest.day("2026-06-10")) && fs::exists(dest.day("2026-06-15")));
    // The message names the need with the headroom included. The free space quoted beside it is
    // read after the prune, so it already contains what the age phase gave back.
    const std::string wanted = destination::human_bytes(static_cast<double>(needed + retention::HEADROOM_BYTES));
    const std::string expected = "Not enough space on the backup disk, even after clearing the archive. Needed about " +
                                 wanted + ", free " + destination::human_bytes(static_cast<double>(free_now())) +
                                 ", archive holds 4.0 MB. Nothing was removed.";
    EXPECT_EQ(result.blocked, expected);
    EXPECT_TRUE(log.contains("ERROR retention: " + expected));
    EXPECT_FALSE(log.contains("Pruned archive"));
    EXPECT_EQ(dest.marker_text(), marker_before);
}

TEST_F(SpacePhaseTest, RefusesWhenTheRemovalsLeaveTooLittleRoom) {
    // The oldest day is a link to a folder on another disk: it counts in the archive's size but
    // cannot be removed, so the space removals stop at once.
    testkit::write_file(temp / "elsewhere" / "big.bin", std::string(4 * MiB, 'x'));
    Destination dest(mount_point / "dest", 0);
    fs::create_directories(dest.archive());
    fs::create_directory_symlink(temp / "elsewhere", dest.day("2026-06-01"));
    dest.add_day("2026-06-10", 2 * MiB);
    LogCapture log;

    // Short by 1 MiB. The archive measures 6 MiB, 4 of them behind the link, so clearing seems
    // able to help and the removals begin with the oldest day, which is the link.
    const std::int64_t needed = free_now() - retention::HEADROOM_BYTES + 1 * MiB;
    const PruneResult result = retention::prune(dest.job, needed);

    EXPECT_TRUE(result.removed_days.empty());
    EXPECT_EQ(result.kept_days, 2);
    // This refusal comes after the attempt, so its wording differs from the one given beforehand
    // and leaves out the archive's size.
    EXPECT_EQ(result.blocked, "Not enough space on the backup disk. Needed about " +
                                  destination::human_bytes(static_cast<double>(needed + retention::HEADROOM_BYTES)) +
                                  ", free " + destination::human_bytes(static_cast<double>(free_now())) + ".");
    EXPECT_TRUE(log.contains("WARNING retention: Could not remove archive day 2026-06-01: "));
    EXPECT_EQ(testkit::read_file(temp / "elsewhere" / "big.bin").size(), 4u * MiB);
    // This day alone would have freed enough, but a failed removal ends the space phase, so newer
    // days are not sacrificed in place of an older one.
    EXPECT_TRUE(fs::exists(dest.day("2026-06-10")));
}
#endif


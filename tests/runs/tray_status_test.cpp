/*
 * Checks how plain facts about jobs become what the tray shows and announces. Each job's facts
 * give a trouble, the trouble shapes the job's line, and compute joins these into an icon and a
 * tooltip. A NoticeLog then takes the computed status and decides whether a balloon is due,
 * remembering when it last announced each job, so calls on one log depend on their order. The time
 * is passed in as a number throughout, which lets the cases sit exactly on a boundary without
 * waiting.
 */
#include "runs/tray_status.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace strandkeep;
using namespace strandkeep::tray_status;

namespace {

// Times and ages here are in seconds, held as double.
constexpr double HOUR = 3600.0;
constexpr double DAY = 86400.0;
// A fixed moment; every time in these tests is given relative to it.
constexpr double NOW = 1'800'000'000.0;
// Handed to compute, which must return it as the tooltip's first line.
constexpr const char* TITLE = "Quorvex Strandkeep";

// The finish is 60 seconds after the start, which keeps the two apart in the results: a run
// started 300 seconds ago must read "5 minutes ago", while counting from its finish would give 4.
// The job id is the same for every record; tests with several jobs tell them apart by
// JobFacts::id.
RunRecord run(const char* outcome, double started_at, std::optional<std::string> reason = std::nullopt) {
    RunRecord record;
    record.job_id = "job-docs";
    record.outcome = outcome;
    record.started_at = started_at;
    record.finished_at = started_at + 60;
    record.reason = std::move(reason);
    return record;
}

// A job whose newest run is `last` and whose newest run that went through started `success_ago`
// seconds ago (nothing: never), waiting since the program started `started_ago` seconds ago.
JobFacts job(std::optional<RunRecord> last, std::optional<double> success_ago, double started_ago = DAY,
             Destination destination = Destination::ready, std::string name = "Documents",
             std::string id = "job-docs") {
    JobFacts facts;
    facts.id = std::move(id);
    facts.name = std::move(name);
    facts.last_run = std::move(last);
    // Without a success the field stays empty, and the wait is then counted from waiting_since.
    // With one, the success counts: a job last backed up 4 days ago is overdue although its
    // waiting_since is a day old.
    if (success_ago) {
        facts.last_success_at = NOW - *success_ago;
    }
    facts.destination = destination;
    facts.waiting_since = NOW - started_ago;
    return facts;
}

// The newest run is also the last success, so one age sets both.
JobFacts ok_job(double ago, std::string name = "Documents", std::string id = "job-docs") {
    return job(run("ok", NOW - ago), ago, DAY, Destination::ready, std::move(name), std::move(id));
}

TEST(TrayStatus, TroubleFollowsTheScheduleTheNewestRunAndTheThreeDayRule) {
    struct Case {
        const char* what;
        JobFacts job;
        bool schedule_enabled;
        Trouble expected;
    };
    // The three-day limit is inclusive: one second less is still fine, exactly three days is
    // overdue. Being overdue outranks being blocked, as the job refused for four days shows. A
    // stopped run neither counts as a success nor is trouble by itself, a partial one does count,
    // and an unplugged disk matters only through the age of the last success. With the schedule
    // off there is no trouble at all.
    const std::vector<Case> cases = {
        {"ok two hours ago", ok_job(2 * HOUR), true, Trouble::none},
        {"ok just under three days ago", ok_job(3 * DAY - 1), true, Trouble::none},
        {"ok three days ago", ok_job(3 * DAY), true, Trouble::overdue},
        {"partial alone, recent", job(run("partial", NOW - HOUR), HOUR), true, Trouble::none},
        {"partial four days ago", job(run("partial", NOW - 4 * DAY), 4 * DAY), true, Trouble::overdue},
        {"stopped after an ok a day ago", job(run("stopped", NOW - HOUR), DAY), true, Trouble::none},
        {"blocked after an ok a day ago", job(run("blocked", NOW - HOUR, "gone"), DAY), true, Trouble::blocked},
        {"blocked, schedule off", job(run("blocked", NOW - HOUR, "gone"), DAY), false, Trouble::none},
        {"ok a week ago, schedule off", ok_job(7 * DAY), false, Trouble::none},
        {"never ran, program started two days ago", job(std::nullopt, std::nullopt, 2 * DAY), true, Trouble::none},
        {"never ran, program started three days ago", job(std::nullopt, std::nullopt, 3 * DAY), true,
         Trouble::overdue},
        {"only refused runs for four days since the start",
         job(run("blocked", NOW - HOUR, "gone"), std::nullopt, 4 * DAY), true, Trouble::overdue},
        {"only stopped runs, started an hour ago", job(run("stopped", NOW - 60), std::nullopt, HOUR), true,
         Trouble::none},
        {"disk unplugged, last run recent", job(run("ok", NOW - HOUR), HOUR, DAY, Destination::not_connected), true,
         Trouble::none},
        {"disk unplugged for four days", job(run("ok", NOW - 4 * DAY), 4 * DAY, DAY, Destination::not_connected),
         true, Trouble::overdue},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trouble_of(c.job, c.schedule_enabled, NOW), c.expected) << c.what;
    }
}

TEST(TrayStatus, EachJobsLineSaysItsLastResultAndAge) {
    struct Case {
        JobFacts job;
        bool running;
        std::string expected;
    };
    // A run under way hides the last result, and a destination that is missing or unusable
    // replaces it. Ages are rounded down, so 3660 seconds read "1 hour". An empty name becomes
    // "Backup". The part after the semicolon needs an overdue job: stopped with a success 2 days
    // ago has none, stopped with a success 3 days ago gets "last backup 3 days ago".
    const std::vector<Case> cases = {
        {ok_job(2 * HOUR), false, "Documents: backed up 2 hours ago"},
        {ok_job(HOUR + 60), false, "Documents: backed up 1 hour ago"},
        {job(run("partial", NOW - 300), 300), false, "Documents: backed up 5 minutes ago, some files skipped"},
        {job(run("stopped", NOW - DAY), 2 * DAY), false, "Documents: stopped 1 day ago"},
        {job(run("blocked", NOW - 30, "gone"), DAY), false, "Documents: did not run just now"},
        {job(std::nullopt, std::nullopt), false, "Documents: not backed up yet"},
        {job(run("ok", NOW - HOUR), HOUR, DAY, Destination::not_connected, "Accounting"), false,
         "Accounting: the backup disk is not connected"},
        {job(run("ok", NOW - HOUR), HOUR, DAY, Destination::unusable), false,
         "Documents: the backup folder cannot be used"},
        {ok_job(2 * HOUR), true, "Documents: backing up now"},
        {ok_job(2 * HOUR, ""), false, "Backup: backed up 2 hours ago"},
        // Overdue: the line says how long the job has waited when its phrase does not.
        {ok_job(4 * DAY), false, "Documents: backed up 4 days ago"},
        {job(run("ok", NOW - 5 * DAY), 5 * DAY, DAY, Destination::not_connected, "Accounting"), false,
         "Accounting: the backup disk is not connected; last backup 5 days ago"},
        {job(run("blocked", NOW - 2 * HOUR, "gone"), std::nullopt, 4 * DAY), false,
         "Documents: did not run 2 hours ago; never backed up"},
        {job(run("stopped", NOW - HOUR), 3 * DAY), false, "Documents: stopped 1 hour ago; last backup 3 days ago"},
        {job(std::nullopt, std::nullopt, 5 * DAY), false, "Documents: not backed up yet"},
    };
    for (const Case& c : cases) {
        // job_line is handed the trouble and does not get the schedule setting, so the two calls
        // must use the same job and the same time. The schedule is on here, as otherwise no case
        // would be overdue.
        const Trouble trouble = trouble_of(c.job, true, NOW);
        EXPECT_EQ(job_line(c.job, c.running, trouble, NOW), c.expected);
    }
}

TEST(TrayStatus, IconIsAttentionWhenAJobNeedsTheUserUnlessOnlyItsOwnRunIsUnderWay) {
    const JobFacts fine = ok_job(HOUR, "Documents", "job-docs");
    // Its last success is a day old, so it is blocked and not overdue.
    const JobFacts blocked =
        job(run("blocked", NOW - HOUR, "gone"), DAY, DAY, Destination::ready, "Photos", "job-photos");
    // The disk is away but the last success is an hour old, so this job alone must not raise the
    // icon.
    const JobFacts unplugged =
        job(run("ok", NOW - HOUR), HOUR, DAY, Destination::not_connected, "Accounting", "job-acc");
    struct Case {
        const char* what;
        std::vector<JobFacts> jobs;
        bool schedule_enabled;
        std::optional<std::string> running;
        Icon expected;
    };
    // A running job is left out when looking for trouble: with job-photos blocked and running
    // again the icon is running, but with job-docs running the blocked job-photos still wins. The
    // schedule setting silences a blocked job here just as it does in trouble_of.
    const std::vector<Case> cases = {
        {"no jobs", {}, true, std::nullopt, Icon::idle},
        {"all fine", {fine}, true, std::nullopt, Icon::idle},
        {"a run in progress", {fine}, true, "job-docs", Icon::running},
        {"a blocked job", {fine, blocked}, true, std::nullopt, Icon::attention},
        {"a blocked job, schedule off", {fine, blocked}, false, std::nullopt, Icon::idle},
        {"the blocked job runs again", {fine, blocked}, true, "job-photos", Icon::running},
        {"another job runs while one is blocked", {fine, blocked}, true, "job-docs", Icon::attention},
        {"a disk unplugged after a recent run", {fine, unplugged}, true, std::nullopt, Icon::idle},
        {"never ran since a start four days ago", {job(std::nullopt, std::nullopt, 4 * DAY)}, true, std::nullopt,
         Icon::attention},
        {"a partial run alone", {job(run("partial", NOW - HOUR), HOUR)}, true, std::nullopt, Icon::idle},
    };
    for (const Case& c : cases) {
        Facts facts;
        facts.jobs = c.jobs;
        facts.schedule_enabled = c.schedule_enabled;
        facts.running_job = c.running;
        facts.now = NOW;
        EXPECT_EQ(compute(facts, TITLE).icon, c.expected) << c.what;
    }
}

TEST(TrayStatus, TooltipIsTheTitleAndOneLinePerJob) {
    Facts facts;
    facts.now = NOW;
    // The lines are expected in the order of the jobs, joined by newlines with none at the end.
    facts.jobs = {ok_job(2 * HOUR),
                  job(run("ok", NOW - HOUR), HOUR, DAY, Destination::not_connected, "Accounting", "job-acc")};
    EXPECT_EQ(compute(facts, TITLE).tooltip,
              "Quorvex Strandkeep\nDocuments: backed up 2 hours ago\nAccounting: the backup disk is not connected");

    // Without jobs the title stays and a fixed sentence takes the place of the lines.
    facts.jobs.clear();
    EXPECT_EQ(compute(facts, TITLE).tooltip, "Quorvex Strandkeep\nNo backup is set up yet.");
}

TEST(TrayStatus, TooltipStaysWithinTheWindowsLimit) {
    // Long enough that a single job's line has to be cut, which the exact length check further
    // down relies on.
    const std::string long_name(150, 'n');
    // Four characters that Windows counts twice each.
    const std::string emoji = "\xF0\x9F\x93\x81\xF0\x9F\x93\x81\xF0\x9F\x93\x81\xF0\x9F\x93\x81";
    struct Case {
        const char* what;
        std::vector<JobFacts> jobs;
    };
    std::vector<JobFacts> many;
    for (int i = 0; i < 10; ++i) {
        many.push_back(ok_job(HOUR, "Job number " + std::to_string(i), "job-" + std::to_string(i)));
    }
    // The blocked job sits ninth of ten, where a tooltip filled from the top would run out of room
    // before reaching it. The check at the end wants it shown all the same.
    std::vector<JobFacts> many_one_blocked = many;
    many_one_blocked[8] = job(run("blocked", NOW - HOUR, "gone"), DAY, DAY, Destination::ready, "Blocked one", "job-b");
    // The emoji names repeat the four characters six times, which makes 24 characters, 96 bytes
    // and 48 UTF-16 units each. A limit counted in bytes or in characters would give a different
    // cut.
    const std::vector<Case> cases = {
        {"one very long name", {ok_job(HOUR, long_name)}},
        {"two long names", {ok_job(HOUR, long_name, "a"), ok_job(HOUR, long_name, "b")}},
        {"names of emoji", {ok_job(HOUR, emoji + emoji + emoji + emoji + emoji + emoji, "a"),
                            ok_job(HOUR, emoji + emoji + emoji + emoji + emoji + emoji, "b")}},
        {"ten jobs", many},
        {"ten jobs, one blocked", many_one_blocked},
    };
    for (const Case& c : cases) {
        Facts facts;
        facts.now = NOW;
        facts.jobs = c.jobs;
        const std::string tooltip = compute(facts, TITLE).tooltip;
        EXPECT_LE(utf16_length(tooltip), TOOLTIP_LIMIT) << c.what << ": " << tooltip;
        // A search backwards from position 0 can match only at the start, so this means "begins
        // with". The title must stay whole however much the lines below it are cut.
        EXPECT_EQ(tooltip.rfind(std::string(TITLE) + "\n", 0), 0u) << c.what;
    }

    Facts facts;
    facts.now = NOW;
    facts.jobs = {ok_job(HOUR, long_name)};
    const std::string cut = compute(facts, TITLE).tooltip;
    // Equality and not just "at most": the cut line has to use all the room there is.
    EXPECT_EQ(utf16_length(cut), TOOLTIP_LIMIT);
    // The ellipsis is one UTF-16 unit but three bytes in UTF-8, hence the last three bytes.
    EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");

    facts.jobs = many_one_blocked;
    const std::string crowded = compute(facts, TITLE).tooltip;
    // When not all jobs fit, the one in trouble keeps its line and the rest are summed up in an
    // ending with " more".
    EXPECT_NE(crowded.find("Blocked one: did not run"), std::string::npos) << crowded;
    EXPECT_NE(crowded.find(" more"), std::string::npos) << crowded;
}

TEST(TrayStatus, ShorteningKeepsWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The limit counts UTF-16 units and includes the mark. "abcdef" at 5 keeps four letters plus
    // the mark; at 6 it fits and gets no mark. "ab cdef" at 4 has room for "ab ", loses the blank
    // and ends up one unit short of the limit. Each umlaut is two bytes but one unit, so two of
    // them and the mark fill 3. Cutting by bytes could split a character.
    const std::vector<Case> cases = {
        {"abcdef", 6, "abcdef"},
        {"abcdef", 5, "abcd\u2026"},
        {"ab cdef", 4, "ab\u2026"},  // no blank before the mark
        {"\u00e4\u00e4\u00e4\u00e4", 3, "\u00e4\u00e4\u2026"},
        {"a\xF0\x9F\x93\x81z", 3, "a\u2026"},  // the emoji takes two units and does not fit with the mark
        {"a\xF0\x9F\x93\x81z", 4, "a\xF0\x9F\x93\x81z"},  // four units: it fits
        {"a\xF0\x9F\x93\x81zz", 4, "a\xF0\x9F\x93\x81\u2026"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shorten(c.text, c.limit), c.expected) << c.text << " " << c.limit;
    }
}

// One step of the program's life, seen by one NoticeLog.
struct Step {
    const char* what;
    double at;          // seconds after the program's start
    double waited;      // seconds since the job's last run that went through
    // The job itself is being backed up at this moment, which holds back its notice.
    bool running;
    bool expect_notice;
};

TEST(TrayStatus, OverdueJobIsAnnouncedAtMostOnceADayAndNotRightAfterTheStart) {
    const double start = NOW - 30 * DAY;
    // One log sees all the steps, so their order matters. The first notice comes at 20 minutes and
    // starts the day's pause. At a day and 19 minutes, 23 hours 59 minutes have passed, still too
    // few. A minute later the day is full but the job is running; that silence does not use up the
    // notice, which follows at a day and 21 minutes.
    const std::vector<Step> steps = {
        {"overdue, but the program just started", 60, 4 * DAY, false, false},
        {"overdue, grace over", 20 * 60, 4 * DAY, false, true},
        {"the next check", 25 * 60, 4 * DAY, false, false},
        {"almost a day later", DAY + 19 * 60, 5 * DAY, false, false},
        {"a day later, but the job runs", DAY + 20 * 60, 5 * DAY, true, false},
        {"a day later", DAY + 21 * 60, 5 * DAY, false, true},
        {"backed up again", 2 * DAY + 21 * 60, HOUR, false, false},
    };
    NoticeLog log;
    for (const Step& step : steps) {
        const double now = start + step.at;
        Facts facts;
        facts.now = now;
        JobFacts docs = job(run("ok", now - step.waited), step.waited);
        // job() counts back from NOW, but each step has its own present, so the time of the last
        // success is set again from that. The waiting_since it leaves behind has no effect,
        // because there is a success.
        docs.last_success_at = now - step.waited;
        facts.jobs = {docs};
        // The running job goes both into the facts and to overdue itself, and the two must agree.
        const std::optional<std::string> running = step.running ? std::optional<std::string>("job-docs") : std::nullopt;
        facts.running_job = running;
        const auto notices = log.overdue(compute(facts, TITLE), running, start, now);
        EXPECT_EQ(notices.size(), step.expect_notice ? 1u : 0u) << step.what;
    }

    // After a restart the memory is gone: the overdue job may be announced once more.
    NoticeLog restarted;
    Facts facts;
    facts.now = NOW;
    facts.jobs = {ok_job(4 * DAY)};
    // The start lies an hour back, past the grace time, so an empty log announces the job at once.
    const auto again = restarted.overdue(compute(facts, TITLE), std::nullopt, NOW - HOUR, NOW);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].job_id, "job-docs");
    EXPECT_EQ(again[0].title, "Documents has not been backed up for 4 days");
}

TEST(TrayStatus, OnlyAScheduledRefusedRunIsAnnouncedAndItCountsForTheDay) {
    NoticeLog log;
    // With true as the third argument blocked() returns nothing, and it must leave no time behind
    // either: a time noted here would use up the day's notice for a later refusal.
    EXPECT_FALSE(log.blocked("job-docs", "Documents", true, "The backup disk is not connected.", std::nullopt,
                             Destination::not_connected, NOW));
    EXPECT_FALSE(log.last_notice("job-docs"));

    const auto notice = log.blocked("job-docs", "Documents", false, "The backup disk is not connected.",
                                    std::nullopt, Destination::not_connected, NOW);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Documents was not backed up");
    // No advice was passed in, so the second line is chosen from the destination's state, here a
    // disk that is not connected.
    EXPECT_EQ(notice->text.rfind("The backup disk is not connected.\nPlug in the backup disk", 0), 0u) << notice->text;

    // The same job overdue an hour later is not announced a second time that day.
    Facts facts;
    facts.now = NOW + HOUR;
    // The last success is 4 days before NOW, so the job is overdue in both checks below. What
    // differs is the time since the refusal was announced: an hour is too soon, exactly one day is
    // enough.
    facts.jobs = {job(run("blocked", NOW, "The backup disk is not connected."), 4 * DAY, 30 * DAY,
                      Destination::not_connected)};
    EXPECT_TRUE(log.overdue(compute(facts, TITLE), std::nullopt, NOW - 30 * DAY, NOW + HOUR).empty());
    facts.now = NOW + DAY;
    const auto next_day = log.overdue(compute(facts, TITLE), std::nullopt, NOW - 30 * DAY, NOW + DAY);
    ASSERT_EQ(next_day.size(), 1u);
    // When the newest run was refused, the overdue notice opens with that run's reason.
    EXPECT_EQ(next_day[0].text.rfind("The backup disk is not connected.", 0), 0u);

    // A refusal that says how to fix it passes that on.
    const auto with_how = log.blocked("job-b", "Photos", false, "This folder belongs to a different backup job.",
                                      std::string("Choose another folder."), Destination::unusable, NOW);
    ASSERT_TRUE(with_how);
    // The whole text is compared: given advice takes the place of the one chosen from the
    // destination's state, and nothing is added after it.
    EXPECT_EQ(with_how->text, "This folder belongs to a different backup job.\nChoose another folder.");
}

TEST(TrayStatus, SeveralBalloonsAtOnceBecomeOne) {
    // No notices give no balloon, and a single one passes through unchanged, with its own text.
    EXPECT_FALSE(combine({}));
    const Notice one{"job-a", "Documents has not been backed up for 4 days", "text"};
    EXPECT_EQ(combine({one}), one);
    const auto both = combine({one, Notice{"job-b", "Photos has not been backed up yet", "text"}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->title, "2 backups need your attention");
    // The titles become the lines of the shared balloon, in order, and the single texts are
    // dropped from this opening part. What follows the last newline is left open.
    EXPECT_EQ(both->text.rfind("Documents has not been backed up for 4 days\nPhotos has not been backed up yet\n", 0),
              0u);
}

TEST(TrayStatus, BalloonTextsStayWithinTheirLimits) {
    NoticeLog log;
    const std::string long_name(100, 'n');
    const auto notice = log.blocked("job", long_name, false, std::string(400, 'r'), std::nullopt,
                                    Destination::ready, NOW);
    ASSERT_TRUE(notice);
    EXPECT_LE(utf16_length(notice->title), NOTICE_TITLE_LIMIT);
    // The fixed ending has to survive, so any shortening must fall on the job's name and not on
    // the end of the finished title.
    EXPECT_NE(notice->title.find(" was not backed up"), std::string::npos);
    EXPECT_LE(utf16_length(notice->text), NOTICE_TEXT_LIMIT);
}

}  // namespace

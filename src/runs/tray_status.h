// What the tray icon tells the user about the backups, so that a backup that stopped happening is
// heard of without opening the status window: which of three icons to show (idle, running,
// attention), the tooltip with one line per job (its last result and how long ago), and when to
// announce a job in a balloon (a scheduled run that was blocked, a job overdue). Everything here
// is decided from plain facts and a given time; the desktop layer gathers the facts, draws the
// icon and shows the balloons.
// Threads: the functions are pure and may run on any thread. A `NoticeLog` belongs to one thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runs/job_store.h"

namespace strandkeep::tray_status {

// A job on the schedule whose newest "ok" or "partial" run is this old needs the user.
inline constexpr double OVERDUE_SECONDS = 3 * 86400.0;
// An overdue job is announced at most once in this time.
inline constexpr double NOTICE_INTERVAL_SECONDS = 86400.0;
// No job is announced as overdue this soon after the program's start: the schedule's catch-up
// run (which waits a few minutes after the start) may make up for it at once.
inline constexpr double START_GRACE_SECONDS = 15 * 60.0;

// Windows cuts a notification icon's tooltip at 127 UTF-16 units (128 with the terminating
// zero), a balloon's title at 63 and its text at 255. Other desktops take the same texts.
inline constexpr std::size_t TOOLTIP_LIMIT = 127;
inline constexpr std::size_t NOTICE_TITLE_LIMIT = 63;
inline constexpr std::size_t NOTICE_TEXT_LIMIT = 255;

enum class Icon { idle, running, attention };

// What the program knows about a job's destination now.
enum class Destination {
    unknown,        // not looked at (the job runs, or the look would be costly)
    ready,          // the destination check passes
    not_connected,  // the folder is not there: the disk is unplugged or the network folder gone
    unusable,       // the folder is there but is not this job's destination (or none was chosen)
};

// Why a job needs the user, if it does.
enum class Trouble {
    none,
    blocked,  // the schedule is on and the newest run was refused
    overdue,  // the schedule is on and no run went through for OVERDUE_SECONDS
};

// One job as the tray sees it.
struct JobFacts {
    std::string id;
    std::string name;
    std::optional<RunRecord> last_run;       // the newest run of any outcome
    std::optional<double> last_success_at;   // start of the newest "ok" or "partial" run
    Destination destination = Destination::unknown;
    // When a job that never went through began to wait: the program's start, or the moment the
    // job was added when that came later. Its overdue time counts from here.
    double waiting_since = 0.0;
};

struct Facts {
    std::vector<JobFacts> jobs;  // in the settings' order
    bool schedule_enabled = true;
    std::optional<std::string> running_job;  // the id of the job whose run is in progress
    double now = 0.0;
};

struct JobState {
    std::string id;
    std::string name;
    Trouble trouble = Trouble::none;
    std::string line;  // "Documents: backed up 2 hours ago"
    // For the balloon: since when the job waits for a run that goes through.
    std::optional<double> last_success_at;
    double waiting_since = 0.0;
    Destination destination = Destination::unknown;
    std::optional<std::string> blocked_reason;  // the newest run's reason when it was refused
};

struct TrayState {
    Icon icon = Icon::idle;
    std::string tooltip;
    std::vector<JobState> jobs;
};

// A balloon to show; clicking it opens the status window.
struct Notice {
    std::string job_id;
    std::string title;
    std::string text;
    bool operator==(const Notice&) const = default;
};

// The icon, the tooltip and each job's line and trouble. The icon is attention when a job needs
// the user, except the job being backed up (its run may mend it); else running while a run is in
// progress; else idle.
TrayState compute(const Facts& facts, const std::string& title);

// Why the job needs the user now, if it does (see `Trouble`).
Trouble trouble_of(const JobFacts& job, bool schedule_enabled, double now);

// "<name>: <what happened last>", e.g. "Documents: backed up 2 hours ago".
std::string job_line(const JobFacts& job, bool running, Trouble trouble, double now);

// The title and the lines, one per line, within `limit` UTF-16 units: lines that are too long are
// cut with "…", the longest first; when even short lines do not fit, the lines that `keep_first`
// marks are kept before the others and "+N more" stands for the rest.
std::string fit_lines(const std::string& title, const std::vector<std::string>& lines,
                      const std::vector<bool>& keep_first, std::size_t limit);

// The text cut to `limit` UTF-16 units, ending in "…" when it was cut; whole characters only.
std::string shorten(const std::string& text, std::size_t limit);
// The length of UTF-8 text in UTF-16 units, as Windows counts its tooltip.
std::size_t utf16_length(const std::string& text);

// One balloon for several: a tray shows one balloon at a time, and a later one hides the earlier.
// Nothing for none; the notice itself for one.
std::optional<Notice> combine(const std::vector<Notice>& notices);

// Remembers, in memory only, when each job was last announced; so after a restart an overdue job
// may be announced once more.
class NoticeLog {
public:
    // The balloon for a run that was refused, when it was a scheduled run: the user did not ask
    // for it and would not hear of it otherwise. It counts as the job's announcement for the day.
    // `destination` is what is known of the job's destination now; it chooses the hint when the
    // refusal itself says no fix.
    std::optional<Notice> blocked(const std::string& job_id, const std::string& job_name, bool manual,
                                  const std::string& reason, const std::optional<std::string>& how,
                                  Destination destination, double now);
    // The balloons for jobs that are overdue in `state`, each at most once in
    // NOTICE_INTERVAL_SECONDS, none in the first START_GRACE_SECONDS after `started_at`, and none
    // for the job being backed up.
    std::vector<Notice> overdue(const TrayState& state, const std::optional<std::string>& running_job,
                                double started_at, double now);

    // When the job was last announced, if it was.
    std::optional<double> last_notice(const std::string& job_id) const;

private:
    std::map<std::string, double> last_notice_at_;
};

}  // namespace strandkeep::tray_status

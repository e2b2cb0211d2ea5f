/*
 * Turns facts about the backup jobs into the tray's icon, its tooltip and its balloons. For each
 * job, `compute` settles the trouble first, because `job_line` words an overdue job differently,
 * and then hands the lines to `fit_lines`, which squeezes them under the title. The resulting
 * state is what `NoticeLog::overdue` reads to pick the jobs worth a balloon. Both
 * `NoticeLog::blocked` and `NoticeLog::overdue` write the same map of announcement times, so a
 * balloon from one keeps the other quiet about that job for a day. `combine` then folds several
 * balloons into one. All length limits count UTF-16 units although the strings are UTF-8.
 */
#include "runs/tray_status.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

namespace strandkeep::tray_status {
namespace {

// Three bytes in UTF-8 but one UTF-16 unit, which is why `shorten` sets aside exactly one unit for
// it.
constexpr const char* ELLIPSIS = "\u2026";

// Below this many units a line no longer says anything useful, so fewer lines are shown instead.
constexpr std::size_t SHORTEST_LINE = 32;

constexpr const char* CONNECT_HINT =
    "Plug in the backup disk (or connect the network folder), then choose \u201cBack up now\u201d in the "
    "status window.";
constexpr const char* OPEN_HINT = "Click here to open the status window and see what to do.";

// A job without a name still needs a subject, or its line would begin with ": " and its balloon
// title with a blank.
std::string display_name(const std::string& name) { return name.empty() ? "Backup" : name; }

// The length in bytes of the UTF-8 sequence that begins with this byte (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    // The tests run from the highest lead byte down, since each one also holds for the longer
    // sequences: 0xF0 is above 0xC0 too. A continuation byte (0x80 to 0xBF) falls through to 1, so
    // a walk over damaged text still moves forward.
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

// What the newest run says, for a job that is not running and whose destination is fine.
std::string last_run_phrase(const JobFacts& job, double now) {
    if (!job.last_run) {
        return "not backed up yet";
    }
    const std::string age = job_store::describe_age(job.last_run->started_at, now);
    // An outcome word that is not recognised reads as "did not run" here. The comparisons in
    // `trouble_of` and `compute` see an empty optional instead, so such a run is not counted as
    // blocked there.
    switch (job_store::outcome_from_word(job.last_run->outcome).value_or(Outcome::blocked)) {
    case Outcome::ok: return "backed up " + age;
    case Outcome::partial: return "backed up " + age + ", some files skipped";
    case Outcome::stopped: return "stopped " + age;
    case Outcome::blocked: break;
    }
    return "did not run " + age;
}

// Partial counts as through, in step with `last_success_at`, which also holds the newest "ok" or
// "partial" run.
bool last_run_went_through(const JobFacts& job) {
    if (!job.last_run) {
        return false;
    }
    const auto outcome = job_store::outcome_from_word(job.last_run->outcome);
    return outcome == Outcome::ok || outcome == Outcome::partial;
}

// Whole days, rounded down, as the overdue texts count them.
long long whole_days(double seconds) {
    // Clamped at zero for a start time that lies ahead of `now`, as after the clock was set back.
    // Example: 300000 seconds are 3.47 days and give 3.
    return static_cast<long long>(std::floor(std::max(0.0, seconds) / 86400.0));
}

// The largest length that lets every line keep up to it within `room` units in all.
std::size_t common_cap(const std::vector<std::size_t>& lengths, std::size_t room) {
    // Binary search over the cap; it works because the total never shrinks as the cap grows.
    // Example: lengths 10, 50 and 50 in 80 units give 35, since 10 + 35 + 35 = 80. The short line
    // stays whole and what it leaves goes to the long ones.
    std::size_t low = 0;
    std::size_t high = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
    const auto used = [&](std::size_t cap) {
        return std::accumulate(lengths.begin(), lengths.end(), std::size_t{0},
                               [cap](std::size_t sum, std::size_t length) { return sum + std::min(length, cap); });
    };
    while (low < high) {
        // Rounded up on purpose: with `low` 34 and `high` 35, rounding down would pick 34 again
        // and the loop would never end.
        const std::size_t middle = (low + high + 1) / 2;
        if (used(middle) <= room) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

std::string more_line(std::size_t count) { return fmt::format("+{} more", count); }

// The job's name and what follows it within `limit`: the name is what gives way.
std::string name_then(const std::string& name, const std::string& rest, std::size_t limit) {
    // " was not backed up" takes 18 units, so a balloon title of 63 leaves 45 for the name. If
    // `rest` alone exceeds the limit, the name gets nothing and the outer `shorten` cuts `rest`.
    const std::size_t rest_length = utf16_length(rest);
    return shorten(shorten(name, limit - std::min(limit, rest_length)) + rest, limit);
}

}  // namespace

std::size_t utf16_length(const std::string& text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
        // Characters that take four bytes in UTF-8 lie beyond U+FFFF and need a surrogate pair in
        // UTF-16, hence two units; shorter sequences need one.
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

std::string shorten(const std::string& text, std::size_t limit) {
    if (utf16_length(text) <= limit) {
        return text;
    }
    // Must come before the loop: `limit - 1` is unsigned and would wrap to a huge number at zero.
    if (limit == 0) {
        return {};
    }
    std::string kept;
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        // The length is held to the bytes that remain, so a sequence broken off at the end of the
        // text does not carry `i` past it.
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::size_t width = length == 4 ? 2 : 1;
        // One unit is kept back for the ellipsis. A surrogate pair that would only half fit is
        // left out whole, so the result can end one unit short of the limit.
        if (units + width > limit - 1) {
            break;
        }
        kept.append(text, i, length);
        units += width;
        i += length;
    }
    // A cut right after a blank or a comma would leave the mark hanging apart from the words.
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == ',' || kept.back() == ';')) {
        kept.pop_back();
    }
    return kept + ELLIPSIS;
}

std::string fit_lines(const std::string& title, const std::vector<std::string>& lines,
                      const std::vector<bool>& keep_first, std::size_t limit) {
    const std::string head = shorten(title, limit);
    const std::size_t head_length = utf16_length(head);
    std::size_t whole = head_length;
    for (const std::string& line : lines) {
        // The 1 is the line break in front of the line.
        whole += 1 + utf16_length(line);
    }
    if (whole <= limit) {
        std::string text = head;
        for (const std::string& line : lines) {
            text += "\n" + line;
        }
        return text;
    }

    // How many lines can stay, each at least SHORTEST_LINE long (or whole when shorter).
    std::vector<std::size_t> order(lines.size());
    // Sorts indexes, not lines, so that the chosen ones can go back to their original order later.
    // The sort is stable: within the marked and the unmarked group, earlier jobs win the places.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool first_a = a < keep_first.size() && keep_first[a];
        const bool first_b = b < keep_first.size() && keep_first[b];
        return first_a && !first_b;
    });
    std::size_t shown = lines.size();
    // The least space that `count` lines need, with the "+N more" line included as soon as one is
    // left out. Example: title 10, five lines of 40, limit 127. Five need 10 + 5 * 33 = 175, four
    // need 150 with "+1 more", three need 117 with "+2 more", so three stay.
    const auto needed = [&](std::size_t count) {
        std::size_t units = head_length;
        for (std::size_t i = 0; i < count; ++i) {
            units += 1 + std::min(utf16_length(lines[order[i]]), SHORTEST_LINE);
        }
        if (count < lines.size()) {
            units += 1 + utf16_length(more_line(lines.size() - count));
        }
        return units;
    };
    while (shown > 0 && needed(shown) > limit) {
        --shown;
    }
    std::vector<std::size_t> kept(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown));
    // Back to the order of the jobs, since `order` put the marked lines first.
    std::sort(kept.begin(), kept.end());

    // What is left for the text of the lines after the title, one break per line and the "+N more"
    // line. In the example above: 127 - 13 - 8 = 106, which gives three lines a cap of 35. Each
    // subtraction is clamped because the values are unsigned.
    std::size_t room = limit - std::min(limit, head_length + shown);
    std::string more;
    if (shown < lines.size()) {
        more = more_line(lines.size() - shown);
        room -= std::min(room, 1 + utf16_length(more));
    }
    std::vector<std::size_t> lengths;
    for (const std::size_t index : kept) {
        lengths.push_back(utf16_length(lines[index]));
    }
    const std::size_t cap = common_cap(lengths, room);
    std::string text = head;
    for (const std::size_t index : kept) {
        text += "\n" + shorten(lines[index], cap);
    }
    // Checked again because a title that fills the limit leaves no room even for this line; the
    // title then stands alone.
    if (!more.empty() && utf16_length(text) + 1 + utf16_length(more) <= limit) {
        text += "\n" + more;
    }
    return text;
}

Trouble trouble_of(const JobFacts& job, bool schedule_enabled, double now) {
    if (!schedule_enabled) {
        return Trouble::none;
    }
    // A job that never went through is measured from `waiting_since`, so a newly added job gets
    // the full three days before it counts as overdue.
    const double since = job.last_success_at.value_or(job.waiting_since);
    // Tested before the blocked case, so a job that is both reports overdue, the only trouble that
    // `NoticeLog::overdue` announces.
    if (now - since >= OVERDUE_SECONDS) {
        return Trouble::overdue;
    }
    if (job.last_run && job_store::outcome_from_word(job.last_run->outcome) == Outcome::blocked) {
        return Trouble::blocked;
    }
    return Trouble::none;
}

std::string job_line(const JobFacts& job, bool running, Trouble trouble, double now) {
    std::string phrase;
    if (running) {
        phrase = "backing up now";
    } else if (job.destination == Destination::not_connected) {
        phrase = "the backup disk is not connected";
    } else if (job.destination == Destination::unusable) {
        phrase = "the backup folder cannot be used";
    } else {
        phrase = last_run_phrase(job, now);
    }
    // An overdue job says how long it has waited, unless the phrase already tells it.
    const bool destination_fine =
        job.destination != Destination::not_connected && job.destination != Destination::unusable;
    // "backed up" with its age and "not backed up yet" already show the wait. A destination
    // problem, a stopped run or a refused one hides it, so those phrases get the time of the last
    // success added.
    const bool phrase_tells_wait = destination_fine && (!job.last_run || last_run_went_through(job));
    if (trouble == Trouble::overdue && !running && !phrase_tells_wait) {
        phrase += job.last_success_at ? "; last backup " + job_store::describe_age(job.last_success_at, now)
                                      : "; never backed up";
    }
    return display_name(job.name) + ": " + phrase;
}

TrayState compute(const Facts& facts, const std::string& title) {
    TrayState state;
    std::vector<std::string> lines;
    std::vector<bool> needs_user;
    bool attention = false;
    for (const JobFacts& job : facts.jobs) {
        const bool running = facts.running_job && *facts.running_job == job.id;
        JobState entry;
        entry.id = job.id;
        entry.name = display_name(job.name);
        entry.trouble = trouble_of(job, facts.schedule_enabled, facts.now);
        entry.line = job_line(job, running, entry.trouble, facts.now);
        entry.last_success_at = job.last_success_at;
        entry.waiting_since = job.waiting_since;
        entry.destination = job.destination;
        if (job.last_run && job_store::outcome_from_word(job.last_run->outcome) == Outcome::blocked) {
            // Set, if only to an empty string, whenever the newest run was refused, even with the
            // schedule off.
            entry.blocked_reason = job.last_run->reason.value_or("");
        }
        // A running job does not raise the icon, yet `needs_user` below still marks its line to be
        // kept in a crowded tooltip.
        attention = attention || (entry.trouble != Trouble::none && !running);
        lines.push_back(entry.line);
        needs_user.push_back(entry.trouble != Trouble::none);
        state.jobs.push_back(std::move(entry));
    }
    if (facts.jobs.empty()) {
        lines.emplace_back("No backup is set up yet.");
        needs_user.push_back(false);
    }
    state.icon = attention ? Icon::attention : facts.running_job ? Icon::running : Icon::idle;
    state.tooltip = fit_lines(title, lines, needs_user, TOOLTIP_LIMIT);
    return state;
}

std::optional<Notice> NoticeLog::blocked(const std::string& job_id, const std::string& job_name, bool manual,
                                         const std::string& reason, const std::optional<std::string>& how,
                                         Destination destination, double now) {
    if (manual) {
        // Returns before the time is noted, so a refused manual run does not silence a later
        // overdue balloon.
        return std::nullopt;
    }
    last_notice_at_[job_id] = now;
    // The refusal's own fix comes first, then the hint to connect the disk, then the general one.
    // The hint ends the text, so it is what gets cut when a long reason fills the balloon.
    std::string hint = how && !how->empty() ? *how
                       : destination == Destination::not_connected ? CONNECT_HINT
                                                                   : OPEN_HINT;
    const std::string what = reason.empty() ? "The backup did not run." : reason;
    return Notice{job_id, name_then(display_name(job_name), " was not backed up", NOTICE_TITLE_LIMIT),
                  shorten(what + "\n" + hint, NOTICE_TEXT_LIMIT)};
}

std::vector<Notice> NoticeLog::overdue(const TrayState& state, const std::optional<std::string>& running_job,
                                       double started_at, double now) {
    std::vector<Notice> notices;
    if (now - started_at < START_GRACE_SECONDS) {
        return notices;
    }
    for (const JobState& job : state.jobs) {
        if (job.trouble != Trouble::overdue || (running_job && *running_job == job.id)) {
            continue;
        }
        if (const auto last = last_notice(job.id); last && now - *last < NOTICE_INTERVAL_SECONDS) {
            continue;
        }
        // Noted only for jobs that pass every check above; a job skipped because it is running can
        // be announced on the next call.
        last_notice_at_[job.id] = now;
        const std::string wait =
            job.last_success_at
                ? fmt::format(" has not been backed up for {} days", whole_days(now - *job.last_success_at))
                : std::string(" has not been backed up yet");
        const std::string title = name_then(job.name, wait, NOTICE_TITLE_LIMIT);
        std::string text;
        if (job.destination == Destination::not_connected) {
            text = std::string("The backup disk is not connected.\n") + CONNECT_HINT;
        } else if (job.blocked_reason && !job.blocked_reason->empty()) {
            text = *job.blocked_reason + "\n" + OPEN_HINT;
        } else {
            text = std::string("The daily backup has not gone through.\n") + OPEN_HINT;
        }
        notices.push_back(Notice{job.id, title, shorten(text, NOTICE_TEXT_LIMIT)});
    }
    return notices;
}

std::optional<Notice> combine(const std::vector<Notice>& notices) {
    if (notices.size() <= 1) {
        return notices.empty() ? std::nullopt : std::optional<Notice>(notices.front());
    }
    std::string text;
    for (const Notice& notice : notices) {
        text += notice.title + "\n";
    }
    // The job id is empty because the balloon stands for several jobs. Three full titles with
    // their breaks take 3 * 64 = 192 units and the hint 56, together 248 of 255; a fourth full
    // title would push the hint out.
    return Notice{"", fmt::format("{} backups need your attention", notices.size()),
                  shorten(text + OPEN_HINT, NOTICE_TEXT_LIMIT)};
}

std::optional<double> NoticeLog::last_notice(const std::string& job_id) const {
    const auto found = last_notice_at_.find(job_id);
    if (found == last_notice_at_.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace strandkeep::tray_status

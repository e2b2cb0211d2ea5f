// The program's one look at each job's backup destination: is it there, is it this job's, how
// much room is left. A network folder that is gone can take minutes to answer, so every check
// runs on a thread of its own and the GUI thread only ever reads the last answer. The status
// window and the tray share the answers, so a destination is asked once for both.
// GUI thread only, except the checks themselves (their answers come back through the watch's own
// queue, which drops them once the watch is gone).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/gui_queue.h"
#include "core/destination.h"
#include "settings/config_document.h"

namespace strandkeep {

namespace destination_watch {

// How old an answer may grow before a look with `stale_too` asks again. Status redraws come once
// per copied file while a run goes on; the disk's state does not need asking that often.
inline constexpr double RECHECK_SECONDS = 5.0;

// What a destination check found: the check itself and, when it passed, the free space (-1 when
// it cannot be read).
struct State {
    destination::Result check;
    std::int64_t free = -1;
};

// Checks a job's destination. Runs on a thread of its own and may take as long as the folder
// takes to answer.
using Check = std::function<State(const Job& job)>;

// `destination::verify` with the job's destination and id, then the free space when it passed.
State check_destination(const Job& job);

}  // namespace destination_watch

class DestinationWatch : public QObject {
    Q_OBJECT

public:
    // `check` answers for the destinations; tests give one that they hold.
    explicit DestinationWatch(destination_watch::Check check = destination_watch::check_destination);

    // Starts a check for each of `jobs` that has no answer for its current destination, and with
    // `stale_too` also for each whose answer is older than the recheck time; never a second one
    // for a job while one is out. Answers of jobs not in `jobs` are forgotten. Never waits.
    void look(const std::vector<Job>& jobs, bool stale_too);
    // The last answer for the job's current destination, or nullptr while there is none.
    const destination_watch::State* answer_for(const Job& job) const;
    // Whether a check is still out.
    bool checking() const;

    // Tests: how old an answer may grow before a look with `stale_too` asks again.
    void _set_recheck_seconds(double seconds) { recheck_seconds_ = seconds; }

signals:
    // A check has answered (or failed); the new answer is in place. Listeners redraw.
    void answered();

private:
    // The last answer for one job's destination, and whether a check is out for it.
    struct Known {
        std::optional<destination_watch::State> answer;
        std::string destination;  // the destination the answer is for
        std::chrono::steady_clock::time_point answered;  // of the last check, failed or not
        bool in_flight = false;
        bool failed = false;  // the last check ended in an error instead of an answer
    };

    void start_check(const Job& job);
    void on_checked(const std::string& job_id, const std::string& destination,
                    std::optional<destination_watch::State> state);

    destination_watch::Check check_;
    double recheck_seconds_ = destination_watch::RECHECK_SECONDS;
    std::map<std::string, Known> known_;  // by job id
    // Last: closed first when the watch goes, so no answer reaches a half-destroyed watch.
    GuiQueue answers_;
};

}  // namespace strandkeep

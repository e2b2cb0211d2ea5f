#include "app/destination_watch.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/path_text.h"

namespace strandkeep {

namespace destination_watch {

State check_destination(const Job& job) {
    State state;
    const auto root = path_text::from_text(job.destination);
    state.check = destination::verify(root, job.id);
    if (state.check.ok()) {
        state.free = destination::free_bytes(root);
    }
    return state;
}

}  // namespace destination_watch

DestinationWatch::DestinationWatch(destination_watch::Check check) : check_(std::move(check)) {}

void DestinationWatch::look(const std::vector<Job>& jobs, bool stale_too) {
    const auto now = std::chrono::steady_clock::now();
    // Answers for jobs that are gone are of no more use; a check still out keeps its entry.
    std::erase_if(known_, [&](const auto& entry) {
        return !entry.second.in_flight &&
               std::none_of(jobs.begin(), jobs.end(), [&](const Job& job) { return job.id == entry.first; });
    });
    for (const Job& job : jobs) {
        const Known& known = known_[job.id];
        if (known.in_flight) {
            continue;
        }
        const bool stale = std::chrono::duration<double>(now - known.answered).count() >= recheck_seconds_;
        // A check that failed is not repeated at once, or a failing check would run without end.
        const bool missing = answer_for(job) == nullptr && !(known.failed && !stale);
        if (missing || (stale_too && stale)) {
            start_check(job);
        }
    }
}

const destination_watch::State* DestinationWatch::answer_for(const Job& job) const {
    const auto found = known_.find(job.id);
    if (found == known_.end() || !found->second.answer || found->second.destination != job.destination) {
        return nullptr;
    }
    return &*found->second.answer;
}

bool DestinationWatch::checking() const {
    return std::any_of(known_.begin(), known_.end(), [](const auto& entry) { return entry.second.in_flight; });
}

void DestinationWatch::start_check(const Job& job) {
    known_[job.id].in_flight = true;
    try {
        // Detached: a folder that never answers must not keep the program from ending. The
        // thread touches nothing of the watch; its answer goes through the watch's queue, which
        // drops it once the watch is gone.
        std::thread([check = check_, job, sender = answers_.sender(), watch = this] {
            std::optional<destination_watch::State> state;
            try {
                state = check(job);
            } catch (...) {
                logging::log_failure(*logging::get("tray_app"), "[ERROR] The destination check failed.",
                                     std::current_exception());
            }
            sender.post([watch, id = job.id, destination = job.destination, state = std::move(state)] {
                watch->on_checked(id, destination, state);
            });
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the last answer stays; the next look tries again.
        known_[job.id].in_flight = false;
    }
}

void DestinationWatch::on_checked(const std::string& job_id, const std::string& destination,
                                  std::optional<destination_watch::State> state) {
    Known& known = known_[job_id];
    known.in_flight = false;
    known.failed = !state;
    known.answered = std::chrono::steady_clock::now();
    if (state) {
        known.answer = std::move(state);
        known.destination = destination;
    }
    emit answered();
}

}  // namespace strandkeep

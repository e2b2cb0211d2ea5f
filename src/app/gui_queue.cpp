#include "app/gui_queue.h"

#include <exception>
#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include "base/logging.h"

namespace strandkeep {

namespace gui_queue {

struct State {
    mutable std::mutex mutex;
    bool open = true;
    QObject* receiver = nullptr;  // lives on the GUI thread; nullptr once closed

    bool is_open() const {
        std::lock_guard lock(mutex);
        return open;
    }
};

}  // namespace gui_queue

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("gui_queue"); }

// A failure in one queued task ends that task only.
void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        logging::log_failure(*log(), "[ERROR] A queued task failed.", std::current_exception());
    }
}

}  // namespace

bool GuiSender::post(std::function<void()> task) const {
    if (!state_) {
        return false;
    }
    // Holding the lock while posting keeps the receiver alive until the event is in Qt's queue;
    // Qt discards the events of a receiver when it is deleted.
    std::lock_guard lock(state_->mutex);
    if (!state_->open || state_->receiver == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(
        state_->receiver,
        [state = state_, task = std::move(task)] {
            if (state->is_open()) {
                run_guarded(task);
            }
        },
        Qt::QueuedConnection);
}

bool GuiSender::is_open() const { return state_ && state_->is_open(); }

GuiQueue::GuiQueue()
    : state_(std::make_shared<gui_queue::State>()), receiver_(std::make_unique<QObject>()) {
    state_->receiver = receiver_.get();
    if (auto* application = QCoreApplication::instance()) {
        QObject::connect(application, &QCoreApplication::aboutToQuit, receiver_.get(),
                         [this] { close(); });
    }
}

GuiQueue::~GuiQueue() {
    close();
    std::lock_guard lock(state_->mutex);
    state_->receiver = nullptr;
    receiver_.reset();
}

void GuiQueue::close() {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
}

MergedCall::MergedCall(GuiSender sender, std::function<void()> task)
    : sender_(std::move(sender)), state_(std::make_shared<State>()) {
    state_->task = std::move(task);
}

void MergedCall::request() const {
    if (state_->queued.exchange(true)) {
        return;  // one is already waiting; it will read the state as it is then
    }
    const bool queued = sender_.post([state = state_] {
        // Cleared before the task runs: a request made during the run queues one more.
        state->queued.store(false);
        state->task();
    });
    if (!queued) {
        state_->queued.store(false);
    }
}

}  // namespace strandkeep

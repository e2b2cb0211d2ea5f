// The one way other threads reach the GUI thread: a queue of callables that the GUI event loop
// runs in order. A callable queued after the queue has closed (the event loop has ended, or the
// controller that owns the queue is gone) is dropped, and so is one still waiting at that moment.
//
// `MergedCall` is a request that may come many times but needs doing once: a status redraw asked
// for while an earlier one still waits in the queue is not queued again. The redraw reads the
// current state when it runs, so nothing shown is lost.
//
// Threads: `GuiQueue` is created and destroyed on the GUI thread. `post`, `close`, `is_open`,
// the `GuiSender` copies and `MergedCall::request` are safe from any thread; a `GuiSender` may
// outlive its queue (its posts are then dropped).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

class QObject;

namespace strandkeep {

namespace gui_queue {
struct State;
}  // namespace gui_queue

// A copyable handle to a queue, for threads that may outlive its owner.
class GuiSender {
public:
    // Queues `task` to run on the GUI thread. False (and dropped) once the queue has closed.
    bool post(std::function<void()> task) const;
    bool is_open() const;

private:
    friend class GuiQueue;
    explicit GuiSender(std::shared_ptr<gui_queue::State> state) : state_(std::move(state)) {}
    std::shared_ptr<gui_queue::State> state_;
};

class GuiQueue {
public:
    // REQUIRES: the GUI thread, with a QCoreApplication alive. The queue closes by itself when the
    // application's event loop is about to end.
    GuiQueue();
    // Closes the queue; nothing queued runs afterwards.
    ~GuiQueue();
    GuiQueue(const GuiQueue&) = delete;
    GuiQueue& operator=(const GuiQueue&) = delete;

    bool post(std::function<void()> task) const { return sender().post(std::move(task)); }
    void close();
    bool is_open() const { return sender().is_open(); }
    GuiSender sender() const { return GuiSender(state_); }

private:
    std::shared_ptr<gui_queue::State> state_;
    std::unique_ptr<QObject> receiver_;
};

// A task that is queued at most once at a time.
class MergedCall {
public:
    MergedCall(GuiSender sender, std::function<void()> task);

    // Queues the task unless it is already queued and has not begun. Any thread. A request that
    // comes while the task runs queues it once more, so the last state is always drawn.
    void request() const;

private:
    struct State {
        std::atomic<bool> queued{false};
        std::function<void()> task;
    };
    GuiSender sender_;
    std::shared_ptr<State> state_;
};

}  // namespace strandkeep

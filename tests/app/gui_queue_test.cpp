/*
 * Checks how tasks posted to a GuiQueue reach the thread that runs Qt's event loop: in order, one
 * failure at a time, and not at all once the queue is closed or gone. Posting merely queues a
 * task, so a test must process events itself before it can look at the result. MergedCall sits on
 * a sender and folds repeated requests into one waiting run.
 */
#include "app/gui_queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

using namespace strandkeep;

namespace {

void ensure_application() {
    if (!QApplication::instance()) {
        // QApplication keeps using argc and argv for as long as it exists, so both must be static
        // and not locals of this function.
        static int argc = 1;
        static char name[] = "gui_queue_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives until the process ends
    }
}

// Runs the event loop's pending work until `done` holds or two seconds pass.
template <typename Predicate>
bool pump_until(Predicate done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more after the loop, so a condition met by the last batch of events still counts
    // when the time has run out.
    return done();
}

class GuiQueueTest : public ::testing::Test {
protected:
    void SetUp() override { ensure_application(); }
};

TEST_F(GuiQueueTest, TasksFromOtherThreadsRunOnTheGuiThreadInOrder) {
    GuiQueue queue;
    std::vector<int> order;
    std::atomic<bool> wrong_thread{false};
    QThread* gui = QThread::currentThread();

    std::thread other([&, sender = queue.sender()] {
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(sender.post([&, i] {
                if (QThread::currentThread() != gui) {
                    wrong_thread = true;
                }
                order.push_back(i);
            }));
        }
    });
    other.join();

    // Nothing processes events before this point, so the tasks run here, after the join. That is
    // why a plain vector can collect the numbers without a lock.
    ASSERT_TRUE(pump_until([&] { return order.size() == 100; }));
    EXPECT_FALSE(wrong_thread);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST_F(GuiQueueTest, ClosingDropsWaitingAndLaterTasks) {
    GuiQueue queue;
    int ran = 0;
    ASSERT_TRUE(queue.post([&] { ++ran; }));  // waiting when the queue closes
    queue.close();
    EXPECT_FALSE(queue.post([&] { ++ran; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(queue.is_open());
}

TEST_F(GuiQueueTest, SenderOutlivingItsQueueDropsItsTasks) {
    std::optional<GuiSender> sender;
    int ran = 0;
    {
        GuiQueue queue;
        sender = queue.sender();
        ASSERT_TRUE(sender->post([&] { ++ran; }));
    }
    EXPECT_FALSE(sender->post([&] { ++ran; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
}

TEST_F(GuiQueueTest, TaskThatThrowsEndsOnlyThatTask) {
    GuiQueue queue;
    int ran = 0;
    queue.post([] { throw std::runtime_error("broken"); });
    queue.post([&] { ++ran; });
    EXPECT_TRUE(pump_until([&] { return ran == 1; }));
}

TEST_F(GuiQueueTest, MergedCallQueuesOnceWhileWaiting) {
    GuiQueue queue;
    int runs = 0;
    MergedCall redraw(queue.sender(), [&] { ++runs; });

    std::thread flood([&] {
        for (int i = 0; i < 100000; ++i) {
            redraw.request();
        }
    });
    flood.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);

    // Once it has run, the next request queues it again.
    redraw.request();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 2);
}

TEST_F(GuiQueueTest, MergedCallRequestedWhileRunningRunsOnceMore) {
    GuiQueue queue;
    int runs = 0;
    // The callback calls the very object that holds it, so the variable has to exist before the
    // MergedCall is built into it.
    std::optional<MergedCall> redraw;
    redraw.emplace(queue.sender(), [&] {
        if (++runs == 1) {
            redraw->request();  // a new event arrived during the redraw
        }
    });
    redraw->request();
    EXPECT_TRUE(pump_until([&] { return runs == 2; }));
}

}  // namespace

#include "app/tray_status_view.h"

#include <chrono>
#include <thread>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/test_support.h"
#include "update/version.h"

using namespace strandkeep;

namespace {

void ensure_application() {
    if (!QApplication::instance()) {
        static int argc = 1;
        static char name[] = "tray_status_view_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives until the process ends
    }
}

QImage at(const QIcon& icon, int size) { return icon.pixmap(size, size).toImage(); }

// Runs the event loop until the watch has no check out; false when one is still out after 10 s.
bool wait_for_answers(const DestinationWatch& watch) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watch.checking()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TrayStatusView, EachStateHasItsOwnIconAtEverySizeFromInsideTheProgram) {
    ensure_application();
    const tray_status::Icon states[] = {tray_status::Icon::idle, tray_status::Icon::running,
                                        tray_status::Icon::attention};
    for (const int size : {16, 24, 32, 64}) {
        for (const auto state : states) {
            const QImage image = at(tray_status_view::icon_for(state), size);
            ASSERT_FALSE(image.isNull()) << size;
            EXPECT_EQ(image.size(), QSize(size, size));
        }
        EXPECT_NE(at(tray_status_view::icon_for(states[0]), size), at(tray_status_view::icon_for(states[1]), size));
        EXPECT_NE(at(tray_status_view::icon_for(states[1]), size), at(tray_status_view::icon_for(states[2]), size));
        EXPECT_NE(at(tray_status_view::icon_for(states[0]), size), at(tray_status_view::icon_for(states[2]), size));
    }
}

TEST(TrayStatusView, TheIconShowsTheStateAndABalloonClickOpensTheStatus) {
    ensure_application();
    testkit::TempDir dir;
    auto store = std::make_shared<JobStore>(dir / "history.db");
    Config config;
    Job job;
    job.id = "job-aaaaaaaaaaaa";
    job.name = "Documents";
    job.destination = (dir / "not-plugged-in").string();
    config.jobs = {job};
    auto current = std::make_shared<const Config>(config);
    DestinationWatch watch;
    TrayStatusView view([&] { return current; }, store, watch, clock::now());

    QSystemTrayIcon tray;  // not shown: the offscreen platform has no notification area
    int opened = 0;
    view.attach(&tray, [&] { ++opened; });
    // The disk is looked at off the GUI thread; the tooltip follows its answer.
    ASSERT_TRUE(wait_for_answers(watch));
    EXPECT_EQ(tray.toolTip().toStdString(),
              std::string(version::PRODUCT_NAME) + "\nDocuments: the backup disk is not connected");
    EXPECT_EQ(at(tray.icon(), 16), at(tray_status_view::icon_for(tray_status::Icon::idle), 16));

    view.on_worker_event(RunStarted{job, false});
    EXPECT_EQ(view.state().icon, tray_status::Icon::running);
    EXPECT_EQ(at(tray.icon(), 16), at(tray_status_view::icon_for(tray_status::Icon::running), 16));

    Stats stats;
    stats.started_at = clock::now();
    store->record(job, stats, Outcome::blocked, "The backup disk is not connected.");
    view.on_worker_event(RunBlocked{job, "The backup disk is not connected.", std::nullopt});
    EXPECT_EQ(view.state().icon, tray_status::Icon::attention);
    EXPECT_EQ(at(tray.icon(), 32), at(tray_status_view::icon_for(tray_status::Icon::attention), 32));

    emit tray.messageClicked();
    EXPECT_EQ(opened, 1);

    // Once the program quits, nothing changes any more: the history is about to close.
    view.stop();
    view.on_worker_event(RunStarted{job, true});
    EXPECT_EQ(view.state().icon, tray_status::Icon::attention);
}

}  // namespace

// The worker may report a refused scheduled run before the program has built its icon (the run
// that catches up at start, with the disk unplugged): the balloon waits for the icon.
TEST(TrayStatusView, ABalloonThatComesBeforeTheIconIsShownOnceItIsThere) {
    ensure_application();
    testkit::TempDir dir;
    auto store = std::make_shared<JobStore>(dir / "history.db");
    Job job;
    job.id = "job-aaaaaaaaaaaa";
    job.name = "Documents";
    job.destination = (dir / "not-plugged-in").string();
    Config config;
    config.jobs = {job};
    auto current = std::make_shared<const Config>(config);
    DestinationWatch watch;
    TrayStatusView view([&] { return current; }, store, watch, clock::now());

    view.on_worker_event(RunStarted{job, false});
    view.on_worker_event(RunBlocked{job, "The backup disk is not connected.", std::nullopt});
    std::vector<tray_status::Notice> balloons;
    view._set_notice_sink([&](const tray_status::Notice& notice) { balloons.push_back(notice); });
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].title, "Documents was not backed up");
}

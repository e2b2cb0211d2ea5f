#include "app/dialogs.h"

#include <functional>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/window_test_support.h"

using namespace strandkeep;

namespace {

// Where a box opened: its parent and its frame on the screen.
struct Seen {
    bool opened = false;
    QWidget* parent = nullptr;
    QRect frame;
};

// Runs `open`, which shows a modal box, notes where the box appeared and closes it. Gives up
// after a few hundred short polls, so that a box that never appears fails the test.
Seen where_it_opens(const std::function<void()>& open) {
    Seen seen;
    int polls_left = 400;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (box != nullptr && box->isVisible() && !seen.opened) {
            seen = {true, box->parentWidget(), box->frameGeometry()};
            box->reject();
            return;
        }
        if (--polls_left <= 0) {
            poll.stop();
            if (box != nullptr) {
                box->reject();
            }
        }
    });
    poll.start();
    open();
    poll.stop();
    return seen;
}

// A window of ours on the screen, placed away from the screen's centre.
class VisibleWindow : public QWidget {
  public:
    VisibleWindow() {
        setWindowTitle(QStringLiteral("visible"));
        setGeometry(40, 30, 420, 320);
        show();
        window_test::settle();
    }
};

class DialogOwner : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { window_test::ensure_application(); }

    // Stands for the controller's root window: the owner of everything, never shown.
    QWidget hidden_root;
};

void expect_centred_on(const QRect& frame, const QRect& area) {
    EXPECT_NEAR(frame.center().x(), area.center().x(), 1) << "box " << frame.x() << "," << frame.y();
    EXPECT_NEAR(frame.center().y(), area.center().y(), 1) << "box " << frame.x() << "," << frame.y();
}

TEST_F(DialogOwner, ABoxAskedForByAHiddenWindowOpensOverTheVisibleOne) {
    VisibleWindow shown;
    const Seen seen = where_it_opens([&] { dialogs::information(&hidden_root, QStringLiteral("Hello.")); });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.parent, &shown);
    expect_centred_on(seen.frame, shown.frameGeometry());
}

TEST_F(DialogOwner, ABoxOpensOverTheVisibleWindowThatAskedForIt) {
    VisibleWindow shown;
    QWidget other;
    other.setGeometry(300, 200, 300, 200);
    other.show();
    window_test::settle();
    const Seen seen = where_it_opens([&] { dialogs::warning(&shown, QStringLiteral("Careful.")); });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.parent, &shown);
    expect_centred_on(seen.frame, shown.frameGeometry());
}

TEST_F(DialogOwner, AModalWindowOnTheScreenOwnsTheBoxesOfHiddenOnes) {
    VisibleWindow behind;
    QWidget modal;
    modal.setWindowModality(Qt::ApplicationModal);
    modal.setGeometry(300, 200, 300, 200);
    modal.show();
    window_test::settle();
    const Seen seen = where_it_opens([&] { dialogs::error(&hidden_root, QStringLiteral("Broken.")); });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.parent, &modal);
}

TEST_F(DialogOwner, WithNoWindowOnTheScreenABoxCentresOnTheScreen) {
    const Seen seen = where_it_opens([&] { dialogs::question(&hidden_root, QStringLiteral("Sure?")); });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.parent, nullptr);
    expect_centred_on(seen.frame, QGuiApplication::primaryScreen()->availableGeometry());
}

}  // namespace

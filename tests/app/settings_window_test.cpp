/*
 * Checks the settings window together with the application's configuration: what the controls show
 * on opening, what saving stores and what closing leaves alone. Most tests open a window, set its
 * controls or call its handlers directly, and compare the result with the configuration in memory
 * or the one read back from disk. Message boxes are recorded instead of waited for: an answer is
 * queued with push_answer before the call that asks, and shown() gives what has appeared so far.
 * Calls to settle() let pending window events take effect before a check relies on them.
 */
#include "app/settings_window.h"

#include <algorithm>
#include <initializer_list>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/job_window.h"
#include "app/update_policy.h"
#include "app/window_test_support.h"
#include "settings/admin_auth.h"

using namespace strandkeep;
using namespace strandkeep::window_test;
using dialogs::Kind;
using dialogs::testing::push_answer;
using dialogs::testing::Shown;
using ::testing::ElementsAre;

namespace {

class SettingsWindowTest : public WindowTest {
  protected:
    // The window belongs to nobody here and goes away by itself after closing. A QPointer turns
    // null at that moment, which is how tests see that a window is gone.
    QPointer<SettingsWindow> open() { return new SettingsWindow(*app); }

    std::vector<std::string> list_lines(SettingsWindow* window) {
        std::vector<std::string> lines;
        for (int i = 0; i < window->job_list()->count(); ++i) {
            lines.push_back(window->job_list()->item(i)->text().toStdString());
        }
        return lines;
    }

    // Types into a spin box as a user would, then leaves it.
    static void type(QSpinBox* box, const QString& text) {
        // Goes through the line edit inside the spin box, because setValue would skip the handling
        // of typed text and force the number into range at once. Inserting over the selection
        // replaces the old text, and interpretText turns it into the value as leaving the box
        // would.
        auto* edit = box->findChild<QLineEdit*>();
        edit->selectAll();
        edit->insert(text);
        box->interpretText();
    }

    // The configuration as stored on disk.
    Config stored() { return config_manager::load_config(); }
};

TEST_F(SettingsWindowTest, FreshSettingsFillTheControls) {
    auto window = open();
    // Everything that can be switched is on in a fresh configuration. Tests that prove a change
    // therefore untick a box.
    for (QCheckBox* box : {window->schedule_box(), window->catch_up_box(), window->autostart_box(),
                           window->update_box(), window->auto_install_box()}) {
        EXPECT_TRUE(box->isChecked()) << box->text().toStdString();
    }
    EXPECT_EQ(window->hour_box()->value(), 12);
    EXPECT_EQ(window->minute_box()->value(), 0);
    EXPECT_EQ(window->window_start_box()->value(), 3);
    EXPECT_EQ(window->window_end_box()->value(), 5);
    EXPECT_TRUE(window->password_entry()->text().isEmpty());
    EXPECT_EQ(window->password_entry()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window->windowTitle(), "Quorvex Strandkeep - Settings");
    EXPECT_EQ(window->size(), QSize(720, 660));
    window->close();
}

TEST_F(SettingsWindowTest, UpdateSettingsAreTheUsersUnlessTheSystemManagesUpdates) {
    auto window = open();
    // Without system management the note does not exist at all; it is not merely hidden.
    EXPECT_EQ(window->managed_note(), nullptr);
    // The list names QWidget* outright, since boxes, spin boxes and a button have no common type
    // the compiler could deduce.
    for (QWidget* control : std::initializer_list<QWidget*>{window->update_box(), window->auto_install_box(),
                                                             window->window_start_box(), window->window_end_box(),
                                                             window->check_now_button()}) {
        EXPECT_TRUE(control->isEnabled());
    }
    window->close();

    // Set while no window is in use, and followed by a new window that has to be built with it.
    app->_set_updates_managed_by_system(true);
    window = open();
    // A child widget reports itself visible only when its window is shown.
    window->show();
    ASSERT_NE(window->managed_note(), nullptr);
    EXPECT_TRUE(window->managed_note()->isVisible());
    EXPECT_EQ(window->managed_note()->text(), QString::fromUtf8(update_policy::MANAGED_BY_SYSTEM_TEXT));
    EXPECT_TRUE(window->managed_note()->text().startsWith("Updates are managed by the system"));
    for (QWidget* control : std::initializer_list<QWidget*>{window->update_box(), window->auto_install_box(),
                                                             window->window_start_box(), window->window_end_box(),
                                                             window->check_now_button()}) {
        EXPECT_FALSE(control->isEnabled());
    }
    // The settings keep what they say; saving the window changes none of them.
    window->_save();
    // Disabled controls must not be saved as "off", or a user would lose both choices once updates
    // are no longer managed by the system.
    EXPECT_TRUE(stored().update_enabled);
    EXPECT_TRUE(stored().update_auto_install);
}

TEST_F(SettingsWindowTest, JobLinesCountFoldersAndNameMissingDestinations) {
    // The empty destination is what produces "not set" in the line; the second job has one and
    // shows its path.
    add_job("job-000000000001", "Docs", {}, {dir.path() / "a", dir.path() / "b", dir.path() / "c"});
    add_job("job-000000000002", "Photos", dir.path() / "dest", {dir.path() / "p"});
    auto window = open();
    EXPECT_THAT(list_lines(window), ElementsAre("Docs   (3 folder(s)  →  not set)",
                                                "Photos   (1 folder(s)  →  " +
                                                    path_text::to_text(dir.path() / "dest") + ")"));
    window->close();
}

TEST_F(SettingsWindowTest, EditAndDeleteNeedASelectionAndDeleteAsksByName) {
    const Job docs = add_job("job-000000000001", "Docs", {}, {dir.path() / "a"});
    const Job photos = add_job("job-000000000002", "Photos", {}, {dir.path() / "p"});
    auto window = open();
    // No row is selected yet. The two calls together give a single message, so one of them returns
    // without a word.
    window->_edit_job();
    window->_delete_job();
    EXPECT_THAT(shown(), ElementsAre(Shown{Kind::information, "Choose a job first."}));

    window->job_list()->setCurrentRow(0);
    // The first answer is no, and both jobs must remain. The same question is then asked again and
    // answered with yes.
    push_answer(false);
    window->_delete_job();
    EXPECT_EQ(app->config()->jobs.size(), 2u);
    push_answer(true);
    window->_delete_job();
    const QString question = QStringLiteral(
        "Remove the backup job “Docs”?\n\nNothing is deleted from the backup disk - the files stay "
        "where they are. "
        "The program just stops backing this up.");
    // shown() is never emptied during a test, so the earlier message and both questions are all
    // still in it.
    EXPECT_THAT(shown(),
                ElementsAre(Shown{Kind::information, "Choose a job first."},
                            Shown{Kind::question, question}, Shown{Kind::question, question}));
    // Compares the whole remaining job, which also shows that deleting one leaves the other's
    // fields untouched.
    EXPECT_THAT(app->config()->jobs, ElementsAre(photos));
    EXPECT_THAT(list_lines(window), ElementsAre("Photos   (1 folder(s)  →  not set)"));
    (void)docs;
    window->close();
}

TEST_F(SettingsWindowTest, TheListFollowsTheEditorWhenItCloses) {
    const auto source = dir.path() / "a";
    // The editor is going to save a job with this folder, so it is made for real here, unlike in
    // the tests that only list jobs.
    std::filesystem::create_directories(source);
    add_job("job-000000000001", "Docs", {}, {source});
    add_job("job-000000000002", "Photos", {}, {source});
    auto window = open();

    // Cancel leaves the list as it was.
    window->job_list()->setCurrentRow(0);
    window->_edit_job();
    // _edit_job returns while the editor is still open, so the test can fetch it as the active
    // modal window and work it by hand.
    auto* editor = qobject_cast<JobWindow*>(QApplication::activeModalWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->name_entry()->text(), "Docs");
    editor->reject();
    // The list is refreshed in response to the editor closing, so pending events are handled
    // before it is read.
    settle();
    EXPECT_EQ(list_lines(window)[0], "Docs   (1 folder(s)  →  not set)");

    // A saved edit moves the job to the end of the list.
    window->job_list()->setCurrentRow(0);
    window->_edit_job();
    editor = qobject_cast<JobWindow*>(QApplication::activeModalWidget());
    ASSERT_NE(editor, nullptr);
    editor->name_entry()->setText(QStringLiteral("Docs 2"));
    editor->dest_entry()->setText(qt(dir.path() / "dest"));
    push_answer(true);  // save although the folder is not set up yet
    // Asserted, because a refused save would leave the editor open and the list as it was, and the
    // check below would fail for a less obvious reason.
    ASSERT_TRUE(editor->_save());
    settle();
    EXPECT_THAT(list_lines(window), ElementsAre("Photos   (1 folder(s)  →  not set)",
                                                "Docs 2   (1 folder(s)  →  " +
                                                    path_text::to_text(dir.path() / "dest") + ")"));
    window->close();
}

TEST_F(SettingsWindowTest, SaveTakesTheControlsRepairsRangesAndCloses) {
    auto window = open();
    window->schedule_box()->setChecked(false);
    window->catch_up_box()->setChecked(false);
    window->update_box()->setChecked(false);
    type(window->hour_box(), QStringLiteral("24"));
    // 60 is no minute and is stored as 0, the default. Together with the hour 24 this tells
    // repairing from clamping, which would have stored 59 and 23.
    type(window->minute_box(), QStringLiteral("60"));
    type(window->window_start_box(), QStringLiteral("1"));
    type(window->window_end_box(), QStringLiteral("4"));
    // A job added meanwhile (through the editor) is kept.
    add_job("job-000000000001", "Docs", {}, {dir.path() / "a"});
    window->_save();
    settle();
    // A successful save closes the window, and it has been deleted by now.
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(shown().back(), (Shown{Kind::information, "Saved."}));

    const Config saved = stored();
    EXPECT_FALSE(saved.schedule_enabled);
    EXPECT_FALSE(saved.catch_up_missed);
    EXPECT_FALSE(saved.update_enabled);
    // The box for this one was not touched; switching updates off must not switch automatic
    // installing off with it.
    EXPECT_TRUE(saved.update_auto_install);
    EXPECT_EQ(saved.schedule_hour, 12);  // 24 lies outside 0 to 23: the default
    EXPECT_EQ(saved.schedule_minute, 0);
    EXPECT_EQ(saved.update_window_start, 1);
    EXPECT_EQ(saved.update_window_end, 4);
    // The job was added after the window opened. Saving has to change the current configuration,
    // since writing back a copy taken on opening would drop the job.
    EXPECT_EQ(saved.jobs.size(), 1u);
    // What the application holds in memory and what lies on disk must agree after a save.
    EXPECT_EQ(*app->config(), saved);
}

TEST_F(SettingsWindowTest, ASaveThatFailsSaysNothingChangedAndStaysOpen) {
    auto window = open();
    // A copy, not a reference, or the comparison at the end would hold the configuration against
    // itself.
    const Config before = *app->config();
    auto temp = config_manager::CONFIG_PATH();
    // Adds to the file name itself, without a separator, which gives the settings path with ".tmp"
    // at its end. A directory of that name blocks the file the save needs to write there.
    temp += ".tmp";
    std::filesystem::create_directory(temp);  // the settings file cannot be written
    window->password_entry()->setText(QStringLiteral("secret"));
    window->_save();
    settle();
    // The window must still exist, so that the user can try again without entering everything
    // anew.
    ASSERT_FALSE(window.isNull());
    ASSERT_FALSE(shown().empty());
    EXPECT_EQ(shown().back().kind, Kind::error);
    EXPECT_THAT(shown().back().text.toStdString(), ::testing::HasSubstr("Nothing was changed."));
    EXPECT_EQ(*app->config(), before);  // no lock either
}

// An empty entry keeps the lock, an entry of nothing but blanks removes it, and anything else
// becomes the new password. Keeping on empty matters because the window never shows the present
// password: saving some other setting would otherwise unlock the program.
TEST_F(SettingsWindowTest, ThePasswordEntryKeepsRemovesOrSetsTheLock) {
    const std::string old_lock = admin_auth::hash_password("old");
    struct Case {
        QString typed;
        const char* expect;  // "keep", "none" or the new password
    } cases[] = {{"", "keep"}, {" ", "none"}, {" \t ", "none"}, {" new word ", " new word "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Each round starts from the same lock again, since the round before may have removed or
        // replaced it.
        change_config([&](Config& config) { config.admin_password = old_lock; });
        auto window = open();
        window->password_entry()->setText(c.typed);
        window->_save();
        const std::string lock = stored().admin_password;
        // Wrapped in std::string to compare the text; two plain char pointers would be compared by
        // address.
        if (std::string(c.expect) == "keep") {
            EXPECT_EQ(lock, old_lock);
        } else if (std::string(c.expect) == "none") {
            EXPECT_EQ(lock, "");
        } else {
            // The stored value is a hash, so it is tested by verifying a password, not by
            // comparing strings. The old password must stop working as well.
            EXPECT_TRUE(admin_auth::verify_password(c.expect, lock));
            EXPECT_FALSE(admin_auth::verify_password("old", lock));
        }
    }
}

TEST_F(SettingsWindowTest, CloseSavesNothing) {
    // Read from disk before anything is touched, to be compared with the file after closing.
    const Config before = stored();
    auto window = open();
    window->schedule_box()->setChecked(false);
    type(window->hour_box(), QStringLiteral("7"));
    window->password_entry()->setText(QStringLiteral("secret"));
    window->close();
    settle();
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(stored(), before);
    // A second window shows the old values, so the edits did not linger in memory either.
    auto again = open();
    EXPECT_TRUE(again->schedule_box()->isChecked());
    EXPECT_EQ(again->hour_box()->value(), 12);
    again->close();
}

TEST_F(SettingsWindowTest, TheTimeReadsAsAClock) {
    auto window = open();
    EXPECT_EQ(window->hour_box()->text(), "12");
    // Minutes are padded to two digits and hours are not, so 7 and 5 read as "7" and "05".
    EXPECT_EQ(window->minute_box()->text(), "00");
    window->close();
    change_config([](Config& config) {
        config.schedule_hour = 7;
        config.schedule_minute = 5;
    });
    window = open();
    EXPECT_EQ(window->hour_box()->text(), "7");
    EXPECT_EQ(window->minute_box()->text(), "05");
    // Typing has to work in spite of the padding: "30" is read as the value 30 and shown without
    // an extra zero.
    type(window->minute_box(), QStringLiteral("30"));
    EXPECT_EQ(window->minute_box()->value(), 30);
    EXPECT_EQ(window->minute_box()->text(), "30");
    window->close();
}

TEST_F(SettingsWindowTest, ThePasswordShowsAStarPerCharacter) {
    auto window = open();
    window->password_entry()->setText(QStringLiteral("secret"));
    // displayText gives what is drawn, here six stars for six letters. Qt takes its usual mask
    // character from the style, so the window has to ask for the star itself.
    EXPECT_EQ(window->password_entry()->displayText(), "******");
    window->close();
}

TEST_F(SettingsWindowTest, StartingWithTheSystemIsNamedAsTheSystemKnowsIt) {
#ifdef _WIN32
    // The label differs by system, and the failure message has to quote the same name, or users
    // would look for a setting they do not have.
    const QString name = QStringLiteral("Start with Windows");
#else
    const QString name = QStringLiteral("Start when I log in");
#endif
    auto window = open();
    EXPECT_EQ(window->autostart_box()->text(), name);
    // The message contains curly quotes, so it is decoded as UTF-8. Only its beginning is fixed;
    // what follows may be reworded freely.
    EXPECT_TRUE(QString::fromUtf8(backup_app::AUTOSTART_FAILED_TEXT)
                    .startsWith(QStringLiteral("The \u201c%1\u201d setting could not be changed.").arg(name)))
        << backup_app::AUTOSTART_FAILED_TEXT;
    window->close();
}

// The tray's Settings while the window is minimized brings it back to the screen.
TEST_F(SettingsWindowTest, AskedAgainWhileMinimizedItComesBack) {
    // Opened through the application and not with open(), because only then does the application
    // know the window and can bring it back.
    app->open_settings();
    QPointer<SettingsWindow> window = app->settings_window();
    ASSERT_FALSE(window.isNull());
    window->showMinimized();
    settle();
    // If minimizing had no effect, the checks after the second call would pass without proving
    // anything.
    ASSERT_TRUE(window->isMinimized());
    app->open_settings();
    settle();
    EXPECT_EQ(app->settings_window(), window.data());  // the same window, not a second one
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    window->close();
}

// The space above the catch-up box is 6 pixels and above the start-with-the-system box 4.
TEST_F(SettingsWindowTest, TheScheduleRowsKeepTheirGaps) {
    auto window = open();
    settle();
    // QRect::bottom() is the last row of pixels inside the widget, so 1 is added to get the first
    // row below. With top 10 and height 20 it gives 29 + 1 = 30, and a box starting at 36 then has
    // a gap of 6.
    auto bottom = [](const QWidget* widget) { return widget->geometry().bottom() + 1; };
    // The controls in the first row may differ in height, and the gap begins below the lowest of
    // them.
    const int first_row_bottom = std::max({bottom(window->schedule_box()), bottom(window->hour_box()),
                                           bottom(window->minute_box())});
    EXPECT_EQ(window->catch_up_box()->geometry().top() - first_row_bottom, 6);
    EXPECT_EQ(window->autostart_box()->geometry().top() - bottom(window->catch_up_box()), 4);
    window->close();
}

// The job list shows five lines at the window's first size and takes any height added later.
TEST_F(SettingsWindowTest, TheJobListGrowsWithTheWindow) {
    auto window = open();
    settle();
    QListWidget* list = window->job_list();
    // Measured after settle(), when the layout has given the list its real height.
    const int first = list->height();
    EXPECT_GE(first, list->fontMetrics().lineSpacing() * 5);
    window->resize(window->width(), window->height() + 200);
    settle();
    // Exact equality means that the list takes all of the 200 added pixels and no other row
    // stretches.
    EXPECT_EQ(list->height(), first + 200);
    window->close();
}

}  // namespace

/*
 * Drives the job editor through its fields and methods while scripted answers stand in for the
 * user, then compares the boxes shown and the jobs stored. Answers are queued with push_folder and
 * push_answer before the call that asks for them, and shown() gives the boxes in order.
 * Designation writes a marker into the destination folder at once, whereas the edited job reaches
 * app->config() through _save. A closed editor is deleted a little later, so tests call settle()
 * before they expect the guarded pointer to be null.
 */
#include "app/job_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QPointer>
#include <QSpinBox>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ui_common.h"
#include "app/window_test_support.h"
#include "core/destination.h"

using namespace strandkeep;
using namespace strandkeep::window_test;
using dialogs::Kind;
using dialogs::testing::push_answer;
using dialogs::testing::push_folder;
using dialogs::testing::Shown;
using ::testing::ElementsAre;

namespace {

// Adds the editor's own helpers to the shared window fixture, which supplies the application
// object and the temporary folder used below.
class JobWindowTest : public WindowTest {
  protected:
    // A new editor; it deletes itself when it closes, hence the guarded pointer.
    QPointer<JobWindow> open(const std::optional<Job>& job = std::nullopt) {
        return new JobWindow(*app, job);
    }

    // The folder `name` ("a/b") in the temporary folder, written with the system's separators
    // as a folder chooser gives it.
    std::filesystem::path folder(const std::string& name) {
        auto path = dir.path() / name;
        path.make_preferred();
        std::filesystem::create_directories(path);
        return path;
    }

    // The answer has to be queued first, because _add_source opens the folder chooser during the
    // call.
    void add_folder(JobWindow* editor, const std::filesystem::path& path) {
        push_folder(qt(path));
        editor->_add_source();
    }

    // A key pressed and let go in `widget`, as the keyboard delivers it.
    static void press(QWidget* widget, Qt::Key key) {
        // sendEvent delivers the key before it returns, so the handlers for the press have run by
        // the time the release is sent.
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &up);
    }

    std::vector<std::string> list_lines(JobWindow* editor) {
        std::vector<std::string> lines;
        for (int i = 0; i < editor->source_list()->count(); ++i) {
            lines.push_back(editor->source_list()->item(i)->text().toStdString());
        }
        return lines;
    }
};

const QString INSIDE_QUESTION = QStringLiteral(
    "The backup folder is inside “%1”.\n\nThe program will skip it so it does not copy itself, but "
    "keeping the backup on the same disk means one failure loses both.\n\nUse it anyway?");

TEST_F(JobWindowTest, SaveChecksInTheirOrderAndSavesOnlyWhenAllPass) {
    const auto source = folder("Documents");
    // The path is put together but not created, so this also covers a destination that does not
    // exist yet.
    const auto inside = source / "backup";  // inside the source, and not designated
    auto editor = open();
    editor->_save();
    editor->dest_entry()->setText(qt(inside));
    editor->_save();  // still no folder: the first check wins
    add_folder(editor, source);
    // Spaces alone count as no destination, so this save ends in the "Choose where" warning.
    editor->dest_entry()->setText(QStringLiteral("   "));
    editor->_save();
    editor->dest_entry()->setText(qt(inside));
    // One answer is enough here: No to the first question ends the save before the second is
    // asked. The next attempt says Yes and goes one question further, so it needs two.
    push_answer(false);
    editor->_save();  // No to the inside question
    push_answer(true);
    push_answer(false);
    editor->_save();  // Yes to it, No to saving a folder that fails the check
    EXPECT_TRUE(app->config()->jobs.empty());
    ASSERT_FALSE(editor.isNull());

    // The expected question is built from the same check's message and advice, so the test follows
    // their wording instead of repeating it.
    const auto check = destination::verify(inside, editor->job().id);
    const QString save_anyway =
        QStringLiteral("%1\n\n%2\n\nSave anyway? Backups will not run until this is fixed.")
            .arg(QString::fromStdString(check.message), QString::fromStdString(check.how));
    const QString source_text = qt(source);
    // Five saves and one folder chooser leave seven entries, because the last save asked two
    // questions. An extra box, or one out of order, fails the comparison.
    EXPECT_THAT(shown(), ElementsAre(Shown{Kind::warning, "Add at least one folder to back up."},
                                     Shown{Kind::warning, "Add at least one folder to back up."},
                                     Shown{Kind::choose_folder, "Choose a folder to back up"},
                                     Shown{Kind::warning, "Choose where to keep the backup."},
                                     Shown{Kind::question, INSIDE_QUESTION.arg(source_text)},
                                     Shown{Kind::question, INSIDE_QUESTION.arg(source_text)},
                                     Shown{Kind::question, save_anyway}));

    // Yes to both: saved, and the editor closes.
    push_answer(true);
    push_answer(true);
    EXPECT_TRUE(editor->_save());
    settle();
    EXPECT_TRUE(editor.isNull());
    ASSERT_EQ(app->config()->jobs.size(), 1u);
    EXPECT_EQ(app->config()->jobs[0].destination, path_text::to_text(inside));
}

TEST_F(JobWindowTest, ReservedAliasIsRefusedBeforeAnyQuestion) {
    // Only an alias written by hand can still be the archive's name.
    Job job;
    // The job is built by hand because adding a folder through the editor would pick a different
    // alias. "_ARCHIVE" is refused with a message about "_archive", so letter case does not
    // matter.
    job.id = "job-0123456789ab";
    job.name = "Old";
    job.destination = path_text::to_text(folder("dest"));
    job.sources = {{path_text::to_text(folder("old/x")), "_ARCHIVE"}};
    auto editor = open(job);
    EXPECT_FALSE(editor->_save());
    // The destination has not been designated, which would normally lead to the "Save anyway?"
    // question. Finding the error as the last box shows that the save stopped before it.
    EXPECT_EQ(shown().back(), (Shown{Kind::error,
                                     "“_archive” is a reserved name used for old versions.\nRename "
                                     "that folder, or back up its parent instead."}));
    EXPECT_TRUE(app->config()->jobs.empty());
}

TEST_F(JobWindowTest, FolderNamedLikeTheArchiveGetsAnotherAlias) {
    auto editor = open();
    add_folder(editor, folder("old/_Archive"));
    editor->dest_entry()->setText(qt(folder("dest")));
    push_answer(true);  // save although the folder is not set up yet
    EXPECT_TRUE(editor->_save());
    settle();
    ASSERT_EQ(app->config()->jobs.size(), 1u);
    ASSERT_EQ(app->config()->jobs[0].sources.size(), 1u);
    // The folder's own name matches the reserved one apart from case, so it is treated like a name
    // already taken and gets the suffix " (2)".
    EXPECT_EQ(app->config()->jobs[0].sources[0].alias, "_Archive (2)");
}

TEST_F(JobWindowTest, SavedFieldsAreTrimmedAndRepaired) {
    const auto dest = folder("dest");
    auto editor = open();
    // The id is noted now because a successful save closes the editor, and the stored job is
    // looked up by it afterwards.
    const std::string id = editor->job().id;
    EXPECT_EQ(editor->name_entry()->text(), "My documents");
    EXPECT_EQ(editor->retention_box()->value(), 90);
    add_folder(editor, folder("Documents"));
    editor->name_entry()->setText(QStringLiteral("   "));
    editor->dest_entry()->setText(QStringLiteral("  ") + qt(dest) + QStringLiteral(" "));
    // Splitting at the commas gives " *.iso ", an empty piece, " Downloads " and a piece of
    // spaces. Trimming and dropping the empty ones leaves two patterns.
    editor->exclude_entry()->setText(QStringLiteral(" *.iso ,, Downloads ,  "));
    editor->retention_box()->setValue(5000);

    // A designation made with an empty name records "Backup" in the marker.
    editor->_designate();
    EXPECT_EQ(destination::read_marker(dest).value()["job_name"], "Backup");

    // No answer is queued for this save: the destination was designated just above, so no question
    // is expected.
    ASSERT_TRUE(editor->_save());
    const auto job = config_manager::find_job(*app->config(), id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->name, "Backup");
    EXPECT_EQ(job->destination, path_text::to_text(dest));
    EXPECT_THAT(job->exclude, ElementsAre("*.iso", "Downloads"));
    EXPECT_EQ(job->retention_days, 3650);  // the settings store keeps it within 0 to 3650
}

TEST_F(JobWindowTest, FoldersAreNormalisedAddedOnceAndNamedApart) {
    auto editor = open();
    const auto first = folder("a/Photos");
    const auto second = folder("b/Photos");
    add_folder(editor, first);
    // "a/./x/../Photos/" comes down to "a/Photos": the dot goes, "x/.." cancels out and the final
    // slash is ignored. No folder "x" is ever created, so the comparison must not depend on it
    // existing.
    push_folder(qt(dir.path() / "a" / "." / "x" / ".." / "Photos") + QStringLiteral("/"));
    editor->_add_source();  // the same folder, written another way
    push_folder(std::nullopt);
    editor->_add_source();  // cancelled
    add_folder(editor, second);

    // Entries 0 and 1 are the two folder choosers, so the notice about the duplicate is entry 2.
    EXPECT_EQ(shown()[2], (Shown{Kind::information, "That folder is already in the list."}));
    ASSERT_EQ(editor->job().sources.size(), 2u);
    EXPECT_EQ(editor->job().sources[0].alias, "Photos");
    EXPECT_EQ(editor->job().sources[1].alias, "Photos (2)");
    EXPECT_THAT(list_lines(editor), ElementsAre(path_text::to_text(first) + "   →  Photos",
                                                path_text::to_text(second) + "   →  Photos (2)"));

    // Remove takes the selected line; without a selection nothing happens.
    editor->source_list()->clearSelection();
    editor->_remove_source();
    EXPECT_EQ(editor->job().sources.size(), 2u);
    editor->source_list()->setCurrentRow(0);
    editor->_remove_source();
    // The remaining folder keeps "Photos (2)" although "Photos" is free again; removing one source
    // does not rename another.
    EXPECT_THAT(list_lines(editor), ElementsAre(path_text::to_text(second) + "   →  Photos (2)"));
}

TEST_F(JobWindowTest, StateLineFollowsBrowseAndDesignationNotTyping) {
    const auto dest = folder("dest");
    auto editor = open();
    QLabel* state = editor->state_line();
    EXPECT_EQ(state->text(), "No folder chosen yet.");
    EXPECT_EQ(colour_of(state), QColor(ui_common::MUTED).name().toStdString());

    editor->dest_entry()->setText(qt(dest));  // typing alone changes nothing
    EXPECT_EQ(state->text(), "No folder chosen yet.");

    push_folder(qt(dest));
    // Browsing fills in the destination and checks it straight away, unlike setText above. A
    // folder that exists but has no marker is shown as a warning, not as an error.
    editor->_browse_dest();
    const auto unmarked = destination::verify(dest, editor->job().id);
    EXPECT_EQ(state->text().toStdString(), unmarked.message);
    EXPECT_EQ(colour_of(state), QColor(ui_common::WARN).name().toStdString());

    editor->_designate();
    // Only the two ends of the text are compared, because the amount of free space between them
    // depends on the disk.
    EXPECT_TRUE(state->text().startsWith("Ready. ")) << state->text().toStdString();
    EXPECT_TRUE(state->text().endsWith(" free."));
    EXPECT_EQ(colour_of(state), QColor(ui_common::OK_GREEN).name().toStdString());
    EXPECT_EQ(shown().back(), (Shown{Kind::information,
                                     "This folder is set up for backups.\n\nA test file was "
                                     "written and read back to make sure it really works."}));
}

TEST_F(JobWindowTest, DesignationWritesAtOnceAndCancelKeepsItButSavesNothing) {
    const auto source = folder("Documents");
    const auto dest = dir.path() / "new-dest";  // created by the designation
    // A job that is already stored makes it visible if Cancel were to add, drop or change anything
    // in the saved list.
    const Job kept = add_job("job-000000000001", "Kept", dest.parent_path() / "other", {source});
    auto editor = open();
    add_folder(editor, source);
    editor->dest_entry()->setText(qt(dest));
    editor->_designate();
    const auto marker = destination::read_marker(dest);
    ASSERT_TRUE(marker);
    // The marker carries the id of a job that has not been saved, so designation does not wait for
    // Save.
    EXPECT_EQ((*marker)["job_id"], editor->job().id);

    editor->reject();  // Cancel
    settle();
    EXPECT_TRUE(editor.isNull());
    EXPECT_THAT(app->config()->jobs, ElementsAre(kept));
    EXPECT_TRUE(destination::read_marker(dest));

    // The folder now belongs to a job that does not exist: another job cannot take it.
    auto other = open();
    // A new editor has an id of its own, which does not match the one in the marker, so
    // designating the same folder is refused.
    other->dest_entry()->setText(qt(dest));
    other->_designate();
    EXPECT_EQ(shown().back().kind, Kind::error);
    EXPECT_EQ(colour_of(other->state_line()), QColor(ui_common::BAD).name().toStdString());
    other->reject();
}

TEST_F(JobWindowTest, DesignationRefusalsSayWhatAndHow) {
    auto editor = open();
    editor->_designate();
    EXPECT_EQ(shown().back(), (Shown{Kind::warning, "Choose a folder first."}));

    const auto file = dir.path() / "a-file";
    testkit::write_file(file, "x");
    editor->dest_entry()->setText(qt(file));
    editor->_designate();
    // The test makes the same call itself to learn the expected texts. A plain file is refused as
    // a destination, so the editor's earlier attempt has not changed the outcome.
    const auto refused = destination::designate(file, editor->job().id, "My documents");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(shown().back(),
              (Shown{Kind::error,
                     QString::fromStdString(refused.message + "\n\n" + refused.how).trimmed()}));
    // The state line shows the message alone; the advice appears in the box.
    EXPECT_EQ(editor->state_line()->text().toStdString(), refused.message);
}

TEST_F(JobWindowTest, EditingWorksOnACopyAndMovesTheSavedJobLast) {
    const auto source = folder("Documents");
    const auto dest = folder("dest");
    const Job first = add_job("job-000000000001", "First", dest, {source});
    const Job second = add_job("job-000000000002", "Second", dest, {source});
    // Both jobs use this folder, but the marker names the first one, so an editor opened on that
    // job starts out as "Ready."
    ASSERT_TRUE(destination::designate(dest, first.id, first.name).ok());

    auto editor = open(first);
    EXPECT_EQ(editor->state_line()->text().left(7), "Ready. ");  // computed on opening
    add_folder(editor, folder("Photos"));
    editor->source_list()->setCurrentRow(0);
    editor->_remove_source();
    editor->reject();
    settle();
    // A folder was added and another removed before the cancel. The stored jobs are still equal to
    // the originals, so the editor must not write to them while the user edits.
    EXPECT_THAT(app->config()->jobs, ElementsAre(first, second));

    editor = open(first);
    editor->name_entry()->setText(QStringLiteral("First, renamed"));
    ASSERT_TRUE(editor->_save());
    ASSERT_EQ(app->config()->jobs.size(), 2u);
    // Saving takes the old entry out and appends the new one: first, second becomes second, first.
    // The id stays the same, so the renamed job replaces its old self and is not added as a third.
    EXPECT_EQ(app->config()->jobs[0].id, second.id);
    EXPECT_EQ(app->config()->jobs[1].id, first.id);
    EXPECT_EQ(app->config()->jobs[1].name, "First, renamed");
}

// Enter anywhere in the editor's fields is Save, with all of Save's checks; no other button
// answers it, so Enter can never open a folder chooser.
TEST_F(JobWindowTest, EnterInAFieldSavesAndOpensNoChooser) {
    const auto source = folder("Documents");
    const auto dest = folder("dest");
    const Job job = add_job("job-000000000001", "Docs", dest, {source});
    // With the folder designated for this job, Save has nothing to ask, so the list of shown boxes
    // can be expected to stay empty.
    ASSERT_TRUE(destination::designate(dest, job.id, job.name).ok());

    // Qt reports the main Return key and the keypad's Enter as different keys, so both are tried.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto editor = open(job);
        editor->activateWindow();
        editor->name_entry()->setFocus();
        editor->name_entry()->setText(QStringLiteral("Docs, by Enter"));
        press(editor->name_entry(), key);
        settle();
        EXPECT_TRUE(editor.isNull()) << "key " << key;
        ASSERT_EQ(app->config()->jobs.size(), 1u);
        EXPECT_EQ(app->config()->jobs[0].name, "Docs, by Enter");
        // Puts the original name back, so the second key has to make its own save to pass and
        // cannot profit from the first one's.
        change_config([&](Config& c) { c.jobs = {job}; });
    }
    EXPECT_THAT(shown(), ElementsAre());

    // A refused Save keeps the editor open and says why, as the button does.
    auto editor = open();
    editor->retention_box()->setFocus();
    // A spin box keeps its text in a line edit of its own. Sending the key to that inner field
    // checks that it finds its way out to Save from there too.
    press(editor->retention_box()->findChild<QLineEdit*>(), Qt::Key_Return);
    press(editor->exclude_entry(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(editor.isNull());
    // One warning for each of the two key presses: neither is lost, and neither triggers Save
    // twice.
    EXPECT_THAT(shown(), ElementsAre(Shown{Kind::warning, "Add at least one folder to back up."},
                                     Shown{Kind::warning, "Add at least one folder to back up."}));
    for (QPushButton* button : editor->findChildren<QPushButton*>()) {
        EXPECT_EQ(button->isDefault(), button->text() == "Save") << button->text().toStdString();
        // Qt turns autoDefault on for push buttons in a dialog, and such a button answers Enter
        // while it has the focus. It therefore has to be off for every button except Save, not
        // just the default flag.
        EXPECT_EQ(button->autoDefault(), button->text() == "Save") << button->text().toStdString();
    }
    editor->reject();
}

// The folder list shows six lines at the editor's first size and takes any height added later.
TEST_F(JobWindowTest, TheFolderListGrowsWithTheWindow) {
    auto editor = open();
    settle();
    QListWidget* list = editor->source_list();
    // The height is read after settle(), when the layout has given the list its first size; an
    // earlier value would spoil the comparison below.
    const int first = list->height();
    EXPECT_GE(first, list->fontMetrics().lineSpacing() * 6);
    editor->resize(editor->width(), editor->height() + 200);
    settle();
    // The whole 200 pixels must go to the list. If another widget shared the extra height, the
    // list would grow by less.
    EXPECT_EQ(list->height(), first + 200);
    editor->reject();
}

TEST(JobWindowHelpers, PatternsAndSameFolder) {
    // Cut at the commas, trimmed and stripped of empty pieces, the text leaves "a" and "b". Text
    // made of separators and spaces gives an empty list, not a list with an empty pattern.
    EXPECT_THAT(job_window::_patterns(QStringLiteral(" a , ,b,,  ")), ElementsAre("a", "b"));
    EXPECT_TRUE(job_window::_patterns(QStringLiteral(" , ")).empty());
#ifdef _WIN32
    // On Windows, letter case and the kind of slash make no difference to whether two paths are
    // the same folder. Elsewhere "Docs" and "docs" are two folders.
    EXPECT_TRUE(job_window::_same_folder("C:\\Data\\Docs", "c:/data/docs"));
#else
    EXPECT_FALSE(job_window::_same_folder("/data/Docs", "/data/docs"));
    // The double slash becomes one, "." disappears, "c/.." cancels out and the final slash is
    // dropped, which leaves "/a/b/d".
    EXPECT_EQ(job_window::normalised(QStringLiteral("/a//b/./c/../d/")), "/a/b/d");
#endif
}

}  // namespace

// The restore window on real destinations left by real backup runs: browsing, versions,
// restores and a backup disk that is not there.
#include "app/restore_window.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QScrollArea>
#include <QTreeWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ui_common.h"
#include "app/window_test_support.h"
#include "core/backup_engine.h"
#include "core/destination.h"

using namespace strandkeep;
using namespace strandkeep::window_test;
using dialogs::testing::push_folder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

// The single instant the clock reports in these tests. Names that carry today's day, such as those
// of files kept aside, therefore come out the same in the window and in today().
constexpr double NOW = 1'750'000'000.0;

// Each test gets one job that backs up the "Documents" folder to a "Backup disk" folder, both
// inside the test's own directory. The helpers write source files, run the real backup engine for
// a chosen day and then drive the window through its entries. An ASSERT inside a helper returns
// from that helper only, so a test carries on after it with the failure recorded.
class RestoreWindowTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        // With the clock standing still, a restore that runs across midnight cannot produce
        // another day than the one today() expects.
        clock::set_source_for_tests([] { return NOW; });
        job = add_job("job-0123456789ab", "Documents", dest, {source});
        // Marks the destination as belonging to this job. A fatal failure here makes GoogleTest
        // skip the test body but still run TearDown, which must therefore cope with a window that
        // was never opened.
        ASSERT_TRUE(destination::designate(dest, job.id, job.name).ok());
    }

    void TearDown() override {
        // Null when the test opened no window, or when the window has already been deleted, since
        // a QPointer clears itself then.
        if (window) {
            // Background work ends before the window closes, and the window closes before the base
            // class clears up. EXPECT is used instead of ASSERT so that a timeout does not skip
            // those two steps.
            EXPECT_TRUE(wait_idle());
            window->close();
        }
        WindowTest::TearDown();
    }

    // Writes the source file and backs up as a run of `day` would.
    void save_and_back_up(const std::string& relative, const std::string& content, const std::string& day) {
        testkit::write_file(source / relative, content);
        back_up(day);
    }
    void back_up(const std::string& day) {
        // The day is handed to the engine, so several days of backups can be made in one test
        // although the clock never moves.
        const auto [stats, check] = backup_engine::run(job, {}, {}, day);
        ASSERT_TRUE(check.ok()) << check.message;
        ASSERT_EQ(stats.failed, 0);
    }

    // Opens the window and waits until it has read the destination.
    void open() {
        window = new RestoreWindow(*app, job);
        // The constructor only starts the reading. Without this wait the entry list would still be
        // empty when the test looks at it.
        ASSERT_TRUE(wait_idle());
    }

    // No window counts as idle, which lets TearDown and the helpers call this at any time.
    bool wait_idle() { return !window || wait_for_restore_work(*window); }

    // Opens the folders of `path` ("Documents/Reports") one after the other, as double-clicks do.
    void go_to(const std::string& path) {
        std::string rest = path;
        while (!rest.empty()) {
            // For "Documents/Reports" the first round takes "Documents" and leaves "Reports". In
            // the second, find gives npos, substr takes the whole name and rest becomes empty,
            // which ends the loop. An empty path opens nothing.
            const auto slash = rest.find('/');
            const std::string name = rest.substr(0, slash);
            rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
            const int row = row_of(name);
            ASSERT_GE(row, 0) << name << " not listed";
            window->_open_entry(row);
            // The next folder's row can only be looked up once the list of the folder just opened
            // has arrived.
            ASSERT_TRUE(wait_idle());
        }
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> texts;
        for (int i = 0; i < window->entry_list()->count(); ++i) {
            texts.push_back(window->entry_list()->item(i)->text().toStdString());
        }
        return texts;
    }
    // Matches the whole text of an entry, so a deleted file is found only with its " (deleted)"
    // mark. Gives -1 when there is no such entry.
    int row_of(const std::string& text) const {
        const auto all = entries();
        const auto found = std::find(all.begin(), all.end(), text);
        return found == all.end() ? -1 : static_cast<int>(found - all.begin());
    }

    // The versions list, one "day | size" line per row.
    std::vector<std::string> version_lines() const {
        std::vector<std::string> lines;
        QTreeWidget* list = window->version_list();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            lines.push_back((list->topLevelItem(i)->text(0) + " | " + list->topLevelItem(i)->text(1)).toStdString());
        }
        return lines;
    }

    // The folder is walked from wherever the window stands, so a path beginning with "Documents"
    // works only at the top level, as right after open().
    void pick(const std::string& folder, const std::string& name) {
        go_to(folder);
        const int row = row_of(name);
        ASSERT_GE(row, 0) << name << " not listed";
        window->_pick(row);
        ASSERT_TRUE(wait_idle());
    }
    // Index 0 is the latest copy and higher numbers are older versions, in the order the window
    // lists them.
    void select_version(int index) {
        window->version_list()->setCurrentItem(window->version_list()->topLevelItem(index));
    }

    std::string result() const { return window->result_line()->text().toStdString(); }
    static std::string bytes(double n) { return destination::human_bytes(n); }
    static std::string today() { return clock::local_text(NOW, clock::DAY_PATTERN); }

    // The last part of this path, "Documents", is also the name the window shows at the job's top
    // level. The base class is built first, so dir is ready when these two are initialised.
    fs::path source = dir.path() / "Documents";
    fs::path dest = dir.path() / "Backup disk";
    Job job;
    QPointer<RestoreWindow> window;
};

TEST_F(RestoreWindowTest, BrowsingShowsAFileDeletedFromTheSourceGreyedAndMarked) {
    // Written without a backup of its own, so the run on the next line stores both files. The
    // second run then finds only gone.txt missing.
    testkit::write_file(source / "Reports" / "keep.txt", "keep");
    save_and_back_up("Reports/gone.txt", "old", "2026-12-01");
    fs::remove(source / "Reports" / "gone.txt");
    back_up("2026-12-02");
    open();
    EXPECT_THAT(entries(), ElementsAre("Documents"));
    EXPECT_EQ(*window->folder(), "");  // the job's top level
    go_to("Documents/Reports");
    EXPECT_EQ(*window->folder(), "Documents/Reports");
    EXPECT_EQ(window->path_line()->text().toStdString(), "Documents / Reports");
    EXPECT_THAT(entries(), ElementsAre("gone.txt (deleted)", "keep.txt"));
    const QColor deleted = window->entry_list()->item(0)->foreground().color();
    const QColor kept = window->entry_list()->item(1)->foreground().color();
    EXPECT_NE(deleted, kept);

    // Up goes back a folder; a search finds the deleted file with its path, marked.
    window->_up();
    ASSERT_TRUE(wait_idle());
    EXPECT_THAT(entries(), ElementsAre("Reports"));
    // Upper case on purpose: the search has to find "gone.txt" whatever the case.
    window->search_entry()->setText(QStringLiteral("GONE"));
    window->_search();
    ASSERT_TRUE(wait_idle());
    // Search results belong to no single folder, so folder() holds no value. That differs from the
    // empty string, which stands for the top level.
    EXPECT_FALSE(window->folder().has_value());
    EXPECT_THAT(entries(), ElementsAre("Documents/Reports/gone.txt (deleted)"));
}

// A version carries the day on which a newer file replaced it, not the day it was saved. Here v1
// and v22 are both replaced on 12-01, giving that day two versions, and v333, also saved on 12-01,
// is replaced on 12-03. The contents are 2, 3, 4 and 5 bytes long, so the sizes tell which content
// stands on which line.
TEST_F(RestoreWindowTest, PickingAFileListsItsVersionsNewestFirst) {
    save_and_back_up("q3.xlsx", "v1", "2026-11-30");
    save_and_back_up("q3.xlsx", "v22", "2026-12-01");
    save_and_back_up("q3.xlsx", "v333", "2026-12-01");  // second version of that day
    save_and_back_up("q3.xlsx", "v4444", "2026-12-03");
    open();
    pick("Documents", "q3.xlsx");
    EXPECT_THAT(version_lines(), ElementsAre("Latest copy | " + bytes(5), "2026-12-03 | " + bytes(4),
                                             "2026-12-01, version 2 | " + bytes(3), "2026-12-01 | " + bytes(2)));
    // The newest is chosen, and can go back where it came from.
    EXPECT_EQ(window->version_list()->indexOfTopLevelItem(window->version_list()->currentItem()), 0);
    EXPECT_TRUE(button_named(window, QStringLiteral("Restore to original place"))->isEnabled());
    EXPECT_THAT(label_texts(window), ::testing::Contains(HasSubstr("Versions of \u201cq3.xlsx\u201d")));
}

TEST_F(RestoreWindowTest, RestoreToAChosenFolderCopiesTheVersionAndKeepsTheFileInTheWayAside) {
    save_and_back_up("q3.xlsx", "v1", "2026-11-30");
    save_and_back_up("q3.xlsx", "v22", "2026-12-01");
    const fs::path target = dir.path() / "Restored";
    testkit::write_file(target / "q3.xlsx", "mine");
    open();
    pick("Documents", "q3.xlsx");
    // Row 1 is v1, put away when the second run stored v22.
    select_version(1);
    // The answer to the folder chooser is queued before the call that asks for it.
    push_folder(qt(target));
    window->_restore_to_chosen();
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(testkit::read_file(target / "q3.xlsx"), "v1");
    const fs::path aside = target / versions::kept_aside_name("q3.xlsx", today());
    EXPECT_EQ(testkit::read_file(aside), "mine");
    EXPECT_THAT(result(), HasSubstr("1 file(s) restored"));
    EXPECT_THAT(result(), HasSubstr(path_text::to_text(aside.filename())));
    EXPECT_EQ(testkit::read_file(source / "q3.xlsx"), "v22");  // nothing else touched

    // Cancelling the chooser restores nothing.
    testkit::write_file(target / "q3.xlsx", "changed");
    // No folder is queued this time, which counts as cancelling. The new content "changed" would
    // be gone from this name if a restore took place after all.
    window->_restore_to_chosen();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(testkit::read_file(target / "q3.xlsx"), "changed");
}

TEST_F(RestoreWindowTest, RestoreToTheOriginalPlaceKeepsTheCurrentFileAside) {
    save_and_back_up("Reports/q3.xlsx", "v1", "2026-11-30");
    save_and_back_up("Reports/q3.xlsx", "v22", "2026-12-01");
    open();
    pick("Documents/Reports", "q3.xlsx");
    select_version(1);
    // No folder is queued, because the original place is known from the job.
    window->_restore_to_original();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(testkit::read_file(source / "Reports" / "q3.xlsx"), "v1");
    // The content being replaced is v22, the current source file. It must survive beside the
    // restored one, in the same folder.
    EXPECT_EQ(testkit::read_file(source / "Reports" / versions::kept_aside_name("q3.xlsx", today())), "v22");
    EXPECT_THAT(result(), HasSubstr("1 file(s) restored"));
}

TEST_F(RestoreWindowTest, AFileThatCannotBeWrittenIsListedAsAFailureWithItsError) {
    save_and_back_up("q3.xlsx", "v1", "2026-11-30");
    save_and_back_up("q3.xlsx", "v22", "2026-12-01");
    // The chosen "folder" is a file: nothing can be written below it.
    const fs::path not_a_folder = dir.path() / "plain file";
    testkit::write_file(not_a_folder, "x");
    open();
    pick("Documents", "q3.xlsx");
    select_version(1);
    push_folder(qt(not_a_folder));
    window->_restore_to_chosen();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(testkit::read_file(not_a_folder), "x");
    EXPECT_THAT(result(), HasSubstr("Could not restore \u201cq3.xlsx\u201d"));
    EXPECT_THAT(result(), HasSubstr("0 file(s) restored, 1 failed"));
    // Where it failed, and why.
    const std::string failure = "Could not be restored:\n    " + path_text::to_text(not_a_folder) + " - ";
    EXPECT_THAT(result(), HasSubstr(failure));
    // The first check finds the path and the dash; this one makes sure the line does not end
    // there, with the reason left blank.
    EXPECT_THAT(result(), Not(HasSubstr(failure + "\n")));
    EXPECT_EQ(colour_of(window->result_line()), QColor(ui_common::WARN).name().toStdString());
    // The buttons are back for another try.
    EXPECT_TRUE(button_named(window, QStringLiteral("Restore to\u2026"))->isEnabled());
}

TEST_F(RestoreWindowTest, OpenCopiesTheVersionOutsideTheBackupAndOpensTheCopy) {
    save_and_back_up("q3.xlsx", "v1", "2026-11-30");
    save_and_back_up("q3.xlsx", "v22", "2026-12-01");
    open();
    std::vector<fs::path> opened;
    // Stands in for the program that would show the file, and records the path it is given.
    // Returning true reports that opening worked.
    window->_set_opener([&](const fs::path& file) {
        opened.push_back(file);
        return true;
    });
    pick("Documents", "q3.xlsx");
    select_version(1);
    window->_open_copy();
    ASSERT_TRUE(wait_idle());
    // Has to stop the test on failure, because the lines below read opened[0].
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].filename(), "q3.xlsx");
    EXPECT_EQ(testkit::read_file(opened[0]), "v1");
    // Seen from the destination, a file inside it has a path like "x/q3.xlsx", while one outside
    // begins with "..". So rfind giving 0 means the copy lies elsewhere.
    const auto relative = path_text::to_text(fs::relative(opened[0], dest));
    EXPECT_EQ(relative.rfind("..", 0), 0u) << "the copy lies inside the backup: " << opened[0];
    EXPECT_THAT(result(), HasSubstr("Opened a copy"));
}

TEST_F(RestoreWindowTest, AFolderRestoredAsItWasAtTheEndOfADay) {
    save_and_back_up("Reports/q3.xlsx", "v1", "2026-12-01");
    save_and_back_up("Reports/q3.xlsx", "v22", "2026-12-02");
    save_and_back_up("Reports/q3.xlsx", "v333", "2026-12-03");
    testkit::write_file(source / "Reports" / "new.txt", "new");
    // Only adds new.txt and replaces nothing, so this run leaves no day to choose in the day box.
    back_up("2026-12-04");
    open();
    EXPECT_EQ(window->day_box()->count(), 2);  // 12-03 and 12-02 archived something
    go_to("Documents");
    window->_pick(row_of("Reports"));
    // At the end of 12-02 the file held v22. That content was put away on 12-03, so the restore
    // has to take the version from the first later day, not the one dated 12-02, which is v1.
    window->day_box()->setCurrentText(QStringLiteral("2026-12-02"));
    const fs::path to = dir.path() / "Out";
    fs::create_directories(to);
    push_folder(qt(to));
    window->_restore_as_of();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(testkit::read_file(to / "Reports" / "q3.xlsx"), "v22");
    EXPECT_EQ(testkit::read_file(to / "Reports" / "new.txt"), "new");  // cannot be told apart
    EXPECT_THAT(result(), HasSubstr(restore_window::AS_OF_NOTE));
}

TEST_F(RestoreWindowTest, ADestinationThatIsNotConnectedSaysWhatToDo) {
    const fs::path unplugged = dir.path() / "Unplugged disk";
    change_config([&](Config& config) { config.jobs[0].destination = path_text::to_text(unplugged); });
    // The fixture's job is a copy and still names the old destination. It is read again so that
    // the window and back_up() below use the new one.
    job = *config_manager::find_job(*app->config(), job.id);
    open();
    // The expected wording is taken from the check itself, so the window must pass on its message
    // and its advice unchanged.
    const destination::Result check = destination::verify(unplugged, job.id);
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(window->problem_line()->text().toStdString(), check.message);
    EXPECT_TRUE(window->problem_line()->isVisible());
    EXPECT_THAT(label_texts(window), ::testing::Contains(check.how));
    EXPECT_FALSE(window->entry_list()->isVisible());

    // Once the disk is there, "Try again" shows its files.
    testkit::write_file(source / "a.txt", "a");
    ASSERT_TRUE(destination::designate(unplugged, job.id, job.name).ok());
    back_up("2026-12-01");
    button_named(window, QStringLiteral("Try again"))->click();
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(window->problem_line()->isVisible());
    EXPECT_THAT(entries(), ElementsAre("Documents"));
}

TEST_F(RestoreWindowTest, TheDestinationIsReadOffTheGuiThread) {
    save_and_back_up("a.txt", "a", "2026-12-01");
    // Built directly instead of through open(), which would wait and hide the state under test.
    window = new RestoreWindow(*app, job);
    // Built and shown before any answer: the reading runs elsewhere and is shown once it is back.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->_busy());
    QLabel* reading = find_label(window, QString::fromUtf8(restore_window::READING_TEXT));
    ASSERT_NE(reading, nullptr);
    EXPECT_TRUE(reading->isVisible());
    EXPECT_EQ(window->entry_list()->count(), 0);
    ASSERT_TRUE(wait_idle());
    // The label is hidden, not deleted, once the answer is in, so the pointer found earlier still
    // serves.
    EXPECT_FALSE(reading->isVisible());
    EXPECT_THAT(entries(), ElementsAre("Documents"));
}

TEST_F(RestoreWindowTest, TheStatusWindowOpensOneRestoreWindowPerJob) {
    StatusWindow status(*app);
    const auto restore_buttons = buttons_named(status.body(), QStringLiteral("Restore\u2026"));
    // One job is configured, hence one button.
    ASSERT_EQ(restore_buttons.size(), 1u);
    restore_buttons[0]->click();
    // Kept in the fixture's pointer so that TearDown waits for this window and closes it too.
    window = status.restore_window(job.id);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(wait_idle());
    status.open_restore(job);
    EXPECT_EQ(status.restore_window(job.id), window.data());
    EXPECT_EQ(QApplication::topLevelWidgets().count(window.data()), 1);
    // The status window runs checks of its own, which should end before it goes out of scope here.
    EXPECT_TRUE(wait_for_destination_checks(status));
}

}  // namespace

// The restore window of one backup job: browse the job's latest copy folder by folder (files
// that are only in the archive, deleted from the source since, shown greyed and marked), or
// search by name; pick a file to see its versions and restore one to where it came from or to a
// chosen folder, or open a copy of it; or restore a file or folder as it was at the end of an
// archive day.
//
// A backup disk may be slow, a network folder may take minutes to answer, and a restore may
// copy gigabytes: every reading of the destination and every restore runs on a thread of its
// own, and the window only shows answers as they come back. It only reads the destination, so it
// works while a backup runs.
//
// A non-modal window owned by the controller's hidden root window; it deletes itself when it
// closes. Work still out then goes on to its end (a restore is never cut short) and its answer is
// dropped. GUI thread only (the threads reach it through its own queue).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "app/gui_queue.h"
#include "core/versions.h"
#include "settings/config_document.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace strandkeep {

class BackupApp;

namespace restore_window {

// Texts the window shows, exactly as the user sees them.
inline constexpr const char* READING_TEXT = "Reading the backup\u2026";
inline constexpr const char* DELETED_MARK = " (deleted)";
inline constexpr const char* LATEST_TEXT = "Latest copy";
inline constexpr const char* AS_OF_NOTE =
    "Files added after that day cannot be told apart from older ones: they come as they are now.";
inline constexpr const char* AMBIGUOUS_NOTE =
    "* May also be a version of a file whose own name ends in a number in brackets: the backup cannot tell.";

// How a version's day reads in the list: "Latest copy", "2026-12-01", "2026-12-01, version 2".
QString day_text(const versions::Version& version);

// Opens a file with the program the system has for it; false when that failed.
using Opener = std::function<bool(const std::filesystem::path& file)>;

}  // namespace restore_window

class RestoreWindow : public QWidget {
    Q_OBJECT

  public:
    // Builds the window for `job`, shows it and starts reading the job's destination.
    RestoreWindow(BackupApp& app, const Job& job);
    ~RestoreWindow() override;

    const Job& job() const { return job_; }

    // Un-hides the window and raises it above the others.
    void present();

    // ---- The actions behind the window's controls, for tests ----

    // Reads the destination afresh ("Try again").
    void _load();
    // Shows the folder `key` of the latest copy and the archive ("" for the job's top level).
    void _browse(const std::string& key);
    // The folder above the current one.
    void _up();
    // Searches the whole history for names that contain the search box's text; an empty box goes
    // back to the folders.
    void _search();
    // The entry at `row` of the list: a folder opens, a file shows its versions.
    void _pick(int row);
    void _open_entry(int row);
    // The version selected in the versions list restored to where its file came from, to a
    // folder the user chooses, or copied to a temporary folder and opened from there.
    void _restore_to_original();
    void _restore_to_chosen();
    void _open_copy();
    // The selected file or folder (the current folder when none is selected) as it was at the
    // end of the day chosen in the day box, into a folder the user chooses.
    void _restore_as_of();

    // Whether work is out on another thread. Tests wait for it.
    bool _busy() const { return pending_ > 0; }
    // Tests: what "Open" does with the copy instead of asking the system.
    void _set_opener(restore_window::Opener opener) { opener_ = std::move(opener); }

    // The widgets, for tests and screenshots.
    QLabel* problem_line() const { return problem_line_; }
    QLabel* path_line() const { return path_line_; }
    QLineEdit* search_entry() const { return search_entry_; }
    QListWidget* entry_list() const { return entry_list_; }
    QTreeWidget* version_list() const { return version_list_; }
    QComboBox* day_box() const { return day_box_; }
    QLabel* result_line() const { return result_line_; }
    // The key of the folder shown, or nothing while search results are shown.
    const std::optional<std::string>& folder() const { return folder_; }

  private:
    // One row of the entry list.
    struct Row {
        std::string key;
        bool is_folder = false;
        bool in_latest = true;
    };

    void _build();
    QWidget* _build_problem_page();
    QWidget* _build_browser_page();
    QWidget* _build_versions_card(QWidget* page);
    QWidget* _build_as_of_card(QWidget* page);

    void _show_history(std::shared_ptr<const versions::History> history);
    void _show_rows(std::vector<Row> rows, const QString& where);
    void _show_versions(const std::string& key, std::vector<versions::Version> found);
    void _show_report(const QString& done, const versions::RestoreReport& report);
    void _show_failure(const QString& what, const std::string& error);
    void _set_result(const QString& text, const char* colour);
    // What to do next, in the result line until a restore has something to say there.
    void _set_hint(const QString& text);
    void _update_buttons();

    // The selected row and version, when there is one.
    const Row* _selected_row() const;
    const versions::Version* _selected_version() const;
    // The key the day restore acts on: the selected row, or the folder shown.
    std::optional<std::string> _as_of_key() const;

    // Restores `version` to `target` off the GUI thread and reports; `done` says what was asked.
    void _restore_version(const versions::Version& version, const std::filesystem::path& target,
                          const QString& done);

    // Runs a restore off the GUI thread; its report (an exception counted as a failure of
    // `target`) goes to `done`. The restore buttons wait meanwhile, so that two restores never
    // write to one place at once.
    void _run_restore(const std::filesystem::path& target, std::function<versions::RestoreReport()> work,
                      std::function<void(const versions::RestoreReport&)> done);

    // Runs `work` on a thread of its own; its answer goes to `done` on the GUI thread, an
    // exception's text to `_show_failure` with `what`. `generation`, when given, drops answers
    // that a newer request of the same kind has overtaken. False when no thread could be had
    // (`_show_failure` has said so).
    template <class Result>
    bool _off_thread(const QString& what, std::function<Result()> work, std::function<void(Result)> done,
                     std::shared_ptr<int> generation = {});

    BackupApp& app_;
    Job job_;
    std::shared_ptr<const versions::History> history_;
    std::optional<std::string> folder_ = std::string();
    std::vector<Row> rows_;
    std::string versions_key_;
    std::vector<versions::Version> versions_;
    int pending_ = 0;
    int restoring_ = 0;      // restores out
    bool reported_ = false;  // the result line says what a restore did
    // Stale answers are dropped: a newer listing or version request replaces an older one.
    std::shared_ptr<int> listing_generation_ = std::make_shared<int>(0);
    std::shared_ptr<int> versions_generation_ = std::make_shared<int>(0);
    // Tells a search that is still out that nobody waits for its answer any more.
    std::shared_ptr<std::atomic<bool>> search_stop_;
    restore_window::Opener opener_;

    QStackedWidget* pages_ = nullptr;
    QLabel* reading_line_ = nullptr;
    QLabel* problem_line_ = nullptr;
    QLabel* problem_how_ = nullptr;
    QLabel* path_line_ = nullptr;
    QPushButton* up_button_ = nullptr;
    QLineEdit* search_entry_ = nullptr;
    QListWidget* entry_list_ = nullptr;
    QLabel* versions_title_ = nullptr;
    QTreeWidget* version_list_ = nullptr;
    QLabel* ambiguous_note_ = nullptr;
    QPushButton* original_button_ = nullptr;
    QPushButton* chosen_button_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QComboBox* day_box_ = nullptr;
    QLabel* as_of_target_ = nullptr;
    QPushButton* as_of_button_ = nullptr;
    QLabel* result_line_ = nullptr;

    // Last: closed first when the window goes, so no answer reaches a window half gone.
    GuiQueue answers_;
};

}  // namespace strandkeep

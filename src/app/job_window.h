// The job editor: creates a backup job or changes one (name, source folders, destination,
// patterns to skip, how long old versions are kept). It is the one place where a destination
// folder is created and marked for backups ("Use this folder for backups").
//
// The editor works on its own copy of the job; nothing reaches the settings before Save has
// passed every check. Cancel or the close button throws the copy away. A designation writes the
// marker at once and is not undone by Cancel.
//
// A modal window owned by the controller's hidden root window; it deletes itself when it closes.
// GUI thread only.
#pragma once

#include <optional>

#include <QDialog>
#include <QString>

#include "settings/config_manager.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;

namespace strandkeep {

class BackupApp;

class JobWindow : public QDialog {
    Q_OBJECT

  public:
    // Opens the editor on a copy of `job`, or on a new job when none is given, and shows it.
    JobWindow(BackupApp& app, const std::optional<Job>& job = std::nullopt);

    // The actions behind the window's buttons.
    void _refresh_sources();
    void _add_source();
    void _remove_source();
    void _browse_dest();
    void _show_dest_state();
    void _designate();
    // Checks and saves; true when the job was handed to the controller (the editor then closes).
    bool _save();

    // The working copy (tests read it).
    const Job& job() const { return job_; }

    // The widgets, for tests.
    QLineEdit* name_entry() const { return name_entry_; }
    QListWidget* source_list() const { return source_list_; }
    QLineEdit* dest_entry() const { return dest_entry_; }
    QLabel* state_line() const { return state_line_; }
    QLineEdit* exclude_entry() const { return exclude_entry_; }
    QSpinBox* retention_box() const { return retention_box_; }

  private:
    void _build();
    QWidget* _build_name_card();
    QWidget* _build_sources_card();
    QWidget* _build_destination_card();
    QWidget* _build_skip_card();
    void _set_state(const QString& text, const char* colour);
    void _set_state_ready(const std::string& destination);
    // Name, destination, retention and patterns from the widgets into the copy.
    void _take_inputs();

    BackupApp& app_;
    Job job_;

    QLineEdit* name_entry_ = nullptr;
    QListWidget* source_list_ = nullptr;
    QLineEdit* dest_entry_ = nullptr;
    QLabel* state_line_ = nullptr;
    QLineEdit* exclude_entry_ = nullptr;
    QSpinBox* retention_box_ = nullptr;
};

namespace job_window {

// The platform's form of a chosen folder: native separators, no doubled separators, no "." or
// ".." components.
QString normalised(const QString& path);

// Whether two source paths name the same folder: on Windows without regard to letter case or
// slash direction, elsewhere exactly.
bool _same_folder(const std::string& a, const std::string& b);

// The exclusion text split at every comma, pieces trimmed, empty pieces dropped.
std::vector<std::string> _patterns(const QString& text);

}  // namespace job_window
}  // namespace strandkeep

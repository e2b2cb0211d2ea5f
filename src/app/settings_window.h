// The settings window: the backup jobs (through the job editor), the daily schedule and catching
// up a missed day, start with the system, update checks and the hours for installing updates,
// and the optional password that locks this window.
//
// The controls are filled once from the settings when the window is built; Save hands a copy of
// the controller's current settings with the controls' values to the controller, Close saves
// nothing. Not modal; it deletes itself when it closes.
// GUI thread only.
#pragma once

#include <optional>

#include <QWidget>

#include "settings/config_manager.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QListWidget;
class QSpinBox;

namespace strandkeep {

class BackupApp;

class SettingsWindow : public QWidget {
    Q_OBJECT

  public:
    // Builds the window from the controller's current settings and shows it.
    explicit SettingsWindow(BackupApp& app);

    // Shows the window, also when it was minimized: asked for again from the tray, it comes back
    // as it was (maximized stays maximized).
    void show();

    // Rebuilds the job list from the controller's current settings.
    void _refresh_jobs();
    // The job at the selected line's position in the controller's current job list; nothing
    // when no line is selected or the position lies beyond the list.
    std::optional<Job> _selected_job() const;
    void _add_job();
    void _edit_job();
    void _delete_job();
    // Saves, says "Saved." and closes; stays open when the settings could not be saved.
    void _save();

    // The controls, for tests.
    QListWidget* job_list() const { return job_list_; }
    QCheckBox* schedule_box() const { return schedule_enabled_; }
    QSpinBox* hour_box() const { return schedule_hour_; }
    QSpinBox* minute_box() const { return schedule_minute_; }
    QCheckBox* catch_up_box() const { return catch_up_; }
    QCheckBox* autostart_box() const { return autostart_; }
    QCheckBox* update_box() const { return update_enabled_; }
    QCheckBox* auto_install_box() const { return auto_install_; }
    QSpinBox* window_start_box() const { return window_start_; }
    QSpinBox* window_end_box() const { return window_end_; }
    QLineEdit* password_entry() const { return password_; }
    // The update card's note that the system manages updates; nullptr when it does not.
    QLabel* managed_note() const { return managed_note_; }
    // The update card's "Check now".
    QPushButton* check_now_button() const { return check_now_; }

  private:
    void _build(const Config& config);
    void _build_jobs_card();
    void _build_schedule_card(const Config& config);
    void _build_updates_card(const Config& config);
    void _build_lock_card();
    void _build_buttons();
    // Opens the job editor; the list follows once the editor has closed.
    void _open_editor(const std::optional<Job>& job);

    BackupApp& app_;

    QListWidget* job_list_ = nullptr;
    QCheckBox* schedule_enabled_ = nullptr;
    QSpinBox* schedule_hour_ = nullptr;
    QSpinBox* schedule_minute_ = nullptr;
    QCheckBox* catch_up_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QCheckBox* update_enabled_ = nullptr;
    QCheckBox* auto_install_ = nullptr;
    QSpinBox* window_start_ = nullptr;
    QSpinBox* window_end_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* managed_note_ = nullptr;
    QPushButton* check_now_ = nullptr;
};

}  // namespace strandkeep

// The settings window: the jobs, the schedule, start with the system, updates and the password.
// Only one exists at a time; closing it destroys it. (A plain first version; the full window
// replaces it.)
// GUI thread only.
#pragma once

#include <QWidget>

namespace strandkeep {

class BackupApp;

class SettingsWindow : public QWidget {
public:
    // Builds the window and shows it.
    explicit SettingsWindow(BackupApp& app);

private:
    BackupApp& app_;
};

}  // namespace strandkeep

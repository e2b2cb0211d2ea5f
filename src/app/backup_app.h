// The application controller: the one object that holds the running program together. It owns
// the current settings, the hidden root window (owner of every window and message box) and the
// tray icon with its menu, and runs the GUI event loop until the user quits.
// GUI thread only, except `config`, which any thread may call.
#pragma once

#include <atomic>
#include <memory>

#include "settings/config_manager.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace strandkeep {

class BackupApp {
public:
    // Loads the settings and creates the hidden root window. REQUIRES: a QApplication exists.
    // A failure here is not caught; it reaches the program's entry.
    BackupApp();
    ~BackupApp();
    BackupApp(const BackupApp&) = delete;
    BackupApp& operator=(const BackupApp&) = delete;

    // Logs the start line, shows the tray icon and runs the event loop until the user quits.
    void run();

    // The current settings, taken as a whole at one moment. Any thread.
    std::shared_ptr<const Config> config() const { return config_.load(); }

    // The hidden root window: parent of every window, dialog and message box.
    QWidget* root() const { return root_.get(); }

    // The quit steps: "Quitting." in the log, the tray icon removed, the event loop asked to
    // end. Harmless when run again (it runs from the menu and once more after the loop).
    void _quit();

private:
    void _build_tray();

    std::atomic<std::shared_ptr<const Config>> config_;
    std::unique_ptr<QWidget> root_;
    std::unique_ptr<QMenu> tray_menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace strandkeep

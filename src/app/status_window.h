// The status window: per backup job, the destination, the last run and a running backup's
// progress. It hides instead of closing; the controller redraws it after every worker event.
// (A plain first version; the full window replaces it.)
// GUI thread only.
#pragma once

#include <QWidget>

class QLabel;

namespace strandkeep {

class BackupApp;

class StatusWindow : public QWidget {
public:
    explicit StatusWindow(BackupApp& app);

    // Un-hides the window, raises it to the front and redraws it.
    void show();
    // Rebuilds what the window shows from the current state; also while hidden.
    void refresh();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    BackupApp& app_;
    QLabel* body_ = nullptr;
};

}  // namespace strandkeep

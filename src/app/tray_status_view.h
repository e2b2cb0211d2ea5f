// The tray icon's face: keeps the icon (idle, running, attention) and its tooltip in step with the
// backups, and shows a balloon when a scheduled run was refused or a job is overdue; a click on
// the balloon opens the status window. It gathers the facts (the settings, the history, a look at
// each destination) and leaves every decision to `tray_status`.
//
// The icons are compiled into the executable as Qt resources: a self-update replaces only the
// executable, so images beside it would never reach an installed copy.
//
// The state is kept whether or not there is a tray icon to show it on: without a notification
// area nothing is shown, and nothing fails.
// GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QPointer>

#include "app/destination_watch.h"
#include "runs/backup_worker.h"
#include "runs/job_store.h"
#include "runs/tray_status.h"
#include "settings/config_manager.h"

class QSystemTrayIcon;
class QTimer;

namespace strandkeep {

namespace tray_status_view {

// How often the state is worked out again when nothing happens, so that a job turns overdue
// without any event.
inline constexpr int REFRESH_MS = 5 * 60 * 1000;
// How long a balloon stays, where the desktop lets the program choose.
inline constexpr int NOTICE_MS = 15000;
// How long after the icon is attached the balloons that came before it are shown.
inline constexpr int KEPT_NOTICE_DELAY_MS = 2000;

// The tray icon of a state, drawn at 16, 24, 32 and 64 pixels.
QIcon icon_for(tray_status::Icon icon);

// What the watch's last answer for the job's destination says (unknown without one).
tray_status::Destination destination_of(const Job& job, const destination_watch::State* answer);

}  // namespace tray_status_view

class TrayStatusView {
public:
    using ConfigGetter = std::function<std::shared_ptr<const Config>()>;
    using NoticeSink = std::function<void(const tray_status::Notice&)>;

    // Works the state out at once and again every REFRESH_MS, and whenever `watch` has a new
    // answer for a destination. `started_at` is the program's start, from which a job that never
    // went through counts its wait.
    TrayStatusView(ConfigGetter config, std::shared_ptr<JobStore> store, DestinationWatch& watch,
                   double started_at);
    ~TrayStatusView();
    TrayStatusView(const TrayStatusView&) = delete;
    TrayStatusView& operator=(const TrayStatusView&) = delete;

    // Shows the state on this icon from now on (nullptr: none). A click on one of its balloons
    // calls `open_status`.
    void attach(QSystemTrayIcon* tray, std::function<void()> open_status);
    // A worker event, on the GUI thread: a run that starts or ends changes the state, and a
    // scheduled run that was refused is announced.
    void on_worker_event(const WorkerEvent& event);
    // Works the state out again, shows it and announces jobs that became overdue; asks the watch
    // to look at destinations whose answer is missing or old.
    void refresh();
    // No more refreshes or balloons: the program is quitting and the history is closing.
    void stop();

    const tray_status::TrayState& state() const { return state_; }

    // Balloons go here instead of to the tray: the offscreen platform of the tests has none.
    // Like `attach`, it lets out the balloons that came before it.
    void _set_notice_sink(NoticeSink sink);

private:
    tray_status::Facts gather(double now);
    // `refresh` without asking the watch for new answers.
    void update();
    // Shows the balloon; until the icon is attached (the worker may report before the program
    // has built its icon) it is kept, and shown at `attach`.
    void show(const tray_status::Notice& notice);
    // Shows the balloons kept so far, as one.
    void show_kept();

    ConfigGetter config_;
    std::shared_ptr<JobStore> store_;
    DestinationWatch& watch_;
    double started_at_;
    QPointer<QSystemTrayIcon> tray_;
    std::unique_ptr<QTimer> timer_;
    NoticeSink sink_;
    tray_status::NoticeLog notices_;
    tray_status::TrayState state_;
    std::optional<tray_status::Icon> shown_icon_;
    // When each job that came after the program's start was first seen.
    std::map<std::string, double> added_at_;
    bool first_gather_ = true;
    std::optional<std::string> running_job_;
    bool running_manual_ = false;
    bool stopped_ = false;
    bool attached_ = false;
    std::vector<tray_status::Notice> kept_;  // balloons that came before `attach`
};

}  // namespace strandkeep

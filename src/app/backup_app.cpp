#include "app/backup_app.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "app/destination_watch.h"
#include "app/dialogs.h"
#include "app/password_prompt.h"
#include "app/settings_window.h"
#include "app/status_window.h"
#include "app/tray_app.h"
#include "app/tray_status_view.h"
#include "app/ui_common.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "settings/autostart.h"
#include "update/uninstall_entry.h"
#include "update/updater.h"
#include "update/version.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace strandkeep {
namespace {

namespace fs = std::filesystem;

// The controller, the windows and the entry all speak as the entry module.
std::shared_ptr<spdlog::logger> log() { return logging::get("tray_app"); }

QString qt_text(const std::string& text) { return QString::fromUtf8(text); }

// Ends the program's event loop (and any dialog's loop inside it). Not QCoreApplication::quit:
// that first asks every open window to close and gives up when one refuses, as the status
// window does (it only hides), so that another open window kept the program running.
void end_event_loop() { QCoreApplication::exit(0); }

// Opens a folder in the file manager. Empty on success, else the system's error text.
#ifdef _WIN32
std::string open_in_file_manager(const fs::path& folder) {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) {
        return {};
    }
    // ShellExecuteW reports through its result; GetLastError holds the matching system error.
    const DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code != 0 ? code : static_cast<DWORD>(result), 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length != 0 ? std::wstring(buffer, length) : L"Unknown error";
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return path_text::to_text(fs::path(text)) + ": " + path_text::to_text(folder);
}
#else
std::string open_in_file_manager(const fs::path& folder) {
    // The path is the only argument and no shell is involved. It is absolute, so that a folder
    // name starting with "-" cannot be taken for an option.
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments({qt_text(path_text::to_text(folder))});
    opener.setStandardInputFile(QProcess::nullDevice());
    if (opener.startDetached()) {
        return {};
    }
    return opener.errorString().toStdString() + ": xdg-open " + path_text::to_text(folder);
}
#endif

// The tray image: logo.png of the shipped files, or nothing.
std::optional<QIcon> tray_image() {
    const auto path = ui_common::asset_path("logo.png");
    QImageReader reader(qt_text(path_text::to_text(path)));
    const QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    return QIcon(QPixmap::fromImage(image));
}

// The history, or a message box that says why it cannot be opened before the failure goes on
// to end the program (a locked or forbidden file is never replaced).
std::shared_ptr<JobStore> open_history() {
    try {
        return std::make_shared<JobStore>(config_manager::DB_PATH());
    } catch (const std::runtime_error& error) {
        dialogs::error(nullptr, qt_text(error.what()));
        throw;
    }
}

// Worker thread. Only the first removal of old versions, and a run's start and end (for the tray
// icon), need more than a redraw; the redraw itself is merged, so a run of many files cannot pile up redraws behind the current one.
// `app` is used only on the GUI thread, by tasks that the queue runs while the controller lives.
void route_worker_event(const GuiSender& sender, const MergedCall& redraw, BackupApp* app,
                        const WorkerEvent& event) {
    if (const auto* pruned = std::get_if<ArchivePruned>(&event); pruned && pruned->prune.first_ever) {
        sender.post([app, event] { app->_handle_worker_event(event); });
        return;
    }
    // A run that starts or ends changes the tray icon; a file copied does not.
    if (std::holds_alternative<RunStarted>(event) || std::holds_alternative<RunBlocked>(event) ||
        std::holds_alternative<RunFinished>(event)) {
        sender.post([app, event] { app->tray_status().on_worker_event(event); });
    }
    redraw.request();
}

std::shared_ptr<backup_app::ConfigSlot> load_settings(std::string& unreadable) {
    config_manager::LoadedConfig loaded = config_manager::load_config_checked();
    unreadable = std::move(loaded.unreadable);
    return std::make_shared<backup_app::ConfigSlot>(std::move(loaded.config));
}

}  // namespace

BackupApp::BackupApp()
    : config_(load_settings(settings_unreadable_)),
      store_(open_history()),
      destination_watch_(std::make_unique<DestinationWatch>()),
      root_(std::make_unique<QWidget>()),
      redraw_(gui_queue_.sender(), [this] { refresh_status(); }),
      update_client_(update_policy::real_client(quit_)) {
    root_->setWindowTitle(QString::fromUtf8(version::PRODUCT_NAME));
    root_->hide();
    ui_common::apply_icon(root_.get());
    ui_common::style_buttons(root_.get());
    if (!settings_unreadable_.empty()) {
        dialogs::error(root(), qt_text(fmt::format(backup_app::SETTINGS_UNREADABLE_TEXT, settings_unreadable_)));
    }
    if (store_->started_afresh()) {
        std::filesystem::path kept = store_->path();
        kept += job_store::BROKEN_SUFFIX;
        dialogs::warning(root(), qt_text(fmt::format(backup_app::HISTORY_STARTED_AFRESH_TEXT,
                                                     path_text::to_text(kept))));
    }
    // The worker keeps what it touches alive on its own (the settings slot, the store, the queue
    // to the GUI thread), so that a thread left running past the controller is harmless.
    // Quitting waits for the worker once, within its own deadline: the worker's destruction does
    // not wait again.
    backup_worker::Options no_second_wait;
    no_second_wait.destroy_grace_seconds = 0.0;
    worker_ = std::make_shared<BackupWorker>(
        [slot = config_] { return slot->load(); }, store_,
        [sender = gui_queue_.sender(), redraw = redraw_, app = this](const WorkerEvent& event) {
            route_worker_event(sender, redraw, app, event);
        },
        no_second_wait);
    tray_status_ = std::make_unique<TrayStatusView>([slot = config_] { return slot->load(); }, store_,
                                                    *destination_watch_, clock::now());
    update_timer_ = std::make_unique<QTimer>();
    update_timer_->setSingleShot(true);
    QObject::connect(update_timer_.get(), &QTimer::timeout, root(), [this] { update_tick(); });
    if (!updates_managed_by_system_) {
        updater::cleanup_old();
        updater::remove_leftover_downloads();
        // After a self-update the installer's entry still names the version it installed.
        uninstall_entry::refresh_display_version();
    }
}

BackupApp::~BackupApp() {
    // Nothing queued from another thread may run on a controller that is being taken apart.
    gui_queue_.close();
    quit_->quit();
    ask_worker_to_stop();
    if (quit_watch_) {
        quit_watch_->stop();
    }
    worker_->stop(quit_wait_left());
    store_->close();
    if (tray_) {
        tray_->hide();
    }
    delete settings_window_.data();
    delete status_window_.data();
}

void BackupApp::run() {
    log()->info("{} v{} starting.", version::PRODUCT_NAME, version::VERSION);
    autostart::sync(*config());
    worker_->start();
    _start_update_ticks();
    show_status();
    _build_tray();
    tray_status_->attach(tray(), [this] { show_status(); });
    QApplication::exec();
    _quit();
}

// ---- Windows ----

void BackupApp::run_now(const Job& job) {
    worker_->run_now(job.id);
    refresh_status();
}

void BackupApp::open_folder(const std::string& path) {
    std::error_code error;
    const fs::path folder = path.empty() ? fs::path() : path_text::from_text(path);
    if (path.empty() || !fs::is_directory(folder, error)) {
        dialogs::warning(root(), QString::fromUtf8(backup_app::FOLDER_UNAVAILABLE_TEXT));
        return;
    }
    const fs::path absolute = fs::absolute(folder, error);
    const std::string failure = open_in_file_manager(error ? folder : absolute);
    if (!failure.empty()) {
        dialogs::error(root(), qt_text(fmt::format(backup_app::FOLDER_OPEN_FAILED_TEXT, failure)));
    }
}

void BackupApp::open_log() {
    open_folder(path_text::to_text(config_manager::LOG_PATH().parent_path()));
}

void BackupApp::open_settings() {
    if (!_unlock()) {
        return;
    }
    if (settings_window_) {
        settings_window_->show();
        settings_window_->raise();
        settings_window_->activateWindow();
        return;
    }
    settings_window_ = new SettingsWindow(*this);
}

void BackupApp::save_config(const Config& config) {
    if (!settings_unreadable_.empty()) {
        throw std::runtime_error(fmt::format(backup_app::SETTINGS_NOT_SAVED_TEXT, settings_unreadable_));
    }
    const bool autostart_was = this->config()->autostart_enabled;
    Config next = config_manager::sanitize(config);
    const bool autostart_now = next.autostart_enabled;
    // On disk first: a save that fails goes back to the window that saved, and the running
    // program goes on with the settings the file still holds.
    config_manager::save_config(next);
    config_->store(next);
    log()->info("Settings saved.");
    if (autostart_now != autostart_was && !autostart::apply(autostart_now)) {
        dialogs::warning(root(), QString::fromUtf8(backup_app::AUTOSTART_FAILED_TEXT));
    }
    refresh_status();
    tray_status_->refresh();
}

void BackupApp::save_job(const Job& job) {
    Config next = *config();
    std::erase_if(next.jobs, [&](const Job& existing) { return existing.id == job.id; });
    next.jobs.push_back(job);
    save_config(next);
}

void BackupApp::delete_job(const std::string& job_id) {
    Config next = *config();
    std::erase_if(next.jobs, [&](const Job& existing) { return existing.id == job_id; });
    save_config(next);
}

std::string BackupApp::next_run_text() const {
    const auto current = config();
    if (!current->schedule_enabled) {
        return "Automatic backup is off.";
    }
    return fmt::format("Next automatic backup at {:02d}:{:02d}.", current->schedule_hour,
                       current->schedule_minute);
}

void BackupApp::refresh_status() {
    if (!status_window_) {
        return;
    }
    try {
        status_window_->refresh();
    } catch (...) {
        // A redraw that fails leaves the window as it was; the next event redraws it again.
    }
}

void BackupApp::show_status() {
    if (!status_window_) {
        status_window_ = new StatusWindow(*this);
    }
    status_window_->show();
}

StatusWindow* BackupApp::status_window() const { return status_window_.data(); }

SettingsWindow* BackupApp::settings_window() const { return settings_window_.data(); }

// ---- Controller steps ----

void BackupApp::_quit() {
    log()->info("Quitting.");
    // Before the worker stops, so that a failed or cancelled update cannot start it again.
    quit_->quit();
    // A download not swapped in (finished, or still running on the update thread) is no use to
    // the next start, which would check again.
    updater::discard_downloads();
    ask_worker_to_stop();
    tray_status_->stop();
    if (tray_) {
        tray_->hide();
    }
    // Inside the event loop the windows must go on answering while a run ends its current chunk.
    if (QThread::currentThread()->loopLevel() > 0 && !worker_->has_stopped()) {
        watch_worker_stop();
        return;
    }
    end_quit();
}

void BackupApp::ask_worker_to_stop() {
    if (quit_deadline_) {
        return;
    }
    quit_deadline_ = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(quit_wait_seconds_));
    if (worker_->is_busy()) {
        log()->info("Waiting up to {} s for the backup in progress to stop.", quit_wait_seconds_);
    }
    worker_->stop();
}

double BackupApp::quit_wait_left() const {
    if (!quit_deadline_) {
        return quit_wait_seconds_;
    }
    const std::chrono::duration<double> left = *quit_deadline_ - std::chrono::steady_clock::now();
    return std::max(0.0, left.count());
}

void BackupApp::watch_worker_stop() {
    if (quit_watch_) {
        return;  // already watching: a second Quit changes nothing
    }
    quit_watch_ = std::make_unique<QTimer>();
    quit_watch_->setInterval(backup_app::QUIT_POLL_MS);
    QObject::connect(quit_watch_.get(), &QTimer::timeout, root(), [this] {
        if (worker_->has_stopped() || quit_wait_left() <= 0.0) {
            end_quit();
        }
    });
    quit_watch_->start();
}

void BackupApp::end_quit() {
    if (quit_watch_) {
        quit_watch_->stop();
    }
    // Returns at once when the worker has stopped or the deadline has passed.
    worker_->stop(quit_wait_left());
    store_->close();
    // Ending an event loop that has already ended does nothing.
    end_event_loop();
}

bool BackupApp::_unlock() {
    const std::string stored = config()->admin_password;
    if (stored.empty()) {
        return true;
    }
    return password_prompt::prompt(root(), stored, QString::fromUtf8(version::PRODUCT_NAME));
}

void BackupApp::_on_worker_event(const WorkerEvent& event) {
    route_worker_event(gui_queue_.sender(), redraw_, this, event);
}

void BackupApp::_handle_worker_event(const WorkerEvent& event) {
    if (const auto* pruned = std::get_if<ArchivePruned>(&event); pruned && pruned->prune.first_ever) {
        dialogs::information(root(), qt_text(fmt::format(backup_app::FIRST_REMOVAL_TEXT,
                                                         pruned->job.retention_days,
                                                         pruned->prune.summary())));
    }
    refresh_status();
}

std::unique_ptr<QMenu> BackupApp::_build_menu() {
    auto menu = std::make_unique<QMenu>();
    QAction* status = menu->addAction(QString::fromUtf8(backup_app::STATUS_ITEM));
    QObject::connect(status, &QAction::triggered, root(), [this] { show_status(); });
    menu->setDefaultAction(status);
    QObject::connect(menu->addAction(QString::fromUtf8(backup_app::BACKUP_ITEM)),
                     &QAction::triggered, root(), [this] { item_backup(); });
    QObject::connect(menu->addAction(QString::fromUtf8(backup_app::SETTINGS_ITEM)),
                     &QAction::triggered, root(), [this] { open_settings(); });
    QObject::connect(menu->addAction(QString::fromUtf8(backup_app::LOG_ITEM)), &QAction::triggered,
                     root(), [this] { open_log(); });
    QAction* update = menu->addAction(QString::fromUtf8(backup_app::UPDATE_ITEM));
    QObject::connect(update, &QAction::triggered, root(), [this] { check_update_now(); });
    update->setEnabled(!updates_managed_by_system_);
    menu->addSeparator();
    QObject::connect(menu->addAction(QString::fromUtf8(backup_app::QUIT_ITEM)), &QAction::triggered,
                     root(), [this] { _quit(); });
    return menu;
}

void BackupApp::_build_tray() {
    const auto image = tray_image();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // At login the panel often starts after the program. The icon is created all the same:
        // on X11 Qt docks it as soon as an XEmbed tray takes the desktop's tray selection. (Qt
        // 6.4 picks XEmbed or StatusNotifierItem once per process, here, so a panel that speaks
        // only StatusNotifierItem and starts later cannot show it; nothing here can change that.)
        log()->warn(backup_app::NO_TRAY_LOG, image ? "no notification area was found on this desktop yet; "
                                                     "the icon appears when one starts"
                                                   : "no notification area was found on this desktop");
    }
    if (!image) {
        return;
    }
    tray_menu_ = _build_menu();
    tray_ = std::make_unique<QSystemTrayIcon>(*image);
    tray_->setObjectName(QStringLiteral("strandkeep"));
    tray_->setToolTip(QString::fromUtf8(version::PRODUCT_NAME));
    tray_->setContextMenu(tray_menu_.get());
    // A click on the icon itself runs the default item, "Status".
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, root(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) {
                             show_status();
                         }
                     });
    tray_->show();
}

void BackupApp::item_backup() {
    const auto current = config();
    if (current->jobs.empty()) {
        open_settings();
        return;
    }
    run_now(current->jobs.front());
}

// ---- Update policy ----

void BackupApp::_start_update_ticks() {
    if (!updates_managed_by_system_) {
        update_timer_->start(update_policy::FIRST_TICK_MS);
    }
}

void BackupApp::update_tick() {
    if (updates_managed_by_system_) {
        return;
    }
    const auto current = config();
    const double now = clock::now();
    if (current->update_enabled &&
        update_policy::check_due(now, last_update_check_, current->update_check_hours)) {
        last_update_check_ = now;
        _start_update_check(false);
    }
    update_timer_->start(tray_app::UPDATE_TICK * 1000);
}

void BackupApp::check_update_now() {
    if (updates_managed_by_system_) {
        log()->info(update_policy::MANAGED_BY_SYSTEM_LOG);
        return;
    }
    _start_update_check(true);
}

void BackupApp::_start_update_check(bool manual) {
    if (quit_->quitting()) {
        return;
    }
    if (update_running_->exchange(true)) {
        // One check at a time; a manual request shows nothing either. The log says why, so
        // that a check that never ends is seen in the log rather than as silence.
        log()->info("Update check skipped: the previous update check is still running.");
        return;
    }
    // The thread holds its own context, so quitting never waits for a download.
    std::thread([context = update_context(), running = update_running_, manual] {
        update_policy::update_worker(context, manual);
        running->store(false);
    }).detach();
}

void BackupApp::_update_worker(bool manual) { update_policy::update_worker(update_context(), manual); }

bool BackupApp::_in_update_window() const {
    return update_policy::in_update_window(*config(), clock::now());
}

void BackupApp::_install_update(const updater::UpdateInfo& info, bool manual) {
    update_policy::install_update(update_context(), info, manual);
}

void BackupApp::_set_update_client(update_policy::Client client) { update_client_ = std::move(client); }

update_policy::Context BackupApp::update_context() const {
    update_policy::Context context;
    context.config = [slot = config_] { return slot->load(); };
    context.worker = worker_;
    context.client = update_client_;
    context.quit = quit_;
    context.rolled_back_record = config_manager::UPDATE_ROLLED_BACK_PATH();
    context.show = [sender = gui_queue_.sender(), root = root_.get()](dialogs::Kind kind,
                                                                      const std::string& text) {
        // The queue runs this only while the controller, and with it the root window, lives.
        sender.post([root, kind, text = qt_text(text)] {
            switch (kind) {
                case dialogs::Kind::warning: dialogs::warning(root, text); break;
                case dialogs::Kind::error: dialogs::error(root, text); break;
                default: dialogs::information(root, text); break;
            }
        });
    };
    context.end_loop = [sender = gui_queue_.sender()] {
        // A loop that has already ended drops the request, which is then not needed.
        sender.post([] { end_event_loop(); });
    };
    return context;
}

}  // namespace strandkeep

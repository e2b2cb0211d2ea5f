#include "app/tray_app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QWidget>
#include <QtGlobal>

#include "app/backup_app.h"
#include "app/single_instance.h"
#include "app/ui_common.h"
#include "base/log_file.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "settings/config_manager.h"
#include "update/updater.h"
#include "update/version.h"

namespace strandkeep::tray_app {
namespace {

#ifdef STRANDKEEP_PACKAGED
constexpr bool DEVELOPMENT_RUN = false;
#else
constexpr bool DEVELOPMENT_RUN = true;
#endif

constexpr int FAILURE_STATUS = 1;

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tray_app");
}

// ---- The toolkit's fatal errors ----

// Status the process ends with when the toolkit gives up (0 while telling a second copy's user
// about the first copy: that box is optional).
std::atomic<int> toolkit_failure_status{FAILURE_STATUS};
QtMessageHandler default_message_handler = nullptr;

// Qt aborts the process after a fatal message (for example a display that cannot be reached).
// The program logs it and ends with a plain status instead.
void on_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        if (default_message_handler != nullptr) {
            default_message_handler(type, context, text);
        }
        return;
    }
    const int status = toolkit_failure_status.load();
    if (status == 0) {
        log()->debug("Could not show the message box: {}", text.toStdString());
    } else {
        log()->critical(
            "The desktop toolkit stopped the program: {}\nIf no desktop could be reached, start "
            "{} from within your desktop session, or set DISPLAY to the display it should use.",
            text.toStdString(), version::PRODUCT_NAME);
    }
    log()->flush();
    std::_Exit(status);
}

// ---- Displays ----

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Whether the toolkit has anything to connect to. Only Linux can lack a display altogether;
// the toolkit would abort there.
bool has_display() {
#if defined(__linux__)
    return is_set("DISPLAY") || is_set("WAYLAND_DISPLAY") || is_set("QT_QPA_PLATFORM");
#else
    return true;
#endif
}

void report_no_display() {
    const std::string message = fmt::format(
        "{} cannot start: no graphical display was found (DISPLAY, WAYLAND_DISPLAY and "
        "QT_QPA_PLATFORM are all unset).\nStart it from within your desktop session, or set "
        "DISPLAY to the display it should use (for example DISPLAY=:0).",
        version::PRODUCT_NAME);
    log()->critical("{}", message);
    if (!DEVELOPMENT_RUN) {
        // A development run already copies every log line to standard error.
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

// ---- Start-up ----

// Whether an update started this copy; the mark is removed so that it goes no further.
bool take_update_successor_mark() {
    const bool successor = qEnvironmentVariable(UPDATE_SUCCESSOR_MARK) == QStringLiteral("1");
    qunsetenv(UPDATE_SUCCESSOR_MARK);
    return successor;
}

// A second copy tells its user where the first one is. Without a display it says nothing.
void tell_already_running(int& argc, char** argv) {
    if (!has_display()) {
        return;
    }
    toolkit_failure_status = 0;
    try {
        QApplication app(argc, argv);
        QWidget hidden;
        // A box centres itself over its owner; the hidden owner covers the screen so that the
        // box appears in the middle of it.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            hidden.setGeometry(screen->availableGeometry());
        }
        ui_common::apply_icon(&hidden);
        QMessageBox::information(
            &hidden, QString::fromUtf8(version::PRODUCT_NAME),
            QString::fromUtf8(version::PRODUCT_NAME) +
                QStringLiteral(" is already running.\n\nLook for its icon in the notification area "
                               "(next to the clock) at the bottom right of the screen."));
    } catch (...) {
        // The box is a courtesy; the second copy ends normally without it.
    }
    toolkit_failure_status = FAILURE_STATUS;
}

int run_controller(int& argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    try {
        BackupApp controller;
        controller.run();
    } catch (...) {
        logging::log_failure(*log(), spdlog::level::critical, "The program stopped unexpectedly.",
                             std::current_exception());
        return FAILURE_STATUS;
    }
    return 0;
}

}  // namespace

void setup_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            auto file = std::make_shared<RotatingLogSink>(config_manager::LOG_PATH());
            file->set_level(spdlog::level::info);
            if (!file->is_open()) {
                // The program still runs; the sink opens the file as soon as it can.
                std::fprintf(stderr, "The log file %s cannot be opened for writing.\n",
                             path_text::to_text(config_manager::LOG_PATH()).c_str());
            }
            logging::add_sink(file);
        } catch (const std::exception& error) {
            // Without a log file the program still runs; the console (if any) says why.
            std::fprintf(stderr, "The log file could not be opened: %s\n", error.what());
        }
        if (DEVELOPMENT_RUN) {
            auto console = std::make_shared<ConsoleLogSink>();
            console->set_level(spdlog::level::info);
            logging::add_sink(console);
        }
    });
}

int main(int argc, char** argv) {
    setup_logging();
    default_message_handler = qInstallMessageHandler(on_toolkit_message);

    const bool successor = take_update_successor_mark();
    // The predecessor keeps the lock until it ends, and ends only once it has seen this sign;
    // without the sign it puts itself back.
    updater::announce_start();
    // A copy started by an update may find its predecessor still holding the lock for a few
    // seconds; any other second start is refused at once.
    const bool may_run =
        successor ? single_instance::acquire_waiting() : single_instance::acquire();
    if (!may_run) {
        log()->info("Another copy of {} is already running. Exiting.", version::PRODUCT_NAME);
        tell_already_running(argc, argv);
        return 0;
    }
    if (!has_display()) {
        report_no_display();
        return FAILURE_STATUS;
    }
    return run_controller(argc, argv);
}

}  // namespace strandkeep::tray_app

#include "app/backup_app.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/ui_common.h"
#include "base/logging.h"
#include "update/version.h"

namespace strandkeep {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("tray_app"); }

// The tray image: the logo, or the style's computer icon when the assets are missing.
QIcon tray_image() {
    if (const auto image = ui_common::load_image("logo.png")) {
        return QIcon(QPixmap::fromImage(*image));
    }
    return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
}

}  // namespace

BackupApp::BackupApp()
    : config_(std::make_shared<const Config>(config_manager::load_config())),
      root_(std::make_unique<QWidget>()) {
    root_->hide();
    ui_common::apply_icon(root_.get());
}

BackupApp::~BackupApp() = default;

void BackupApp::run() {
    log()->info("{} v{} starting.", version::PRODUCT_NAME, version::VERSION);
    _build_tray();
    QApplication::exec();
    _quit();
}

void BackupApp::_build_tray() {
    tray_menu_ = std::make_unique<QMenu>();
    QAction* quit = tray_menu_->addAction(QStringLiteral("Quit"));
    QObject::connect(quit, &QAction::triggered, [this] { _quit(); });

    tray_ = std::make_unique<QSystemTrayIcon>(tray_image());
    tray_->setToolTip(QString::fromUtf8(version::PRODUCT_NAME));
    tray_->setContextMenu(tray_menu_.get());
    tray_->show();
}

void BackupApp::_quit() {
    log()->info("Quitting.");
    if (tray_) {
        tray_->hide();
    }
    // Ending an event loop that has already ended does nothing.
    QCoreApplication::quit();
}

}  // namespace strandkeep

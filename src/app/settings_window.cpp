#include "app/settings_window.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/backup_app.h"
#include "app/ui_common.h"
#include "update/version.h"

namespace strandkeep {

SettingsWindow::SettingsWindow(BackupApp& app) : QWidget(app.root(), Qt::Window), app_(app) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(version::PRODUCT_NAME) + QStringLiteral(" - Settings"));
    ui_common::apply_icon(this);
    ui_common::header(this, QStringLiteral("Settings"));
    QFrame* box = ui_common::card(this, QStringLiteral("Backup jobs"));
    auto* jobs = new QLabel(QStringLiteral("%1 job(s) set up.").arg(app_.config()->jobs.size()));
    jobs->setContentsMargins(12, 8, 12, 12);
    box->layout()->addWidget(jobs);
    static_cast<QVBoxLayout*>(layout())->addStretch(1);
    ui_common::center(this, 720, 640);
    show();
}

}  // namespace strandkeep

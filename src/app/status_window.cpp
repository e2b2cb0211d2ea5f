#include "app/status_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "app/backup_app.h"
#include "app/ui_common.h"
#include "update/version.h"

namespace strandkeep {

StatusWindow::StatusWindow(BackupApp& app) : QWidget(app.root(), Qt::Window), app_(app) {
    setWindowTitle(QString::fromUtf8(version::PRODUCT_NAME));
    setStyleSheet(QStringLiteral("StatusWindow { background: %1; }").arg(QString::fromUtf8(ui_common::BG)));
    setAttribute(Qt::WA_StyledBackground);
    ui_common::apply_icon(this);
    ui_common::header(this);
    QFrame* box = ui_common::card(this, QStringLiteral("Backups"));
    body_ = new QLabel;
    body_->setObjectName(QStringLiteral("status_body"));
    body_->setContentsMargins(12, 8, 12, 12);
    body_->setFont(ui_common::ui_font(9));
    body_->setStyleSheet(QStringLiteral("color: %1; background: %2;")
                             .arg(QString::fromUtf8(ui_common::INK), QString::fromUtf8(ui_common::CARD)));
    body_->setWordWrap(true);
    box->layout()->addWidget(body_);
    static_cast<QVBoxLayout*>(layout())->addStretch(1);
    ui_common::center(this, 760, 620);
}

void StatusWindow::show() {
    refresh();
    QWidget::show();
    raise();
    activateWindow();
}

void StatusWindow::refresh() {
    const auto config = app_.config();
    QStringList lines;
    if (config->jobs.empty()) {
        lines << QStringLiteral("No backup is set up yet.");
    }
    const auto running = app_.worker().current_job();
    for (const Job& job : config->jobs) {
        QString line = QString::fromUtf8(job.name);
        const auto last = app_.store().last_run(job.id);
        line += QStringLiteral(" - last backup: ") +
                QString::fromUtf8(last ? last->outcome + ", " + job_store::describe_age(last->finished_at)
                                       : std::string("never"));
        if (running && *running == job.id) {
            const auto progress = app_.worker().progress();
            line += QStringLiteral(" - copying %1 of %2").arg(progress.done).arg(progress.total);
        }
        lines << line;
    }
    lines << QString::fromUtf8(app_.next_run_text());
    body_->setText(lines.join(QLatin1Char('\n')));
}

void StatusWindow::closeEvent(QCloseEvent* event) {
    hide();
    event->ignore();
}

}  // namespace strandkeep

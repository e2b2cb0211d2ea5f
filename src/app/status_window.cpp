#include "app/status_window.h"

#include <algorithm>

#include <fmt/format.h>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/backup_app.h"
#include "app/restore_window.h"
#include "app/ui_common.h"
#include "base/path_text.h"
#include "core/destination.h"
#include "update/version.h"

namespace strandkeep {
namespace {

namespace kit = ui_common;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// How much of a long path each line shows: the end, where the file's own name is.
constexpr std::size_t PROGRESS_FILE_CHARS = 70;
constexpr std::size_t FAILURE_PATH_CHARS = 88;
constexpr int FAILURES_SHOWN = 3;
constexpr int WRAP_WIDTH = 690;

// What the card without jobs asks the user to do. Windows users know the system's own image
// backup and wonder why this one too; elsewhere that line would speak of a system not in use.
constexpr const char* INVITATION =
    "Choose the folders that matter - documents, photos, accounting files - and a disk to keep "
    "them on."
#ifdef _WIN32
    "\nWindows already images the whole PC; this is for the data."
#endif
    ;

// Adds `widget` to `layout` with the given margins around it, left-aligned. A wrapped label
// takes the row's width (up to its own maximum), so that it wraps at its wrap width.
void add_row(QVBoxLayout* layout, QWidget* widget, int left, int top, int right, int bottom) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(left, top, right, bottom);
    const auto* label = qobject_cast<QLabel*>(widget);
    const bool fills = label != nullptr && label->wordWrap();
    row->addWidget(widget, fills ? 1 : 0);
    row->addStretch(fills ? 0 : 1);  // takes what lies beyond the label's maximum width
    layout->addLayout(row);
}

// A line across the block's width, as most lines of a card are.
QLabel* line(QWidget* parent, const QString& text, const char* colour, const QFont& font) {
    QLabel* label = kit::label(parent, text, colour, font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* wrapped(QWidget* parent, const QString& text, const char* colour, const QFont& font) {
    QLabel* label = line(parent, text, colour, font);
    label->setWordWrap(true);
    label->setMaximumWidth(WRAP_WIDTH);
    return label;
}

struct OutcomeLine {
    const char* colour;
    QString text;
};

OutcomeLine outcome_line(const RunRecord& run) {
    const QString age = qtext(job_store::describe_age(run.started_at));
    switch (job_store::outcome_from_word(run.outcome).value_or(Outcome::blocked)) {
    case Outcome::ok:
        return {kit::OK_GREEN, QStringLiteral("Backed up %1").arg(age)};
    case Outcome::partial:
        return {kit::WARN,
                QStringLiteral("Backed up %1, with %2 file(s) skipped").arg(age).arg(run.failed)};
    case Outcome::stopped:
        return {kit::WARN, QStringLiteral("Stopped %1 before it finished").arg(age)};
    case Outcome::blocked:
        break;
    }
    return {kit::BAD, QStringLiteral("Did not run %1").arg(age)};
}

}  // namespace

namespace status_window {

std::string last_chars(const std::string& text, std::size_t count) {
    const QList<uint> points = QString::fromStdString(text).toUcs4();
    if (static_cast<std::size_t>(points.size()) <= count) {
        return text;
    }
    const auto tail = points.mid(points.size() - static_cast<qsizetype>(count));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(tail.data()), tail.size())
        .toStdString();
}

}  // namespace status_window

StatusWindow::StatusWindow(BackupApp& app, DestinationWatch* watch)
    : QWidget(app.root(), Qt::Window),
      app_(app),
      watch_(watch != nullptr ? *watch : app.destination_watch()),
      redraw_(redraws_.sender(), [this] {
          rebuild();
          // Only what is missing: an answer that just arrived must not set off the next check.
          watch_.look(app_.config()->jobs, false);
      }) {
    connect(&watch_, &DestinationWatch::answered, this, [this] { redraw_.request(); });
    setWindowTitle(QString::fromUtf8(version::PRODUCT_NAME));
    kit::apply_icon(this);
    kit::set_background(this, kit::BG);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    kit::header(this);

    // The cards scroll under the header, which stays put; their content never makes the
    // window taller.
    body_ = new QScrollArea(this);
    body_->setFrameShape(QFrame::NoFrame);
    body_->setWidgetResizable(true);
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    kit::set_background(body_->viewport(), kit::BG);
    layout->addWidget(body_, 1);

    refresh();
    kit::center(this, 760, 620);
    QWidget::show();
}

void StatusWindow::show() {
    if (isMinimized()) {
        showNormal();
    }
    QWidget::show();
    raise();
    activateWindow();
    refresh();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

void StatusWindow::open_restore(const Job& job) {
    QPointer<RestoreWindow>& window = restore_windows_[job.id];
    if (window) {
        window->present();
        return;
    }
    window = new RestoreWindow(app_, job);
}

RestoreWindow* StatusWindow::restore_window(const std::string& job_id) const {
    const auto found = restore_windows_.find(job_id);
    return found == restore_windows_.end() ? nullptr : found->second.data();
}

void StatusWindow::refresh() {
    rebuild();
    watch_.look(app_.config()->jobs, true);
}

void StatusWindow::rebuild() {
    // One repaint for the whole rebuild, so the window never flickers through a half-built body.
    setUpdatesEnabled(false);
    // Kept across the rebuild: redraws come once per copied file, and each must not throw the
    // reader back to the top.
    const int scrolled = body_->verticalScrollBar()->value();
    if (QWidget* old = body_->takeWidget()) {
        // Deleted once control is back in the event loop: a refresh may come from a click on a
        // button inside the old content.
        old->hide();
        old->deleteLater();
    }
    content_ = new QWidget();
    kit::set_background(content_, kit::BG);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    const auto config = app_.config();
    if (config->jobs.empty()) {
        _draw_empty();
    } else {
        const auto& worker = app_.worker();
        WorkerView view;
        view.current = worker.current_job();
        view.busy = worker.is_busy();
        view.stopping = worker.is_stopping();
        view.queued = worker.queued_jobs();
        // One consistent triple for every card of this refresh.
        view.progress = worker.progress();
        for (const Job& job : config->jobs) {
            _draw_job(job, view);
        }
    }
    layout->addStretch(1);
    layout->activate();  // the scroll range must be known before the position is put back
    body_->setWidget(content_);
    body_->verticalScrollBar()->setValue(scrolled);
    setUpdatesEnabled(true);
}

void StatusWindow::_draw_empty() {
    QWidget* box = kit::card(content_, QStringLiteral("No backup set up yet"));
    auto* inner = static_cast<QVBoxLayout*>(box->layout());
    add_row(
        inner,
        wrapped(box,
                QString::fromUtf8(INVITATION),
                kit::MUTED, kit::ui_font(9)),
        12, 6, 12, 10);
    auto* setup = kit::button(box, QStringLiteral("Set up a backup"), kit::PRIMARY);
    connect(setup, &QPushButton::clicked, this, [this] { app_.open_settings(); });
    add_row(inner, setup, 12, 0, 12, 12);
}

void StatusWindow::_draw_job(const Job& job, const WorkerView& worker) {
    // A running job is recognised by its name, so jobs that share a name both show it.
    const bool running = worker.busy && worker.current && *worker.current == job.name;
    const bool waiting = !running && worker.busy && worker.current &&
                         std::find(worker.queued.begin(), worker.queued.end(), job.id) != worker.queued.end();
    const WorkerProgress& progress = worker.progress;
    const auto last = app_.store().last_run(job.id);
    QWidget* box = kit::card(content_, qtext(job.name.empty() ? std::string("Backup") : job.name));
    auto* inner = static_cast<QVBoxLayout*>(box->layout());

    auto* info = new QVBoxLayout();
    info->setContentsMargins(12, 6, 12, 4);
    info->setSpacing(0);
    if (running) {
        auto* bar = new QProgressBar(box);
        bar->setTextVisible(false);
        bar->setMaximum(static_cast<int>(std::clamp<std::int64_t>(progress.total, 1, INT32_MAX)));
        bar->setValue(static_cast<int>(std::clamp<std::int64_t>(progress.done, 0, bar->maximum())));
        info->addWidget(bar);
        auto* text =
            line(box,
                 QStringLiteral("%1 of %2   %3")
                     .arg(progress.done)
                     .arg(progress.total)
                     .arg(qtext(status_window::last_chars(progress.file, PROGRESS_FILE_CHARS))),
                 kit::MUTED, kit::ui_font(9));
        text->setContentsMargins(0, 4, 0, 0);
        info->addWidget(text);
        if (worker.stopping) {
            auto* stopping = line(box, QString::fromUtf8(status_window::STOPPING_TEXT), kit::WARN,
                                  kit::ui_font(10, true));
            stopping->setContentsMargins(0, 4, 0, 0);
            info->addWidget(stopping);
        }
    } else {
        if (waiting) {
            auto* queued = line(box, qtext(fmt::format(status_window::WAITING_TEXT, *worker.current)),
                                kit::NAVY, kit::ui_font(10, true));
            queued->setContentsMargins(0, 0, 0, 6);
            info->addWidget(queued);
        }
        _draw_last(box, info, job, last);
    }
    inner->addLayout(info);

    if (last && last->failed > 0) {
        auto* failures = new QVBoxLayout();
        failures->setContentsMargins(12, 6, 12, 0);
        failures->setSpacing(0);
        failures->addWidget(line(box,
                                 QStringLiteral("%1 file(s) could not be copied").arg(last->failed),
                                 kit::WARN, kit::ui_font(9, true)));
        failures->addWidget(wrapped(
            box,
            QStringLiteral("Usually files that were open at the time (Outlook, Excel). They "
                           "are tried again next run."),
            kit::MUTED, kit::ui_font(8)));
        const auto entries = JobStore::failures_of(last);
        const int shown = std::min<int>(FAILURES_SHOWN, static_cast<int>(entries.size()));
        for (int i = 0; i < shown; ++i) {
            const std::string path =
                status_window::last_chars(entries[i].first, FAILURE_PATH_CHARS);
            failures->addWidget(
                line(box, QStringLiteral("  %1").arg(qtext(path)), kit::MUTED, kit::path_font()));
        }
        inner->addLayout(failures);
    }

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(12, 10, 12, 12);
    buttons->setSpacing(8);
    if (running) {
        auto* stop = kit::button(box, QStringLiteral("Stop"), kit::GHOST);
        // Asked once; the card says "Stopping…" until the run has ended.
        stop->setEnabled(!worker.stopping);
        connect(stop, &QPushButton::clicked, this, [this] {
            app_.worker().request_stop();
            refresh();
        });
        buttons->addWidget(stop);
    } else {
        auto* now = kit::button(box, QStringLiteral("Back up now"), kit::PRIMARY);
        // A run already waiting is not asked for twice; the line above says what it waits for.
        now->setEnabled(!waiting);
        connect(now, &QPushButton::clicked, this, [this, job] { app_.run_now(job); });
        buttons->addWidget(now);
    }
    auto* open = kit::button(box, QStringLiteral("Open backup folder"), kit::GHOST);
    connect(open, &QPushButton::clicked, this,
            [this, destination = job.destination] { app_.open_folder(destination); });
    buttons->addWidget(open);
    auto* restore = kit::button(box, QStringLiteral("Restore\u2026"), kit::GHOST);
    connect(restore, &QPushButton::clicked, this, [this, job] { open_restore(job); });
    buttons->addWidget(restore);
    buttons->addStretch(1);
    auto* settings = kit::button(box, QStringLiteral("Settings"), kit::GHOST);
    connect(settings, &QPushButton::clicked, this, [this] { app_.open_settings(); });
    buttons->addWidget(settings);
    inner->addLayout(buttons);
}

void StatusWindow::_draw_destination(QWidget* parent, QVBoxLayout* layout, const Job& job) {
    const destination_watch::State* state = watch_.answer_for(job);
    if (state == nullptr) {
        layout->addWidget(line(parent, QString::fromUtf8(status_window::CHECKING_TEXT), kit::MUTED, kit::ui_font(9)));
        return;
    }
    const destination::Result& check = state->check;
    if (check.ok()) {
        const auto free = state->free;
        layout->addWidget(
            line(parent,
                 QStringLiteral("%1   ·   %2 free")
                     .arg(qtext(job.destination), qtext(destination::human_bytes(double(free)))),
                 kit::MUTED, kit::ui_font(9)));
    } else {
        layout->addWidget(line(parent, qtext(check.message), kit::BAD, kit::ui_font(10, true)));
        auto* how = wrapped(parent, qtext(check.how), kit::MUTED, kit::ui_font(9));
        how->setContentsMargins(0, 2, 0, 0);
        layout->addWidget(how);
    }
}

void StatusWindow::_draw_last(QWidget* parent, QVBoxLayout* layout, const Job& job,
                              const std::optional<RunRecord>& last) {
    _draw_destination(parent, layout, job);
    if (!last) {
        auto* never =
            line(parent, QStringLiteral("Never backed up yet"), kit::WARN, kit::ui_font(10, true));
        never->setContentsMargins(0, 6, 0, 0);
        layout->addWidget(never);
        // A job that has not run yet is the one whose first run the user waits for.
        _draw_next_run(parent, layout);
        return;
    }

    const OutcomeLine outcome = outcome_line(*last);
    auto* head = line(parent, outcome.text, outcome.colour, kit::ui_font(11, true));
    head->setContentsMargins(0, 6, 0, 0);
    layout->addWidget(head);

    if (job_store::outcome_from_word(last->outcome) == Outcome::blocked && last->reason &&
        !last->reason->empty()) {
        layout->addWidget(wrapped(parent, qtext(*last->reason), kit::MUTED, kit::ui_font(9)));
    } else {
        auto* counts =
            line(parent,
                 QStringLiteral("%1 new, %2 updated, %3 moved to old versions, %4 copied")
                     .arg(last->new_files)
                     .arg(last->updated)
                     .arg(last->archived)
                     .arg(qtext(destination::human_bytes(double(last->bytes_copied)))),
                 kit::MUTED, kit::ui_font(9));
        counts->setContentsMargins(0, 2, 0, 0);
        layout->addWidget(counts);
    }

    _draw_next_run(parent, layout);
}

void StatusWindow::_draw_next_run(QWidget* parent, QVBoxLayout* layout) {
    if (const std::string next = app_.next_run_text(); !next.empty()) {
        auto* schedule = line(parent, qtext(next), kit::MUTED, kit::ui_font(9));
        schedule->setContentsMargins(0, 4, 0, 0);
        layout->addWidget(schedule);
    }
}

}  // namespace strandkeep

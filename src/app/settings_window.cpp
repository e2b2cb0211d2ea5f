/*
 * Builds the settings window from the controller's configuration and hands the user's changes back
 * to it. The constructor lays out the cards from top to bottom, fills the controls, and then fills
 * the job list. From there two paths lead back: job changes go through the job editor or the
 * controller at once, without waiting for Save, while the schedule, update and password controls
 * take effect when `_save` reads them. A line in the job list stands for the job at the same
 * position in the configuration, so the list is rebuilt after an edit or a deletion.
 */
#include "app/settings_window.h"

#include <algorithm>
#include <exception>
#include <initializer_list>

#include <fmt/format.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/backup_app.h"
#include "app/dialogs.h"
#include "app/job_window.h"
#include "app/number_box.h"
#include "app/ui_common.h"
#include "app/update_policy.h"
#include "settings/admin_auth.h"
#include "settings/autostart.h"
#include "update/version.h"

namespace strandkeep {
namespace {

namespace kit = ui_common;

// `fromStdString` reads the bytes as UTF-8, so names and paths with accents come out right.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// A job named Photos with two sources and no destination reads "Photos   (2 folder(s)  →  not
// set)"; a job without a name shows "?" so that its line still has something to click.
QString job_line(const Job& job) {
    return QStringLiteral("%1   (%2 folder(s)  →  %3)")
        .arg(job.name.empty() ? QStringLiteral("?") : qtext(job.name))
        .arg(job.sources.size())
        .arg(job.destination.empty() ? QStringLiteral("not set") : qtext(job.destination));
}

// The box must already have a QVBoxLayout: the cast is not checked. Content goes into columns 0
// and 1; a long text may also span the spare column 2.
QGridLayout* card_grid(QWidget* box) {
    auto* grid = new QGridLayout();
    grid->setContentsMargins(12, 6, 12, 12);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(2, 1);  // a spare column takes the width, so the cells stay left
    static_cast<QVBoxLayout*>(box->layout())->addLayout(grid);
    return grid;
}

// A row of widgets with `left` pixels before it, for the second column of a grid.
QHBoxLayout* cell(int left, int top = 0) {
    auto* row = new QHBoxLayout();
    // The grids have no spacing of their own, so these margins make the gaps: `cell(8)` leaves 8
    // pixels before a field, `cell(0, 6)` leaves 6 above a row.
    row->setContentsMargins(left, top, 0, 0);
    row->setSpacing(0);
    return row;
}

}  // namespace

// Must be created with `new`, because closing deletes the object. `Qt::Window` makes it a window
// of its own although it has a parent, and the parent still deletes it if it goes first.
SettingsWindow::SettingsWindow(BackupApp& app) : QWidget(app.root(), Qt::Window), app_(app) {
    setAttribute(Qt::WA_DeleteOnClose);
    // The controls have to exist before the next steps: `_refresh_jobs` fills the list made here,
    // and the focus goes to a check box made here.
    _build(*app_.config());
    _refresh_jobs();
    // The first control to hold the focus is not the job list: a list with the focus marks its
    // first line, which would look chosen while Edit… and Delete still see no selection.
    schedule_enabled_->setFocus(Qt::OtherFocusReason);
    kit::center(this, 720, 660);
    show();
}

// `QWidget::show` is not virtual, so a call through a plain QWidget pointer would skip this method
// and leave a minimized window minimized.
void SettingsWindow::show() {
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    QWidget::show();
}

void SettingsWindow::_build(const Config& config) {
    setWindowTitle(QString::fromUtf8(version::PRODUCT_NAME) + QStringLiteral(" - Settings"));
    kit::apply_icon(this);
    kit::set_background(this, kit::BG);
    // Installed before the cards are built, since `_build_jobs_card` and `_build_buttons` fetch it
    // again through `layout()` and cast it to QVBoxLayout. The buttons are built last because
    // their row is appended at the end.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    kit::header(this, QStringLiteral("Settings"));
    _build_jobs_card();
    _build_schedule_card(config);
    _build_updates_card(config);
    _build_lock_card();
    _build_buttons();
}

void SettingsWindow::_build_jobs_card() {
    QWidget* box = kit::card(this, QStringLiteral("Backup jobs"));
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 6, 12, 10);
    row->setSpacing(8);
    job_list_ = new QListWidget(box);
    job_list_->setFont(kit::ui_font(9));
    job_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    kit::list_border(job_list_, 5);
    row->addWidget(job_list_, 1);

    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    auto* add = kit::button(box, QStringLiteral("Add…"), kit::GHOST);
    auto* edit = kit::button(box, QStringLiteral("Edit…"), kit::GHOST);
    auto* remove = kit::button(box, QStringLiteral("Delete"), kit::GHOST);
    // The widest of the three hints sets the width of each button, so the column lines up: hints
    // of 60, 58 and 72 pixels give three buttons of 72.
    const int width =
        std::max({add->sizeHint().width(), edit->sizeHint().width(), remove->sizeHint().width()});
    for (QPushButton* button : {add, edit, remove}) {
        button->setFixedWidth(width);
        column->addWidget(button);
    }
    column->addStretch(1);
    row->addLayout(column);
    static_cast<QVBoxLayout*>(box->layout())->addLayout(row, 1);
    // The card with the list takes the height the window has to spare, and gives it to the list.
    static_cast<QVBoxLayout*>(layout())->setStretchFactor(box->parentWidget(), 1);

    connect(add, &QPushButton::clicked, this, [this] { _add_job(); });
    connect(edit, &QPushButton::clicked, this, [this] { _edit_job(); });
    connect(remove, &QPushButton::clicked, this, [this] { _delete_job(); });
}

void SettingsWindow::_build_schedule_card(const Config& config) {
    QWidget* box = kit::card(this, QStringLiteral("When to run"));
    QGridLayout* grid = card_grid(box);

    schedule_enabled_ = new QCheckBox(QStringLiteral("Back up automatically every day at"), box);
    schedule_enabled_->setChecked(config.schedule_enabled);
    grid->addWidget(schedule_enabled_, 0, 0);
    schedule_hour_ = new NumberBox(0, 23, config.schedule_hour, 4, box);
    // Kept as a NumberBox until the leading zeros are set; the field it is then stored in is a
    // QSpinBox pointer, which has no such method.
    auto* minute = new NumberBox(0, 59, config.schedule_minute, 4, box);
    minute->set_leading_zeros(2);  // "12:00", as a clock reads
    schedule_minute_ = minute;
    auto* time = cell(8);
    time->addWidget(schedule_hour_);
    time->addWidget(new QLabel(QStringLiteral(":"), box));
    time->addWidget(schedule_minute_);
    time->addStretch(1);
    grid->addLayout(time, 0, 1);

    catch_up_ = new QCheckBox(QStringLiteral("If the PC was off, back up after it starts"), box);
    catch_up_->setChecked(config.catch_up_missed);
    // A check box draws itself from its top edge whatever its margins; the gap lives in the cell.
    auto* catch_up_row = cell(0, 6);
    catch_up_row->addWidget(catch_up_);
    // Spans both columns, so that this longer text does not widen the first one and push the time
    // boxes away from "every day at".
    grid->addLayout(catch_up_row, 1, 0, 1, 2);

    autostart_ = new QCheckBox(QString::fromUtf8(autostart::LABEL), box);
    autostart_->setChecked(config.autostart_enabled);
    auto* autostart_row = cell(0, 4);
    autostart_row->addWidget(autostart_);
    grid->addLayout(autostart_row, 2, 0, 1, 2);
}

// The controls are created even when the system manages updates, because `_save` reads them in
// either case. Disabled, they still hold the values they were filled with, and these are written
// back.
void SettingsWindow::_build_updates_card(const Config& config) {
    QWidget* box = kit::card(this, QStringLiteral("Updates"));
    QGridLayout* grid = card_grid(box);

    update_enabled_ = new QCheckBox(QStringLiteral("Check for updates automatically"), box);
    update_enabled_->setChecked(config.update_enabled);
    grid->addWidget(update_enabled_, 0, 0, 1,
                    2);  // alone in its row: it does not widen the first column

    auto_install_ = new QCheckBox(QStringLiteral("Install them between"), box);
    auto_install_->setChecked(config.update_auto_install);
    grid->addWidget(auto_install_, 1, 0);
    window_start_ = new NumberBox(0, 23, config.update_window_start, 4, box);
    window_end_ = new NumberBox(0, 23, config.update_window_end, 4, box);
    auto* hours = cell(8);
    hours->addWidget(window_start_);
    auto* and_label = new QLabel(QStringLiteral("and"), box);
    and_label->setContentsMargins(4, 0, 4, 0);
    hours->addWidget(and_label);
    hours->addWidget(window_end_);
    auto* oclock = new QLabel(QStringLiteral("o'clock"), box);
    oclock->setContentsMargins(4, 0, 0, 0);
    hours->addWidget(oclock);
    hours->addStretch(1);
    grid->addLayout(hours, 1, 1);

    auto* check = kit::button(box, QStringLiteral("Check now"), kit::GHOST);
    check_now_ = check;
    connect(check, &QPushButton::clicked, this, [this] { app_.check_update_now(); });

    if (app_.updates_managed_by_system()) {
        // The package manager brings new versions: the settings stay as they are, out of reach, and
        // the note takes the place of the hint and of "Check now".
        managed_note_ = kit::label(box, QString::fromUtf8(update_policy::MANAGED_BY_SYSTEM_TEXT), kit::INK,
                                   kit::ui_font(9));
        managed_note_->setContentsMargins(0, 6, 0, 0);
        grid->addWidget(managed_note_, 2, 0, 1, 2);
        // The list type is spelled out because the pointers are of different classes, from which
        // no common element type could be deduced.
        for (QWidget* control : std::initializer_list<QWidget*>{update_enabled_, auto_install_, window_start_,
                                                                 window_end_, check}) {
            control->setEnabled(false);
        }
        // On this path the button gets no cell in the grid, so it is hidden instead of showing up
        // without a place. `check_now_` still points to it.
        check->hide();
        return;
    }

    auto* note = kit::label(
        box, QStringLiteral("A backup that is running is never interrupted for an update."),
        kit::MUTED, kit::ui_font(8));
    note->setContentsMargins(0, 4, 0, 0);
    // Takes the same grid row as the managed note above; the early return keeps the two from
    // meeting there.
    grid->addWidget(note, 2, 0, 1, 2);

    auto* check_row = cell(0, 8);
    check_row->addWidget(check);
    check_row->addStretch(1);
    grid->addLayout(check_row, 3, 0, 1, 2);
}

void SettingsWindow::_build_lock_card() {
    QWidget* box = kit::card(this, QStringLiteral("Lock the settings (optional)"));
    QGridLayout* grid = card_grid(box);

    grid->addWidget(kit::label(box, QStringLiteral("Password"), kit::INK, kit::ui_font(9)), 0, 0);
    // Starts empty even when a password is set, so a Save that leaves this field alone keeps the
    // lock as it is.
    password_ = new QLineEdit(box);
    kit::mask_with_stars(password_);
    // Wide enough for 26 digits in the field's own font plus 12 pixels: with digits 7 pixels wide,
    // 26 × 7 + 12 = 194.
    password_->setFixedWidth(password_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 26 +
                             12);
    auto* entry = cell(10);
    entry->addWidget(password_);
    entry->addStretch(1);
    grid->addLayout(entry, 0, 1);

    auto* hint = kit::label(
        box,
        QStringLiteral(
            "Leave empty to keep the current setting. Type a single space to remove the password."),
        kit::MUTED, kit::ui_font(8));
    auto* hint_cell = cell(10, 2);
    hint_cell->addWidget(hint);
    hint_cell->addStretch(1);
    // Starts under the password field, with the same left margin, and runs on into the spare
    // column, which has the room for the long text.
    grid->addLayout(hint_cell, 1, 1, 1, 2);
}

void SettingsWindow::_build_buttons() {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(8);
    auto* save = kit::button(this, QStringLiteral("Save"), kit::PRIMARY);
    auto* log = kit::button(this, QStringLiteral("Open log"), kit::GHOST);
    auto* close_button = kit::button(this, QStringLiteral("Close"), kit::GHOST);
    row->addWidget(save);
    row->addWidget(log);
    row->addStretch(1);
    row->addWidget(close_button);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);

    connect(save, &QPushButton::clicked, this, [this] { _save(); });
    connect(log, &QPushButton::clicked, this, [this] { app_.open_log(); });
    // Closing this way drops what was changed in the controls, but jobs already edited or deleted
    // stay that way.
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
}

// Clearing the list also clears the selection, so `_selected_job` gives nothing until the user
// picks a line again. The lines must stay in the order of the configuration's jobs.
void SettingsWindow::_refresh_jobs() {
    job_list_->clear();
    for (const Job& job : app_.config()->jobs) {
        job_list_->addItem(job_line(job));
    }
}

std::optional<Job> SettingsWindow::_selected_job() const {
    // The current row alone is not enough: a list can have a current row with no line selected,
    // and Edit or Delete would then act on a job the user did not choose.
    if (job_list_->selectedItems().isEmpty()) {
        return std::nullopt;
    }
    const int row = job_list_->currentRow();
    const auto config = app_.config();
    // The configuration may have changed since the list was filled. With row 2 selected and two
    // jobs left, 2 >= 2 gives nothing instead of reading past the end.
    if (row < 0 || row >= static_cast<int>(config->jobs.size())) {
        return std::nullopt;
    }
    return config->jobs[static_cast<std::size_t>(row)];
}

// Edit passes a copy of the chosen job, Add passes nothing. With this window as the connection's
// context, an editor that finishes after the window has gone calls nothing.
void SettingsWindow::_open_editor(const std::optional<Job>& job) {
    auto* editor = new JobWindow(app_, job);
    // The list follows as soon as the editor has closed, saved or not.
    connect(editor, &QDialog::finished, this, [this] { _refresh_jobs(); });
}

void SettingsWindow::_add_job() {
    _open_editor(std::nullopt);
}

void SettingsWindow::_edit_job() {
    const auto job = _selected_job();
    if (!job) {
        dialogs::information(this, QStringLiteral("Choose a job first."));
        return;
    }
    _open_editor(job);
}

void SettingsWindow::_delete_job() {
    const auto job = _selected_job();
    if (!job) {
        return;
    }
    // The job was copied before the question and is deleted by its id, so a change of the list
    // while the question is open cannot shift the deletion to another line.
    const bool yes = dialogs::question(
        this,
        QStringLiteral(
            "Remove the backup job “%1”?\n\nNothing is deleted from the backup disk - the files "
            "stay where they are. The program just stops backing this up.")
            .arg(qtext(job->name)));
    if (!yes) {
        return;
    }
    try {
        app_.delete_job(job->id);
    } catch (const std::exception& error) {
        dialogs::error(
            this, QString::fromStdString(fmt::format(backup_app::SAVE_FAILED_TEXT, error.what())));
    }
    // Reached after a failure too, so that the list shows what the controller holds now, whether
    // or not the job went.
    _refresh_jobs();
}

void SettingsWindow::_save() {
    // Copied now, not when the window was built: jobs added or edited meanwhile, and settings
    // without a control here, keep their current values.
    Config config = *app_.config();
    config.schedule_enabled = schedule_enabled_->isChecked();
    config.catch_up_missed = catch_up_->isChecked();
    config.autostart_enabled = autostart_->isChecked();
    config.update_enabled = update_enabled_->isChecked();
    config.update_auto_install = auto_install_->isChecked();
    for (QSpinBox* box : {schedule_hour_, schedule_minute_, window_start_, window_end_}) {
        // Makes the box take over text that is still being edited, so that `value()` below returns
        // what the user sees.
        box->interpretText();
    }
    config.schedule_hour = schedule_hour_->value();
    config.schedule_minute = schedule_minute_->value();
    config.update_window_start = window_start_->value();
    config.update_window_end = window_end_->value();

    // Exactly as typed: empty keeps the lock, white space alone removes it, anything else sets it.
    const QString typed = password_->text();
    try {
        // Trimming decides only whether there is a password at all. " abc " is passed on with both
        // spaces, so they count as part of it. Hashing stands inside the `try` as well: if it
        // throws, nothing is saved and the window stays open with the entries in place.
        if (!typed.isEmpty()) {
            config.admin_password = typed.trimmed().isEmpty()
                                        ? std::string()
                                        : admin_auth::hash_password(typed.toStdString());
        }
        app_.save_config(config);
    } catch (const std::exception& error) {
        dialogs::error(
            this, QString::fromStdString(fmt::format(backup_app::SAVE_FAILED_TEXT, error.what())));
        return;
    }
    dialogs::information(this, QStringLiteral("Saved."));
    // Comes after the message, which has this window as its parent; closing sets off the deletion
    // requested in the constructor.
    close();
}

}  // namespace strandkeep

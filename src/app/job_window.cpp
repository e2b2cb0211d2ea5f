/*
 * Lets the user edit one backup job in a dialog. The constructor takes a copy of the job, or makes
 * a new one, and the card builders fill the fields from it. Source folders are changed in that
 * copy at once, while name, destination, skip patterns and retention stay in their fields until
 * saving collects them. The destination is verified against the job's id when the window opens,
 * after browsing and again on saving. The app is given the job only after the checks on saving
 * have passed, and any refusal or failed save leaves the window open.
 */
#include "app/job_window.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/backup_app.h"
#include "app/dialogs.h"
#include "app/number_box.h"
#include "app/ui_common.h"
#include "base/path_text.h"
#include "core/backup_engine.h"
#include "core/destination.h"
#include "update/version.h"

namespace strandkeep {
namespace {

namespace kit = ui_common;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}
std::string utf8(const QString& text) {
    return text.toStdString();
}

std::string trimmed(const QString& text) {
    return utf8(text.trimmed());
}

// The free space of the destination, as the state line words it.
QString ready_text(const std::string& destination) {
    // A negative count means the space could not be read. It is passed on as an empty optional, so
    // -1 is never worded as a size, while 0 still counts as a real reading.
    const auto free = destination::free_bytes(path_text::from_text(destination));
    return QStringLiteral("Ready. %1 free.")
        .arg(qtext(destination::human_bytes(free >= 0 ? std::optional<double>(double(free))
                                                      : std::nullopt)));
}

// Width of an entry `chars` characters wide, as the toolkit measures a digit.
int chars_wide(const QWidget* widget, int chars) {
    // Measured with the font the widget has now, so set the font first. With digits 7 pixels wide,
    // 40 characters give 7 * 40 + 12 = 292.
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

}  // namespace

namespace job_window {

// Works on the text alone and never asks the disk, so links are not resolved and the folder need
// not exist. On Windows "C:/data/../docs/" becomes "C:\docs".
QString normalised(const QString& path) {
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

#ifdef _WIN32
// Both sides are normalised here, so "D:/Photos/" and "d:\photos" count as one folder.
bool _same_folder(const std::string& a, const std::string& b) {
    return normalised(qtext(a)).compare(normalised(qtext(b)), Qt::CaseInsensitive) == 0;
}
#else
// Case matters here, and the texts are compared as they stand; `_add_source` normalises the newly
// chosen path before it asks.
bool _same_folder(const std::string& a, const std::string& b) {
    return a == b;
}
#endif

// Empty pieces are dropped: "*.iso, , Downloads," gives "*.iso" and "Downloads", and a blank field
// gives an empty list. The comma always separates, so no pattern can contain one.
std::vector<std::string> _patterns(const QString& text) {
    std::vector<std::string> patterns;
    for (const QString& piece : text.split(QLatin1Char(','))) {
        if (const QString pattern = piece.trimmed(); !pattern.isEmpty()) {
            patterns.push_back(utf8(pattern));
        }
    }
    return patterns;
}

}  // namespace job_window

// Without a job, a new one is started with the retention from the app's settings. `job_` is the
// window's own copy, so cancelling leaves the app's job as it was.
JobWindow::JobWindow(BackupApp& app, const std::optional<Job>& job)
    : QDialog(app.root(), Qt::Window), app_(app) {
    if (job) {
        job_ = *job;
    } else {
        // The id is needed before the first save: verifying and designating the destination both
        // use it, and the job must later be saved under the same one.
        job_.id = config_manager::new_job_id();
        job_.name = "My documents";
        job_.retention_days = app_.config()->retention_days;
    }
    // Qt deletes the window once it closes, so it has to be created with `new`, and a caller must
    // not keep a plain pointer to it past that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    // Must come before the two calls below, which write to the source list and the state line
    // created here.
    _build();
    _refresh_sources();
    _show_dest_state();
    // Where the system's fonts need more room than the usual size gives, the window grows
    // instead of squeezing its wrapped hints.
    kit::center(this, 720, std::max(640, layout()->totalHeightForWidth(720)));
    show();
}

void JobWindow::_build() {
    setWindowTitle(QString::fromUtf8(version::PRODUCT_NAME) + QStringLiteral(" - Backup job"));
    kit::apply_icon(this);
    kit::set_background(this, kit::BG);

    // Installed on the window before the cards are built, because `_build_sources_card` fetches it
    // again through `this->layout()` to set the stretch.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    kit::header(this, QStringLiteral("What to back up, and where"));
    _build_name_card();
    _build_sources_card();
    _build_destination_card();
    _build_skip_card();

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(14, 14, 14, 14);
    auto* save = kit::button(this, QStringLiteral("Save"), kit::PRIMARY);
    auto* cancel = kit::button(this, QStringLiteral("Cancel"), kit::GHOST);
    buttons->addWidget(save);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    connect(save, &QPushButton::clicked, this, [this] { _save(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Enter in any field means Save. A dialog otherwise hands Enter to the first button that
    // takes it, "Add folder…", and a user who then picks the backup disk adds it as a source.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
    }
    // Has to follow the loop, which also finds Save among the children and would clear the flag
    // again.
    save->setAutoDefault(true);
    save->setDefault(true);
}

QWidget* JobWindow::_build_name_card() {
    QWidget* box = kit::card(this, QStringLiteral("Name"));
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 6, 12, 12);
    name_entry_ = new QLineEdit(qtext(job_.name), box);
    name_entry_->setFont(kit::ui_font(9));
    // The font is set first because the width is worked out from it.
    name_entry_->setFixedWidth(chars_wide(name_entry_, 40));
    row->addWidget(name_entry_);
    row->addStretch(1);
    // The cast is unchecked: `kit::card` must go on giving its box a QVBoxLayout. The other card
    // builders depend on this too.
    static_cast<QVBoxLayout*>(box->layout())->addLayout(row);
    return box;
}

QWidget* JobWindow::_build_sources_card() {
    QWidget* box = kit::card(this, QStringLiteral("Folders to back up"));
    auto* layout = static_cast<QVBoxLayout*>(box->layout());

    auto* hint =
        kit::label(box, QStringLiteral("Each folder is copied into the backup under its own name."),
                   kit::MUTED, kit::ui_font(9));
    auto* hint_row = new QHBoxLayout();
    hint_row->setContentsMargins(12, 4, 12, 6);
    hint_row->addWidget(hint);
    layout->addLayout(hint_row);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 0, 12, 8);
    row->setSpacing(8);
    source_list_ = new QListWidget(box);
    source_list_->setFont(kit::ui_font(9));
    source_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    kit::list_border(source_list_, 6);
    row->addWidget(source_list_, 1);

    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    auto* add = kit::button(box, QStringLiteral("Add folder…"), kit::GHOST);
    auto* remove = kit::button(box, QStringLiteral("Remove"), kit::GHOST);
    // Both buttons get the width of the wider one: hints of 96 and 70 pixels make both 96.
    const int width = std::max(add->sizeHint().width(), remove->sizeHint().width());
    add->setFixedWidth(width);
    remove->setFixedWidth(width);
    column->addWidget(add);
    column->addWidget(remove);
    column->addStretch(1);
    row->addLayout(column);
    layout->addLayout(row, 1);
    // The card with the list takes the height the window has to spare, and gives it to the list.
    static_cast<QVBoxLayout*>(this->layout())->setStretchFactor(box->parentWidget(), 1);

    connect(add, &QPushButton::clicked, this, [this] { _add_source(); });
    connect(remove, &QPushButton::clicked, this, [this] { _remove_source(); });
    return box;
}

QWidget* JobWindow::_build_destination_card() {
    QWidget* box = kit::card(this, QStringLiteral("Where to keep the backup"));
    auto* layout = static_cast<QVBoxLayout*>(box->layout());

    auto* hint = kit::label(
        box,
        QStringLiteral(
            "An external disk, or a network folder that is already connected (for example "
            "\\\\nas\\backup or Z:\\backup).\nThe program writes a small marker file here and "
            "refuses to run if it is missing - that is what stops it from filling up the "
            "wrong disk when the backup disk is unplugged."),
        kit::MUTED, kit::ui_font(9));
    // A wrapped label's height depends on its width, which is why the constructor asks the layout
    // for its height at the width of 720.
    hint->setWordWrap(true);
    hint->setMaximumWidth(650);
    auto* hint_row = new QHBoxLayout();
    hint_row->setContentsMargins(12, 4, 12, 6);
    hint_row->addWidget(hint, 1);
    hint_row->addStretch(0);  // takes what lies beyond the hint's wrap width, so it stays left
    layout->addLayout(hint_row);

    auto* dest_row = new QHBoxLayout();
    dest_row->setContentsMargins(12, 0, 12, 6);
    dest_row->setSpacing(8);
    dest_entry_ = new QLineEdit(qtext(job_.destination), box);
    dest_entry_->setFont(kit::ui_font(9));
    auto* browse = kit::button(box, QStringLiteral("Browse…"), kit::GHOST);
    dest_row->addWidget(dest_entry_, 1);
    dest_row->addWidget(browse);
    layout->addLayout(dest_row);

    auto* designation_row = new QHBoxLayout();
    designation_row->setContentsMargins(12, 0, 12, 10);
    designation_row->setSpacing(10);
    auto* designate = kit::button(box, QStringLiteral("Use this folder for backups"), kit::PRIMARY);
    // Starts empty; `_show_dest_state` fills it at the end of construction, and `_designate`
    // rewrites it.
    state_line_ = kit::label(box, QString(), kit::MUTED, kit::ui_font(9));
    state_line_->setWordWrap(true);
    state_line_->setMaximumWidth(430);
    designation_row->addWidget(designate, 0, Qt::AlignTop);
    designation_row->addWidget(state_line_, 1, Qt::AlignVCenter);
    layout->addLayout(designation_row);

    connect(browse, &QPushButton::clicked, this, [this] { _browse_dest(); });
    connect(designate, &QPushButton::clicked, this, [this] { _designate(); });
    return box;
}

QWidget* JobWindow::_build_skip_card() {
    QWidget* box = kit::card(this, QStringLiteral("Skip and keep"));
    auto* grid = new QGridLayout();
    grid->setContentsMargins(12, 6, 12, 12);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);

    grid->addWidget(
        kit::label(box, QStringLiteral("Skip files matching"), kit::INK, kit::ui_font(9)), 0, 0);
    // Joins the patterns into the form `_patterns` splits again on saving: "*.iso" and "Downloads"
    // become "*.iso, Downloads". The separator is left out only while the text is still empty.
    std::string patterns;
    for (const auto& pattern : job_.exclude) {
        patterns += (patterns.empty() ? "" : ", ") + pattern;
    }
    exclude_entry_ = new QLineEdit(qtext(patterns), box);
    exclude_entry_->setFont(kit::ui_font(9));
    exclude_entry_->setMinimumWidth(chars_wide(exclude_entry_, 52));
    grid->addWidget(exclude_entry_, 0, 1);

    auto* example = kit::label(box, QStringLiteral("Separate with commas, e.g.  *.iso, Downloads"),
                               kit::MUTED, kit::ui_font(8));
    example->setContentsMargins(0, 2, 0, 8);
    grid->addWidget(example, 1, 1);

    grid->addWidget(
        kit::label(box, QStringLiteral("Keep old versions for"), kit::INK, kit::ui_font(9)), 2, 0);
    auto* retention_row = new QHBoxLayout();
    retention_row->setSpacing(8);
    retention_box_ = new NumberBox(0, 3650, job_.retention_days, 6, box);
    retention_row->addWidget(retention_box_);
    retention_row->addWidget(kit::label(
        box, QStringLiteral("days   (0 = keep forever, unless the disk runs out of space)"),
        kit::MUTED, kit::ui_font(8)));
    retention_row->addStretch(1);
    grid->addLayout(retention_row, 2, 1);

    static_cast<QVBoxLayout*>(box->layout())->addLayout(grid);
    return box;
}

// Rebuilds the whole list so that row n always shows `job_.sources[n]`. `_remove_source` relies on
// this, so call it after every change to the sources, and do not sort or filter the list by
// itself.
void JobWindow::_refresh_sources() {
    source_list_->clear();
    for (const auto& source : job_.sources) {
        // Both values go into one `arg` call, which replaces the markers in a single pass. With
        // chained calls, a path containing "%2" would be taken for the alias marker.
        source_list_->addItem(
            QStringLiteral("%1   →  %2").arg(qtext(source.path), qtext(source.alias)));
    }
}

void JobWindow::_add_source() {
    const auto chosen =
        dialogs::choose_folder(this, QStringLiteral("Choose a folder to back up"), QString());
    if (!chosen) {
        return;
    }
    const std::string path = utf8(job_window::normalised(*chosen));
    for (const auto& source : job_.sources) {
        if (job_window::_same_folder(source.path, path)) {
            dialogs::information(this, QStringLiteral("That folder is already in the list."));
            return;
        }
    }
    // Worked on as a copy, so `job_` stays whole if sanitizing gives no result.
    Job changed = job_;
    changed.sources.push_back({path, ""});
    // Gives the new folder its alias: its own name, made safe and unique within the job.
    if (auto sanitized = config_manager::_sanitize_job(config_manager::to_json(changed))) {
        job_ = std::move(*sanitized);
    }
    _refresh_sources();
}

void JobWindow::_remove_source() {
    const int row = source_list_->currentRow();
    // The current row is -1 when there is none, and a list can have a current row with nothing
    // selected. Requiring a selection as well keeps Remove from deleting a folder the user has not
    // marked.
    if (row < 0 || row >= static_cast<int>(job_.sources.size()) ||
        source_list_->selectedItems().isEmpty()) {
        return;
    }
    // Erases by row number: with three sources, row 1 removes the second and the third moves up,
    // so the list must be redrawn before the next removal.
    job_.sources.erase(job_.sources.begin() + row);
    _refresh_sources();
}

void JobWindow::_browse_dest() {
    const auto chosen = dialogs::choose_folder(this, QStringLiteral("Choose the backup folder"),
                                               dest_entry_->text());
    if (!chosen) {
        return;
    }
    // Set before the state is shown, because `_show_dest_state` reads the path back from this
    // field.
    dest_entry_->setText(job_window::normalised(*chosen));
    _show_dest_state();
}

void JobWindow::_set_state(const QString& text, const char* colour) {
    state_line_->setText(text);
    kit::set_text_colour(state_line_, colour);
}

// Judges the text in the field, not `job_.destination`, which keeps its old value until
// `_take_inputs` runs. Problems go to the state line without a message box, so it can also run
// while the window is being built.
void JobWindow::_show_dest_state() {
    const std::string destination = trimmed(dest_entry_->text());
    if (destination.empty()) {
        _set_state(QStringLiteral("No folder chosen yet."), kit::MUTED);
        return;
    }
    const auto result = destination::verify(path_text::from_text(destination), job_.id);
    if (result.ok()) {
        _set_state(ready_text(destination), kit::OK_GREEN);
    } else {
        _set_state(qtext(result.message), kit::WARN);
    }
}

// Sets the folder up under this job's id, which is the id `_save` later verifies with. It only
// reads `job_`, so the job itself still has to be saved.
void JobWindow::_designate() {
    const std::string destination = trimmed(dest_entry_->text());
    if (destination.empty()) {
        dialogs::warning(this, QStringLiteral("Choose a folder first."));
        return;
    }
    std::string name = trimmed(name_entry_->text());
    // The fallback name is used for this call only; the name field and `job_` are left alone.
    if (name.empty()) {
        name = "Backup";
    }
    const auto result = destination::designate(path_text::from_text(destination), job_.id, name);
    if (result.ok()) {
        _set_state(ready_text(destination), kit::OK_GREEN);
        dialogs::information(
            this, QStringLiteral("This folder is set up for backups.\n\nA test file was written "
                                 "and read back to make sure it really works."));
        return;
    }
    _set_state(qtext(result.message), kit::BAD);
    // Trimming removes the blank lines left at the end when `how` is empty.
    dialogs::error(this, qtext(result.message + "\n\n" + result.how).trimmed());
}

// Copies the fields into `job_`. The sources are not touched, since adding and removing folders
// already edits them there. If saving is then refused, the values stay in `job_` and the next
// attempt overwrites them from the fields.
void JobWindow::_take_inputs() {
    job_.name = trimmed(name_entry_->text());
    if (job_.name.empty()) {
        job_.name = "Backup";
    }
    job_.destination = trimmed(dest_entry_->text());
    // Makes the box take in text that is still being typed, as when Enter triggers Save, so it
    // must come before `value()`.
    retention_box_->interpretText();
    job_.retention_days = retention_box_->value();
    job_.exclude = job_window::_patterns(exclude_entry_->text());
}

// Returns false, with the window still open, when an input is missing, an alias is reserved, the
// user answers No or the app cannot save. Empty sources and an empty destination are refused
// first, so the later checks have something to work on.
bool JobWindow::_save() {
    _take_inputs();
    if (job_.sources.empty()) {
        dialogs::warning(this, QStringLiteral("Add at least one folder to back up."));
        return false;
    }
    if (job_.destination.empty()) {
        dialogs::warning(this, QStringLiteral("Choose where to keep the backup."));
        return false;
    }
    const auto destination = path_text::from_text(job_.destination);
    for (const auto& source : job_.sources) {
        // The alias is the folder's name inside the backup, so it must not match the one that
        // holds old versions. Case is ignored on every platform.
        if (QString::compare(qtext(source.alias), QString::fromUtf8(destination::ARCHIVE_DIRNAME),
                             Qt::CaseInsensitive) == 0) {
            dialogs::error(
                this, QStringLiteral("“%1” is a reserved name used for old versions.\nRename that "
                                     "folder, or back up its parent instead.")
                          .arg(QString::fromUtf8(destination::ARCHIVE_DIRNAME)));
            return false;
        }
        if (backup_engine::_is_inside(destination, path_text::from_text(source.path))) {
            const bool go_on = dialogs::question(
                this,
                QStringLiteral(
                    "The backup folder is inside “%1”.\n\nThe program will skip it so it does "
                    "not copy itself, but keeping the backup on the same disk means one "
                    "failure loses both.\n\nUse it anyway?")
                    .arg(qtext(source.path)));
            if (!go_on) {
                return false;
            }
        }
    }
    // Verified afresh, because the path may have been typed since the state line was last set. A
    // failure can be overridden, so a job can be saved while its disk is unplugged.
    const auto check = destination::verify(destination, job_.id);
    if (!check.ok()) {
        const bool go_on = dialogs::question(
            this,
            QStringLiteral("%1\n\n%2\n\nSave anyway? Backups will not run until this is fixed.")
                .arg(qtext(check.message), qtext(check.how)));
        if (!go_on) {
            return false;
        }
    }
    // A failure is reported and the window stays open with its inputs, so the user can try again.
    try {
        app_.save_job(job_);
    } catch (const std::exception& error) {
        dialogs::error(
            this, QString::fromStdString(fmt::format(backup_app::SAVE_FAILED_TEXT, error.what())));
        return false;
    }
    // Closes the window only once the app has taken the job. Because of WA_DeleteOnClose this also
    // leads to its deletion, so nothing after it should use the members.
    accept();
    return true;
}

}  // namespace strandkeep

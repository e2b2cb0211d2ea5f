/*
 * Shows what one job's backup holds and restores files from it: the user browses or searches,
 * picks an entry, then a version or a day. Every slow step (reading the history, listing,
 * searching, restoring) runs in _off_thread on a thread of its own, and its answer comes back
 * through the window's queue to a _show_ method. The loaded history is shared and const, so
 * threads hold it for as long as they need it. Listings and version lists each have a generation
 * counter that drops outdated answers; restores have none, because each of them must report back.
 * _update_buttons derives what is enabled from the selection, the history and the number of
 * running restores.
 */
#include "app/restore_window.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/backup_app.h"
#include "app/dialogs.h"
#include "app/ui_common.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "core/destination.h"
#include "update/version.h"

namespace strandkeep {
namespace {

namespace kit = ui_common;

// The std::string is read as UTF-8, so keys and error texts passed through here have to be in that
// encoding.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The form shown in messages and tooltips: on Windows the slashes become backslashes.
QString qpath(const std::filesystem::path& path) {
    return QDir::toNativeSeparators(qtext(path_text::to_text(path)));
}

// Entries deleted from the source: drawn lighter than the muted lines, so they stand apart
// from the entries that are still there.
constexpr const char* DELETED_GREY = "#9CA3AF";
// In pixels. The window opens 780 wide, which leaves 60 for the margins around a wrapped line.
constexpr int WRAP_WIDTH = 720;
// How many paths a report lists of each kind; the rest are counted.
constexpr std::size_t REPORT_PATHS = 5;
// A search stops collecting here. _search also uses the number to tell a full list from a cut one,
// so both places must use the same constant.
constexpr std::size_t SEARCH_LIMIT = 1000;
constexpr int RESULT_HEIGHT = 104;

// The values are the indexes of the pages in pages_, so their order must match the order in which
// _build inserts them.
enum Page { READING_PAGE, PROBLEM_PAGE, BROWSER_PAGE };

// The last part of a key: the name of the file or folder it names.
std::string leaf_of(const std::string& key) {
    // Searches from the end: "Docs/2024/a.txt" gives "a.txt", and a key without a slash, such as
    // "Docs", is its own leaf.
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

// The folder above `key`; "" above the top-level folders.
std::string parent_of(const std::string& key) {
    // "Docs/2024" gives "Docs" and "Docs" gives "", which is the key _browse takes for the top
    // level.
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// At the top level the name alone is the key: "" and "Docs" give "Docs", while "Docs" and "a.txt"
// give "Docs/a.txt". A leading slash would make a different key and break parent_of and leaf_of.
std::string join_key(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// The local calendar day, as restores name what they keep aside.
std::string local_day() {
    return clock::local_text(clock::now(), clock::DAY_PATTERN);
}

// The folder that "Open" copies versions into: one for the whole session, removed when the
// program ends, so that the copies never lie beside the backup and no program writes there.
std::filesystem::path session_folder() {
    // A function static: the folder is made at the first call, shared by all restore windows and
    // removed by its destructor. The X's in the name are replaced to make it unique.
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/strandkeep-open-XXXXXX"));
    // The empty path is the sign of failure, which _open_copy must check before it builds a target
    // from it.
    if (!folder.isValid()) {
        return {};
    }
    return path_text::from_text(folder.path().toStdString());
}

// What opener_ starts out as. fromLocalFile is needed because a file name may hold characters such
// as # that would have a meaning in a URL typed as text.
bool open_with_system(const std::filesystem::path& file) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(qtext(path_text::to_text(file))));
}

// A label for longer texts: it breaks lines instead of widening the window, and its text can be
// selected, so that the user can copy a path or an error message.
QLabel* wrapped(QWidget* parent, const QString& text, const char* colour, const QFont& font) {
    QLabel* label = kit::label(parent, text, colour, font);
    label->setWordWrap(true);
    label->setMaximumWidth(WRAP_WIDTH);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Lines that list up to REPORT_PATHS of `items`, and how many more there are.
template <class Items, class Text>
void add_list(QStringList& lines, const Items& items, Text text) {
    // With 7 items and a limit of 5, five are listed and the last line reads "and 2 more"; with 5
    // or fewer no such line is added.
    const std::size_t shown = std::min(items.size(), REPORT_PATHS);
    for (std::size_t i = 0; i < shown; ++i) {
        lines << QStringLiteral("    ") + text(items[i]);
    }
    if (items.size() > shown) {
        lines << QStringLiteral("    and %1 more").arg(items.size() - shown);
    }
}

}  // namespace

namespace restore_window {

QString day_text(const versions::Version& version) {
    if (version.is_latest()) {
        return QString::fromUtf8(LATEST_TEXT);
    }
    // The first version of a day is shown by the day alone; the number appears from 2 on, as in ",
    // version 2", to tell versions of the same day apart.
    if (version.number > 1) {
        return QStringLiteral("%1, version %2").arg(qtext(version.day)).arg(version.number);
    }
    return qtext(version.day);
}

}  // namespace restore_window

RestoreWindow::RestoreWindow(BackupApp& app, const Job& job)
    : QWidget(app.root(), Qt::Window), app_(app), job_(job), opener_(open_with_system) {
    // Closing the window deletes it, so nothing may keep a plain pointer to it past that point;
    // the destructor then ends a running search.
    setAttribute(Qt::WA_DeleteOnClose);
    _build();
    // The wrapped labels make the height depend on the width, so the layout is asked what it needs
    // at 780: a need of 840 gives a height of 840, a need of 700 still gives 780. This needs the
    // layout that _build has just made.
    kit::center(this, 780, std::max(780, layout()->totalHeightForWidth(780)));
    show();
    // Comes after _build because _load works on the pages and the result line at once, and
    // _show_failure may do so as well when no thread can be started.
    _load();
}

RestoreWindow::~RestoreWindow() {
    // The search thread is detached and outlives the window. It shares ownership of the flag, so
    // raising it here is enough to let the search end early.
    if (search_stop_) {
        search_stop_->store(true);
    }
}

void RestoreWindow::present() {
    // A minimised window has to be restored first; raising it alone would leave it in the task
    // bar.
    if (isMinimized()) {
        showNormal();
    }
    show();
    raise();
    activateWindow();
}

// ---- Building ----

void RestoreWindow::_build() {
    const QString name = qtext(job_.name.empty() ? std::string("Backup") : job_.name);
    setWindowTitle(QString::fromUtf8(version::PRODUCT_NAME) + QStringLiteral(" - Restore - ") + name);
    kit::apply_icon(this);
    kit::set_background(this, kit::BG);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    kit::header(this, QStringLiteral("Earlier versions of \u201c%1\u201d").arg(name));

    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_, 1);

    auto* reading = new QWidget(pages_);
    kit::set_background(reading, kit::BG);
    auto* reading_layout = new QVBoxLayout(reading);
    reading_layout->setContentsMargins(0, 0, 0, 0);
    QWidget* box = kit::card(reading);
    reading_line_ = kit::label(box, QString::fromUtf8(restore_window::READING_TEXT), kit::MUTED, kit::ui_font(10));
    reading_line_->setContentsMargins(12, 12, 12, 12);
    box->layout()->addWidget(reading_line_);
    reading_layout->addStretch(1);
    // Inserted in the order of Page. QStackedWidget appends a widget when the index is past its
    // end, so inserting them in another order could give a page a different index than its
    // constant.
    pages_->insertWidget(READING_PAGE, reading);
    pages_->insertWidget(PROBLEM_PAGE, _build_problem_page());
    pages_->insertWidget(BROWSER_PAGE, _build_browser_page());

    // A report may list many files: it scrolls in a band of its own instead of pushing the
    // cards out of the window.
    auto* results = new QScrollArea(this);
    results->setFrameShape(QFrame::NoFrame);
    results->setWidgetResizable(true);
    // The label inside wraps its text, so the report grows downwards and needs vertical scrolling
    // alone.
    results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    results->setFixedHeight(RESULT_HEIGHT);
    kit::set_background(results->viewport(), kit::BG);
    auto* inside = new QWidget();
    kit::set_background(inside, kit::BG);
    auto* inside_layout = new QVBoxLayout(inside);
    inside_layout->setContentsMargins(14, 8, 14, 8);
    result_line_ = wrapped(inside, QString(), kit::MUTED, kit::ui_font(9));
    result_line_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    inside_layout->addWidget(result_line_);
    inside_layout->addStretch(1);
    results->setWidget(inside);
    layout->addWidget(results);
}

QWidget* RestoreWindow::_build_problem_page() {
    auto* page = new QWidget(pages_);
    kit::set_background(page, kit::BG);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QWidget* box = kit::card(page, QStringLiteral("The backup cannot be read"));
    auto* inner = static_cast<QVBoxLayout*>(box->layout());
    // Left empty here: _show_history fills this line and the next with the outcome of the
    // history's check, _show_failure with the error that was thrown.
    problem_line_ = wrapped(box, QString(), kit::BAD, kit::ui_font(10, true));
    problem_line_->setContentsMargins(12, 8, 12, 0);
    inner->addWidget(problem_line_);
    problem_how_ = wrapped(box, QString(), kit::MUTED, kit::ui_font(9));
    problem_how_->setContentsMargins(12, 4, 12, 0);
    inner->addWidget(problem_how_);
    auto* retry = kit::button(box, QStringLiteral("Try again"), kit::PRIMARY);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 12, 12, 12);
    row->addWidget(retry);
    row->addStretch(1);
    inner->addLayout(row);
    layout->addStretch(1);
    // Runs the same _load as the constructor, which reads the job's settings afresh and shows the
    // reading page meanwhile.
    connect(retry, &QPushButton::clicked, this, [this] { _load(); });
    return page;
}

QWidget* RestoreWindow::_build_browser_page() {
    auto* page = new QWidget(pages_);
    kit::set_background(page, kit::BG);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QWidget* box = kit::card(page, QStringLiteral("Files in the backup"));
    auto* inner = static_cast<QVBoxLayout*>(box->layout());
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(12, 6, 12, 6);
    bar->setSpacing(8);
    up_button_ = kit::button(box, QStringLiteral("Up"), kit::GHOST);
    path_line_ = kit::label(box, QString(), kit::INK, kit::path_font(9));
    path_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path_line_->setMinimumWidth(100);
    // With Ignored the label's own text has no say in its width, so a deep path is cut off instead
    // of widening the window. The minimum of 100 keeps some of it visible, and _show_rows puts the
    // whole text in the tooltip.
    path_line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    search_entry_ = new QLineEdit(box);
    search_entry_->setFont(kit::ui_font(9));
    search_entry_->setPlaceholderText(QStringLiteral("Search by name"));
    search_entry_->setClearButtonEnabled(true);
    search_entry_->setFixedWidth(200);
    auto* search = kit::button(box, QStringLiteral("Search"), kit::GHOST);
    bar->addWidget(up_button_);
    bar->addWidget(path_line_, 1);
    bar->addWidget(search_entry_);
    bar->addWidget(search);
    inner->addLayout(bar);

    entry_list_ = new QListWidget(box);
    entry_list_->setFont(kit::ui_font(9));
    // _selected_row and _as_of_key work with one row, and a restore takes one key.
    entry_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    kit::list_border(entry_list_, 6);
    auto* list_row = new QHBoxLayout();
    list_row->setContentsMargins(12, 0, 12, 4);
    list_row->addWidget(entry_list_);
    inner->addLayout(list_row, 1);
    auto* hint = kit::label(box,
                            QStringLiteral("Double-click a folder to open it. Greyed entries were deleted from "
                                           "the source and are only among the old versions."),
                            kit::MUTED, kit::ui_font(8));
    hint->setContentsMargins(12, 0, 12, 10);
    inner->addWidget(hint);
    layout->setStretchFactor(box->parentWidget(), 1);

    _build_versions_card(page);
    _build_as_of_card(page);

    connect(up_button_, &QPushButton::clicked, this, [this] { _up(); });
    connect(search, &QPushButton::clicked, this, [this] { _search(); });
    connect(search_entry_, &QLineEdit::returnPressed, this, [this] { _search(); });
    // Fires for a move by mouse or keyboard, and also with -1 when no row is current, which _pick
    // ignores.
    connect(entry_list_, &QListWidget::currentRowChanged, this, [this](int row) { _pick(row); });
    // Activation is the double-click or the Enter key, depending on the platform. The row was
    // usually picked just before, so _open_entry has to cope with a row that is already current.
    connect(entry_list_, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { _open_entry(entry_list_->row(item)); });
    return page;
}

QWidget* RestoreWindow::_build_versions_card(QWidget* page) {
    QWidget* box = kit::card(page, QStringLiteral("Versions"));
    auto* inner = static_cast<QVBoxLayout*>(box->layout());
    // The card's title label is found by its object name, because _show_rows and _pick rewrite it.
    // findChild gives null when no child has that name, so the name here and the one set by the
    // card must stay the same.
    versions_title_ = box->findChild<QLabel*>(QStringLiteral("card_title"));

    version_list_ = new QTreeWidget(box);
    version_list_->setFont(kit::ui_font(9));
    version_list_->setColumnCount(3);
    version_list_->setHeaderLabels({QStringLiteral("Version"), QStringLiteral("Size"), QStringLiteral("Modified")});
    version_list_->setRootIsDecorated(false);
    version_list_->setUniformRowHeights(true);
    version_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    version_list_->setFrameShape(QFrame::NoFrame);
    version_list_->setStyleSheet(QStringLiteral("QTreeWidget { border: 1px solid %1; background: %2; }")
                                     .arg(QString::fromUtf8(kit::LINE), QString::fromUtf8(kit::CARD)));
    version_list_->header()->setStretchLastSection(true);
    version_list_->setColumnWidth(0, 260);
    version_list_->setColumnWidth(1, 110);
    // Six text lines and 12 pixels for borders: a line spacing of 15 gives 102. The header row
    // takes its share of that, and longer lists scroll.
    version_list_->setFixedHeight(version_list_->fontMetrics().lineSpacing() * 6 + 12);
    auto* list_row = new QHBoxLayout();
    list_row->setContentsMargins(12, 6, 12, 4);
    list_row->addWidget(version_list_);
    inner->addLayout(list_row);

    ambiguous_note_ = wrapped(box, QString::fromUtf8(restore_window::AMBIGUOUS_NOTE), kit::WARN, kit::ui_font(8));
    ambiguous_note_->setContentsMargins(12, 0, 12, 2);
    // Stays hidden until _show_versions finds a version marked as ambiguous; _pick and _show_rows
    // hide it again.
    ambiguous_note_->hide();
    inner->addWidget(ambiguous_note_);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(12, 6, 12, 12);
    buttons->setSpacing(8);
    original_button_ = kit::button(box, QStringLiteral("Restore to original place"), kit::PRIMARY);
    chosen_button_ = kit::button(box, QStringLiteral("Restore to\u2026"), kit::GHOST);
    open_button_ = kit::button(box, QStringLiteral("Open"), kit::GHOST);
    open_button_->setToolTip(QStringLiteral("Opens a copy in a temporary folder; changes to it are not kept."));
    buttons->addWidget(original_button_);
    buttons->addWidget(chosen_button_);
    buttons->addStretch(1);
    buttons->addWidget(open_button_);
    inner->addLayout(buttons);

    // The restore buttons depend on which version is selected, so each change of the selection
    // works them out anew.
    connect(version_list_, &QTreeWidget::itemSelectionChanged, this, [this] { _update_buttons(); });
    connect(original_button_, &QPushButton::clicked, this, [this] { _restore_to_original(); });
    connect(chosen_button_, &QPushButton::clicked, this, [this] { _restore_to_chosen(); });
    connect(open_button_, &QPushButton::clicked, this, [this] { _open_copy(); });
    return box;
}

QWidget* RestoreWindow::_build_as_of_card(QWidget* page) {
    QWidget* box = kit::card(page, QStringLiteral("As it was at the end of a day"));
    auto* inner = static_cast<QVBoxLayout*>(box->layout());
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 6, 12, 4);
    row->setSpacing(8);
    as_of_target_ = kit::label(box, QString(), kit::INK, kit::ui_font(9));
    // As with the path line, a long file name must not set the width of the window; the stretch in
    // the row gives the label whatever room is left.
    as_of_target_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    day_box_ = new QComboBox(box);
    day_box_->setFont(kit::ui_font(9));
    day_box_->setMinimumContentsLength(10);
    as_of_button_ = kit::button(box, QStringLiteral("Restore to\u2026"), kit::GHOST);
    row->addWidget(as_of_target_, 1);
    row->addWidget(day_box_);
    row->addWidget(as_of_button_);
    inner->addLayout(row);
    auto* note = wrapped(box, QString::fromUtf8(restore_window::AS_OF_NOTE), kit::MUTED, kit::ui_font(8));
    note->setContentsMargins(12, 0, 12, 12);
    inner->addWidget(note);
    connect(as_of_button_, &QPushButton::clicked, this, [this] { _restore_as_of(); });
    return box;
}

// ---- Work off the GUI thread ----

template <class Result>
bool RestoreWindow::_off_thread(const QString& what, std::function<Result()> work, std::function<void(Result)> done,
                                std::shared_ptr<int> generation) {
    // Raised before the thread starts, so an earlier request with the same counter is outdated
    // from this moment. If a listing was asked as 4 and a search follows as 5, the answer to 4
    // finds the counter at 5 and is dropped. Without a counter each answer is delivered.
    const int asked = generation ? ++*generation : 0;
    ++pending_;
    try {
        // Detached: a destination that never answers must not keep the program from ending. The
        // thread touches nothing of the window; its answer goes through the window's queue, which
        // drops it once the window is gone.
        std::thread([work = std::move(work), done = std::move(done), generation, asked, what,
                     sender = answers_.sender(), window = this] {
            // Stays empty when work throws, which is how the posted function tells failure from
            // success. Both kinds of exception must be caught here, since one that left the thread
            // would end the program.
            std::optional<Result> result;
            std::string error;
            try {
                result = work();
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown error";
            }
            // The function is posted with copies of everything it needs, as the thread's own
            // variables are gone by the time it runs. It runs on the GUI thread, and the window
            // pointer and the counter are read nowhere else but there.
            sender.post([=] {
                // Counted down before the check of the generation, so that outdated answers are
                // counted as finished too.
                --window->pending_;
                if (generation && *generation != asked) {
                    return;  // a newer request of the same kind has taken its place
                }
                if (result) {
                    done(*result);
                } else {
                    window->_show_failure(what, error);
                }
            });
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        // No thread was started, so no answer will come to lower the count; it is taken back here.
        --pending_;
        _show_failure(what, e.what());
        // Tells a caller that raised a count of its own, as _run_restore does, to take it back,
        // since done will not be called.
        return false;
    }
}

void RestoreWindow::_show_failure(const QString& what, const std::string& error) {
    logging::get("tray_app")->warn("{} failed: {}", what.toStdString(), error);
    // history_ is empty from the start of _load until a readable history has arrived, so a failure
    // in that time means there is nothing to show.
    if (!history_) {
        // Nothing to browse: the page says so in place of the empty view, with "Try again".
        problem_line_->setText(QStringLiteral("The backup could not be read: %1").arg(qtext(error)));
        problem_how_->setText(QStringLiteral("Check that the backup disk is connected and can be read, then try again."));
        pages_->setCurrentIndex(PROBLEM_PAGE);
        return;
    }
    // With a history at hand the rows on the screen stay usable, so the failure goes to the result
    // band instead of replacing the page.
    _set_result(QStringLiteral("%1 failed: %2\nCheck that the backup disk is connected, then try again.")
                    .arg(what, qtext(error)),
                kit::BAD);
    _update_buttons();
}

// ---- Reading the history ----

void RestoreWindow::_load() {
    // The job as the settings have it now: "Try again" after the destination was changed there
    // reads the new one.
    if (const auto current = config_manager::find_job(*app_.config(), job_.id)) {
        job_ = *current;
    }
    // Must be empty while reading, because _show_failure uses it to choose between the problem
    // page and the result band. Threads that still use the old history hold their own reference.
    history_.reset();
    pages_->setCurrentIndex(READING_PAGE);
    // Lowered before the hint is cleared: _set_hint does nothing while a report is marked as
    // shown.
    reported_ = false;
    _set_hint(QString());
    // The history is built inside the thread because building it reads the backup. It takes a copy
    // of the job, so a later change of job_ does not reach it.
    _off_thread<std::shared_ptr<const versions::History>>(
        QStringLiteral("Reading the backup"),
        [job = job_] { return std::make_shared<const versions::History>(job); },
        [this](std::shared_ptr<const versions::History> history) { _show_history(std::move(history)); },
        listing_generation_);
}

void RestoreWindow::_show_history(std::shared_ptr<const versions::History> history) {
    // A history that was built but whose check failed is not an exception, so it arrives here and
    // not in _show_failure. history_ is left empty, and the check supplies both the reason and the
    // advice.
    if (!history->ok()) {
        problem_line_->setText(qtext(history->check().message));
        problem_how_->setText(qtext(history->check().how));
        pages_->setCurrentIndex(PROBLEM_PAGE);
        return;
    }
    // Set before _browse, which returns at once without a history.
    history_ = std::move(history);
    day_box_->clear();
    for (const std::string& day : history_->days()) {
        day_box_->addItem(qtext(day));
    }
    pages_->setCurrentIndex(BROWSER_PAGE);
    // When no folder has been opened yet this is the empty key, the top level.
    _browse(folder_.value_or(std::string()));
}

void RestoreWindow::_browse(const std::string& key) {
    if (!history_) {
        return;
    }
    // Set at once, while the old rows are still on the screen. _show_rows relies on it to know
    // whether it shows a folder or search results, which works because an answer older than the
    // last request is dropped.
    folder_ = key;
    // The results of a search still running would be dropped anyway; raising the flag also spares
    // the disk the rest of the work.
    if (search_stop_) {
        search_stop_->store(true);
    }
    // For reading only: "Docs/2024" is shown as "Docs / 2024", while the key itself keeps its
    // form.
    const QString where =
        key.empty() ? QStringLiteral("All backed-up folders") : qtext(key).replace(QLatin1Char('/'), QStringLiteral(" / "));
    path_line_->setText(where);
    _off_thread<std::vector<Row>>(
        QStringLiteral("Reading the folder"),
        [history = history_, key] {
            std::vector<Row> rows;
            for (const versions::Entry& entry : history->list(key)) {
                // The history lists bare names, but a row holds the whole key, so that folder rows
                // and search results can be picked, opened and restored in the same way.
                rows.push_back({join_key(key, entry.name), entry.is_folder, entry.in_latest});
            }
            return rows;
        },
        [this, where](std::vector<Row> rows) { _show_rows(std::move(rows), where); }, listing_generation_);
}

void RestoreWindow::_up() {
    // An empty optional stands for search results, an empty string for the top level; the two must
    // not be mixed up.
    if (!folder_) {
        _browse(std::string());  // from search results back to the folders
        return;
    }
    // Nothing lies above the top level, where the button is disabled as well.
    if (!folder_->empty()) {
        _browse(parent_of(*folder_));
    }
}

void RestoreWindow::_search() {
    if (!history_) {
        return;
    }
    // Spaces around the text do not count, so a text of spaces alone is treated as empty and leads
    // back to the folders.
    const std::string text = search_entry_->text().trimmed().toStdString();
    if (text.empty()) {
        // Emptying the field while results are shown leads to the top level, since the search has
        // reset folder_; otherwise the open folder is read again.
        _browse(folder_.value_or(std::string()));
        return;
    }
    folder_.reset();
    if (search_stop_) {
        search_stop_->store(true);
    }
    // Each search gets a flag of its own. Lowering the old one instead would set the earlier
    // search going again if it had not yet looked at it.
    search_stop_ = std::make_shared<std::atomic<bool>>(false);
    const QString where = QStringLiteral("Names containing \u201c%1\u201d").arg(qtext(text));
    // The ellipsis marks the search as running; the heading built from the same text replaces it
    // when the rows arrive.
    path_line_->setText(where + QStringLiteral("\u2026"));
    _off_thread<std::vector<Row>>(
        QStringLiteral("The search"),
        [history = history_, text, stop = search_stop_] {
            std::vector<Row> rows;
            // The search is handed a function that reads the flag, so it can end early when a
            // newer request or the closing of the window raises it. What it had found by then is
            // dropped with its answer.
            for (const versions::Found& found : history->search(text, SEARCH_LIMIT, [stop] { return stop->load(); })) {
                rows.push_back({found.key, found.is_folder, found.in_latest});
            }
            return rows;
        },
        [this, where](std::vector<Row> rows) {
            QString heading = where;
            if (rows.empty()) {
                heading += QStringLiteral(": none found");
            } else if (rows.size() >= SEARCH_LIMIT) {
                // Exactly 1000 hits get this heading too, since a full list looks the same as one
                // that was cut at the limit.
                heading += QStringLiteral(" (the first %1)").arg(SEARCH_LIMIT);
            }
            _show_rows(std::move(rows), heading);
        },
        listing_generation_);
}

void RestoreWindow::_show_rows(std::vector<Row> rows, const QString& where) {
    // rows_ and entry_list_ run in parallel: row 3 of the list is rows_[3]. They are replaced
    // together, and nothing may sort or filter the list alone.
    rows_ = std::move(rows);
    path_line_->setText(where);
    path_line_->setToolTip(where);
    up_button_->setText(folder_ ? QStringLiteral("Up") : QStringLiteral("Back to folders"));
    // Disabled at the top level alone; with search results the button leads back to the folders.
    up_button_->setEnabled(!folder_ || !folder_->empty());

    const QSignalBlocker quiet(entry_list_);  // the rows are new; the selection is not the user's
    entry_list_->clear();
    const QIcon folder_icon = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon file_icon = style()->standardIcon(QStyle::SP_FileIcon);
    for (const Row& row : rows_) {
        // In a folder the name says enough; a search result needs its whole path.
        QString text = qtext(folder_ ? leaf_of(row.key) : row.key);
        if (!row.in_latest) {
            text += QString::fromUtf8(restore_window::DELETED_MARK);
        }
        auto* item = new QListWidgetItem(row.is_folder ? folder_icon : file_icon, text, entry_list_);
        if (!row.in_latest) {
            item->setForeground(QColor(DELETED_GREY));
            item->setToolTip(QStringLiteral("Deleted from the source; only old versions are left."));
        }
    }
    // No row is current after a new listing, so restoring as of a day applies to the open folder
    // until the user picks something.
    entry_list_->setCurrentRow(-1);
    ++*versions_generation_;  // an answer for a file of the rows before has nowhere to go
    // Key, versions and list are emptied together, so that no restore can pair a version of the
    // old file with a new row.
    versions_key_.clear();
    versions_.clear();
    version_list_->clear();
    versions_title_->setText(QStringLiteral("Versions"));
    ambiguous_note_->hide();
    _set_hint(QStringLiteral("Pick a file to see its versions, or a folder to restore it as it was on a day."));
    _update_buttons();
}

void RestoreWindow::_pick(int row) {
    // The list reports -1 when it has no current row.
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return;
    }
    const Row picked = rows_[row];
    // Reached from _open_entry the row may not be current yet. The signal is blocked while it is
    // set, as it would call this method a second time.
    if (entry_list_->currentRow() != row) {
        const QSignalBlocker quiet(entry_list_);
        entry_list_->setCurrentRow(row);
    }
    versions_key_.clear();
    versions_.clear();
    version_list_->clear();
    ambiguous_note_->hide();
    // Folders have no versions of their own here; they are restored as of a day, which takes the
    // key from the selected row.
    if (picked.is_folder) {
        ++*versions_generation_;  // versions of a file picked before are of no more use
        versions_title_->setText(QStringLiteral("Versions"));
        _set_hint(QStringLiteral("A folder: pick a day below to restore it as it was then, or double-click to open it."));
        _update_buttons();
        return;
    }
    versions_title_->setText(QStringLiteral("Versions of \u201c%1\u201d").arg(qtext(leaf_of(picked.key))));
    // The versions are empty at this point, so the restore buttons stay disabled until the answer
    // has come.
    _update_buttons();
    // Uses versions_generation_, not the counter of the listings: picking a file must not drop a
    // folder that is being read, and picking another file outdates this request.
    _off_thread<std::vector<versions::Version>>(
        QStringLiteral("Reading the versions"),
        [history = history_, key = picked.key] { return history->versions(key); },
        [this, key = picked.key](std::vector<versions::Version> found) { _show_versions(key, std::move(found)); },
        versions_generation_);
}

void RestoreWindow::_open_entry(int row) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return;
    }
    if (rows_[row].is_folder) {
        _browse(rows_[row].key);
    } else {
        // Activating a file reads its versions again; it does not open or restore anything.
        _pick(row);
    }
}

void RestoreWindow::_show_versions(const std::string& key, std::vector<versions::Version> found) {
    // The key is stored together with the versions that belong to it. Restores take the file's
    // name and original place from here and not from the selected row.
    versions_key_ = key;
    versions_ = std::move(found);
    version_list_->clear();
    bool any_ambiguous = false;
    for (const versions::Version& version : versions_) {
        QString day = restore_window::day_text(version);
        // The star ties the row to the note below the list, which is shown as soon as one version
        // carries it.
        if (version.ambiguous) {
            day += QStringLiteral(" *");
            any_ambiguous = true;
        }
        auto* item = new QTreeWidgetItem(version_list_);
        item->setText(0, day);
        item->setText(1, qtext(destination::human_bytes(double(version.size))));
        item->setText(2, qtext(clock::local_text(version.mtime, "%Y-%m-%d %H:%M")));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
    ambiguous_note_->setVisible(any_ambiguous);
    if (!versions_.empty()) {
        // Selects the first version in the order the history gave, so that the buttons work
        // without another click. This sets off _update_buttons, which is why versions_ is filled
        // before.
        version_list_->setCurrentItem(version_list_->topLevelItem(0));
    }
    _set_hint(versions_.empty() ? QStringLiteral("No version of this file is in the backup.")
                                : QStringLiteral("Pick a version, then where it should go."));
    _update_buttons();
}

// ---- State of the controls ----

const RestoreWindow::Row* RestoreWindow::_selected_row() const {
    const int row = entry_list_->currentRow();
    // A current item need not be selected: Ctrl and a click takes the selection away but leaves
    // the item current. The test of the range comes first, so currentItem() exists when it is
    // asked.
    if (row < 0 || row >= static_cast<int>(rows_.size()) || !entry_list_->currentItem()->isSelected()) {
        return nullptr;
    }
    // Points into rows_, so it holds until the next listing replaces them; take a copy before
    // anything that runs the event loop.
    return &rows_[row];
}

const versions::Version* RestoreWindow::_selected_version() const {
    QTreeWidgetItem* item = version_list_->currentItem();
    if (item == nullptr || !item->isSelected()) {
        return nullptr;
    }
    const int index = version_list_->indexOfTopLevelItem(item);
    // versions_ may already be emptied or replaced while the old items are still in the list, as
    // when clearing the list changes the selection. The index is therefore checked against
    // versions_ and not against the list.
    if (index < 0 || index >= static_cast<int>(versions_.size())) {
        return nullptr;
    }
    return &versions_[index];
}

std::optional<std::string> RestoreWindow::_as_of_key() const {
    // The selected row goes before the open folder: with "Docs" open and "Docs/a.txt" selected the
    // key is "Docs/a.txt", without a selection it is "Docs". At the top level or among search
    // results a row has to be selected.
    if (const Row* row = _selected_row()) {
        return row->key;
    }
    if (folder_ && !folder_->empty()) {
        return *folder_;
    }
    return std::nullopt;
}

void RestoreWindow::_update_buttons() {
    const bool ready = history_ != nullptr;
    const versions::Version* version = _selected_version();
    // One restore at a time: while one is running, including one started by Open, the buttons stay
    // disabled.
    const bool can_restore = ready && version != nullptr && restoring_ == 0;
    // Asked only when a restore is possible; it can still be empty, and then the other two buttons
    // work while this one does not.
    const auto original = can_restore ? history_->original_path(versions_key_) : std::nullopt;
    original_button_->setEnabled(original.has_value());
    // Shows where the file would go, or why it cannot go there. The name in the reason is the
    // first part of the key: "Docs/2024/a.txt" gives "Docs".
    original_button_->setToolTip(
        original ? qpath(*original)
        : can_restore
            ? QStringLiteral("No folder of this backup is called \u201c%1\u201d any more: use Restore to\u2026")
                  .arg(qtext(versions_key_.substr(0, versions_key_.find('/'))))
            : QString());
    chosen_button_->setEnabled(can_restore);
    open_button_->setEnabled(can_restore);

    const auto key = _as_of_key();
    // Days are those for which the history has old versions; without any, the whole row is
    // disabled and its text says so, whatever is selected.
    const bool has_days = ready && !history_->days().empty();
    day_box_->setEnabled(has_days);
    as_of_button_->setEnabled(has_days && key.has_value() && restoring_ == 0);
    if (!has_days) {
        as_of_target_->setText(QStringLiteral("No old versions in the backup yet."));
    } else if (key) {
        as_of_target_->setText(QStringLiteral("Restore \u201c%1\u201d as it was at the end of").arg(qtext(leaf_of(*key))));
    } else {
        as_of_target_->setText(QStringLiteral("Pick a file or folder, then a day:"));
    }
}

// ---- Restores ----

void RestoreWindow::_run_restore(const std::filesystem::path& target, std::function<versions::RestoreReport()> work,
                                 std::function<void(const versions::RestoreReport&)> done) {
    // Raised before the thread starts, so that _update_buttons disables the buttons before a
    // second click can come through.
    ++restoring_;
    _set_result(QStringLiteral("Restoring\u2026"), kit::MUTED);
    _update_buttons();
    // No generation is passed, so the answer comes back whatever the user has picked since. It has
    // to, because restoring_ is lowered there.
    const bool started = _off_thread<versions::RestoreReport>(
        QStringLiteral("The restore"),
        [work = std::move(work), target] {
            // A restore always reports: what went wrong becomes a failure of what was asked.
            try {
                return work();
            } catch (const std::exception& e) {
                versions::RestoreReport report;
                // The exception becomes a report with one failure, named after the target. The
                // answer then takes the normal way, which lowers restoring_ and shows the message
                // among the failures.
                report.failures.emplace_back(path_text::to_text(target), e.what());
                return report;
            }
        },
        [this, done = std::move(done)](versions::RestoreReport report) {
            // Lowered before the buttons are updated, as they stay disabled while it is above 0.
            --restoring_;
            done(report);
            _update_buttons();
        });
    // _show_failure has already shown the error, but it updated the buttons while restoring_ was
    // still raised, so they are updated once more after it is lowered.
    if (!started) {
        --restoring_;
        _update_buttons();
    }
}

void RestoreWindow::_restore_version(const versions::Version& version, const std::filesystem::path& target,
                                     const QString& done) {
    // The day is taken now and not in the thread, so a restore that runs past midnight uses the
    // day it was started on. The version is copied as well, since the list may change meanwhile.
    _run_restore(
        target, [history = history_, version, target, day = local_day()] { return history->restore(version, target, day); },
        [this, done](const versions::RestoreReport& report) { _show_report(done, report); });
}

void RestoreWindow::_restore_to_original() {
    const versions::Version* version = _selected_version();
    if (version == nullptr) {
        return;
    }
    // Asked again rather than taken from the button, whose state may be older; without a place to
    // restore to, nothing happens.
    const auto original = history_->original_path(versions_key_);
    if (!original) {
        return;
    }
    _restore_version(*version, *original,
                     QStringLiteral("\u201c%1\u201d (%2) to %3")
                         .arg(qtext(leaf_of(versions_key_)), restore_window::day_text(*version), qpath(*original)));
}

void RestoreWindow::_restore_to_chosen() {
    const versions::Version* version = _selected_version();
    if (version == nullptr) {
        return;
    }
    const versions::Version chosen_version = *version;  // the dialog runs the event loop
    const auto folder = dialogs::choose_folder(this, QStringLiteral("Restore to which folder?"), QDir::homePath());
    // Nothing is chosen when the dialog is cancelled, and nothing has been changed by then.
    if (!folder) {
        return;
    }
    // The file goes straight into the chosen folder under its own name: "Docs/2024/a.txt" becomes
    // "a.txt" there, without the folders above it.
    const auto target = path_text::from_text(folder->toStdString()) / path_text::from_text(leaf_of(versions_key_));
    _restore_version(chosen_version, target,
                     QStringLiteral("\u201c%1\u201d (%2) to %3")
                         .arg(qtext(leaf_of(versions_key_)), restore_window::day_text(chosen_version), qpath(target)));
}

void RestoreWindow::_open_copy() {
    const versions::Version* version = _selected_version();
    if (version == nullptr) {
        return;
    }
    const std::filesystem::path session = session_folder();
    if (session.empty()) {
        _set_result(QStringLiteral("No temporary folder could be made for the copy. Use Restore to\u2026 "
                                   "and open the file from there."),
                    kit::BAD);
        return;
    }
    // A folder of its own for every copy: two versions of one file have the same name.
    static int copies = 0;
    // The counter is shared by all restore windows, as is the session folder. The first copy of
    // a.txt goes to 1/a.txt, the next to 2/a.txt, so a copy that is still open in a program is not
    // touched.
    const auto target = session / std::to_string(++copies) / path_text::from_text(leaf_of(versions_key_));
    // Name and day are kept as text for the message, as another file may be picked before the copy
    // is finished.
    const QString name = qtext(leaf_of(versions_key_));
    const QString day = restore_window::day_text(*version);
    _run_restore(
        target,
        [history = history_, version = *version, target, today = local_day()] {
            // Done in the thread, where a failure to make the folder throws and _run_restore turns
            // it into a failed report.
            std::filesystem::create_directories(target.parent_path());
            return history->restore(version, target, today);
        },
        [this, target, name, day](const versions::RestoreReport& report) {
            // Nothing is opened unless a file is really there: a failure, or a report with neither
            // restored nor unchanged files, is shown as a report instead.
            if (!report.failures.empty() || report.restored + report.unchanged == 0) {
                _show_report(QStringLiteral("\u201c%1\u201d (%2) to a temporary folder").arg(name, day), report);
                return;
            }
            // Called here on the GUI thread, once the copy is complete.
            if (!opener_(target)) {
                _set_result(QStringLiteral("No program opened the copy of \u201c%1\u201d. It is at %2: open it from "
                                           "there, or use Restore to\u2026")
                                .arg(name, qpath(target)),
                            kit::WARN);
                return;
            }
            _set_result(QStringLiteral("Opened a copy of \u201c%1\u201d (%2). Changes to the copy are not kept: "
                                       "use Restore to\u2026 to keep this version.")
                            .arg(name, day),
                        kit::OK_GREEN);
        });
}

void RestoreWindow::_restore_as_of() {
    // Key and day are copied before the dialog opens, so what is restored is what was picked when
    // the button was pressed.
    const auto key = _as_of_key();
    if (!key || day_box_->currentIndex() < 0 || !history_) {
        return;
    }
    const std::string day = day_box_->currentText().toStdString();
    const auto folder = dialogs::choose_folder(this, QStringLiteral("Restore to which folder?"), QDir::homePath());
    if (!folder) {
        return;
    }
    // The chosen folder itself is passed on, without the name added as in _restore_to_chosen;
    // restore_as_of gets the key and the folder separately.
    const auto to = path_text::from_text(folder->toStdString());
    const QString done = QStringLiteral("\u201c%1\u201d as it was at the end of %2 into %3")
                             .arg(qtext(leaf_of(*key)), qtext(day), qpath(to));
    _run_restore(
        to,
        [history = history_, key = *key, day, to, today = local_day()] {
            return history->restore_as_of(key, day, to, today);
        },
        [this, done](const versions::RestoreReport& report) {
            _show_report(done, report);
            // Added after _show_report, which replaces the whole text; the colour it chose stays.
            result_line_->setText(result_line_->text() + QStringLiteral("\n") +
                                  QString::fromUtf8(restore_window::AS_OF_NOTE));
        });
}

void RestoreWindow::_show_report(const QString& done, const versions::RestoreReport& report) {
    QStringList lines;
    // Unchanged files count as a success. With 1 failure, 0 restored and 2 unchanged the text is
    // "but not everything"; with 1 failure and 0 of both it is "Could not restore".
    if (report.failures.empty()) {
        lines << QStringLiteral("Restored %1.").arg(done);
    } else if (report.restored + report.unchanged == 0) {
        lines << QStringLiteral("Could not restore %1.").arg(done);
    } else {
        lines << QStringLiteral("Restored %1, but not everything.").arg(done);
    }
    QStringList counts;
    // The first count is given even when it is 0, the others when they are above 0: "3 file(s)
    // restored, 2 already as they were, 1 failed."
    counts << QStringLiteral("%1 file(s) restored").arg(report.restored);
    if (report.unchanged > 0) {
        counts << QStringLiteral("%1 already as they were").arg(report.unchanged);
    }
    if (!report.failures.empty()) {
        counts << QStringLiteral("%1 failed").arg(report.failures.size());
    }
    lines << counts.join(QStringLiteral(", ")) + QStringLiteral(".");
    if (!report.kept_aside.empty()) {
        lines << QStringLiteral("Files that were in the way were kept, renamed:");
        add_list(lines, report.kept_aside, [](const std::filesystem::path& path) { return qpath(path); });
    }
    if (!report.failures.empty()) {
        lines << QStringLiteral("Could not be restored:");
        add_list(lines, report.failures, [](const std::pair<std::string, std::string>& failure) {
            return QStringLiteral("%1 - %2").arg(qtext(failure.first), qtext(failure.second));
        });
        lines << QStringLiteral("Close the programs that use these files, or check that the folder can be written "
                                "to, then restore again. Nothing else was changed.");
    }
    if (report.stopped) {
        lines << QStringLiteral("The restore was stopped before it finished.");
    }
    // Green needs both no failures and a restore that ran to its end; files kept aside do not
    // change the colour.
    _set_result(lines.join(QLatin1Char('\n')), report.failures.empty() && !report.stopped ? kit::OK_GREEN : kit::WARN);
}

void RestoreWindow::_set_result(const QString& text, const char* colour) {
    // From here on hints leave the line alone, so a report is not wiped out when the user picks
    // another file. The next _load lowers the flag again.
    reported_ = true;
    result_line_->setText(text);
    kit::set_text_colour(result_line_, colour);
}

void RestoreWindow::_set_hint(const QString& text) {
    if (!reported_) {
        result_line_->setText(text);
        kit::set_text_colour(result_line_, kit::MUTED);
    }
}

}  // namespace strandkeep

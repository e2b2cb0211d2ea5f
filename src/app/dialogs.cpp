#include "app/dialogs.h"

#include <deque>
#include <mutex>

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

#include "app/ui_common.h"
#include "update/version.h"

namespace strandkeep::dialogs {
namespace {

struct ScriptState {
    std::mutex mutex;
    bool active = false;
    std::deque<bool> answers;
    std::deque<std::optional<QString>> folders;
    std::vector<testing::Shown> shown;
};

ScriptState& script() {
    static ScriptState state;
    return state;
}

QString title() { return QString::fromUtf8(version::PRODUCT_NAME); }

// Records the box when a test script is active; true when the real box must not open.
bool scripted(Kind kind, const QString& text) {
    ScriptState& state = script();
    std::lock_guard lock(state.mutex);
    if (!state.active) {
        return false;
    }
    state.shown.push_back({kind, text});
    return true;
}

bool next_answer() {
    ScriptState& state = script();
    std::lock_guard lock(state.mutex);
    if (state.answers.empty()) {
        return false;
    }
    const bool answer = state.answers.front();
    state.answers.pop_front();
    return answer;
}

std::optional<QString> next_folder() {
    ScriptState& state = script();
    std::lock_guard lock(state.mutex);
    if (state.folders.empty()) {
        return std::nullopt;
    }
    std::optional<QString> folder;
    folder.swap(state.folders.front());
    state.folders.pop_front();
    return folder;
}

// Shows a box over the window of ours the user can see, or centred on the screen when none is,
// and waits for the answer.
QMessageBox::StandardButton ask(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                                QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton default_button) {
    QWidget* parent = ui_common::owner_window(owner);
    // On the heap: the window it belongs to may be destroyed while the box is open (the program
    // quits from the tray), and takes the box with it.
    QPointer<QMessageBox> box = new QMessageBox(icon, title(), text, buttons, parent);
    box->setDefaultButton(default_button);
    if (parent == nullptr) {
        ui_common::apply_icon(box);  // no window to take the icon from
    }
    const int answer = box->exec();
    delete box.data();
    return static_cast<QMessageBox::StandardButton>(answer);
}

}  // namespace

void information(QWidget* owner, const QString& text) {
    if (!scripted(Kind::information, text)) {
        ask(owner, QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
    }
}

void warning(QWidget* owner, const QString& text) {
    if (!scripted(Kind::warning, text)) {
        ask(owner, QMessageBox::Warning, text, QMessageBox::Ok, QMessageBox::Ok);
    }
}

void error(QWidget* owner, const QString& text) {
    if (!scripted(Kind::error, text)) {
        ask(owner, QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
    }
}

bool question(QWidget* owner, const QString& text) {
    if (scripted(Kind::question, text)) {
        return next_answer();
    }
    return ask(owner, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
               QMessageBox::No) == QMessageBox::Yes;
}

std::optional<QString> choose_folder(QWidget* owner, const QString& caption, const QString& start) {
    if (scripted(Kind::choose_folder, caption)) {
        return next_folder();
    }
    const QString folder = QFileDialog::getExistingDirectory(ui_common::owner_window(owner), caption, start);
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return folder;
}

namespace testing {

Script::Script() {
    ScriptState& state = script();
    std::lock_guard lock(state.mutex);
    state.active = true;
    state.answers.clear();
    state.folders.clear();
    state.shown.clear();
}

Script::~Script() {
    ScriptState& state = script();
    std::lock_guard lock(state.mutex);
    state.active = false;
    state.answers.clear();
    state.folders.clear();
}

void push_answer(bool yes) {
    ScriptState& state = script();
    std::lock_guard lock(state.mutex);
    state.answers.push_back(yes);
}

void push_folder(std::optional<QString> folder) {
    ScriptState& state = script();
    std::lock_guard lock(state.mutex);
    state.folders.push_back(std::move(folder));
}

std::vector<Shown> shown() {
    ScriptState& state = script();
    std::lock_guard lock(state.mutex);
    return state.shown;
}

}  // namespace testing
}  // namespace strandkeep::dialogs

// Message boxes and the folder chooser, in one place, so that every box of the program has the
// title PRODUCT_NAME and belongs to the window that raised it, and so that tests can answer
// them without a real modal box ever opening.
//
// Tests turn on the scripted mode with a `testing::Script`: while one lives, each call is
// recorded (`testing::shown()`) and answered from the queue that `push_answer` / `push_folder`
// fill (no queued answer: "No" and "Cancel").
// GUI thread only. The scripted mode's record and queue are guarded, so a test may read them from
// any thread.
#pragma once

#include <optional>
#include <vector>

#include <QString>

class QWidget;

namespace strandkeep::dialogs {

enum class Kind { information, warning, error, question, choose_folder };

void information(QWidget* owner, const QString& text);
void warning(QWidget* owner, const QString& text);
void error(QWidget* owner, const QString& text);

// A Yes/No question; true for Yes.
bool question(QWidget* owner, const QString& text);

// The folder the user picked, or nothing when the chooser was cancelled.
std::optional<QString> choose_folder(QWidget* owner, const QString& caption, const QString& start);

namespace testing {

// One box that would have been shown. For the folder chooser, `text` is the caption.
struct Shown {
    Kind kind;
    QString text;
    bool operator==(const Shown&) const = default;
};

// While a Script lives, boxes are recorded and answered from the queue instead of shown.
// Creating one starts with an empty record and queue; scripts do not nest.
class Script {
public:
    Script();
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;
};

// The answer to the next question (true: Yes).
void push_answer(bool yes);
// The answer to the next folder chooser (nothing: Cancel).
void push_folder(std::optional<QString> folder);

// Everything shown since the Script began, oldest first.
std::vector<Shown> shown();

}  // namespace testing
}  // namespace strandkeep::dialogs

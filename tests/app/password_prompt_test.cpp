#include "app/password_prompt.h"

#include <deque>
#include <functional>
#include <memory>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/ui_common.h"

using namespace strandkeep;

namespace {

// PBKDF2-HMAC-SHA-256 of "passwd" with the salt "salt" and one round (RFC 7914): a stored string
// with its own small count keeps the tests fast.
constexpr const char* STORED =
    "pbkdf2_sha256$1$73616c74$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";

void ensure_application() {
    if (!QApplication::instance()) {
        static int argc = 1;
        static char name[] = "password_prompt_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives until the process ends
    }
}

bool is_password_dialog(QWidget* modal) {
    return qobject_cast<QDialog*>(modal) && !qobject_cast<QMessageBox*>(modal) &&
           modal->findChild<QLineEdit*>();
}
bool is_message_box(QWidget* modal) { return qobject_cast<QMessageBox*>(modal) != nullptr; }

QPushButton* button(QWidget* window, const QString& text) {
    for (auto* candidate : window->findChildren<QPushButton*>()) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

void press_enter(QWidget* widget) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
}

// Answers modal windows in turn: each step waits until the active modal window suits it, then
// acts on it. Acting may open a nested modal loop, so the next step is armed before each act.
// A script that gets stuck closes the modal window and fails the test instead of hanging.
class ModalScript {
public:
    using Test = std::function<bool(QWidget*)>;
    using Act = std::function<void(QWidget*)>;

    ModalScript& then(Test ready, Act act) {
        state_->steps.push_back({std::move(ready), std::move(act)});
        return *this;
    }
    void start() { arm(state_); }
    bool finished() const { return state_->steps.empty(); }
    ~ModalScript() { state_->steps.clear(); }

private:
    struct Step {
        Test ready;
        Act act;
    };
    struct State {
        std::deque<Step> steps;
        int polls_left = 1000;
    };

    static void arm(std::shared_ptr<State> state) {
        QTimer::singleShot(5, [state] {
            if (state->steps.empty()) {
                return;
            }
            QWidget* modal = QApplication::activeModalWidget();
            if (--state->polls_left <= 0) {
                ADD_FAILURE() << "the expected modal window did not appear";
                state->steps.clear();
                if (modal) {
                    modal->close();
                }
                return;
            }
            if (!modal || !state->steps.front().ready(modal)) {
                arm(state);
                return;
            }
            Step step = std::move(state->steps.front());
            state->steps.pop_front();
            arm(state);
            step.act(modal);
        });
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PasswordPrompt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensure_application(); }
    QWidget parent;
};

TEST_F(PasswordPrompt, NoLockOpensNoDialog) {
    for (const char* stored : {"", "no dollar signs", "a$b$c"}) {
        bool dialog_seen = false;
        ModalScript script;
        script.then([](QWidget*) { return true; }, [&](QWidget* modal) {
            dialog_seen = true;
            modal->close();
        });
        script.start();
        EXPECT_TRUE(password_prompt::prompt(&parent, stored)) << stored;
        QApplication::processEvents();
        EXPECT_FALSE(dialog_seen) << stored;
    }
}

TEST_F(PasswordPrompt, RightPasswordUnlocksWithTheMaskedDialog) {
    ModalScript script;
    script.then(is_password_dialog, [&](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Quorvex Strandkeep");
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());  // not resizable
        QStringList texts;
        for (auto* label : dialog->findChildren<QLabel*>()) {
            texts << label->text();
        }
        EXPECT_EQ(texts, (QStringList{"Settings are locked.", "Enter the password to continue."}));
        auto* entry = dialog->findChild<QLineEdit*>();
        EXPECT_EQ(dialog->focusWidget(), entry);
        entry->setText("passwd");
        EXPECT_EQ(entry->displayText(), "******");
        button(dialog, "Unlock")->click();
    });
    script.start();
    EXPECT_TRUE(password_prompt::prompt(&parent, STORED));
    EXPECT_TRUE(script.finished());
}

TEST_F(PasswordPrompt, WrongPasswordsAskAgainUntilTheRightOne) {
    // Each wrong entry (nothing at all, a trailing blank) gives the error box; the entry is then
    // emptied and focused again. The right one is finally given with the Enter key.
    QStringList box_texts;
    ModalScript script;
    for (const char* wrong : {"", "passwd "}) {
        script.then(is_password_dialog, [wrong](QWidget* dialog) {
            dialog->findChild<QLineEdit*>()->setText(wrong);
            button(dialog, "Unlock")->click();
        });
        script.then(is_message_box, [&](QWidget* box) {
            EXPECT_EQ(box->windowTitle(), "Locked settings");
            EXPECT_TRUE(is_password_dialog(box->parentWidget()));
            box_texts << static_cast<QMessageBox*>(box)->text();
            box->close();
        });
    }
    script.then(is_password_dialog, [](QWidget* dialog) {
        auto* entry = dialog->findChild<QLineEdit*>();
        EXPECT_EQ(entry->text(), "");
        EXPECT_EQ(dialog->focusWidget(), entry);
        entry->setText("passwd");
        press_enter(entry);
    });
    script.start();
    EXPECT_TRUE(password_prompt::prompt(&parent, STORED, "Locked settings"));
    EXPECT_TRUE(script.finished());
    const QString wrong =
        "That password is not correct.\n\nIf nobody remembers it, ask Quorvex - the lock can be "
        "cleared on this PC.";
    EXPECT_EQ(box_texts, (QStringList{wrong, wrong}));
}

TEST_F(PasswordPrompt, CancelOrClosingGivesFalse) {
    const std::function<void(QWidget*)> ways_out[] = {
        [](QWidget* dialog) { button(dialog, "Cancel")->click(); },
        [](QWidget* dialog) { dialog->close(); },  // the title bar's close button
    };
    for (const auto& leave : ways_out) {
        ModalScript script;
        script.then(is_password_dialog, [&](QWidget* dialog) {
            dialog->findChild<QLineEdit*>()->setText("passwd");
            leave(dialog);
        });
        script.start();
        EXPECT_FALSE(password_prompt::prompt(&parent, STORED));
        EXPECT_TRUE(script.finished());
    }
}

// The prompt belongs to a window the user can see: its hidden owner's place goes to the window of
// ours on the screen, or with none to the screen itself; it opens centred on either.
TEST_F(PasswordPrompt, OpensOverTheWindowOnTheScreenNotItsHiddenOwner) {
    for (const bool window_shown : {true, false}) {
        SCOPED_TRACE(window_shown ? "a window on the screen" : "no window on the screen");
        QWidget shown;
        shown.setGeometry(40, 30, 420, 320);
        if (window_shown) {
            shown.show();
        }
        QApplication::processEvents();
        QWidget* owner = nullptr;
        QRect frame;
        ModalScript script;
        script.then(is_password_dialog, [&](QWidget* dialog) {
            owner = dialog->parentWidget();
            frame = dialog->frameGeometry();
            button(dialog, "Cancel")->click();
        });
        script.start();
        EXPECT_FALSE(password_prompt::prompt(&parent, STORED));
        ASSERT_TRUE(script.finished());
        const QRect area = window_shown ? shown.frameGeometry()
                                        : QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_EQ(owner, window_shown ? &shown : nullptr);
        EXPECT_NEAR(frame.center().x(), area.center().x(), 1);
        EXPECT_NEAR(frame.center().y(), area.center().y(), 1);
    }
}

// The program styles its buttons with a sheet for the whole application; the mask stays a star.
TEST_F(PasswordPrompt, TheMaskIsAStarUnderTheProgramsButtonStyles) {
    ui_common::style_buttons(&parent);
    QString shown_text;
    ModalScript script;
    script.then(is_password_dialog, [&](QWidget* dialog) {
        auto* entry = dialog->findChild<QLineEdit*>();
        entry->setText("passwd");
        shown_text = entry->displayText();
        button(dialog, "Cancel")->click();
    });
    script.start();
    EXPECT_FALSE(password_prompt::prompt(&parent, STORED));
    qApp->setStyleSheet(QString());
    EXPECT_EQ(shown_text, "******");
}

// A broken stored string with three "$" is a lock that no password opens.
TEST_F(PasswordPrompt, BrokenStoredStringIsALockNothingOpens) {
    bool refused = false;
    ModalScript script;
    script.then(is_password_dialog, [](QWidget* dialog) {
        dialog->findChild<QLineEdit*>()->setText("passwd");
        button(dialog, "Unlock")->click();
    });
    script.then(is_message_box, [&](QWidget* box) {
        refused = true;
        box->close();
    });
    script.then(is_password_dialog, [](QWidget* dialog) { button(dialog, "Cancel")->click(); });
    script.start();
    EXPECT_FALSE(password_prompt::prompt(&parent, "pbkdf2_sha256$many$73616c74$00"));
    EXPECT_TRUE(refused);
}

}  // namespace

/*
 * Asks for the settings password and tells the caller whether the way is clear. prompt() answers
 * true without a window when the stored value sets no lock; otherwise it runs a modal
 * PasswordDialog and waits in exec(). Unlock and Enter lead to submit(), which accepts the dialog
 * after a match and otherwise leaves it open for another try. Cancel or closing rejects it, which
 * prompt() reports as false.
 */
#include "app/password_prompt.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui_common.h"
#include "settings/admin_auth.h"

namespace strandkeep::password_prompt {
namespace {

constexpr int MARGIN = 16;
constexpr int ENTRY_CHARACTERS = 28;
constexpr int SPACE_BELOW_ASK = 8;
constexpr int SPACE_ABOVE_BUTTONS = 12;
constexpr const char* MUTED_GREY = "#6B7280";

class PasswordDialog : public QDialog {
public:
    PasswordDialog(QWidget* parent, std::string stored, const QString& title)
        : QDialog(parent), stored_(std::move(stored)) {
        setWindowTitle(title);
        setWindowModality(Qt::ApplicationModal);
        if (parent) {
            setWindowIcon(parent->windowIcon());
        } else {
            ui_common::apply_icon(this);
        }

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(MARGIN, MARGIN, MARGIN, MARGIN);
        layout->setSpacing(0);
        layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable

        layout->addWidget(new QLabel(QString::fromUtf8(LOCKED_TEXT)), 0, Qt::AlignLeft);
        auto* ask = new QLabel(QString::fromUtf8(ASK_TEXT));
        ask->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromUtf8(MUTED_GREY)));
        layout->addWidget(ask, 0, Qt::AlignLeft);
        layout->addSpacing(SPACE_BELOW_ASK);

        entry_ = new QLineEdit;
        ui_common::mask_with_stars(entry_);
        // entry_width() reads the font and style of entry_, so the line edit has to exist before
        // this call.
        entry_->setFixedWidth(entry_width());
        layout->addWidget(entry_, 0, Qt::AlignLeft);
        layout->addSpacing(SPACE_ABOVE_BUTTONS);

        // The default button takes the Enter key, also when it is pressed in the entry.
        auto* unlock = new QPushButton(QString::fromUtf8(UNLOCK_LABEL));
        unlock->setDefault(true);
        auto* cancel = new QPushButton(QString::fromUtf8(CANCEL_LABEL));
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(unlock);
        buttons->addStretch(1);
        buttons->addWidget(cancel);
        layout->addLayout(buttons);

        connect(unlock, &QPushButton::clicked, this, [this] { submit(); });
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        entry_->setFocus();
    }

private:
    int entry_width() const {
        // Measures a run of 28 zeros in the entry's own font. With zeros 7 pixels wide and a frame
        // of 1 pixel the width is 196 + 2 + 4 = 202.
        const int text = entry_->fontMetrics().horizontalAdvance(QString(ENTRY_CHARACTERS, u'0'));
        const int frame = entry_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, entry_);
        return text + 2 * frame + 4;  // the line edit keeps 2 pixels of its own on each side
    }

    void submit() {
        // The text goes in untrimmed and as UTF-8, the same form in which the settings window
        // hashes a new password; changing one side alone would make correct passwords fail.
        if (admin_auth::verify_password(entry_->text().toStdString(), stored_)) {
            accept();
            return;
        }
        QMessageBox::critical(this, windowTitle(), QString::fromUtf8(WRONG_PASSWORD_TEXT));
        entry_->clear();
        entry_->setFocus();
    }

    std::string stored_;
    QLineEdit* entry_ = nullptr;
};

}  // namespace

bool prompt(QWidget* parent, const std::string& stored, const QString& title) {
    if (!admin_auth::is_configured(stored)) {
        return true;
    }
    // The parent may be destroyed while the dialog runs, and the dialog with it.
    QPointer<PasswordDialog> dialog = new PasswordDialog(ui_common::owner_window(parent), stored, title);
    const bool unlocked = dialog->exec() == QDialog::Accepted;
    // The pointer is null if the dialog went down with its parent, and deleting null does nothing.
    // exec() then gives Rejected, so the result is false.
    delete dialog.data();
    return unlocked;
}

}  // namespace strandkeep::password_prompt

// The dialog that asks for the settings password before the settings window opens (the settings
// lock of admin_auth). Without a lock nothing is asked. The password is checked with
// admin_auth::verify_password and never kept, shown or logged.
// GUI thread only.
#pragma once

#include <string>

#include <QString>

#include "update/version.h"

class QWidget;

namespace strandkeep::password_prompt {

inline constexpr const char* LOCKED_TEXT = "Settings are locked.";
inline constexpr const char* ASK_TEXT = "Enter the password to continue.";
inline constexpr const char* UNLOCK_LABEL = "Unlock";
inline constexpr const char* CANCEL_LABEL = "Cancel";
inline constexpr const char* WRONG_PASSWORD_TEXT =
    "That password is not correct.\n\nIf nobody remembers it, ask Quorvex - the lock can be "
    "cleared on this PC.";

// True at once when `stored` sets no lock (admin_auth::is_configured is false). Otherwise shows
// a modal dialog over the window of ours on the screen (`parent` when it is shown; see
// ui_common::owner_window) and returns when it has closed (events go on meanwhile):
// true once a typed password matches `stored`, false on Cancel or when the dialog is closed.
// A wrong password shows an error box and asks again, without limit.
bool prompt(QWidget* parent, const std::string& stored,
            const QString& title = QString::fromUtf8(version::PRODUCT_NAME));

}  // namespace strandkeep::password_prompt

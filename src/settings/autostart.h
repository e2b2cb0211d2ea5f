// Start with the system: registers the program to start when the user logs in, and removes that
// registration, following the setting `autostart_enabled`. Windows uses one value in the current
// user's Run key (shared with the installer); Linux a desktop entry in the XDG autostart folder;
// other systems are not supported. The registry value or the desktop file is the only state.
// Called on the GUI thread (`sync` at start-up, `apply` when the setting changes); the functions
// keep no state of their own, so any thread may call them, one change at a time.
#pragma once

#include <filesystem>
#include <string>

#include "settings/config_manager.h"

namespace strandkeep::autostart {

// What the setting is called where the user reads it (the settings window and the warning that
// names it): on Windows by the system's own name, elsewhere by what it does. A macro, so that
// texts written as one literal can quote it.
#ifdef _WIN32
#define STRANDKEEP_AUTOSTART_LABEL "Start with Windows"
#else
#define STRANDKEEP_AUTOSTART_LABEL "Start when I log in"
#endif
inline constexpr const char* LABEL = STRANDKEEP_AUTOSTART_LABEL;

// Per-user Run key, under HKEY_CURRENT_USER.
inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The Run value's name; the installer writes and deletes the same value.
inline constexpr const char* VALUE_NAME = "QuorvexStrandkeep";
// The desktop entry in the XDG autostart folder.
inline constexpr const char* DESKTOP_FILE = "quorvex-strandkeep.desktop";

// True on Windows and on Linux.
bool is_supported();

// Whether the registration is on: the Run value holds text (Windows), the desktop file exists
// (Linux). A registration that cannot be read counts as off; false on other systems.
bool is_enabled();

// Turns the registration on or off. True when the system now has the wanted state; failures are
// logged and give false.
bool apply(bool enabled);

// Brings the registration in line with `config.autostart_enabled` at start-up: removes it when
// the setting is off, creates a missing one, and on Windows re-registers a value that points
// elsewhere. Failures are in the log.
void sync(const Config& config);

// The start command: the absolute path of the running executable between double quotes.
std::string _target();

// The absolute path of the running executable (empty where the system cannot tell).
std::filesystem::path _executable_path();

// Whether a registered command is the start command, ignoring letter case (ASCII) and white
// space at both ends.
bool _same_command(const std::string& registered, const std::string& target);

#ifdef _WIN32
// The Run value's data as UTF-8 text; "" on any error (key or value missing, no access).
std::string _win_get();
// Writes (on) or deletes (off) the Run value. Throws std::runtime_error with the system's text.
void _win_set(bool enabled);
#elif defined(__linux__)
// $XDG_CONFIG_HOME/autostart/quorvex-strandkeep.desktop; an empty XDG_CONFIG_HOME counts as
// unset, and ~/.config is used instead.
std::filesystem::path _linux_path();
// Writes (on) or deletes (off) the desktop file. Writing throws std::runtime_error with the
// system's text and the path; deleting ignores every error.
void _linux_set(bool enabled);
// The desktop file's content for an executable path.
std::string _desktop_entry(const std::filesystem::path& executable);
#endif

}  // namespace strandkeep::autostart

// The program's entry: the process-wide log, the single-instance lock, then the controller.
// Runs on the process's main thread, which becomes the GUI thread.
#pragma once

namespace strandkeep::tray_app {

// Seconds between two update ticks (run on the GUI thread by the update policy).
inline constexpr int UPDATE_TICK = 600;

// Opens the log file and installs it (and, in a development run, the console) as the
// process-wide log. Called once, first thing in `main`.
void setup_logging();

int main(int argc, char** argv);

}  // namespace strandkeep::tray_app

// The program's entry: the process-wide log, the single-instance lock, then the controller.
// Runs on the process's main thread, which becomes the GUI thread.
#pragma once

namespace strandkeep::tray_app {

// Seconds between two update ticks (run on the GUI thread by the update policy).
inline constexpr int UPDATE_TICK = 600;

// Set to "1" in the environment of a copy that an update starts: that copy waits a few seconds
// for its predecessor to let go of the single-instance lock. The entry removes it from its own
// environment so that it does not reach programs started later.
inline constexpr const char* UPDATE_SUCCESSOR_MARK = "STRANDKEEP_UPDATE_SUCCESSOR";

// Opens the log file and installs it (and, in a development run, the console) as the
// process-wide log. Called once, first thing in `main`; later calls do nothing.
void setup_logging();

// Takes the lock and runs the controller until the user quits. Returns 0 after a normal end
// or a refused second start, 1 when the program cannot run or stopped on a failure.
int main(int argc, char** argv);

}  // namespace strandkeep::tray_app

// The program's entry: everything happens in tray_app::main.
#include "app/tray_app.h"

int main(int argc, char** argv) { return strandkeep::tray_app::main(argc, argv); }

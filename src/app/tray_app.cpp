#include "app/tray_app.h"

namespace strandkeep::tray_app {

void setup_logging() {}

int main(int, char**) { return 0; }

}  // namespace strandkeep::tray_app

// The window kit: what every window of the program shares, so that all windows look alike
// (the program's images and window icon; palette, fonts, header band, cards and button styles).
//
// Images are read from disk once per process and kept for its whole life: windows are rebuilt
// often, and an update may remove the shipped files while the program still runs.
// Loading images and setting icons never pass an error on to the caller.
// GUI thread only (the image cache has no lock).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <QImage>

class QWidget;

namespace strandkeep::ui_common {

// ---- Assets and images ----

// RESOURCE_DIR/assets/<name>.
std::filesystem::path asset_path(const std::string& name);

// The asset as a PNG image, reduced by `factor` in both directions by keeping every
// factor-th pixel of each row and column (no smoothing; sizes round up). Null when the file is
// missing or unreadable. Cached per (name, factor) for the life of the process: asking again
// returns the same image, also when the answer was "no image".
std::shared_ptr<const QImage> load_image(const std::string& name, int factor = 1);

// Puts the program's icon on this one window: icon.ico on Windows when it is there and
// readable, otherwise logo.png reduced by 8. Without either the window keeps the default icon.
void apply_icon(QWidget* window);

}  // namespace strandkeep::ui_common

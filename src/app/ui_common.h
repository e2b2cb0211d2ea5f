// The window kit: what every window of the program shares, so that all windows look alike:
// the program's images and window icon, the palette and fonts, the header band that opens every
// main window, cards, the two button styles, link labels, opening web addresses and placing a
// window on the screen.
//
// Images are read from disk once per process and kept for its whole life: windows are rebuilt
// often, and an update may remove the shipped files while the program still runs.
// Loading images and setting icons never pass an error on to the caller.
// GUI thread only (the image cache has no lock); the constants may be used anywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QString>

class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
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

// ---- Palette ----

inline constexpr const char* NAVY = "#16305B";       // header band, links, primary buttons
inline constexpr const char* NAVY_DARK = "#0F2140";  // primary button under the pointer
inline constexpr const char* GOLD = "#C8A15A";       // version in the header
inline constexpr const char* INK = "#1F2937";        // card titles and field labels
inline constexpr const char* MUTED = "#6B7280";      // hints and secondary lines
inline constexpr const char* BG = "#F5F6F8";         // window background, margin around cards
inline constexpr const char* CARD = "#FFFFFF";       // cards, ghost buttons, links on cards
inline constexpr const char* LINE = "#E3E6EB";       // borders of cards and lists
inline constexpr const char* OK_GREEN = "#15803D";   // success lines
inline constexpr const char* WARN = "#B45309";       // warnings
inline constexpr const char* BAD = "#B91C1C";        // blocking failures

inline constexpr const char* HEADER_LIGHT = "#B9C6DC";  // header subtitle and links
inline constexpr const char* HEADER_RULE = "#3C5480";   // the "|" between the header links
inline constexpr const char* PRIMARY_DISABLED = "#9AA6B8";
inline constexpr const char* GHOST_HOVER = "#EEF2F8";
inline constexpr const char* WHITE = "#FFFFFF";

inline constexpr const char* DEFAULT_SUBTITLE = "Keeps your important folders copied to another disk.";

// The two button styles; `set_button_style` puts one on a button.
inline constexpr const char* PRIMARY = "Primary";
inline constexpr const char* GHOST = "Ghost";

// ---- Fonts ----

// "Segoe UI" where installed, otherwise the desktop's general sans-serif face; chosen once.
QString ui_family();
// "Consolas" where installed, otherwise the desktop's fixed-width face; chosen once.
QString mono_family();
// The program's font in `points`, optionally bold or underlined.
QFont ui_font(int points, bool bold = false, bool underline = false);
// The font for file paths ("Consolas" 8 or its stand-in).
QFont path_font(int points = 8);

// ---- Pieces of every window ----

// Opens a web address in the default browser. A failure is logged as a warning, never shown.
void open_url(const std::string& url);

// A label in the given colours and ui_font(size), underlined unless told otherwise, with a hand
// pointer; a press of the first mouse button opens `url`. Not yet placed.
QLabel* link_label(QWidget* parent, const QString& text, const std::string& url,
                   const char* colour = NAVY, const char* background = CARD, int size = 9,
                   bool underline = true);

// The band across the top of a main window: logo, product name and subtitle on the left; the
// manual link, a separator, the web site link and the version on the right. Placed at the top
// of the parent's vertical layout (created when the parent has none): call it before placing
// anything else. An empty subtitle shows DEFAULT_SUBTITLE.
QFrame* header(QWidget* parent, const QString& subtitle = {});

// A white card with a 1-pixel border inside a BG margin (14 px left and right, 12 px above),
// appended to the parent's vertical layout (created when missing). Returns the card's inner box,
// whose QVBoxLayout (no margins, no spacing) holds the title when one is given; the caller fills
// the rest.
QFrame* card(QWidget* parent, const QString& title = {});

// Fusion (when the toolkit has it) and the style sheet of the two button styles, set once for
// the whole program. Returns the style sheet.
QString style_buttons(QWidget* root);

// Gives a button one of the two styles, PRIMARY or GHOST.
void set_button_style(QPushButton* button, const char* style);

// ---- Small parts the windows fill their cards with ----

// Paints a window's own background in `colour` (the windows use BG).
void set_background(QWidget* window, const char* colour);
// A text label in `colour` and `font` on its parent's background. Not yet placed.
QLabel* label(QWidget* parent, const QString& text, const char* colour, const QFont& font);
// Changes the colour a label's text is drawn in.
void set_text_colour(QLabel* label, const char* colour);
// A push button in one of the two styles, PRIMARY or GHOST. Not yet placed.
QPushButton* button(QWidget* parent, const QString& text, const char* style);
// The 1-pixel LINE border of list boxes, and a height of at least `lines` lines of the list's
// font; the list takes any spare height of its layout (give its card a stretch factor).
void list_border(QListWidget* list, int lines);

// The window a message box or prompt asked for by `asked` belongs to, so that it opens over a
// window the user can see: the asking window when it is on the screen, else the modal window on
// the screen, the active one, or any other window of ours that is shown and not minimized. None
// when no window of ours is on the screen (the box then centres on the screen): the controller's
// root window is never shown, and a box centred on it would open at the screen's top left.
QWidget* owner_window(QWidget* asked);

// Makes a line edit a password entry that shows a "*" for every character (the toolkit's styles
// show a dot).
void mask_with_stars(QLineEdit* entry);

// Sizes the window to width x height and places it centred horizontally and a third of the free
// height from the top of the screen, never past its top or left edge.
void center(QWidget* window, int width, int height);

// The top-left corner `center` chooses on a screen of the given size.
QPoint _centered_origin(int screen_width, int screen_height, int width, int height);

}  // namespace strandkeep::ui_common

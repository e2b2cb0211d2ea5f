/*
 * Supplies the look that the program's Qt windows share and the helpers that place them on the
 * screen. Pieces that open or divide a window are hung in the parent's vertical layout through
 * `column_of`; smaller widgets are handed back for the caller to place. Button styling has two
 * halves: one application-wide style sheet, and a property on the button that the sheet's
 * selectors match. The image cache and the two font families are filled on first use and then
 * kept, so the application object must exist before the first call that needs them.
 */
#include "app/ui_common.h"

#include <algorithm>
#include <map>
#include <utility>

#include <QApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QString>
#include <QStyle>
#include <QStyleFactory>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "base/logging.h"
#include "base/path_text.h"
#include "settings/config_manager.h"
#include "update/version.h"

namespace strandkeep::ui_common {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ui_common"); }

// Goes through UTF-8 text, so that a path with non-ASCII characters does not depend on the
// system's narrow encoding.
QString qt_path(const std::filesystem::path& path) {
    return QString::fromUtf8(path_text::to_text(path));
}

// Keeps pixel (x * factor, y * factor) for every output pixel (x, y).
QImage subsample(const QImage& source, int factor) {
    // The loop below reads and writes rows as QRgb, one 32-bit value per pixel. That holds for
    // this format but not, for example, for a palette image, so the conversion must come first.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    // Rounds up, so a partial last block still yields a pixel: 100 pixels at factor 8 give (100 +
    // 7) / 8 = 13. The last one is read from 12 * 8 = 96, still inside the source. `factor` must
    // be at least 1.
    const int width = (image.width() + factor - 1) / factor;
    const int height = (image.height() + factor - 1) / factor;
    QImage reduced(width, height, QImage::Format_ARGB32);
    // A QImage is null when its memory could not be had or a side is 0; its scan lines must not be
    // touched then.
    if (reduced.isNull()) {
        return reduced;
    }
    for (int y = 0; y < height; ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(image.constScanLine(y * factor));
        auto* to = reinterpret_cast<QRgb*>(reduced.scanLine(y));
        for (int x = 0; x < width; ++x) {
            to[x] = from[x * factor];
        }
    }
    return reduced;
}

// Does the disk work for `load_image`, without caching. An absent file gives null silently, since
// an asset may be optional; a file that is there but cannot be used also leaves a debug line.
// Exceptions are left to the caller.
std::shared_ptr<const QImage> read_image(const std::string& name, int factor) {
    const auto path = asset_path(name);
    std::error_code error;
    // The overload with an error code reports an unreachable path as "not a regular file" instead
    // of throwing.
    if (!std::filesystem::is_regular_file(path, error)) {
        return nullptr;
    }
    QImageReader reader(qt_path(path), "png");
    QImage image = reader.read();
    if (image.isNull()) {
        log()->debug("Could not load the image {}: {}", path_text::to_text(path),
                     reader.errorString().toStdString());
        return nullptr;
    }
    // At factor 1 the image stays as it was decoded, in its own pixel format; a reduced one comes
    // out as ARGB32.
    if (factor > 1) {
        image = subsample(image, factor);
        if (image.isNull()) {
            log()->debug("Could not load the image {}: {}", path_text::to_text(path),
                         "the reduced image could not be made");
            return nullptr;
        }
    }
    return std::make_shared<const QImage>(std::move(image));
}

#ifdef _WIN32
// The Windows icon file, with every size it holds; false when it is missing or unreadable.
bool apply_windows_icon(QWidget* window) {
    const auto path = asset_path("icon.ico");
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    const QIcon icon(qt_path(path));
    // A QIcon made from a file name is not null even when the file cannot be decoded. The empty
    // list of sizes is what reveals that, and lets `apply_icon` fall back to the PNG.
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
        return false;
    }
    window->setWindowIcon(icon);
    return true;
}
#endif

}  // namespace

std::filesystem::path asset_path(const std::string& name) {
    return config_manager::RESOURCE_DIR() / "assets" / path_text::from_text(name);
}

std::shared_ptr<const QImage> load_image(const std::string& name, int factor) {
    // Owned here for the life of the process; GUI thread only, so no lock.
    static std::map<std::pair<std::string, int>, std::shared_ptr<const QImage>> cache;
    // Must precede both the key and the read: factors 0 and below then share the cache entry of
    // factor 1, and `subsample` is not asked to divide by zero.
    factor = std::max(factor, 1);
    const auto key = std::make_pair(name, factor);
    if (const auto found = cache.find(key); found != cache.end()) {
        return found->second;
    }
    std::shared_ptr<const QImage> image;
    // An exception ends here and leaves `image` null, so a failed read takes the same way into the
    // cache as a missing file.
    try {
        image = read_image(name, factor);
    } catch (const std::exception& error) {
        log()->debug("Could not load the image {}: {}", name, error.what());
    }
    // Null is stored too. A missing asset costs one disk look per name and factor, but a file that
    // appears later is not noticed until the program restarts.
    cache.emplace(key, image);
    return image;
}

void apply_icon(QWidget* window) {
    if (window == nullptr) {
        return;
    }
#ifdef _WIN32
    if (apply_windows_icon(window)) {
        return;
    }
#endif
    // Reached on Windows only when icon.ico was missing or unusable, and directly on other
    // platforms. The reduced logo comes from the cache, so opening further windows does not read
    // the disk again.
    if (const auto image = load_image("logo.png", 8)) {
        window->setWindowIcon(QIcon(QPixmap::fromImage(*image)));
    }
}

// ---- Fonts ----

namespace {

// Compares family names without regard to case and returns `wanted` as spelled by the caller, not
// as the font database lists it.
QString installed_or(const QString& wanted, QFontDatabase::SystemFont fallback) {
    if (QFontDatabase::families().contains(wanted, Qt::CaseInsensitive)) {
        return wanted;
    }
    return QFontDatabase::systemFont(fallback).family();
}

// Clicks open the address; the label owns nothing else.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, std::string url, QWidget* parent)
        : QLabel(text, parent), url_(std::move(url)) {}

protected:
    // Acts on the press, not the release, so dragging off the label does not cancel the opening.
    // The base class still gets the event, whichever button was pressed.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            open_url(url_);
        }
        QLabel::mousePressEvent(event);
    }

private:
    std::string url_;
};

// Finds the layout that `header` and `card` add to, so repeated calls on one parent stack their
// pieces in the same column. The parent must have either no layout or a vertical one, because a
// widget holds a single layout. The margins and spacing of an existing layout are left alone.
QVBoxLayout* column_of(QWidget* parent) {
    if (auto* existing = qobject_cast<QVBoxLayout*>(parent->layout())) {
        return existing;
    }
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QString colours(const char* foreground, const char* background) {
    return QStringLiteral("color: %1; background: %2;")
        .arg(QString::fromUtf8(foreground), QString::fromUtf8(background));
}

// The label starts without a parent; the layout it is added to gives it one, and with it an owner.
// A caller that does not place it has to delete it.
QLabel* text_label(const QString& text, const char* colour, const char* background, const QFont& font) {
    auto* label = new QLabel(text);
    label->setStyleSheet(colours(colour, background));
    label->setFont(font);
    return label;
}

// The host name of an address: "https://www.example.com/x" -> "www.example.com".
QString host_of(const std::string& url) { return QUrl(QString::fromUtf8(url)).host(); }

// Prefers the logo for dark grounds and falls back to the general one. Null means neither could be
// loaded, and the caller must then leave the logo out.
QLabel* logo_label() {
    auto image = load_image("logo_dark.png", 5);
    if (!image) {
        image = load_image("logo.png", 5);
    }
    if (!image) {
        return nullptr;
    }
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("header_logo"));
    label->setPixmap(QPixmap::fromImage(*image));
    label->setStyleSheet(QStringLiteral("background: %1;").arg(QString::fromUtf8(NAVY)));
    return label;
}

}  // namespace

// The font database is asked once, so a font installed while the program runs is not picked up.
QString ui_family() {
    static const QString family = installed_or(QStringLiteral("Segoe UI"), QFontDatabase::GeneralFont);
    return family;
}

QString mono_family() {
    static const QString family = installed_or(QStringLiteral("Consolas"), QFontDatabase::FixedFont);
    return family;
}

QFont ui_font(int points, bool bold, bool underline) {
    QFont font(ui_family(), points);
    font.setBold(bold);
    font.setUnderline(underline);
    return font;
}

QFont path_font(int points) {
    QFont font(mono_family(), points);
    // Steers Qt to another fixed-width face should the named family not be matched.
    font.setStyleHint(QFont::Monospace);
    return font;
}

// ---- Pieces of every window ----

void open_url(const std::string& url) {
    try {
        // A refusal comes back as false, not as an exception, so it needs its own log line beside
        // the handler below.
        if (!QDesktopServices::openUrl(QUrl(QString::fromUtf8(url)))) {
            log()->warn("Could not open {}: {}", url, "no program accepted the address");
        }
    } catch (const std::exception& error) {
        log()->warn("Could not open {}: {}", url, error.what());
    }
}

// The label opens `url` through `open_url`, so a failed click ends in the log and the window
// carries on.
QLabel* link_label(QWidget* parent, const QString& text, const std::string& url, const char* colour,
                   const char* background, int size, bool underline) {
    auto* label = new LinkLabel(text, url, parent);
    label->setStyleSheet(colours(colour, background));
    label->setFont(ui_font(size, false, underline));
    label->setCursor(Qt::PointingHandCursor);
    return label;
}

QFrame* header(QWidget* parent, const QString& subtitle) {
    auto* band = new QFrame(parent);
    band->setObjectName(QStringLiteral("header"));
    band->setAutoFillBackground(true);
    // The selector names the band itself. A bare QFrame rule would also reach the labels inside,
    // since QLabel derives from QFrame.
    band->setStyleSheet(QStringLiteral("QFrame#header { background: %1; }").arg(QString::fromUtf8(NAVY)));
    // Fixed in height, so spare room in a tall window goes to the content below and not to the
    // band.
    band->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(0);

    // The gap belongs to the logo: without an image, the names start right at the band's left
    // margin.
    if (QLabel* logo = logo_label()) {
        row->addWidget(logo, 0, Qt::AlignVCenter);
        row->addSpacing(12);
    }
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    auto* product = text_label(QString::fromUtf8(version::PRODUCT_NAME), WHITE, NAVY, ui_font(13, true));
    product->setObjectName(QStringLiteral("header_product"));
    names->addWidget(product, 0, Qt::AlignLeft);
    auto* subtitle_label = text_label(subtitle.isEmpty() ? QString::fromUtf8(DEFAULT_SUBTITLE) : subtitle,
                                      HEADER_LIGHT, NAVY, ui_font(9));
    subtitle_label->setObjectName(QStringLiteral("header_subtitle"));
    names->addWidget(subtitle_label, 0, Qt::AlignLeft);
    // The row already sits on the band, so adding the column here also makes the band the parent
    // of the two name labels.
    row->addLayout(names);
    // The stretch takes all spare width, which pushes what is added after it to the right edge.
    row->addStretch(1);

    auto* manual = link_label(band, QStringLiteral("Manual"), version::MANUAL_URL, HEADER_LIGHT, NAVY, 9);
    manual->setObjectName(QStringLiteral("header_manual"));
    row->addWidget(manual, 0, Qt::AlignVCenter);
    row->addSpacing(6);
    auto* rule = new QLabel(QStringLiteral("|"));
    rule->setStyleSheet(colours(HEADER_RULE, NAVY));
    row->addWidget(rule, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    auto* site = link_label(band, host_of(version::WEBSITE_URL), version::WEBSITE_URL, HEADER_LIGHT, NAVY, 9);
    site->setObjectName(QStringLiteral("header_site"));
    row->addWidget(site, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    auto* version_label = text_label(QStringLiteral("v") + QString::fromUtf8(version::VERSION), GOLD,
                                     NAVY, ui_font(10, true));
    version_label->setObjectName(QStringLiteral("header_version"));
    row->addWidget(version_label, 0, Qt::AlignVCenter);

    // Index 0 puts the band above anything the column already holds.
    column_of(parent)->insertWidget(0, band);
    return band;
}

// Nests two frames: the outer one paints the margin, the inner one draws the border. Only the
// inner one is returned, so hiding it leaves the outer frame and its margins in place. The bottom
// margin is 0 because the next card brings its own 12 pixels above.
QFrame* card(QWidget* parent, const QString& title) {
    auto* outer = new QFrame(parent);
    outer->setObjectName(QStringLiteral("card_margin"));
    outer->setStyleSheet(QStringLiteral("QFrame#card_margin { background: %1; }").arg(QString::fromUtf8(BG)));
    auto* margin = new QVBoxLayout(outer);
    margin->setContentsMargins(14, 12, 14, 0);
    margin->setSpacing(0);

    auto* box = new QFrame(outer);
    box->setObjectName(QStringLiteral("card"));
    // Limited to the box by name; otherwise the title and other labels, being QFrames as well,
    // would each get a border of their own.
    box->setStyleSheet(QStringLiteral("QFrame#card { background: %1; border: 1px solid %2; }")
                           .arg(QString::fromUtf8(CARD), QString::fromUtf8(LINE)));
    auto* inside = new QVBoxLayout(box);
    inside->setContentsMargins(0, 0, 0, 0);
    inside->setSpacing(0);
    if (!title.isEmpty()) {
        auto* heading = text_label(title, INK, CARD, ui_font(10, true));
        heading->setObjectName(QStringLiteral("card_title"));
        heading->setContentsMargins(12, 10, 12, 0);
        inside->addWidget(heading, 0, Qt::AlignLeft);
    }
    margin->addWidget(box);
    column_of(parent)->addWidget(outer);
    return box;
}

QString style_buttons(QWidget* root) {
    (void)root;  // the sheet is set for the whole program, so windows and dialogs share it
    // The factory gives null for a style it does not know, and the current style then stays.
    // QApplication takes ownership of the new one.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    const QString family = ui_family();
    // One `arg` call fills all eight places in a single pass, so their order matters: %1 is both
    // the Primary background and the Ghost text, %3 the font family of both. Ghost has 6 pixels of
    // padding plus a 1-pixel border, which matches Primary's borderless 7 above and below the
    // text.
    const QString sheet =
        QStringLiteral(
            "QPushButton[buttonStyle=\"Primary\"] { background: %1; color: %2; border: none; "
            "outline: none; padding: 7px 14px; font-family: \"%3\"; font-size: 9pt; font-weight: bold; }"
            "QPushButton[buttonStyle=\"Primary\"]:hover { background: %4; }"
            "QPushButton[buttonStyle=\"Primary\"]:disabled { background: %5; }"
            "QPushButton[buttonStyle=\"Ghost\"] { background: %6; color: %1; border: 1px solid %7; "
            "padding: 6px 12px; font-family: \"%3\"; font-size: 9pt; }"
            "QPushButton[buttonStyle=\"Ghost\"]:hover { background: %8; }")
            .arg(QString::fromUtf8(NAVY), QString::fromUtf8(WHITE), family, QString::fromUtf8(NAVY_DARK),
                 QString::fromUtf8(PRIMARY_DISABLED), QString::fromUtf8(CARD), QString::fromUtf8(LINE),
                 QString::fromUtf8(GHOST_HOVER));
    // Replaces the application's whole sheet, so rules set there by other code would be lost.
    qApp->setStyleSheet(sheet);
    return sheet;
}

// The sheet matches on the `buttonStyle` property, but Qt does not re-evaluate such selectors when
// a property changes. Unpolishing and polishing again makes the new style show, also on a button
// that is already visible.
void set_button_style(QPushButton* button, const char* style) {
    button->setProperty("buttonStyle", QString::fromUtf8(style));
    button->style()->unpolish(button);
    button->style()->polish(button);
}

// ---- Small parts the windows fill their cards with ----

void set_background(QWidget* window, const char* colour) {
    // By object name, so the rule reaches this window only and not the widgets inside it.
    if (window->objectName().isEmpty()) {
        window->setObjectName(QStringLiteral("window"));
    }
    // Without this attribute a plain QWidget subclass does not paint the background its style
    // sheet gives it.
    window->setAttribute(Qt::WA_StyledBackground);
    window->setStyleSheet(QStringLiteral("#%1 { background: %2; }")
                              .arg(window->objectName(), QString::fromUtf8(colour)));
}

QLabel* label(QWidget* parent, const QString& text, const char* colour, const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    set_text_colour(label, colour);
    return label;
}

// Replaces the label's entire sheet. On a label made with its own background, as `link_label`
// does, the background turns transparent along with the colour change.
void set_text_colour(QLabel* label, const char* colour) {
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromUtf8(colour)));
}

QPushButton* button(QWidget* parent, const QString& text, const char* style) {
    auto* button = new QPushButton(text, parent);
    set_button_style(button, style);
    return button;
}

void list_border(QListWidget* list, int lines) {
    // The border is drawn by the sheet below, so the widget's own frame is switched off.
    list->setFrameShape(QFrame::NoFrame);
    list->setStyleSheet(QStringLiteral("QListWidget { border: 1px solid %1; background: %2; }")
                            .arg(QString::fromUtf8(LINE), QString::fromUtf8(CARD)));
    // With a line spacing of 15 pixels and 4 lines this gives 15 * 4 + 6 = 66 pixels. The font is
    // measured now, so set a different font before calling.
    list->setMinimumHeight(list->fontMetrics().lineSpacing() * lines + 2 * 3);
    // The list's own size hint is taller than `lines`; ignoring it starts the list at its minimum
    // and gives it whatever height the window has to spare.
    list->setSizePolicy(list->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
}

namespace {

// Accepts null, so callers can pass Qt's "no such window" answers straight in. Minimized is tested
// separately because Qt still counts a minimized window as visible.
bool on_screen(const QWidget* window) {
    return window != nullptr && window->isVisible() && !window->isMinimized();
}

// A window the user works in, not a menu, tooltip or the tray's pop-up.
bool is_main_or_dialog(const QWidget* window) {
    const Qt::WindowType type = window->windowType();
    return type == Qt::Window || type == Qt::Dialog;
}

}  // namespace

namespace {

// The styles' own password mask is a dot; this one answers with a star. A style sheet rule
// ("lineedit-password-character") would do as well, but a line edit reads it only when its style
// changes, which a sheet set after the program's own sheet does not always cause.
class StarMaskStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* answer) const override {
        // Answers this one hint and passes the others on, so the entry otherwise keeps the look of
        // the style beneath.
        if (hint == SH_LineEdit_PasswordCharacter) {
            return '*';
        }
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }
};

}  // namespace

void mask_with_stars(QLineEdit* entry) {
    auto* style = new StarMaskStyle;
    style->setParent(entry);  // the entry does not own its style
    entry->setStyle(style);
    // Changes the display only; the entry's `text()` still returns what was typed.
    entry->setEchoMode(QLineEdit::Password);
}

// Tries candidates from most to least specific and returns the first that is on the screen. The
// result can be null, which callers must accept as "no owner".
QWidget* owner_window(QWidget* asked) {
    // `asked` may be any widget inside a window; its top-level window is what gets tested and
    // returned.
    if (asked != nullptr && on_screen(asked->window())) {
        return asked->window();
    }
    // The modal window comes first because it blocks input to the others: a box should open over
    // the window the user can answer.
    for (QWidget* candidate : {QApplication::activeModalWidget(), QApplication::activeWindow()}) {
        if (on_screen(candidate) && is_main_or_dialog(candidate)) {
            return candidate;
        }
    }
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
        if (on_screen(candidate) && is_main_or_dialog(candidate)) {
            return candidate;
        }
    }
    return nullptr;
}

// For an 800 x 600 window on a 1920 x 1080 screen this gives x = 1120 / 2 = 560 and y = 480 / 3 =
// 160. A window larger than the screen would get negative values; they become 0, which keeps its
// title and left edge reachable.
QPoint _centered_origin(int screen_width, int screen_height, int width, int height) {
    return {std::max(0, (screen_width - width) / 2), std::max(0, (screen_height - height) / 3)};
}

void center(QWidget* window, int width, int height) {
    // Lets pending layout and paint work finish first, while clicks and keys stay queued. Timers
    // and other handlers can run inside this call, so the caller's state must be consistent before
    // it.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    // Without any screen the window's own size stands in, which makes the free space 0 and the
    // position (0, 0).
    const QSize available = screen ? screen->size() : QSize(width, height);
    window->resize(width, height);
    window->move(_centered_origin(available.width(), available.height(), width, height));
}

}  // namespace strandkeep::ui_common

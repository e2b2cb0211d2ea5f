/*
 * Exercises the shared window pieces against real Qt objects: reduced and cached images, the
 * header band, cards, button colours, fonts and window placement. The fixture first builds the
 * application and an assets folder, and the tests then save pictures there and ask for them by
 * name. Answers for an image, failures included, outlast the test that caused them, so a test that
 * reused a name could get an earlier answer. Tests that read positions or painted colours show the
 * window and process events first, because the layout has not run before that.
 */
#include "app/ui_common.h"

#include <algorithm>

#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QImageReader>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWidget>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include "settings/config_manager.h"
#include "update/version.h"
#include "support/test_support.h"

namespace strandkeep {
namespace {

namespace fs = std::filesystem;

// One application and one resource folder for the whole program: the image cache lives as long
// as the process, so every test uses names of its own.
class UiCommon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so both
        // are static rather than locals of this function.
        static int argc = 1;
        static char name[] = "ui_common_test";
        static char* argv[] = {name, nullptr};
        // Never destroyed: destroying it among the static destructors crashes once a window was
        // shown.
        new QApplication(argc, argv);
        // Static, so the folder outlives this function; the tests read from it until the program
        // ends.
        static testkit::TempDir resources;
        resource_dir = resources.path();
        config_manager::set_base_dir_for_tests(resource_dir);
        fs::create_directories(resource_dir / "assets");
        for (const char* shipped : {"logo.png", "logo_dark.png", "icon.ico"}) {
            // Without overwrite_existing, copy_file throws when the target is already there.
            fs::copy_file(testkit::source_dir() / "assets" / shipped,
                          resource_dir / "assets" / shipped, fs::copy_options::overwrite_existing);
        }
    }

    static void save(const QImage& image, const std::string& name) {
        const auto path = resource_dir / "assets" / name;
        // A failed ASSERT here returns from save alone; the calling test carries on and fails
        // later on its own checks.
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "png"));
    }

    static inline fs::path resource_dir;
};

// Every pixel has its own colour, so the kept pixels can be told apart.
QImage numbered_image(int width, int height) {
    // The column goes into red and the row into green: pixel (3, 5) gets red 60 and green 150.
    // qRgba keeps the low eight bits, so x = 13 gives 260 and is stored as 4, yet columns stay
    // distinct up to a width of 64. Full opacity lets the values survive the trip through PNG
    // unchanged.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgba(x * 20, y * 30, 7, 255));
        }
    }
    return image;
}

TEST_F(UiCommon, AssetPathIsInsideTheResourceFolder) {
    EXPECT_EQ(ui_common::asset_path("logo.png"),
              config_manager::RESOURCE_DIR() / "assets" / "logo.png");
}

TEST_F(UiCommon, ReductionKeepsEveryNthPixelAndRoundsTheSizeUp) {
    const QImage source = numbered_image(10, 7);
    save(source, "numbered.png");
    struct Case {
        int factor;
        QSize size;
    };
    // The sizes are 10 x 7 divided by the factor and rounded up: factor 3 gives 4 x 3 and keeps
    // columns 0, 3, 6, 9 and rows 0, 3, 6. Factor 8 is larger than the height and still leaves one
    // row.
    for (const Case c : {Case{1, {10, 7}}, Case{3, {4, 3}}, Case{5, {2, 2}}, Case{8, {2, 1}}}) {
        const auto image = ui_common::load_image("numbered.png", c.factor);
        ASSERT_TRUE(image) << c.factor;
        EXPECT_EQ(image->size(), c.size) << c.factor;
        for (int y = 0; y < c.size.height(); ++y) {
            for (int x = 0; x < c.size.width(); ++x) {
                EXPECT_EQ(image->pixel(x, y), source.pixel(x * c.factor, y * c.factor))
                    << "factor " << c.factor << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(UiCommon, EachImageAndFactorIsReadOnce) {
    save(numbered_image(16, 16), "once.png");
    const auto first = ui_common::load_image("once.png", 2);
    ASSERT_TRUE(first);
    // With the file removed, a second read from disk cannot succeed, so a picture returned after
    // this must come from memory.
    fs::remove(resource_dir / "assets" / "once.png");
    // Gone from disk, still served from the cache, as the same object.
    EXPECT_EQ(ui_common::load_image("once.png", 2), first);
    // Another factor is another entry, read anew (and now missing).
    EXPECT_FALSE(ui_common::load_image("once.png", 4));
}

TEST_F(UiCommon, MissingOrUnreadableImagesGiveNoImageAndStaySo) {
    EXPECT_FALSE(ui_common::load_image("later.png"));
    // The file is good from here on, but the failed first request has already settled the answer
    // for the default factor. Factor 2 has not been asked for yet, so it reads the disk and shows
    // that the file itself is readable.
    save(numbered_image(4, 4), "later.png");
    EXPECT_FALSE(ui_common::load_image("later.png"));  // the answer for this key is kept
    EXPECT_TRUE(ui_common::load_image("later.png", 2));

    // A file that exists but cannot be decoded is answered in the same way as a missing one.
    testkit::write_file(resource_dir / "assets" / "broken.png", "not an image at all");
    EXPECT_FALSE(ui_common::load_image("broken.png"));
}

// The shipped images: the window icon is icon-sized, the header logo fits the band.
TEST_F(UiCommon, ShippedImagesHaveTheirSizes) {
    const auto window_icon = ui_common::load_image("logo.png", 8);
    ASSERT_TRUE(window_icon);
    EXPECT_EQ(window_icon->size(), QSize(32, 32));
    const auto header_logo = ui_common::load_image("logo_dark.png", 5);
    ASSERT_TRUE(header_logo);
    // Sizes round up, so at factor 5 these limits accept a source height from 176 to 240 pixels.
    EXPECT_GE(header_logo->height(), 36);
    EXPECT_LE(header_logo->height(), 48);

    QImageReader ico(QString::fromStdString(ui_common::asset_path("icon.ico").string()), "ico");
    QList<int> sizes;
    // An .ico file holds several pictures, so each one is selected and decoded in turn; a damaged
    // entry fails here by itself.
    for (int i = 0; i < ico.imageCount(); ++i) {
        ASSERT_TRUE(ico.jumpToImage(i));
        const QImage image = ico.read();
        ASSERT_FALSE(image.isNull()) << ico.errorString().toStdString();
        sizes.append(image.width());
    }
    // Sorted because the order of the entries in the file does not matter, just which widths are
    // present.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (QList<int>{16, 24, 32, 48, 256}));
}

TEST_F(UiCommon, ApplyIconSetsThisWindowsIconOnly) {
    QWidget window;
    ui_common::apply_icon(&window);
    EXPECT_TRUE(window.windowIcon().availableSizes().contains(QSize(32, 32)));
    // A widget without an icon of its own falls back to the application's. An icon set
    // application-wide would therefore show up both here and in the second widget.
    EXPECT_TRUE(QApplication::windowIcon().isNull());
    QWidget other;
    EXPECT_FALSE(other.windowIcon().availableSizes().contains(QSize(32, 32)));
    ui_common::apply_icon(nullptr);  // harmless
}

// ---- Window pieces ----

// Text of the labels in a widget, left to right as laid out.
void press(QWidget* widget, Qt::MouseButton button) {
    // sendEvent delivers the press directly and returns after it was handled, so callers can check
    // the effect on the next line and the widget need not be shown. The button is passed twice: as
    // the one that caused the event and as the one held down.
    const QPointF at(2, 2);
    QMouseEvent event(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), button, button, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

QStringList labels_left_to_right(QWidget* widget) {
    auto labels = widget->findChildren<QLabel*>();
    // x() counts from a label's own parent and means something after the layout has run, so
    // callers show the window first.
    std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
    QStringList texts;
    for (QLabel* label : labels) {
        texts << (label->pixmap().isNull() ? label->text() : QStringLiteral("<logo>"));
    }
    return texts;
}

TEST_F(UiCommon, HeaderShowsLogoNameSubtitleLinksAndVersion) {
    QWidget window;
    QFrame* band = ui_common::header(&window);
    window.resize(760, 200);
    window.show();
    QApplication::processEvents();

    EXPECT_EQ(window.layout()->itemAt(0)->widget(), band);  // at the top
    const QStringList row = labels_left_to_right(band);
    // An ASSERT, because the lines below index into the row.
    ASSERT_EQ(row.size(), 7) << row.join(", ").toStdString();
    EXPECT_EQ(row[0], "<logo>");
    EXPECT_EQ(row.mid(3), (QStringList{"Manual", "|", "www.quorvex.com", "v" + QString::fromUtf8(version::VERSION)}));
    // The name and the subtitle are accepted in either order: std::sort does not keep the order of
    // labels with the same x.
    EXPECT_TRUE(row.mid(1, 2).contains("Quorvex Strandkeep"));
    EXPECT_TRUE(row.mid(1, 2).contains("Keeps your important folders copied to another disk."));

    auto* version = band->findChild<QLabel*>("header_version");
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(version->font().bold());
    EXPECT_EQ(version->font().pointSize(), 10);
    // In a band 760 pixels wide the label has to end at 746.
    EXPECT_EQ(version->x() + version->width(), band->width() - 14);  // right edge, 14 px margin

    QWidget other;
    ui_common::header(&other, "Settings");
    EXPECT_EQ(other.findChild<QLabel*>("header_subtitle")->text(), "Settings");
}

TEST_F(UiCommon, LinksOpenTheirAddressesInTheBrowser) {
    // Qt's own hook for opening addresses: a QTextBrowser's setSource(QUrl) takes them instead of
    // the desktop's browser.
    QTextBrowser receiver;
    // The handler is registered for the scheme in the whole process, which is why the end of the
    // test takes it off again.
    QDesktopServices::setUrlHandler("https", &receiver, "setSource");
    QWidget window;
    QFrame* band = ui_common::header(&window);
    // Both pairs need the same type to stand in one braced list, hence the conversion to
    // std::string.
    for (const auto& [name, address] : {std::pair{"header_manual", version::MANUAL_URL},
                                       std::pair{"header_site", std::string(version::WEBSITE_URL)}}) {
        auto* link = band->findChild<QLabel*>(name);
        ASSERT_NE(link, nullptr) << name;
        EXPECT_TRUE(link->font().underline());
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
        // A right press must leave the receiver alone. In the second round it still holds the
        // manual's address, which differs from the site's.
        press(link, Qt::RightButton);
        EXPECT_NE(receiver.source(), QUrl(QString::fromStdString(address)));
        press(link, Qt::LeftButton);
        EXPECT_EQ(receiver.source(), QUrl(QString::fromStdString(address)));
    }
    QDesktopServices::unsetUrlHandler("https");
}

TEST_F(UiCommon, CardsStackWithTheirTitles) {
    QWidget window;
    QFrame* first = ui_common::card(&window, "Backups");
    QFrame* second = ui_common::card(&window);
    ASSERT_EQ(window.layout()->count(), 2);
    auto* title = first->findChild<QLabel*>("card_title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Backups");
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(second->findChild<QLabel*>("card_title"), nullptr);
    ASSERT_NE(qobject_cast<QVBoxLayout*>(second->layout()), nullptr);  // ready to be filled
    // The margins belong to the widget around the card, not to the card. With 0 at the bottom, two
    // stacked cards do not add up their margins to 24.
    const QMargins margin = first->parentWidget()->layout()->contentsMargins();
    EXPECT_EQ(margin, QMargins(14, 12, 14, 0));
}

TEST_F(UiCommon, ButtonStylesPaintTheirColours) {
    QWidget root;
    // This root is not an ancestor of the buttons below, so the colours must not depend on the
    // buttons being inside the widget that was passed.
    ui_common::style_buttons(&root);

    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* primary = new QPushButton("Save");
    auto* ghost = new QPushButton("Cancel");
    ui_common::set_button_style(primary, ui_common::PRIMARY);
    ui_common::set_button_style(ghost, ui_common::GHOST);
    row->addWidget(primary);
    row->addWidget(ghost);
    window.show();
    QApplication::processEvents();

    const auto centre_colour = [](QPushButton* button) {
        // Samples three pixels in from the left edge at half height, which hits the background and
        // not the centred text.
        const QImage image = button->grab().toImage();
        return QColor(image.pixel(3, image.height() / 2)).name().toUpper();
    };
    EXPECT_EQ(centre_colour(primary), QString(ui_common::NAVY).toUpper());
    EXPECT_EQ(centre_colour(ghost), QString(ui_common::CARD).toUpper());
    primary->setEnabled(false);
    QApplication::processEvents();
    EXPECT_EQ(centre_colour(primary), QString(ui_common::PRIMARY_DISABLED).toUpper());
}

TEST_F(UiCommon, FontsAreChosenOnceFromWhatIsInstalled) {
    EXPECT_FALSE(ui_common::mono_family().isEmpty());
    EXPECT_EQ(ui_common::ui_family(), ui_common::ui_family());
    const QFont link = ui_common::ui_font(9, false, true);
    EXPECT_EQ(link.family(), ui_common::ui_family());
    EXPECT_EQ(link.pointSize(), 9);
    EXPECT_TRUE(link.underline());
    EXPECT_EQ(ui_common::path_font().pointSize(), 8);

    const QStringList installed = QFontDatabase::families();
#ifdef _WIN32
    // GTEST_SKIP leaves the test at this point, so the checks above have already counted and just
    // the last one is dropped.
    if (QGuiApplication::platformName() == QStringLiteral("offscreen") &&
        !installed.contains(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family())) {
        GTEST_SKIP() << "Under Wine the tests run on Qt's offscreen platform, whose font database "
                        "reads a font folder and names a general font that is not in it ("
                     << QFontDatabase::systemFont(QFontDatabase::GeneralFont).family().toStdString()
                     << "); Windows' own font database is not there to fall back on.";
    }
#endif
    EXPECT_TRUE(installed.contains(ui_common::ui_family()) || ui_common::ui_family() == "Segoe UI");
}

TEST_F(UiCommon, CenterPlacesAThirdFromTheTopNeverOffTheScreen) {
    // x is half of the spare width and y a third of the spare height, rounded down: (900 - 760) /
    // 2 = 70 and (700 - 620) / 3 = 26. A window larger than the screen would get a negative
    // origin, which becomes 0, as with 600 - 640 in the second case.
    const struct {
        int screen_w, screen_h, w, h, x, y;
    } cases[] = {{900, 700, 760, 620, 70, 26}, {800, 600, 720, 640, 40, 0}, {500, 400, 760, 620, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ui_common::_centered_origin(c.screen_w, c.screen_h, c.w, c.h), QPoint(c.x, c.y));
    }
    QWidget window;
    ui_common::center(&window, 300, 200);
    // The whole screen counts here, without taking off a taskbar.
    const QSize screen = QGuiApplication::primaryScreen()->size();
    EXPECT_EQ(window.size(), QSize(300, 200));
    EXPECT_EQ(window.pos(), ui_common::_centered_origin(screen.width(), screen.height(), 300, 200));
}

}  // namespace
}  // namespace strandkeep

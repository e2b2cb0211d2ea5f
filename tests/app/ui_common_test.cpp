#include "app/ui_common.h"

#include <algorithm>

#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QImageReader>
#include <QWidget>

#include <gtest/gtest.h>

#include "settings/config_manager.h"
#include "support/test_support.h"

namespace strandkeep {
namespace {

namespace fs = std::filesystem;

// One application and one resource folder for the whole program: the image cache lives as long
// as the process, so every test uses names of its own.
class UiCommon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "ui_common_test";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
        static testkit::TempDir resources;
        resource_dir = resources.path();
        config_manager::set_base_dir_for_tests(resource_dir);
        fs::create_directories(resource_dir / "assets");
        for (const char* shipped : {"logo.png", "logo_dark.png", "icon.ico"}) {
            fs::copy_file(testkit::source_dir() / "assets" / shipped,
                          resource_dir / "assets" / shipped, fs::copy_options::overwrite_existing);
        }
    }

    static void save(const QImage& image, const std::string& name) {
        const auto path = resource_dir / "assets" / name;
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "png"));
    }

    static inline fs::path resource_dir;
};

// Every pixel has its own colour, so the kept pixels can be told apart.
QImage numbered_image(int width, int height) {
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
    fs::remove(resource_dir / "assets" / "once.png");
    // Gone from disk, still served from the cache, as the same object.
    EXPECT_EQ(ui_common::load_image("once.png", 2), first);
    // Another factor is another entry, read anew (and now missing).
    EXPECT_FALSE(ui_common::load_image("once.png", 4));
}

TEST_F(UiCommon, MissingOrUnreadableImagesGiveNoImageAndStaySo) {
    EXPECT_FALSE(ui_common::load_image("later.png"));
    save(numbered_image(4, 4), "later.png");
    EXPECT_FALSE(ui_common::load_image("later.png"));  // the answer for this key is kept
    EXPECT_TRUE(ui_common::load_image("later.png", 2));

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
    EXPECT_GE(header_logo->height(), 36);
    EXPECT_LE(header_logo->height(), 48);

    QImageReader ico(QString::fromStdString(ui_common::asset_path("icon.ico").string()), "ico");
    QList<int> sizes;
    for (int i = 0; i < ico.imageCount(); ++i) {
        ASSERT_TRUE(ico.jumpToImage(i));
        const QImage image = ico.read();
        ASSERT_FALSE(image.isNull()) << ico.errorString().toStdString();
        sizes.append(image.width());
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (QList<int>{16, 24, 32, 48, 256}));
}

TEST_F(UiCommon, ApplyIconSetsThisWindowsIconOnly) {
    QWidget window;
    ui_common::apply_icon(&window);
    EXPECT_TRUE(window.windowIcon().availableSizes().contains(QSize(32, 32)));
    EXPECT_TRUE(QApplication::windowIcon().isNull());
    QWidget other;
    EXPECT_FALSE(other.windowIcon().availableSizes().contains(QSize(32, 32)));
    ui_common::apply_icon(nullptr);  // harmless
}

}  // namespace
}  // namespace strandkeep

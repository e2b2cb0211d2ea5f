#include "app/ui_common.h"

#include <algorithm>
#include <map>
#include <utility>

#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "base/logging.h"
#include "base/path_text.h"
#include "settings/config_manager.h"

namespace strandkeep::ui_common {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ui_common"); }

QString qt_path(const std::filesystem::path& path) {
    return QString::fromUtf8(path_text::to_text(path));
}

// Keeps pixel (x * factor, y * factor) for every output pixel (x, y).
QImage subsample(const QImage& source, int factor) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int width = (image.width() + factor - 1) / factor;
    const int height = (image.height() + factor - 1) / factor;
    QImage reduced(width, height, QImage::Format_ARGB32);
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

std::shared_ptr<const QImage> read_image(const std::string& name, int factor) {
    const auto path = asset_path(name);
    std::error_code error;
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
    factor = std::max(factor, 1);
    const auto key = std::make_pair(name, factor);
    if (const auto found = cache.find(key); found != cache.end()) {
        return found->second;
    }
    std::shared_ptr<const QImage> image;
    try {
        image = read_image(name, factor);
    } catch (const std::exception& error) {
        log()->debug("Could not load the image {}: {}", name, error.what());
    }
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
    if (const auto image = load_image("logo.png", 8)) {
        window->setWindowIcon(QIcon(QPixmap::fromImage(*image)));
    }
}

}  // namespace strandkeep::ui_common

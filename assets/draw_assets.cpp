// Draws the program's images into a folder (normally assets/):
//   logo.png       256 x 256, the mark on a transparent ground, for light backgrounds; also the
//                  tray image, and the window icon once reduced by 8 (32 px)
//   logo_dark.png  200 x 200, the mark on the navy of the window header; reduced by 5 there (40 px)
//   icon.ico       the mark at 16, 24, 32, 48 and 256 px, for Windows
//   tray_<state>_<size>.png
//                  the tray icon at 16, 24, 32 and 64 px for each state: idle (the mark alone),
//                  running (a green badge with a white arrow) and attention (a red badge with a
//                  white "!"). The build compiles them into the executable (a self-update
//                  replaces only the executable, so files beside it would never reach it).
//
// The mark: a navy shield (keeping) crossed by a gold strand in the form of an S. Every stroke
// is thick enough to survive the reduction by 8, which keeps every 8th pixel without smoothing.
//
// Build and run by hand after changing the artwork, then commit the images:
//   cmake --build build --target draw_assets && build/bin/draw_assets assets
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QtEndian>

namespace {

const QColor NAVY("#16305B");
const QColor NAVY_LIGHT("#2A4F8A");
const QColor GOLD("#C8A15A");
const QColor GOLD_LIGHT("#E2C384");
const QColor RUNNING_GREEN("#16A34A");
const QColor ATTENTION_RED("#DC2626");

// The shield's outline in a 256 x 256 square.
QPainterPath shield_path() {
    QPainterPath path;
    path.moveTo(128, 14);
    path.cubicTo(160, 30, 196, 36, 228, 36);
    path.lineTo(228, 118);
    path.cubicTo(228, 180, 186, 222, 128, 246);
    path.cubicTo(70, 222, 28, 180, 28, 118);
    path.lineTo(28, 36);
    path.cubicTo(60, 36, 96, 30, 128, 14);
    path.closeSubpath();
    return path;
}

// The gold strand: an S from the upper right to the lower left, ending in a downward arrow.
QPainterPath strand_path() {
    QPainterPath path;
    path.moveTo(170, 74);
    path.cubicTo(150, 58, 86, 60, 86, 98);
    path.cubicTo(86, 136, 170, 124, 170, 164);
    path.cubicTo(170, 192, 128, 200, 104, 190);
    return path;
}

QPainterPath arrow_head() {
    QPainterPath path;
    path.moveTo(72, 174);
    path.lineTo(122, 166);
    path.lineTo(100, 214);
    path.closeSubpath();
    return path;
}

enum class Ground { Light, Dark };

// The mark drawn into `size` x `size` pixels of `painter`.
void draw_mark(QPainter& painter, int size, Ground ground) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 256.0, size / 256.0);

    const QPainterPath shield = shield_path();
    if (ground == Ground::Light) {
        painter.fillPath(shield, NAVY);
    } else {
        // On navy the shield needs a lighter face and a gold rim to stand apart from the band.
        painter.fillPath(shield, NAVY_LIGHT);
        painter.strokePath(shield, QPen(GOLD, 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    const QColor strand = ground == Ground::Light ? GOLD : GOLD_LIGHT;
    painter.strokePath(strand_path(), QPen(strand, 30, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.fillPath(arrow_head(), strand);
    painter.restore();
}

QImage mark_image(int size, Ground ground, QColor background) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    QPainter painter(&image);
    draw_mark(painter, size, ground);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

enum class TrayState { Idle, Running, Attention };

// The badge in the lower right corner: a disc cut out of the mark with a clear gap around it, so
// that it stands apart on light and dark panels alike. Small icons get a larger badge, because
// its sign must stay a few whole pixels wide.
void draw_badge(QPainter& painter, int size, TrayState state) {
    if (state == TrayState::Idle) {
        return;
    }
    // Whole pixels for the badge's centre and for the "!", so that the small sizes stay sharp.
    const double radius = std::round(size * (size <= 16 ? 0.32 : size <= 24 ? 0.3 : 0.28));
    const double gap = std::max(1.0, std::round(size * 0.06));
    const QPointF centre(size - radius, size - radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(centre, radius + gap, radius + gap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(state == TrayState::Running ? RUNNING_GREEN : ATTENTION_RED);
    painter.drawEllipse(centre, radius, radius);

    painter.setBrush(Qt::white);
    if (state == TrayState::Attention) {
        // "!": a bar and a dot, as wide as the badge allows, on whole pixels.
        const double width = std::max(2.0, 2 * std::round(radius * 0.21));
        const double top = std::round(centre.y() - radius * 0.62);
        const double bar_end = std::round(centre.y() + radius * 0.18);
        const double dot_top = bar_end + std::max(1.0, std::round(radius * 0.14));
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.drawRect(QRectF(centre.x() - width / 2, top, width, bar_end - top));
        painter.drawRect(QRectF(centre.x() - width / 2, dot_top, width, width));
    } else {
        // A triangle pointing right: the backup is under way.
        QPainterPath play;
        play.moveTo(centre.x() - radius * 0.38, centre.y() - radius * 0.55);
        play.lineTo(centre.x() + radius * 0.58, centre.y());
        play.lineTo(centre.x() - radius * 0.38, centre.y() + radius * 0.55);
        play.closeSubpath();
        painter.fillPath(play, Qt::white);
    }
    painter.restore();
}

QImage tray_image(int size, TrayState state) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    draw_mark(painter, size, Ground::Light);
    draw_badge(painter, size, state);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool save_png(const QImage& image, const QString& path) {
    QImageWriter writer(path, "png");
    if (!writer.write(image)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
        return false;
    }
    return true;
}

// One entry of an .ico file: its 16-byte directory record and its image data.
struct IcoEntry {
    QByteArray record;
    QByteArray data;
};

// Small sizes as the classic bitmap entry (Qt's ico writer), 256 px as PNG, as Windows expects.
bool ico_entry(const QImage& image, IcoEntry& entry) {
    QByteArray single;
    QBuffer buffer(&single);
    buffer.open(QIODevice::WriteOnly);
    if (image.width() >= 256) {
        if (!image.save(&buffer, "png")) {
            return false;
        }
        entry.data = single;
        entry.record = QByteArray(16, '\0');
        auto* r = reinterpret_cast<uchar*>(entry.record.data());
        r[0] = 0;  // 0 stands for 256
        r[1] = 0;
        qToLittleEndian<quint16>(1, r + 4);   // planes
        qToLittleEndian<quint16>(32, r + 6);  // bits per pixel
        qToLittleEndian<quint32>(static_cast<quint32>(entry.data.size()), r + 8);
        return true;
    }
    QImageWriter writer(&buffer, "ico");
    if (!writer.write(image)) {
        std::fprintf(stderr, "ico: %s\n", qPrintable(writer.errorString()));
        return false;
    }
    // A one-image .ico: 6-byte header, one 16-byte record, then the data at the record's offset.
    if (single.size() < 22) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const uchar*>(single.constData());
    const quint32 length = qFromLittleEndian<quint32>(bytes + 6 + 8);
    const quint32 offset = qFromLittleEndian<quint32>(bytes + 6 + 12);
    if (offset + length > static_cast<quint32>(single.size())) {
        return false;
    }
    entry.record = single.mid(6, 16);
    entry.data = single.mid(offset, length);
    return true;
}

bool save_ico(const QList<QImage>& images, const QString& path) {
    QList<IcoEntry> entries;
    for (const QImage& image : images) {
        IcoEntry entry;
        if (!ico_entry(image, entry)) {
            std::fprintf(stderr, "%s: could not encode the %d px image\n", qPrintable(path),
                         image.width());
            return false;
        }
        entries.append(entry);
    }
    QByteArray out(6, '\0');
    auto* header = reinterpret_cast<uchar*>(out.data());
    qToLittleEndian<quint16>(1, header + 2);  // type: icon
    qToLittleEndian<quint16>(static_cast<quint16>(entries.size()), header + 4);
    quint32 offset = 6 + 16 * static_cast<quint32>(entries.size());
    for (IcoEntry& entry : entries) {
        qToLittleEndian<quint32>(offset, reinterpret_cast<uchar*>(entry.record.data()) + 12);
        out += entry.record;
        offset += static_cast<quint32>(entry.data.size());
    }
    for (const IcoEntry& entry : entries) {
        out += entry.data;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_assets <output folder>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]) + "/";

    bool ok = save_png(mark_image(256, Ground::Light, Qt::transparent), folder + "logo.png");
    ok = save_png(mark_image(200, Ground::Dark, NAVY), folder + "logo_dark.png") && ok;
    QList<QImage> sizes;
    for (const int size : {16, 24, 32, 48, 256}) {
        sizes.append(mark_image(size, Ground::Light, Qt::transparent));
    }
    ok = save_ico(sizes, folder + "icon.ico") && ok;
    const struct {
        TrayState state;
        const char* name;
    } states[] = {{TrayState::Idle, "idle"}, {TrayState::Running, "running"}, {TrayState::Attention, "attention"}};
    for (const auto& state : states) {
        for (const int size : {16, 24, 32, 64}) {
            const QString name = QString("tray_%1_%2.png").arg(state.name).arg(size);
            ok = save_png(tray_image(size, state.state), folder + name) && ok;
        }
    }
    return ok ? 0 : 1;
}

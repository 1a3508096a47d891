// Draws the built-in pictures and message box icons once; the results are committed.
// Build and run: scripts/make-images/run.sh
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <cstdio>

namespace {

// The two logo colours. The transparent logo draws the boat in kInk, the opaque one draws it in
// kPaper on a kInk disc.
const QColor kInk(0x1f, 0x2a, 0x36);
const QColor kPaper(0xf4, 0xef, 0xe6);

// The boat on the water, drawn into a square of side s at the origin.
void draw_boat(QPainter& p, qreal s, const QColor& fg) {
    // Coordinates are fractions of s, so one outline serves each size: at 256 the hull starts at x
    // = 0.18 * 256, about 46 pixels.
    p.setPen(Qt::NoPen);
    p.setBrush(fg);
    QPainterPath hull;
    hull.moveTo(0.18 * s, 0.60 * s);
    hull.lineTo(0.82 * s, 0.60 * s);
    hull.quadTo(0.74 * s, 0.74 * s, 0.56 * s, 0.75 * s);
    hull.lineTo(0.44 * s, 0.75 * s);
    hull.quadTo(0.26 * s, 0.74 * s, 0.18 * s, 0.60 * s);
    p.drawPath(hull);
    QPainterPath sail;
    sail.moveTo(0.52 * s, 0.20 * s);
    sail.quadTo(0.70 * s, 0.38 * s, 0.72 * s, 0.55 * s);
    sail.lineTo(0.52 * s, 0.55 * s);
    sail.closeSubpath();
    p.drawPath(sail);
    QPainterPath jib;
    jib.moveTo(0.48 * s, 0.30 * s);
    jib.lineTo(0.48 * s, 0.55 * s);
    jib.lineTo(0.32 * s, 0.55 * s);
    jib.closeSubpath();
    p.drawPath(jib);
    // The wave is a line, not a shape, so the pen takes over and the brush is cleared. With a
    // brush, drawPath would also fill the area under the curve. The width scales too: 7 pixels at
    // size 200.
    QPen wave(fg, 0.035 * s, Qt::SolidLine, Qt::RoundCap);
    p.setPen(wave);
    p.setBrush(Qt::NoBrush);
    QPainterPath w;
    w.moveTo(0.16 * s, 0.83 * s);
    w.cubicTo(0.30 * s, 0.78 * s, 0.36 * s, 0.88 * s, 0.50 * s, 0.83 * s);
    w.cubicTo(0.64 * s, 0.78 * s, 0.70 * s, 0.88 * s, 0.84 * s, 0.83 * s);
    p.drawPath(w);
}

QImage logo(int size, bool transparent) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be filled before anything is drawn.
    img.fill(transparent ? QColor(Qt::transparent) : kPaper);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    if (transparent) {
        draw_boat(p, size, kInk);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(kInk);
        // A margin of 4 percent on each side keeps the disc off the edge: at 256 it runs from
        // about 10 to 246.
        p.drawEllipse(QRectF(0.04 * size, 0.04 * size, 0.92 * size, 0.92 * size));
        draw_boat(p, size, kPaper);
    }
    return img;
}

QImage not_found(int size) {
    // This picture is opaque and saved as JPEG, which has no alpha, so a format without alpha is
    // enough.
    QImage img(size, size, QImage::Format_RGB32);
    img.fill(QColor(0xe6, 0xe6, 0xe6));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QColor grey(0x9a, 0x9a, 0x9a);
    p.setPen(QPen(grey, 0.04 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(0.2 * s, 0.25 * s, 0.6 * s, 0.5 * s), 0.04 * s, 0.04 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(grey);
    p.drawEllipse(QPointF(0.36 * s, 0.40 * s), 0.05 * s, 0.05 * s);
    QPainterPath hills;
    // The base at 0.71 lies just above the inner edge of the frame, which is 0.75 less half the
    // pen width, or 0.73.
    hills.moveTo(0.24 * s, 0.71 * s);
    hills.lineTo(0.42 * s, 0.50 * s);
    hills.lineTo(0.52 * s, 0.60 * s);
    hills.lineTo(0.62 * s, 0.46 * s);
    hills.lineTo(0.76 * s, 0.71 * s);
    hills.closeSubpath();
    p.drawPath(hills);
    // The slash says "missing".
    p.setPen(QPen(QColor(0xc0, 0x3a, 0x2b), 0.045 * s, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0.18 * s, 0.82 * s), QPointF(0.82 * s, 0.18 * s));
    return img;
}

enum class Mark { Info, Ok, Error, Ask };

// Draws a white mark on a coloured disc, 100 pixels square. Each case starts with no pen and the
// disc colour as brush, and sets only what it needs to change.
QImage icon(Mark mark, const QColor& disc) {
    const int size = 100;
    const qreal s = size;
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QRectF(0.04 * s, 0.04 * s, 0.92 * s, 0.92 * s));
    const QPen stroke(Qt::white, 0.10 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (mark) {
        case Mark::Info:
            // The dot is drawn before the stroke pen is set. With that pen active, an outline
            // would make it 5 pixels larger all round.
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(0.5 * s, 0.28 * s), 0.065 * s, 0.065 * s);
            p.setPen(stroke);
            p.drawLine(QPointF(0.5 * s, 0.46 * s), QPointF(0.5 * s, 0.74 * s));
            break;
        case Mark::Ok: {
            // The brush is still the disc colour, so the area that drawPath fills inside the open
            // tick does not show.
            p.setPen(stroke);
            QPainterPath tick;
            tick.moveTo(0.28 * s, 0.52 * s);
            tick.lineTo(0.44 * s, 0.68 * s);
            tick.lineTo(0.73 * s, 0.34 * s);
            p.drawPath(tick);
            break;
        }
        case Mark::Error:
            p.setPen(stroke);
            p.drawLine(QPointF(0.32 * s, 0.32 * s), QPointF(0.68 * s, 0.68 * s));
            p.drawLine(QPointF(0.68 * s, 0.32 * s), QPointF(0.32 * s, 0.68 * s));
            break;
        case Mark::Ask: {
            p.setPen(stroke);
            QPainterPath hook;
            const QRectF bow(0.35 * s, 0.20 * s, 0.30 * s, 0.28 * s);
            // arcMoveTo starts the path on the arc; without it a line would run there from the
            // origin. Angles count anticlockwise from three o'clock, so a sweep of -230 goes
            // clockwise from 160 over the top to -70, at the lower right. The curve then leads
            // down to the centre line.
            hook.arcMoveTo(bow, 160);
            hook.arcTo(bow, 160, -230);
            hook.quadTo(0.5 * s, 0.52 * s, 0.5 * s, 0.60 * s);
            p.drawPath(hook);
            // Back to a plain filled shape for the dot, as the stroke pen would enlarge it.
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(0.5 * s, 0.77 * s), 0.065 * s, 0.065 * s);
            break;
        }
    }
    return img;
}

// A quality of -1 leaves the choice to Qt's default for the format.
bool save(const QImage& img, const QString& path, const char* format, int quality = -1) {
    if (!img.save(path, format, quality)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// An ICNS container with one 'ic07' entry: a 128x128 PNG.
bool save_icns(const QImage& img, const QString& path) {
    // The PNG is encoded in memory first because its size must be written ahead of it. The caller
    // must pass a 128x128 image, as the size is not checked here.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!img.save(&buffer, "PNG")) return false;
    // ICNS stores its lengths with the highest byte first, whatever the byte order of the machine.
    auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToBigEndian(v, b.data());
        return b;
    };
    // Both lengths include their own 8-byte header of type and length. A PNG of 5000 bytes gives
    // an entry of 5008 and a file of 5016.
    const quint32 entry_len = 8 + quint32(png.size());
    QByteArray icns = QByteArrayLiteral("icns") + be32(8 + entry_len) + QByteArrayLiteral("ic07") +
                      be32(entry_len) + png;
    QFile f(path);
    // A short write counts as a failure too, so a truncated icon is reported.
    if (!f.open(QIODevice::WriteOnly) || f.write(icns) != icns.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt takes the options it knows out of argc and argv, so the arguments are counted only after
    // this line.
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_images <resource dir>\n");
        return 2;
    }
    const QString res = QString::fromLocal8Bit(argv[argc - 1]);
    const QString img = res + QStringLiteral("/img/");
    const QString icons = res + QStringLiteral("/messagebox/icons/");
    // The chain stops at the first failure, and files written before it stay in place. The target
    // folders must already exist, since saving does not create them. The logo loses its alpha
    // channel before it becomes a JPEG, which changes nothing visible because its background is
    // opaque.
    bool ok = save(logo(256, false).convertToFormat(QImage::Format_RGB32),
                   img + QStringLiteral("logo.jpg"), "JPG", 90) &&
              save(logo(200, true), img + QStringLiteral("logo-trans-no-font.png"), "PNG") &&
              save_icns(logo(128, false), img + QStringLiteral("logo.icns")) &&
              save(not_found(240), img + QStringLiteral("not-found-image.jpg"), "JPG", 90) &&
              save(icon(Mark::Info, QColor(0x2f, 0x80, 0xed)),
                   icons + QStringLiteral("info-icon.png"), "PNG") &&
              save(icon(Mark::Ok, QColor(0x2e, 0xa0, 0x5a)), icons + QStringLiteral("ok-icon.png"),
                   "PNG") &&
              save(icon(Mark::Error, QColor(0xd9, 0x3c, 0x2f)),
                   icons + QStringLiteral("error-icon.png"), "PNG") &&
              save(icon(Mark::Ask, QColor(0x2f, 0x80, 0xed)),
                   icons + QStringLiteral("ask-icon.png"), "PNG");
    // Exit code 1 means that a picture could not be written, 2 that the folder argument was not
    // given.
    return ok ? 0 : 1;
}

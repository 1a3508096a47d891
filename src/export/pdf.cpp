#include "export/pdf.h"

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QImage>
#include <QImageReader>
#include <QPaintDevice>
#include <QString>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <zlib.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "core/errors.h"
#include "core/utils.h"
#include "export/pdf_writer.h"
#include "export/picture.h"
#include "export/writer_common.h"

namespace fs = std::filesystem;

namespace {

const QString kFamily = QStringLiteral("SimSun");

// The colour of links, as the DOCX and EPUB readers show them.
constexpr unsigned kLinkColour = 0x0563C1;

std::mutex g_font_mutex;
// The family name inside the built-in font file; set once it is registered.
QString g_builtin_family;

// What the built-in font lacks, in this order: Hebrew, Arabic and punctuation; emoji and
// symbols; rarer CJK blocks (Extension A, then B and beyond); then a font with a glyph for
// nearly every character of the Basic Multilingual Plane and of the newer emoji. These are
// Debian's fonts-dejavu-core, fonts-symbola, fonts-hanazono and fonts-unifont; a family that
// is missing is passed over.
// They are only recommended by the package: on a machine without them the system's own
// fallback draws the rest (for emoji, often a colour bitmap font).
QStringList g_fallback_families = {
    QStringLiteral("DejaVu Sans"), QStringLiteral("Symbola"), QStringLiteral("HanaMinA"),
    QStringLiteral("HanaMinB"),    QStringLiteral("Unifont"), QStringLiteral("Unifont Upper"),
};

struct ParagraphStyle {
    double font_size;
    double leading;
    double space_before;
    double space_after;
    Qt::Alignment alignment;
};

// The stock styles' proportions, with SimSun at the sizes the documents use.
ParagraphStyle style_of(PdfDocument::Style style) {
    switch (style) {
        case PdfDocument::Style::Title:
            return {12, 22, 0, 6, Qt::AlignHCenter};
        case PdfDocument::Style::Heading2:
            return {10, 18, 12, 6, Qt::AlignLeft};
        case PdfDocument::Style::BodyText:
            break;
    }
    return {10, 12, 6, 0, Qt::AlignLeft};
}

}  // namespace

QFont pdf_font(PdfDocument::Style style) {
    register_pdf_font();
    QStringList families;
    {
        std::lock_guard lock(g_font_mutex);
        // The file's own family name: a list of families does not go through substitutions.
        families = QStringList{g_builtin_family} + g_fallback_families;
    }
    QFont font;
    font.setFamilies(families);
    font.setPointSizeF(style_of(style).font_size);
    return font;
}

QStringList set_pdf_fallback_families(QStringList families) {
    std::lock_guard lock(g_font_mutex);
    std::swap(families, g_fallback_families);
    return families;
}

void register_pdf_font() {
    // A mutex rather than call_once: a failed attempt must be retried on the next call.
    std::lock_guard lock(g_font_mutex);
    if (!g_builtin_family.isEmpty()) return;
    const fs::path font = open_builtin_font("SimSun.ttf");
    std::error_code ec;
    if (!fs::is_regular_file(font, ec)) {
        throw ExportError("字体文件不存在: " + path_to_utf8(font));
    }
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(path_to_utf8(font)));
    const QStringList families =
        id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        throw ExportError("字体文件无法加载: " + path_to_utf8(font));
    }
    // The file may name its family otherwise; the documents ask for "SimSun".
    if (!families.contains(kFamily)) QFont::insertSubstitution(kFamily, families.first());
    g_builtin_family = families.contains(kFamily) ? kFamily : families.first();
}

namespace {

// Text is laid out for this device: one dot a point, like the page.
class PointDevice : public QPaintDevice {
public:
    QPaintEngine* paintEngine() const override { return nullptr; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
                return static_cast<int>(PdfDocument::kPageWidth);
            case PdmHeight:
                return static_cast<int>(PdfDocument::kPageHeight);
            case PdmWidthMM:
                return 216;
            case PdmHeightMM:
                return 279;
            case PdmNumColors:
                return INT_MAX;
            case PdmDepth:
                return 32;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return 72;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return static_cast<int>(devicePixelRatioFScale());
        }
        return 0;
    }
};

std::uint16_t be16(const QByteArray& d, qsizetype at) {
    return static_cast<std::uint16_t>((static_cast<uchar>(d[at]) << 8) |
                                      static_cast<uchar>(d[at + 1]));
}

std::uint32_t be32(const QByteArray& d, qsizetype at) {
    return (static_cast<std::uint32_t>(be16(d, at)) << 16) | be16(d, at + 2);
}

struct EncodedPicture {
    enum class Kind { None, Jpeg, Png } kind = Kind::None;
    int width = 0, height = 0, components = 0;
    QByteArray data;  // the JPEG file, or the PNG's joined pixel data
};

// A baseline or progressive JPEG of 8-bit grey or YCbCr samples that reads to its end marker
// and whose scan decodes cleanly.
EncodedPicture read_jpeg(const QByteArray& file) {
    EncodedPicture out;
    if (file.size() < 4 || static_cast<uchar>(file[0]) != 0xFF ||
        static_cast<uchar>(file[1]) != 0xD8) {
        return out;
    }
    // A cut-off download has no end marker; the decoder shows such a file as best it can.
    const QByteArray tail = file.right(64);
    if (!tail.contains(QByteArray("\xFF\xD9", 2))) return out;
    qsizetype at = 2;
    while (at + 4 <= file.size()) {
        if (static_cast<uchar>(file[at]) != 0xFF) return out;
        const uchar marker = static_cast<uchar>(file[at + 1]);
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        const qsizetype length = be16(file, at + 2);
        if (length < 2 || at + 2 + length > file.size()) return out;
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (length < 8) return out;
            const int precision = static_cast<uchar>(file[at + 4]);
            out.height = be16(file, at + 5);
            out.width = be16(file, at + 7);
            out.components = static_cast<uchar>(file[at + 9]);
            if (precision != 8 || out.width == 0 || out.height == 0 ||
                (out.components != 1 && out.components != 3)) {
                return {};
            }
            if (!jpeg_scan_intact(file, out.width, out.height)) return {};
            out.kind = EncodedPicture::Kind::Jpeg;
            out.data = file;
            return out;
        }
        // Lossless, hierarchical or arithmetic-coded frames, or data before any frame.
        if ((marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
             marker != 0xCC) ||
            marker == 0xDA) {
            return out;
        }
        at += 2 + length;
    }
    return out;
}

// A PNG of 8-bit grey or RGB pixels, not interlaced, without transparency, whose chunks all
// check out up to the end chunk.
EncodedPicture read_png(const QByteArray& file) {
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    EncodedPicture out;
    if (!file.startsWith(signature)) return out;
    qsizetype at = 8;
    bool header = false, end = false;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = be32(file, at);
        if (length > static_cast<std::uint32_t>(file.size() - at - 12)) return {};
        const QByteArray type = file.mid(at + 4, 4);
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(file.constData() + at + 4), length + 4);
        if (crc != be32(file, at + 8 + length)) return {};
        const qsizetype body = at + 8;
        if (type == "IHDR") {
            if (length != 13) return {};
            out.width = static_cast<int>(be32(file, body));
            out.height = static_cast<int>(be32(file, body + 4));
            const int depth = static_cast<uchar>(file[body + 8]);
            const int colour = static_cast<uchar>(file[body + 9]);
            const int interlace = static_cast<uchar>(file[body + 12]);
            if (depth != 8 || (colour != 0 && colour != 2) || interlace != 0 || out.width <= 0 ||
                out.height <= 0) {
                return {};
            }
            out.components = colour == 0 ? 1 : 3;
            header = true;
        } else if (type == "tRNS") {
            return {};
        } else if (type == "IDAT") {
            if (!header) return {};
            out.data.append(file.constData() + body, length);
        } else if (type == "IEND") {
            end = true;
            break;
        }
        at += 12 + static_cast<qsizetype>(length);
    }
    if (!header || !end || out.data.isEmpty()) return {};
    // Chunk checksums say nothing of the compressed data: a cut or garbled stream would break
    // the picture in every reader, so it must inflate to exactly its rows.
    if (!png_rows_complete(out.data, 1 + std::uint64_t(out.width) * out.components, out.height)) {
        return {};
    }
    out.kind = EncodedPicture::Kind::Png;
    return out;
}

}  // namespace

PdfDocument::PdfDocument(const fs::path& file) : _file(file) {
    register_pdf_font();
    try {
        _writer = std::make_unique<PdfWriter>(file, kPageWidth, kPageHeight);
    } catch (const ExportError& e) {
        throw ExportError("PDF 文件无法写入: " + path_to_utf8(file) + ": " + e.what());
    }
    _writer->set_creator(QStringLiteral("墨舟"));
    _device = std::make_unique<PointDevice>();
}

PdfDocument::~PdfDocument() {
    if (_finished) return;
    _writer.reset();
    std::error_code ec;
    fs::remove(_file, ec);
}

void PdfDocument::_new_page() {
    _writer->new_page();
    ++_page;
    _y = 0;
    _page_empty = true;
}

void PdfDocument::_reserve(double height) {
    if (_y + height <= kFrameHeight + 1e-6) return;
    if (_page_empty) {
        _y = 0;  // only blank space stands above: drop it rather than leave the frame
    } else {
        _new_page();
    }
}

namespace {

// Lays `text` out in lines of the frame's width.
void lay_out(QTextLayout& layout, Qt::Alignment alignment, double width) {
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
}

bool overflows(const QTextLayout& layout, double width) {
    for (int i = 0; i < layout.lineCount(); ++i)
        if (layout.lineAt(i).naturalTextWidth() > width + 0.5) return true;
    return false;
}

// A line can break only between grapheme clusters, and a cluster can be as long as its writer
// likes (hundreds of emoji joined by ZWJ, a run of leading jamo): one wider than the frame
// gets a zero-width space after each of its code points, so that it wraps instead of leaving
// the page. `moved[i]` is where unit i of `text` went; moved[size] its new end.
QString break_wide_clusters(const QString& text, const QFont& font, QPaintDevice* device,
                            double width, std::vector<int>& moved) {
    const QFontMetricsF metrics(font, device);
    QString out;
    out.reserve(text.size());
    moved.assign(static_cast<std::size_t>(text.size()) + 1, 0);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    int start = 0;
    for (int end = clusters.toNextBoundary(); end != -1; end = clusters.toNextBoundary()) {
        const QStringView cluster = QStringView(text).mid(start, end - start);
        const bool wide =
            cluster.size() > 1 && metrics.horizontalAdvance(cluster.toString()) > width;
        for (int i = start; i < end; ++i) {
            moved[static_cast<std::size_t>(i)] = static_cast<int>(out.size());
            out += text[i];
            const bool code_point_ends = !(text[i].isHighSurrogate() && i + 1 < end);
            if (wide && code_point_ends && i + 1 < end) out += QChar(0x200B);
        }
        start = end;
    }
    moved[static_cast<std::size_t>(text.size())] = static_cast<int>(out.size());
    return out;
}

}  // namespace

void PdfDocument::add_paragraph(std::string_view text, Style style,
                                const std::vector<TextLink>& links) {
    _has_elements = true;
    const ParagraphStyle ps = style_of(style);
    const QFont font = pdf_font(style);
    QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // The links' places in UTF-16 units of the laid out text.
    struct Span {
        int start, end;
        const std::string* address;
    };
    std::vector<Span> spans;
    for (const TextLink& link : links) {
        if (link.start > text.size() || link.size > text.size() - link.start) continue;
        const auto units = [&text](std::size_t bytes) {
            return static_cast<int>(
                QString::fromUtf8(text.data(), static_cast<qsizetype>(bytes)).size());
        };
        const int start = units(link.start);
        const int end = units(link.start + link.size);
        if (end > start) spans.push_back({start, end, &link.address});
    }

    QTextLayout first(qtext, font, _device.get());
    lay_out(first, ps.alignment, kFrameWidth);
    std::optional<QTextLayout> second;
    if (overflows(first, kFrameWidth)) {
        std::vector<int> moved;
        qtext = break_wide_clusters(qtext, font, _device.get(), kFrameWidth, moved);
        for (Span& span : spans) {
            span.start = moved[static_cast<std::size_t>(span.start)];
            span.end = moved[static_cast<std::size_t>(span.end)];
        }
        second.emplace(qtext, font, _device.get());
        lay_out(*second, ps.alignment, kFrameWidth);
    }
    const QTextLayout& layout = second ? *second : first;
    _writer->note_text(qtext);

    // Space before is dropped at the top of a frame.
    if (!_page_empty) _y += ps.space_before;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        const double height = std::max<double>(ps.leading, line.height());
        _reserve(height);
        const double top = kFrameY + _y + (height - line.height()) / 2;
        if (i == 0) _placed_at(kFrameY + _y);
        const int line_start = line.textStart();
        const int line_end = line_start + line.textLength();
        // Links look as they do in the other formats: blue and underlined, so the line is drawn
        // piece by piece where it holds one.
        int drawn = line_start;
        const auto draw = [&](int from, int to) {
            if (to <= from) return;
            const auto runs = from == line_start && to == line_end
                                  ? line.glyphRuns()
                                  : line.glyphRuns(from, to - from);
            for (const QGlyphRun& run : runs) _writer->draw_glyphs(run, QPointF(kFrameX, top));
        };
        for (const Span& span : spans) {
            const int a = std::max(span.start, line_start);
            const int b = std::min(span.end, line_end);
            if (a >= b) continue;
            draw(drawn, a);
            _writer->set_fill_colour(kLinkColour);
            draw(a, b);
            _writer->set_fill_colour(0);
            drawn = b;
            const double x1 = line.cursorToX(a);
            const double x2 = line.cursorToX(b);
            if (x1 == x2) continue;  // only a line break or blanks the line swallowed
            const QRectF area(kFrameX + std::min(x1, x2), top, std::abs(x2 - x1), line.height());
            _writer->fill_rect(QRectF(area.left(), top + line.ascent() + 1, area.width(), 0.6),
                               kLinkColour);
            _writer->add_uri_link(area, *span.address);
        }
        draw(drawn, line_end);
        _layout.push_back({Placed::Kind::Line, _page, QRectF(kFrameX, top, kFrameWidth, height),
                           qtext.mid(line.textStart(), line.textLength()).toStdString()});
        _y += height;
        _page_empty = false;
    }
    _y += ps.space_after;
}

void PdfDocument::add_spacer(double width, double height) {
    _has_elements = true;
    // A spacer that does not fit fills the rest of the frame instead of opening a page.
    const double top = kFrameY + _y;
    _placed_at(top);
    _layout.push_back({Placed::Kind::Spacer, _page, QRectF(kFrameX, top, width, height), {}});
    _y = std::min(_y + height, kFrameHeight);
}

void PdfDocument::_place_picture(int image, double width, double height, const std::string& label) {
    const QRectF target(kFrameX + (kFrameWidth - width) / 2, kFrameY + _y, width, height);
    _placed_at(target.top());
    _writer->draw_image(image, target);
    _layout.push_back({Placed::Kind::Picture, _page, target, label});
    _y += height;
    _page_empty = false;
}

void PdfDocument::add_picture(const QImage& image, double width, double height,
                              const std::string& label, bool lossless) {
    _has_elements = true;
    _reserve(height);
    // The JPEG quality of pictures that were JPEG already and had to be decoded.
    constexpr int kJpegQuality = 90;
    _place_picture(_writer->add_image(image, lossless ? 0 : kJpegQuality), width, height, label);
}

bool PdfDocument::add_picture_file(const fs::path& file, double width, double height,
                                   const std::string& label) {
    QFile in(QString::fromStdString(path_to_utf8(file)));
    if (!in.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = in.readAll();
    EncodedPicture picture = read_jpeg(bytes);
    if (picture.kind == EncodedPicture::Kind::None) picture = read_png(bytes);
    if (picture.kind == EncodedPicture::Kind::None) return false;
    _has_elements = true;
    _reserve(height);
    const int image =
        picture.kind == EncodedPicture::Kind::Jpeg
            ? _writer->add_jpeg(picture.data, picture.width, picture.height, picture.components)
            : _writer->add_png_data(picture.data, picture.width, picture.height,
                                    picture.components);
    _place_picture(image, width, height, label);
    return true;
}

int PdfDocument::add_bookmark(const std::string& title, int parent, bool open) {
    const int item =
        _writer->add_outline_item(QString::fromStdString(title), parent < 0 ? 0 : parent, open);
    const bool nested = parent > 0 && parent <= static_cast<int>(_bookmarks.size());
    _bookmarks.push_back(
        {title, nested ? _bookmarks[static_cast<std::size_t>(parent - 1)].depth + 1 : 0});
    _pending_bookmarks.push_back(item);
    return item;
}

void PdfDocument::add_contents(const std::string& heading) {
    if (_bookmarks.empty()) return;
    page_break();
    const int first = _page;
    add_paragraph(heading, Style::Title);
    constexpr double kLeading = 16;
    constexpr double kIndent = 14;
    // How many pages the contents take, known before any number is drawn: the body's pages
    // come after them.
    const auto lines = static_cast<long>(_bookmarks.size());
    const long first_lines = static_cast<long>((kFrameHeight - _y) / kLeading);
    const long per_page = static_cast<long>(kFrameHeight / kLeading);
    const long pages =
        1 + (lines > first_lines ? (lines - first_lines + per_page - 1) / per_page : 0);

    const QFont font = pdf_font(Style::BodyText);
    const QFontMetricsF metrics(font, _device.get());
    auto draw = [&](const QString& text, double x, double top) {
        _writer->note_text(text);
        QTextLayout layout(text, font, _device.get());
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        if (line.isValid()) line.setLineWidth(kFrameWidth);
        layout.endLayout();
        if (!line.isValid()) return;
        const QPointF origin(x, top + (kLeading - line.height()) / 2);
        for (const QGlyphRun& run : line.glyphRuns()) _writer->draw_glyphs(run, origin);
    };
    for (const Bookmark& b : _bookmarks) {
        _reserve(kLeading);
        const double top = kFrameY + _y;
        const QString number = QString::number(b.page + 1 + pages);
        const double number_width = metrics.horizontalAdvance(number);
        const double indent = kIndent * std::min(b.depth, 4);
        QString title = QString::fromStdString(b.title);
        title.replace(u'\n', u' ');
        title = metrics.elidedText(title, Qt::ElideRight,
                                   kFrameWidth - indent - number_width - 2 * kIndent);
        draw(title, kFrameX + indent, top);
        draw(number, kFrameX + kFrameWidth - number_width, top);
        const QRectF rect(kFrameX, top, kFrameWidth, kLeading);
        _writer->add_link(rect, b.page, b.top);
        _layout.push_back(
            {Placed::Kind::Line, _page, rect, title.toStdString() + ' ' + number.toStdString()});
        _y += kLeading;
        _page_empty = false;
    }
    _writer->set_front_pages(first);
}

void PdfDocument::_placed_at(double top) {
    for (const int item : _pending_bookmarks) {
        _writer->set_outline_destination(item, _page, top);
        _bookmarks[static_cast<std::size_t>(item - 1)].page = _page;
        _bookmarks[static_cast<std::size_t>(item - 1)].top = top;
    }
    _pending_bookmarks.clear();
}

void PdfDocument::page_break() {
    if (!_page_empty) _new_page();
}

void PdfDocument::finish() {
    if (_finished) return;
    _finished = true;
    std::string reason;
    try {
        _writer->finish();
    } catch (const ExportError& e) {
        reason = e.what();
    }
    _writer.reset();
    std::error_code ec;
    if (reason.empty() && !fs::is_regular_file(_file, ec)) reason = "写入时出错";
    if (!reason.empty()) {
        fs::remove(_file, ec);
        throw ExportError("PDF 文件无法写入: " + path_to_utf8(_file) + ": " + reason);
    }
}

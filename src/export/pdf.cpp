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
#include <QRawFont>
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
#include <map>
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
#include "export/sfnt.h"
#include "export/writer_common.h"

namespace fs = std::filesystem;

namespace {

const QString kFamily = QStringLiteral("SimSun");

// The colour of links, as the DOCX and EPUB readers show them.
constexpr unsigned kLinkColour = 0x0563C1;

std::mutex g_font_mutex;
// The family name inside the built-in font file; set once it is registered.
QString g_builtin_family;

// What the built-in font lacks, in this order: Hebrew, Arabic and punctuation; emoji (in
// colour, which alone joins emoji sequences such as a skin tone or a family into one picture)
// and symbols; rarer CJK blocks (Extension A, then B and beyond); the scripts of South and
// South-East Asia, Syriac and Thaana, each with its shaping; then a font with a glyph for nearly
// every character of the Basic Multilingual Plane and of the newer emoji. These are Debian's
// fonts-dejavu-core, fonts-noto-color-emoji, fonts-symbola, fonts-hanazono, fonts-noto-core and
// fonts-unifont; a family that is missing is passed over.
// They are only recommended by the package: on a machine without them the system's own
// fallback draws the rest.
QStringList g_fallback_families = {
    QStringLiteral("DejaVu Sans"),
    QStringLiteral("Noto Color Emoji"),
    QStringLiteral("Symbola"),
    QStringLiteral("HanaMinA"),
    QStringLiteral("HanaMinB"),
    QStringLiteral("Noto Sans Devanagari"),
    QStringLiteral("Noto Sans Bengali"),
    QStringLiteral("Noto Sans Gurmukhi"),
    QStringLiteral("Noto Sans Gujarati"),
    QStringLiteral("Noto Sans Oriya"),
    QStringLiteral("Noto Sans Tamil"),
    QStringLiteral("Noto Sans Telugu"),
    QStringLiteral("Noto Sans Kannada"),
    QStringLiteral("Noto Sans Malayalam"),
    QStringLiteral("Noto Sans Sinhala"),
    QStringLiteral("Noto Sans Khmer"),
    QStringLiteral("Noto Sans Syriac"),
    QStringLiteral("Noto Sans Thaana"),
    QStringLiteral("Unifont"),
    QStringLiteral("Unifont Upper"),
};

// Per fallback family: the family of its copy that names the scripts it covers (see
// font_naming_its_scripts), empty when it needs none or is missing.
std::map<QString, QString> g_shaped_copies;
// The built-in family and the fallback families; the same with each family's copy. Empty
// until first asked for: registering the copies takes a good part of a second.
QStringList g_chain, g_shaped_chain;

// Whether the text holds letters of a script that Qt draws only with a font naming it.
bool needs_shaping_fonts(QStringView text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x0700 && u <= 0x07FF) || (u >= 0x0860 && u <= 0x086F) ||
               (u >= 0x0900 && u <= 0x0DFF) || (u >= 0x1780 && u <= 0x17FF) ||
               (u >= 0x19E0 && u <= 0x19FF) || (u >= 0x1CD0 && u <= 0x1CFF) ||
               (u >= 0xA8E0 && u <= 0xA8FF);
    });
}

QString shaped_copy(const QString& family) {
    const auto known = g_shaped_copies.find(family);
    if (known != g_shaped_copies.end()) return known->second;
    QString copy;
    const QRawFont raw = QRawFont::fromFont(QFont(family));
    if (raw.isValid() && raw.familyName() == family) {
        const QByteArray data = font_naming_its_scripts(raw, family + QStringLiteral(" Shaped"));
        const int id = data.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(data);
        if (id >= 0) copy = QFontDatabase::applicationFontFamilies(id).value(0);
    }
    g_shaped_copies.emplace(family, copy);
    return copy;
}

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

QFont pdf_font(PdfDocument::Style style, QStringView text) {
    register_pdf_font();
    QStringList families;
    {
        std::lock_guard lock(g_font_mutex);
        const bool shaped = needs_shaping_fonts(text);
        QStringList& chain = shaped ? g_shaped_chain : g_chain;
        if (chain.isEmpty()) {
            // The file's own family name: a list of families does not go through substitutions.
            chain = QStringList{g_builtin_family};
            for (const QString& family : std::as_const(g_fallback_families)) {
                chain += family;
                // Right after the family, so that it draws only what the family is refused for.
                if (!shaped) continue;
                if (const QString copy = shaped_copy(family); !copy.isEmpty()) chain += copy;
            }
        }
        families = chain;
    }
    QFont font;
    font.setFamilies(families);
    font.setPointSizeF(style_of(style).font_size);
    return font;
}

QStringList set_pdf_fallback_families(QStringList families) {
    std::lock_guard lock(g_font_mutex);
    std::swap(families, g_fallback_families);
    g_chain.clear();
    g_shaped_chain.clear();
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

// The text as laid out, and where each of its UTF-16 units came from in the paragraph.
struct Source {
    QString original;
    QString text;
    // start[i]: where the characters of unit i begin in the original; start[size]: its end. A
    // unit added for the layout stands for none (start[i] == start[i + 1]); units left out
    // belong to the unit before them.
    std::vector<int> start;

    explicit Source(QString paragraph) : original(std::move(paragraph)), text(original) {
        start.resize(static_cast<std::size_t>(text.size()) + 1);
        for (std::size_t i = 0; i < start.size(); ++i) start[i] = static_cast<int>(i);
    }
    // The first unit of the text whose characters begin at or after `unit` of the original.
    int laid_out(int unit) const {
        return static_cast<int>(std::lower_bound(start.begin(), start.end(), unit) - start.begin());
    }
    std::u32string characters(int from, int to) const {
        const int a = start[static_cast<std::size_t>(from)];
        const int b = start[static_cast<std::size_t>(to)];
        std::u32string out;
        out.reserve(static_cast<std::size_t>(b - a));
        for (int i = a; i < b; ++i) {
            const QChar c = original[i];
            if (c.isHighSurrogate() && i + 1 < b && original[i + 1].isLowSurrogate()) {
                out += QChar::surrogateToUcs4(c, original[i + 1]);
                ++i;
            } else {
                out += c.unicode();
            }
        }
        return out;
    }
};

bool stacking_mark(char32_t c) {
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing;
}

// More marks than this on one letter are kept in the text but not drawn: each stacks on the
// one before, and thousands would climb off the page. (Text in the stream-safe form of the
// Unicode normalization forms has at most 30 in a row.)
constexpr int kDrawnMarks = 30;

void leave_out_piled_marks(Source& source) {
    const QString& text = source.text;
    bool piled = false;
    for (int i = 0, run = 0; i < text.size() && !piled; ++i) {
        run = stacking_mark(text[i].unicode()) ? run + 1 : 0;
        piled = run > kDrawnMarks;
    }
    if (!piled) return;
    QString kept;
    std::vector<int> start;
    int run = 0;
    for (int i = 0; i < text.size();) {
        const bool pair =
            text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        const int units = pair ? 2 : 1;
        run = stacking_mark(c) ? run + 1 : 0;
        if (run <= kDrawnMarks) {
            for (int k = 0; k < units; ++k) {
                kept += text[i + k];
                start.push_back(source.start[static_cast<std::size_t>(i + k)]);
            }
        }
        i += units;
    }
    start.push_back(source.start.back());
    source.text = kept;
    source.start = std::move(start);
}

// A line can break only between grapheme clusters, and a cluster can be as long as its writer
// likes (hundreds of emoji joined by ZWJ, a run of leading jamo): one wider than the frame
// gets a zero-width space after each of its code points, so that it wraps instead of leaving
// the page.
void break_wide_clusters(Source& source, const QFont& font, QPaintDevice* device, double width) {
    const QString& text = source.text;
    const QFontMetricsF metrics(font, device);
    QString out;
    out.reserve(text.size());
    std::vector<int> start;
    start.reserve(static_cast<std::size_t>(text.size()) + 1);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    int first = 0;
    for (int end = clusters.toNextBoundary(); end != -1; end = clusters.toNextBoundary()) {
        const QStringView cluster = QStringView(text).mid(first, end - first);
        const bool wide =
            cluster.size() > 1 && metrics.horizontalAdvance(cluster.toString()) > width;
        for (int i = first; i < end; ++i) {
            out += text[i];
            start.push_back(source.start[static_cast<std::size_t>(i)]);
            const bool code_point_ends = !(text[i].isHighSurrogate() && i + 1 < end);
            if (wide && code_point_ends && i + 1 < end) {
                out += QChar(0x200B);
                start.push_back(source.start[static_cast<std::size_t>(i + 1)]);
            }
        }
        first = end;
    }
    start.push_back(source.start.back());
    source.text = out;
    source.start = std::move(start);
}

// What one line draws: its glyph runs, which characters each glyph is drawn for, and for a
// line whose glyphs are not one a character, where they put ink (relative to the line).
struct LineGlyphs {
    std::vector<QGlyphRun> runs;
    std::vector<std::vector<GlyphCluster>> clusters;  // per run
    std::vector<std::vector<int>> starts;             // per cluster: where its text starts
    QRectF ink;
};

// The usual line: left to right, one glyph a character, each the glyph its font's character
// map gives (no ligature, no reordering, no character left out or added).
bool one_glyph_a_character(const QTextLine& line, const Source& source, LineGlyphs& out) {
    const int from = line.textStart();
    const int to = from + line.textLength();
    const QString& text = source.text;
    for (int i = from; i < to; ++i) {
        if (source.start[static_cast<std::size_t>(i) + 1] -
                source.start[static_cast<std::size_t>(i)] !=
            1)
            return false;
    }
    const QList<QGlyphRun> runs = line.glyphRuns();
    int at = from;
    std::vector<quint32> expected;
    for (const QGlyphRun& run : runs) {
        if (run.flags() & QGlyphRun::RightToLeft) return false;
        const QList<quint32> glyphs = run.glyphIndexes();
        std::vector<GlyphCluster> clusters;
        clusters.reserve(static_cast<std::size_t>(glyphs.size()));
        std::vector<int> starts;
        starts.reserve(static_cast<std::size_t>(glyphs.size()));
        int end = at;
        for (qsizetype k = 0; k < glyphs.size(); ++k) {
            if (end >= to) return false;
            starts.push_back(end);
            char32_t c = text[end].unicode();
            if (text[end].isHighSurrogate() && end + 1 < to && text[end + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(text[end], text[end + 1]);
                end += 2;
            } else {
                end += 1;
            }
            clusters.push_back({static_cast<int>(k), 1, std::u32string(1, c)});
        }
        expected.resize(static_cast<std::size_t>(glyphs.size()));
        int mapped = static_cast<int>(expected.size());
        if (!run.rawFont().glyphIndexesForChars(text.constData() + at, end - at, expected.data(),
                                                &mapped) ||
            mapped != glyphs.size() ||
            !std::equal(expected.begin(), expected.end(), glyphs.begin()))
            return false;
        out.runs.push_back(run);
        out.clusters.push_back(std::move(clusters));
        out.starts.push_back(std::move(starts));
        at = end;
    }
    // Blanks at the end of a wrapped line are not drawn.
    for (; at < to; ++at) {
        if (!text[at].isSpace()) return false;
    }
    return true;
}

// Any other line (ligatures, syllables of the Indic scripts, right-to-left text, emoji
// sequences, marks): the glyphs of each run of characters that the shaping drew together, asked
// of the layout character by character. A character that shares its cluster with the next one
// gets only the cluster's first glyph; the cluster's last character gets all of them.
void glyphs_by_cluster(const QTextLine& line, const Source& source, LineGlyphs& out) {
    const int from = line.textStart();
    const int to = from + line.textLength();
    const QString& text = source.text;
    struct Part {
        QList<QGlyphRun> runs;
        int from, to;
    };
    std::vector<Part> parts;
    auto first_glyph = [](const QList<QGlyphRun>& runs, QRawFont& font, quint32& glyph,
                          QPointF& at) {
        for (const QGlyphRun& run : runs) {
            if (run.glyphIndexes().isEmpty()) continue;
            font = run.rawFont();
            glyph = run.glyphIndexes().front();
            at = run.positions().front();
            return true;
        }
        return false;
    };
    QRawFont last_font;
    quint32 last_glyph = 0;
    QPointF last_at;
    bool last_valid = false;
    for (int i = from; i < to;) {
        const int units = text[i].isHighSurrogate() && i + 1 < to ? 2 : 1;
        QList<QGlyphRun> runs = line.glyphRuns(i, units);
        QRawFont font;
        quint32 glyph = 0;
        QPointF at;
        const bool valid = first_glyph(runs, font, glyph, at);
        if (!parts.empty() && valid && last_valid && glyph == last_glyph && at == last_at &&
            font == last_font) {
            parts.back().runs = std::move(runs);
            parts.back().to = i + units;
        } else {
            parts.push_back({std::move(runs), i, i + units});
        }
        last_font = font;
        last_glyph = glyph;
        last_at = at;
        last_valid = valid;
        i += units;
    }

    // Consecutive clusters of one font and direction make one run.
    QList<quint32> glyphs;
    QList<QPointF> positions;
    auto flush = [&] {
        if (out.runs.empty() || glyphs.isEmpty()) return;
        out.runs.back().setGlyphIndexes(glyphs);
        out.runs.back().setPositions(positions);
        glyphs.clear();
        positions.clear();
    };
    for (const Part& part : parts) {
        bool text_given = false;
        for (const QGlyphRun& run : part.runs) {
            const QList<quint32> g = run.glyphIndexes();
            if (g.isEmpty()) continue;
            const QGlyphRun::GlyphRunFlags direction = run.flags() & QGlyphRun::RightToLeft;
            if (out.runs.empty() || !(out.runs.back().rawFont() == run.rawFont()) ||
                out.runs.back().flags() != direction) {
                flush();
                QGlyphRun next;
                next.setRawFont(run.rawFont());
                next.setFlags(direction);
                out.runs.push_back(next);
                out.clusters.emplace_back();
                out.starts.emplace_back();
            }
            std::vector<GlyphCluster>& clusters = out.clusters.back();
            const int first = static_cast<int>(glyphs.size());
            // A cluster drawn in two fonts has its text with its first glyphs.
            std::u32string text =
                text_given ? std::u32string() : source.characters(part.from, part.to);
            text_given = true;
            clusters.push_back({first, static_cast<int>(g.size()), std::move(text)});
            out.starts.back().push_back(part.from);
            glyphs += g;
            positions += run.positions();
        }
    }
    flush();

    for (const QGlyphRun& run : out.runs) {
        const QRawFont raw = run.rawFont();
        if (raw.fontTable("head").isEmpty()) continue;  // Qt's stand-in boxes
        const QList<quint32> g = run.glyphIndexes();
        const QList<QPointF> p = run.positions();
        for (qsizetype k = 0; k < g.size() && k < p.size(); ++k) {
            const QRectF box = raw.boundingRect(g[k]).translated(p[k]);
            if (!box.isEmpty()) out.ink = out.ink.isNull() ? box : out.ink.united(box);
        }
    }
}

LineGlyphs line_glyphs(const QTextLine& line, const Source& source) {
    LineGlyphs out;
    if (one_glyph_a_character(line, source, out)) return out;
    out = LineGlyphs();
    glyphs_by_cluster(line, source, out);
    return out;
}

// A link's text, from `start` to `end` in units of the text as laid out.
struct LinkSpan {
    int start, end;
    const std::string* address;
};

// Draws the line's glyphs; the clusters whose text lies in a link in the link colour.
void draw_line(PdfWriter& writer, const LineGlyphs& line, QPointF origin,
               const std::vector<LinkSpan>& links, unsigned link_colour) {
    const auto linked = [&links](int at) {
        return std::any_of(links.begin(), links.end(),
                           [at](const LinkSpan& l) { return at >= l.start && at < l.end; });
    };
    for (std::size_t i = 0; i < line.runs.size(); ++i) {
        const QGlyphRun& run = line.runs[i];
        const std::vector<GlyphCluster>& clusters = line.clusters[i];
        const std::vector<int>& starts = line.starts[i];
        if (links.empty() || starts.size() != clusters.size()) {
            writer.draw_glyphs(run, origin, clusters);
            continue;
        }
        const QList<quint32> glyphs = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        // Consecutive clusters in or out of a link are drawn as one piece.
        for (std::size_t c = 0; c < clusters.size();) {
            const bool in_link = linked(starts[c]);
            std::size_t e = c;
            while (e < clusters.size() && linked(starts[e]) == in_link) ++e;
            const int first = clusters[c].first;
            const int last = clusters[e - 1].first + clusters[e - 1].count;
            QGlyphRun piece = run;
            piece.setGlyphIndexes(glyphs.mid(first, last - first));
            piece.setPositions(positions.mid(first, last - first));
            std::vector<GlyphCluster> part(clusters.begin() + static_cast<std::ptrdiff_t>(c),
                                           clusters.begin() + static_cast<std::ptrdiff_t>(e));
            for (GlyphCluster& g : part) g.first -= first;
            if (in_link) writer.set_fill_colour(link_colour);
            writer.draw_glyphs(piece, origin, part);
            if (in_link) writer.set_fill_colour(0);
            c = e;
        }
    }
}

}  // namespace

void PdfDocument::add_paragraph(std::string_view text, Style style,
                                const std::vector<TextLink>& links) {
    _has_elements = true;
    const ParagraphStyle ps = style_of(style);
    Source source(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    const QFont font = pdf_font(style, source.text);
    leave_out_piled_marks(source);
    // The links' places in UTF-16 units of the paragraph.
    std::vector<LinkSpan> spans;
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

    QTextLayout first(source.text, font, _device.get());
    lay_out(first, ps.alignment, kFrameWidth);
    std::optional<QTextLayout> second;
    if (overflows(first, kFrameWidth)) {
        break_wide_clusters(source, font, _device.get(), kFrameWidth);
        second.emplace(source.text, font, _device.get());
        lay_out(*second, ps.alignment, kFrameWidth);
    }
    // From here on, in units of the text as laid out.
    for (LinkSpan& span : spans) {
        span.start = source.laid_out(span.start);
        span.end = source.laid_out(span.end);
    }
    const QTextLayout& layout = second ? *second : first;
    const QString& qtext = source.text;

    // Space before is dropped at the top of a frame.
    if (!_page_empty) _y += ps.space_before;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        const LineGlyphs glyphs = line_glyphs(line, source);
        double height = std::max<double>(ps.leading, line.height());
        // Ink beyond the line's own height (a letter under many marks, a tall stack of an
        // Indic syllable) gets room of its own, as far as the frame has it.
        double above = 0;
        if (!glyphs.ink.isNull()) {
            const double spare = (height - line.height()) / 2;
            above = std::max(0.0, -glyphs.ink.top() - spare);
            const double below = std::max(0.0, glyphs.ink.bottom() - line.height() - spare);
            above = std::clamp(above, 0.0, kFrameHeight - height);
            height = std::min(kFrameHeight, height + above + below);
        }
        _reserve(height);
        const double top = kFrameY + _y + above +
                           (std::max<double>(ps.leading, line.height()) - line.height()) / 2;
        if (i == 0) _placed_at(kFrameY + _y);
        // Links look as they do in the other formats: blue and underlined.
        draw_line(*_writer, glyphs, QPointF(kFrameX, top), spans, kLinkColour);
        const int line_start = line.textStart();
        const int line_end = line_start + line.textLength();
        for (const LinkSpan& span : spans) {
            const int a = std::max(span.start, line_start);
            const int b = std::min(span.end, line_end);
            if (a >= b) continue;
            const double x1 = line.cursorToX(a);
            const double x2 = line.cursorToX(b);
            if (x1 == x2) continue;  // only a line break or blanks the line swallowed
            const QRectF area(kFrameX + std::min(x1, x2), top, std::abs(x2 - x1), line.height());
            _writer->fill_rect(QRectF(area.left(), top + line.ascent() + 1, area.width(), 0.6),
                               kLinkColour);
            _writer->add_uri_link(area, *span.address);
        }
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
        const Source source(text);
        QTextLayout layout(text, pdf_font(Style::BodyText, text), _device.get());
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        if (line.isValid()) line.setLineWidth(kFrameWidth);
        layout.endLayout();
        if (!line.isValid()) return;
        const QPointF origin(x, top + (kLeading - line.height()) / 2);
        draw_line(*_writer, line_glyphs(line, source), origin, {}, 0);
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

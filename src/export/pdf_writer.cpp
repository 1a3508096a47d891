/*
 * Writes a PDF to disk object by object: _reserve hands out numbers, and _begin_object notes the
 * offset that finish() puts into the cross-reference table. Drawing calls collect operators in
 * _content and note the fonts, images and links used, which _end_page turns into page objects.
 * Fonts gather glyph codes across pages, so they are written in finish(), after the last page.
 * Callers measure y down from the page's top, the file up from its bottom, hence the subtractions
 * from _height. A write error is remembered and thrown by finish().
 */
#include "export/pdf_writer.h"

#include <QBuffer>
#include <QChar>
#include <QDateTime>
#include <QGlyphRun>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QTimeZone>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include "core/errors.h"
#include "export/sfnt.h"
#include "export/writer_common.h"

namespace fs = std::filesystem;

namespace {

// Type 3 fonts take one-byte codes: a font without TrueType outlines is split into parts of
// this many glyphs.
constexpr std::size_t kType3Part = 255;

// Fixed notation, because PDF numbers have no exponent form. With three decimals 12.5 is first
// printed as 12.500 and then cut back to 12.5, and 3.000 becomes 3.
void append_number(std::string& out, double v, int precision = 3) {
    // So small a value would print as zero at three decimals anyway. Setting it to 0 also drops
    // the sign: -0.0002 gives 0, not -0.
    if (std::fabs(v) < 0.0005) v = 0;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    // A number too long for the buffer is written as 0, so that the operator after it still finds
    // its operand.
    if (ec != std::errc()) {
        out += '0';
        return;
    }
    // Trailing zeros and a trailing point say nothing.
    char* p = end;
    // Zeros are dropped only behind a decimal point: 100 printed without decimals must stay 100.
    if (std::find(buf, end, '.') != end) {
        while (p > buf && p[-1] == '0') --p;
        if (p > buf && p[-1] == '.') --p;
    }
    out.append(buf, p);
    if (p == buf || (p == buf + 1 && buf[0] == '-')) out += '0';
}

// Twenty-four characters hold a 64-bit number with its sign, so the result needs no check.
void append_int(std::string& out, long long v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Most significant digit first, padded with zeros to `digits`; higher bits are cut off. The value
// 0x2B with four digits gives 002B.
void append_hex(std::string& out, std::uint32_t v, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}

// An indirect reference: ref(7) gives "7 0 R". The generation is 0, as in the object headers of
// _begin_object.
std::string ref(int id) {
    std::string s;
    append_int(s, id);
    s += " 0 R";
    return s;
}

// A text string in UTF-16BE, as the document information takes it.
std::string text_string(const QString& text) {
    // FEFF is the byte order mark that tells a reader the string is UTF-16BE. QString holds UTF-16
    // units already, so a surrogate pair passes through as its two units.
    std::string out = "<FEFF";
    for (const QChar c : text) append_hex(out, c.unicode(), 4);
    out += '>';
    return out;
}

// UTF-16BE hex of one code point, for a text map.
std::string utf16_hex(char32_t c) {
    std::string out;
    // Characters above FFFF take a surrogate pair. For U+1F600, v is F600: its upper bits, 3D,
    // give D83D and its lower ten, 200, give DE00.
    if (c >= 0x10000) {
        const char32_t v = c - 0x10000;
        append_hex(out, 0xD800 + (v >> 10), 4);
        append_hex(out, 0xDC00 + (v & 0x3FF), 4);
    } else {
        append_hex(out, c, 4);
    }
    return out;
}

// A text map from codes of `code_bytes` bytes to the characters in `unicode` (code i + first).
std::string to_unicode_cmap(const std::vector<std::u32string>& unicode, std::uint32_t first,
                            int code_bytes) {
    std::string out =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n";
    out += code_bytes == 1 ? "<00> <FF>\n" : "<0000> <FFFF>\n";
    out += "endcodespacerange\n";
    std::vector<std::pair<std::uint32_t, const std::u32string*>> entries;
    // A code without text gets no entry. The entries point into `unicode`, which must stay
    // unchanged until the map is written.
    for (std::size_t i = 0; i < unicode.size(); ++i) {
        if (!unicode[i].empty())
            entries.emplace_back(first + static_cast<std::uint32_t>(i), &unicode[i]);
    }
    // A bfchar block may hold at most 100 entries: 250 of them are written in blocks of 100, 100
    // and 50.
    for (std::size_t i = 0; i < entries.size(); i += 100) {
        const std::size_t n = std::min<std::size_t>(100, entries.size() - i);
        append_int(out, static_cast<long long>(n));
        out += " beginbfchar\n";
        for (std::size_t k = i; k < i + n; ++k) {
            out += '<';
            append_hex(out, entries[k].first, 2 * code_bytes);
            out += "> <";
            // One code may stand for several characters, as with a ligature. Two-byte code 5 drawn
            // for "fi" is written as <0005> <00660069>.
            for (const char32_t ch : *entries[k].second) out += utf16_hex(ch);
            out += ">\n";
        }
        out += "endbfchar\n";
    }
    out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return out;
}

// The dictionary of a picture of 8-bit samples, before its filter.
std::string image_dict(int width, int height, bool grey) {
    // Begins with a space and has no angle brackets: _write_stream puts the text straight after
    // "<<" and closes the dictionary itself.
    std::string dict = " /Type /XObject /Subtype /Image /Width ";
    append_int(dict, width);
    dict += " /Height ";
    append_int(dict, height);
    dict += grey ? " /ColorSpace /DeviceGray" : " /ColorSpace /DeviceRGB";
    dict += " /BitsPerComponent 8";
    return dict;
}

// compressBound gives the largest size the packed data can take, so the buffer is big enough for
// any input. compress2 sets `bound` to the size really used, to which the result is then cut.
std::string deflate(const char* data, std::size_t size, int level) {
    uLongf bound = compressBound(static_cast<uLong>(size));
    std::string out(bound, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                  reinterpret_cast<const Bytef*>(data), static_cast<uLong>(size), level) != Z_OK) {
        throw ExportError("PDF 数据压缩失败");
    }
    out.resize(bound);
    return out;
}

}  // namespace

// One font of the document with the codes given out so far. codes, by_char, by_text and any
// describe the same assignment and grow together in code(), so a code must not be added in any
// other way. The codes become final when finish() writes the font.
struct PdfWriter::Font {
    std::shared_ptr<const SfntFont> sfnt;
    int index = 0;
    // Each code is a glyph and the characters it is drawn for, so that the text map gives back
    // what the text held there: the same glyph drawn for other characters (a ligature's letters
    // and the ligature itself, a letter and its compatibility form) takes another code.
    struct Code {
        std::uint32_t glyph;
        std::u32string text;
    };
    // The entry at index 0 belongs to code 1. Code 0 is never given out here, which leaves it free
    // to mean "none".
    std::vector<Code> codes;                                   // by code - 1
    std::unordered_map<std::uint64_t, std::uint32_t> by_char;  // glyph << 21 | character
    std::map<std::pair<std::uint32_t, std::u32string>, std::uint32_t> by_text;  // other texts
    std::unordered_map<std::uint32_t, std::uint32_t> any;  // glyph → its first code
    std::uint32_t limit = 0xFFFF;                          // two-byte codes
    std::vector<int> ids;  // Type0: one object; Type 3: one per part
    QRawFont outlines;     // Type 3 only: the font at one unit a pixel, for the glyph paths
    // The values are picture numbers as add_image returns them, not object numbers.
    std::unordered_map<std::uint32_t, int> pictures;  // bitmap glyph → its picture

    // The code of `glyph` drawn for `text`; 0 when the codes are used up.
    std::uint32_t code(std::uint32_t glyph, const std::u32string& text) {
        std::uint32_t* slot;
        if (text.size() == 1) {
            // 21 bits hold any Unicode code point (the highest is 10FFFF), so glyph and character
            // cannot overlap in the key. Glyph 5 drawn for U+0041 gives 5 * 2097152 + 65 =
            // 10485825.
            slot = &by_char[static_cast<std::uint64_t>(glyph) << 21 | text.front()];
        } else {
            slot = &by_text[{glyph, text}];
        }
        // A lookup of a new pair leaves 0 in the map, meaning no code yet. The code is the list's
        // size after the push, so the first is 1. Once the limit is reached the slot stays 0, and
        // the caller has to find another way.
        if (*slot == 0 && codes.size() < limit) {
            codes.push_back({glyph, text});
            *slot = static_cast<std::uint32_t>(codes.size());
            any.emplace(glyph, *slot);
        }
        return *slot;
    }
    // Some code of `glyph`, for glyphs whose text is given apart.
    std::uint32_t any_code(std::uint32_t glyph) {
        // Taking a code the glyph already has saves codes; its text may not fit here, which does
        // no harm where marked content gives the text. A new glyph gets the character the font
        // maps to it, or empty text when there is none.
        if (const auto it = any.find(glyph); it != any.end()) return it->second;
        const char32_t c = sfnt->unicode_of(glyph);
        return code(glyph, c != 0 ? std::u32string(1, c) : std::u32string());
    }
};

PdfWriter::PdfWriter(const fs::path& file, double page_width, double page_height)
    : _width(page_width), _height(page_height) {
    // fopen need not set errno when it fails, so it is cleared first and EIO stands in if it is
    // still 0.
    errno = 0;
    _out = std::fopen(file.c_str(), "wb");
    if (!_out) {
        throw ExportError(
            system_error_text(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
    }
    // 262144 bytes of buffer. setvbuf has to come before the first write, and the stream uses
    // _buffer until it is closed, so the vector must not be resized in between.
    _buffer.resize(1 << 18);
    std::setvbuf(_out, _buffer.data(), _IOFBF, _buffer.size());
    // The second line is a comment of four bytes above 127, by which other programs can tell that
    // the file is binary.
    _write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    // Reserved now and written in finish(): every page names the page tree as its parent long
    // before the list of pages is complete.
    _pages_id = _reserve();
    _info_id = _reserve();
}

PdfWriter::~PdfWriter() {
    // Closes the file when finish() did not get that far. This happens before the members are
    // destroyed, as the stream may still flush from _buffer.
    if (_out) std::fclose(_out);
}

void PdfWriter::set_creator(const QString& creator) { _creator = creator; }

// The new size is the object's number, so numbers start at 1 and object n has its offset at index
// n - 1. The 0 is a placeholder: a reserved object must be written before finish() prints the
// table.
int PdfWriter::_reserve() {
    _offsets.push_back(0);
    return static_cast<int>(_offsets.size());
}

void PdfWriter::_write(const char* data, std::size_t size) {
    if (size == 0) return;
    errno = 0;
    // The first error is the one kept, and finish() throws it; writing goes on until then. _offset
    // counts the bytes handed over, buffered or not, so it is the position in the file that the
    // next object will have.
    if (std::fwrite(data, 1, size, _out) != size && _write_errno == 0) {
        _write_errno = errno != 0 ? errno : EIO;
    }
    _offset += size;
}

// Opens an object at the current position. The caller must write its body and "endobj" before
// another object begins, which is why numbers of further objects are reserved and their bodies
// written afterwards.
void PdfWriter::_begin_object(int id) {
    _offsets[static_cast<std::size_t>(id - 1)] = _offset;
    std::string s;
    append_int(s, id);
    s += " 0 obj\n";
    _write(s);
}

// /Length counts the data alone, not the line break before "endstream". `dict` holds entries
// without the enclosing brackets.
void PdfWriter::_write_stream(int id, const std::string& dict, const char* data, std::size_t size) {
    _begin_object(id);
    std::string head = "<<" + dict + " /Length ";
    append_int(head, static_cast<long long>(size));
    head += ">>\nstream\n";
    _write(head);
    _write(data, size);
    _write("\nendstream\nendobj\n");
}

// Packs the data first, because /Length is the packed size. Entries about the unpacked data, such
// as /Length1, are the caller's to add.
void PdfWriter::_write_deflated(int id, std::string dict, const char* data, std::size_t size,
                                int level) {
    const std::string packed = deflate(data, size, level);
    dict += " /Filter /FlateDecode";
    _write_stream(id, dict, packed.data(), packed.size());
}

// Finds or creates the Font for a raw font; null when SfntFont::of gives none, and draw_glyphs
// then draws boxes.
PdfWriter::Font* PdfWriter::_font(const QRawFont& raw) {
    std::shared_ptr<const SfntFont> sfnt = SfntFont::of(raw);
    if (!sfnt) return nullptr;
    // Two different fonts may share a base name, so the address of the SfntFont is part of the
    // key. It cannot come to mean another font, as the Font in the map keeps a share in the
    // SfntFont.
    const std::string key =
        sfnt->base_name() + '|' + std::to_string(reinterpret_cast<std::uintptr_t>(sfnt.get()));
    auto& slot = _fonts[key];
    if (!slot) {
        slot = std::make_unique<Font>();
        slot->sfnt = std::move(sfnt);
        // Counted from 1 in the order of first use. The number names the font in the page
        // resources (F1, F2) and yields its subset prefix.
        slot->index = static_cast<int>(_font_order.size()) + 1;
        if (slot->sfnt->truetype()) {
            // The number is needed at once for the page's resources, though the object is written
            // only in finish(). Parts of a Type 3 font are numbered when draw_glyphs first uses
            // them.
            slot->ids.push_back(_reserve());
        } else {
            slot->outlines = raw;
            slot->outlines.setPixelSize(slot->sfnt->units_per_em());
            slot->limit = UINT32_MAX;  // one-byte codes in as many parts as it takes
        }
        // The plain pointer stays valid because the Font is held by a unique_ptr: the map may move
        // the pointer, not the Font.
        _font_order.push_back(slot.get());
    }
    return slot.get();
}

void PdfWriter::_draw_boxes(const QGlyphRun& run, QPointF origin) {
    const QRawFont raw = run.rawFont();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
    const double size = raw.pixelSize() > 0 ? raw.pixelSize() : 10;
    std::string& c = _content;
    c += "q 0.5 w\n";
    for (qsizetype i = 0; i < glyphs.size() && i < positions.size(); ++i) {
        const double advance = i < advances.size() && advances[i].x() > 0 ? advances[i].x() : size;
        const double width = std::max(1.0, std::min(advance, size) * 0.8);
        const double height = size * 0.7;
        append_number(c, origin.x() + positions[i].x() + (advance - width) / 2);
        c += ' ';
        append_number(c, _height - (origin.y() + positions[i].y()));
        c += ' ';
        append_number(c, width);
        c += ' ';
        append_number(c, height);
        c += " re S\n";
    }
    c += "Q\n";
}

namespace {

// A text map entry holds at most this many characters; a cluster standing for more (a letter
// under hundreds of marks) is given as marked content's actual text.
constexpr std::size_t kMappedText = 32;

// Each glyph its own cluster, standing for the character the font maps to it.
std::vector<GlyphCluster> glyph_by_glyph(const SfntFont& sfnt, const QList<quint32>& glyphs) {
    // A glyph to which the font maps no character gets empty text; it is still drawn, but the text
    // map has no entry for it.
    std::vector<GlyphCluster> out;
    out.reserve(static_cast<std::size_t>(glyphs.size()));
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        const char32_t c = sfnt.unicode_of(glyphs[i]);
        out.push_back({static_cast<int>(i), 1, c != 0 ? std::u32string(1, c) : std::u32string()});
    }
    return out;
}

// The characters of a cluster of right-to-left text as readers of a line take them from its
// glyphs: from left to right, except that text made of right-to-left letters alone is taken to
// be in its own order. (A letter with its marks, given in the text's order, would be read
// marks first.)
std::u32string reading_order(const std::u32string& text, bool rtl) {
    if (!rtl || text.size() < 2) return text;
    // A mark has a direction of its own (non-spacing mark), so a letter with its mark fails this
    // test and is turned round: letter, mark becomes mark, letter. Two Arabic letters under one
    // ligature pass it and keep their order.
    const bool letters = std::all_of(text.begin(), text.end(), [](char32_t c) {
        const QChar::Direction d = QChar::direction(c);
        return d == QChar::DirR || d == QChar::DirAL;
    });
    return letters ? text : std::u32string(text.rbegin(), text.rend());
}

// Marked content that a reader copies and searches as `text` instead of the glyphs inside.
std::string actual_text_begin(const std::u32string& text) {
    // The text has to be closed by an "EMC" after the glyphs it covers; draw_glyphs writes it at
    // the end of the span.
    std::string out = "/Span <</ActualText <FEFF";
    for (const char32_t c : text) out += utf16_hex(c);
    out += ">>> BDC\n";
    return out;
}

}  // namespace

// Works in two stages. First the clusters are turned into `shows`, the glyphs with their codes in
// the order of output, and `spans`, the stretches of it that need marked content. Then the list is
// written, as two-byte strings for a TrueType font or glyph by glyph for a Type 3 font. next_span
// moves through the spans in step with the shows, so the spans must be in order and must not
// overlap.
void PdfWriter::draw_glyphs(const QGlyphRun& run, QPointF origin,
                            const std::vector<GlyphCluster>& given) {
    const QRawFont raw = run.rawFont();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    if (glyphs.isEmpty() || !raw.isValid()) return;
    Font* found = _font(raw);
    if (!found) {
        // A font the writer cannot embed costs its glyphs only: each is shown as a box.
        _draw_boxes(run, origin);
        return;
    }
    Font& font = *found;
    const double size = raw.pixelSize();
    const double units = font.sfnt->units_per_em();
    // A glyph without a position is left out.
    const qsizetype count = std::min(glyphs.size(), positions.size());
    // Clusters that do not cover the run in order are not trusted.
    bool covered = !given.empty();
    for (std::size_t i = 0, next = 0; covered && i < given.size(); ++i) {
        // Each cluster has to begin where the one before it ended, and the last has to end at
        // `count`. For four glyphs, clusters beginning at 0, 1 and 3 with counts 1, 2 and 1 pass.
        // A gap, an overlap or an empty cluster makes the run fall back to one cluster per glyph.
        covered = given[i].first == static_cast<int>(next) && given[i].count > 0;
        next += static_cast<std::size_t>(given[i].count);
        if (i + 1 == given.size()) covered = covered && next == static_cast<std::size_t>(count);
    }
    const std::vector<GlyphCluster> own =
        covered ? std::vector<GlyphCluster>() : glyph_by_glyph(*font.sfnt, glyphs.mid(0, count));
    const std::vector<GlyphCluster>& clusters = covered ? given : own;
    std::string& c = _content;

    const bool rtl = run.flags() & QGlyphRun::RightToLeft;
    // Rounded to whole thousandths of an em exactly as the widths in the font objects are, so that
    // it tells where a viewer's pen really stands after the glyph. With 2048 units an em, an
    // advance of 1139 gives 556, which at size 12 is 6.672.
    auto width = [&](qsizetype i) {
        return std::lround(font.sfnt->advance(glyphs[i]) * 1000.0 / units) * size / 1000.0;
    };

    // What is shown, in this order: left to right (right-to-left text from its end, as
    // readers take a line's content to run from left to right), each glyph under a code that
    // gives back its characters; a cluster of several glyphs (a syllable whose vowel sign is
    // drawn before its consonant, a letter and its marks) inside marked content that says what
    // it stands for. A reader places that text over the glyphs from the first one shown to the
    // end of the last: the first is the leftmost glyph on the line (not a mark raised or
    // lowered), the last the one reaching furthest right, shown once more unseen when it is
    // the first.
    struct Show {
        // The index within the run, not the font's glyph number; positions and glyphs are both
        // looked up by it.
        qsizetype glyph;
        std::uint32_t code;
        bool unseen = false;
    };
    std::vector<Show> shows;
    shows.reserve(static_cast<std::size_t>(count));
    struct Span {
        // `to` is one past the last entry of the span.
        std::size_t from, to;  // in shows
        std::u32string text;
    };
    std::vector<Span> spans;
    for (std::size_t n = 0; n < clusters.size(); ++n) {
        // Right-to-left text is taken from its last cluster, so that n counts from the left edge
        // of the line in both directions.
        const GlyphCluster& cluster = clusters[rtl ? clusters.size() - 1 - n : n];
        std::u32string text = reading_order(cluster.text, rtl);
        // Readers take right-to-left text to begin at a right-to-left letter: a mark read
        // first would go to the text before it. A right-to-left mark begins it instead.
        if (rtl && n == 0 && !text.empty() && QChar::direction(text.front()) != QChar::DirR &&
            QChar::direction(text.front()) != QChar::DirAL) {
            text.insert(text.begin(), U'\u200F');
        }
        // The plain case: the text map alone can give the characters back. When the text is too
        // long, or code() returns 0 because the codes are used up, the glyph goes on to the marked
        // content below as a cluster of one.
        if (cluster.count == 1 && text.size() <= kMappedText) {
            if (const std::uint32_t code = font.code(glyphs[cluster.first], text)) {
                shows.push_back({cluster.first, code});
                continue;
            }
        }
        const qsizetype a = cluster.first, b = cluster.first + cluster.count;
        qsizetype first = -1, last = a;
        for (qsizetype i = a; i < b; ++i) {
            // A glyph with no advance cannot be the first, but may well be the last. Take a letter
            // at x 0, 10 wide, and a mark at x 4 with no width: the right edges are 10 and 4, so
            // the letter is both first and last.
            const bool spacing = font.sfnt->advance(glyphs[i]) > 0;
            if (spacing && (first < 0 || positions[i].x() < positions[first].x())) first = i;
            if (positions[i].x() + width(i) > positions[last].x() + width(last)) last = i;
        }
        // A cluster made of marks alone has no spacing glyph; its first glyph is taken then.
        if (first < 0) first = a;
        const std::size_t from = shows.size();
        shows.push_back({first, font.any_code(glyphs[first])});
        for (qsizetype i = a; i < b; ++i) {
            // The remaining glyphs keep the run's order. A letter with one mark thus gives three
            // shows: the letter, the mark and the letter again, unseen.
            if (i != first && i != last) shows.push_back({i, font.any_code(glyphs[i])});
        }
        // The unseen repeat gets a code with empty text, which the text map leaves out, so the
        // letter is not given back twice.
        shows.push_back({last,
                         last == first ? font.code(glyphs[last], {}) : font.any_code(glyphs[last]),
                         last == first});
        spans.push_back({from, shows.size(), text});
    }
    std::size_t next_span = 0;

    if (font.sfnt->truetype()) {
        // The name must match the /F operator written next. Using the font again on the same page
        // adds nothing, and _end_page empties the list.
        _page_fonts.emplace("F" + std::to_string(font.index), font.ids.front());
        c += "BT\n/F";
        append_int(c, font.index);
        c += ' ';
        append_number(c, size);
        c += " Tf\n";
        // `open` tells whether a TJ array is being written, `unseen` which rendering mode is in
        // force, and expected_x where the pen stands after the last glyph.
        bool open = false, unseen = false;
        double expected_x = 0, line_y = 0;
        for (std::size_t s = 0; s < shows.size(); ++s) {
            const bool span_starts = next_span < spans.size() && spans[next_span].from == s;
            // Operators cannot stand inside a TJ array, so it is closed before marked content
            // begins or the rendering mode changes.
            if (span_starts || shows[s].unseen != unseen) {
                if (open) c += "] TJ\n";
                open = false;
            }
            if (span_starts) c += actual_text_begin(spans[next_span].text);
            if (shows[s].unseen != unseen) {
                unseen = shows[s].unseen;
                // Mode 3 shows text without painting it, mode 0 fills it.
                c += unseen ? "3 Tr\n" : "0 Tr\n";
            }
            const qsizetype i = shows[s].glyph;
            const double x = origin.x() + positions[i].x();
            const double y = _height - (origin.y() + positions[i].y());
            // Numbers in a TJ array shift the pen along the line only. A glyph at another height
            // needs a new text matrix, and so a new array.
            if (open && std::fabs(y - line_y) > 0.001) {
                c += "] TJ\n";
                open = false;
            }
            if (!open) {
                c += "1 0 0 1 ";
                append_number(c, x);
                c += ' ';
                append_number(c, y);
                c += " Tm\n[";
                open = true;
                line_y = y;
            } else {
                // TJ shifts count in thousandths of the font size and move left when positive. At
                // size 12, a glyph standing 0.6 to the right of the expected place gives -0.6 *
                // 1000 / 12 = -50. Shifts under 0.05 would hardly show and are left out.
                const double adjust = (expected_x - x) * 1000 / size;
                if (std::fabs(adjust) >= 0.05) {
                    append_number(c, adjust, 1);
                }
            }
            c += '<';
            append_hex(c, shows[s].code, 4);
            c += '>';
            expected_x = x + width(i);
            if (next_span < spans.size() && spans[next_span].to == s + 1) {
                // The array is closed and the text made visible again before "EMC", so the next
                // span or glyph starts from the same state as the first one did.
                if (open) c += "] TJ\n";
                open = false;
                if (unseen) c += "0 Tr\n";
                unseen = false;
                c += "EMC\n";
                ++next_span;
            }
        }
        if (open) c += "] TJ\n";
        c += "ET\n";
        return;
    }

    // No TrueType outlines: glyphs drawn from their paths through a Type 3 font. A colour
    // bitmap font's glyphs have empty paths: they stay as text (for search and copying) and
    // their pictures are drawn over them.
    c += "BT\n";
    // No part has this number, so the first glyph is sure to select a font.
    int part = -1;
    for (std::size_t s = 0; s < shows.size(); ++s) {
        if (next_span < spans.size() && spans[next_span].from == s)
            c += actual_text_begin(spans[next_span].text);
        const qsizetype i = shows[s].glyph;
        // Codes count from 1 through the whole font. Code 255 has index 254 and is byte 255 of
        // part 0; code 256 has index 255 and is byte 1 of part 1.
        const std::uint32_t index = shows[s].code - 1;
        const int this_part = static_cast<int>(index / kType3Part);
        if (this_part != part) {
            part = this_part;
            // Each part is an object of its own, named now so that pages can refer to it.
            while (font.ids.size() <= static_cast<std::size_t>(part))
                font.ids.push_back(_reserve());
            _page_fonts.emplace("F" + std::to_string(font.index) + "_" + std::to_string(part),
                                font.ids[static_cast<std::size_t>(part)]);
            c += "/F";
            append_int(c, font.index);
            c += '_';
            append_int(c, part);
            c += ' ';
            append_number(c, size);
            c += " Tf\n";
        }
        if (shows[s].unseen) c += "3 Tr ";
        // Every glyph is placed by its own matrix here, so neither the pen's position nor the
        // widths matter for where it lands.
        c += "1 0 0 1 ";
        append_number(c, origin.x() + positions[i].x());
        c += ' ';
        append_number(c, _height - (origin.y() + positions[i].y()));
        c += " Tm <";
        append_hex(c, index % kType3Part + 1, 2);
        c += "> Tj\n";
        if (shows[s].unseen) c += "0 Tr\n";
        if (next_span < spans.size() && spans[next_span].to == s + 1) {
            c += "EMC\n";
            ++next_span;
        }
    }
    c += "ET\n";
    // Pictures cannot be painted inside a text object, so this waits for "ET". It goes through the
    // run and not through `shows`, where a glyph repeated unseen would get its picture twice.
    if (font.sfnt->bitmap_glyphs()) {
        for (qsizetype i = 0; i < count; ++i)
            _draw_bitmap_glyph(font, raw, glyphs[i], origin + positions[i]);
    }
}

void PdfWriter::_draw_bitmap_glyph(Font& font, const QRawFont& raw, std::uint32_t glyph,
                                   QPointF baseline) {
    // Drawn once at the size of the font's pictures, placed as often as the glyph occurs.
    constexpr double kPixels = 128;
    QRawFont big = raw;
    big.setPixelSize(kPixels);
    const double ascent = big.ascent(), descent = big.descent();
    const QList<QPointF> advances = big.advancesForGlyphIndexes(QList<quint32>{glyph});
    const double advance = advances.isEmpty() ? kPixels : advances.front().x();
    // A glyph without any extent would make an empty picture; it stays as text only.
    if (advance <= 0 || ascent + descent <= 0) return;
    // The 0 is a placeholder until add_image has returned the picture's number. Later uses of the
    // glyph find that number and skip the drawing.
    auto [cached, added] = font.pictures.emplace(glyph, 0);
    if (added) {
        QImage picture(static_cast<int>(std::ceil(advance)),
                       static_cast<int>(std::ceil(ascent + descent)),
                       QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        {
            // The painter must be gone before add_image reads the picture, hence the block of its
            // own.
            QPainter painter(&picture);
            QGlyphRun one;
            one.setRawFont(big);
            one.setGlyphIndexes({glyph});
            // y runs downwards in the picture: with the baseline `ascent` below the top edge, the
            // glyph has room above and below.
            one.setPositions({QPointF(0, ascent)});
            painter.drawGlyphRun(QPointF(0, 0), one);
        }
        cached->second = add_image(picture);
    }
    // From the picture's pixels to the size asked for. At size 12 the factor is 12 / 128 =
    // 0.09375, so an ascent of 120 pixels puts the top edge 11.25 above the baseline.
    const double scale = raw.pixelSize() / kPixels;
    draw_image(cached->second, QRectF(baseline.x(), baseline.y() - ascent * scale, advance * scale,
                                      (ascent + descent) * scale));
}

// Returns the picture's number, counted from 1, which is what draw_image takes and the /Im names
// use. It differs from the object number, which _images keeps at index number - 1.
int PdfWriter::_image_object(int id) {
    _images.push_back(id);
    return static_cast<int>(_images.size());
}

// The JPEG data goes in as it is and the viewer decodes it. Width, height and components (1 for
// grey, 3 for RGB) must agree with the data, as nothing is checked here.
int PdfWriter::add_jpeg(const QByteArray& data, int width, int height, int components) {
    const int id = _reserve();
    const std::string dict = image_dict(width, height, components == 1) + " /Filter /DCTDecode";
    _write_stream(id, dict, data.constData(), static_cast<std::size_t>(data.size()));
    return _image_object(id);
}

// Takes the joined IDAT data of a PNG without unpacking it: it is a zlib stream already, and
// predictor 15 tells the viewer that each row starts with a PNG filter byte. This fits 8-bit grey
// or RGB rows that are not interlaced; a palette or an alpha channel cannot be expressed with
// these entries.
int PdfWriter::add_png_data(const QByteArray& idat, int width, int height, int components) {
    const int id = _reserve();
    std::string dict = image_dict(width, height, components == 1) +
                       " /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors ";
    append_int(dict, components);
    dict += " /BitsPerComponent 8 /Columns ";
    append_int(dict, width);
    dict += " >>";
    _write_stream(id, dict, idat.constData(), static_cast<std::size_t>(idat.size()));
    return _image_object(id);
}

// With a quality above 0 the picture is tried as a JPEG first, otherwise its samples are deflated
// without loss. Transparency is kept only in the second way, as a soft mask.
int PdfWriter::add_image(const QImage& image, int jpeg_quality) {
    const int width = image.width(), height = image.height();
    if (jpeg_quality > 0) {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(jpeg_quality);
        const bool grey = image.isGrayscale();
        if (writer.write(grey ? image.convertToFormat(QImage::Format_Grayscale8)
                              : image.convertToFormat(QImage::Format_RGB888))) {
            return add_jpeg(data, width, height, grey ? 1 : 3);
        }
        // A picture the JPEG encoder refuses is still kept, losslessly.
    }
    // Alpha, when any pixel is not opaque, goes into a soft mask of its own.
    int mask = 0;
    QImage rgb;
    if (image.hasAlphaChannel()) {
        const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
        std::string alpha(static_cast<std::size_t>(width) * height, '\0');
        // Many pictures have an alpha channel but no see-through pixel; those get no mask.
        bool opaque = true;
        for (int y = 0; y < height; ++y) {
            const uchar* line = rgba.constScanLine(y);
            for (int x = 0; x < width; ++x) {
                // RGBA8888 keeps its bytes in the order red, green, blue, alpha on any machine, so
                // the fourth byte of a pixel is its alpha.
                const uchar a = line[4 * x + 3];
                alpha[static_cast<std::size_t>(y) * width + x] = static_cast<char>(a);
                opaque = opaque && a == 255;
            }
        }
        if (!opaque) {
            // Written before the picture that refers to it, since one object cannot be begun
            // inside another.
            mask = _reserve();
            _write_deflated(mask, image_dict(width, height, true), alpha.data(), alpha.size(),
                            Z_BEST_SPEED);
        }
        // Colours as drawn over white where a pixel is see-through is the mask's job; the
        // colour channels keep their own values.
        rgb = rgba.convertToFormat(QImage::Format_RGB888);
    }
    // A picture with an alpha channel is in RGB888 by now, so it must not count as grey even if it
    // looks so: the row length below would not fit.
    const bool grey = !image.hasAlphaChannel() && image.isGrayscale();
    if (rgb.isNull()) {
        rgb = image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    }
    const std::size_t row = static_cast<std::size_t>(width) * (grey ? 1 : 3);
    std::string pixels;
    pixels.reserve(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // QImage pads its lines to a multiple of four bytes and PDF rows have no padding, so only
        // `row` bytes are taken. An RGB line of 5 pixels has 15 bytes in use and one to leave out.
        pixels.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), row);
    }
    const int id = _reserve();
    std::string dict = image_dict(width, height, grey);
    if (mask != 0) dict += " /SMask " + ref(mask);
    _write_deflated(id, dict, pixels.data(), pixels.size(), Z_BEST_SPEED);
    return _image_object(id);
}

namespace {

// Takes the colour as 0xRRGGBB and writes each channel on a scale from 0 to 1: 0xFF8000 becomes "1
// 0.502 0 rg".
void append_rgb(std::string& out, unsigned rgb) {
    for (const int shift : {16, 8, 0}) {
        append_number(out, ((rgb >> shift) & 0xFF) / 255.0);
        out += ' ';
    }
    out += "rg";
}

}  // namespace

// Not enclosed in q and Q, so the colour holds for text drawn afterwards until it is set again or
// the page ends. A new page starts in black.
void PdfWriter::set_fill_colour(unsigned rgb) {
    append_rgb(_content, rgb);
    _content += '\n';
}

// q and Q keep the text colour as it was. A rectangle is given by its lower left corner: on a page
// 800 high, one with its top at 100 and a height of 20 starts at y 680.
void PdfWriter::fill_rect(const QRectF& rect, unsigned rgb) {
    std::string& c = _content;
    c += "q ";
    append_rgb(c, rgb);
    c += ' ';
    append_number(c, rect.left());
    c += ' ';
    append_number(c, _height - rect.bottom());
    c += ' ';
    append_number(c, rect.width());
    c += ' ';
    append_number(c, rect.height());
    c += " re f Q\n";
}

// A picture fills a square of side 1 at the origin; the matrix stretches it to the rectangle's
// width and height and moves it to the lower left corner. The number goes into _page_images, from
// which _end_page lists the page's resources.
void PdfWriter::draw_image(int image, const QRectF& rect) {
    std::string& c = _content;
    c += "q ";
    append_number(c, rect.width());
    c += " 0 0 ";
    append_number(c, rect.height());
    c += ' ';
    append_number(c, rect.left());
    c += ' ';
    append_number(c, _height - rect.bottom());
    c += " cm /Im";
    append_int(c, image);
    _page_images.insert(image);
    c += " Do Q\n";
}

// Writes the content stream, the page that refers to it, and then the page's links. Fonts, images,
// links and content are cleared on the way, so the next page starts empty. A page is written even
// when nothing was drawn on it.
void PdfWriter::_end_page() {
    const int content = _reserve();
    _write_deflated(content, "", _content.data(), _content.size(), Z_BEST_SPEED);
    _content.clear();
    const int page = _reserve();
    _begin_object(page);
    std::string s = "<< /Type /Page /Parent " + ref(_pages_id) + " /MediaBox [0 0 ";
    append_number(s, _width);
    s += ' ';
    append_number(s, _height);
    // Only what this page draws: a viewer loads the resources of every page it shows.
    s += "] /Resources << /ProcSet [/PDF /Text /ImageB /ImageC]";
    if (!_page_fonts.empty()) {
        s += " /Font <<";
        for (const auto& [name, id] : _page_fonts) s += " /" + name + " " + ref(id);
        s += " >>";
    }
    if (!_page_images.empty()) {
        s += " /XObject <<";
        for (const int image : _page_images) {
            s += " /Im" + std::to_string(image) + " " +
                 ref(_images[static_cast<std::size_t>(image - 1)]);
        }
        s += " >>";
    }
    s += " >> /Contents " + ref(content);
    std::vector<int> links;
    if (!_page_links.empty()) {
        s += " /Annots [";
        for (std::size_t i = 0; i < _page_links.size(); ++i) {
            // Only the numbers are taken here, for the page's /Annots list. The link objects
            // follow once the page object is closed.
            links.push_back(_reserve());
            s += ref(links.back()) + " ";
        }
        s += "]";
    }
    s += " >>\nendobj\n";
    _page_fonts.clear();
    _page_images.clear();
    _write(s);
    // Has to come before the links are written: a link may lead to the very page it stands on.
    _pages.push_back(page);
    for (std::size_t i = 0; i < links.size(); ++i) {
        const Link& link = _page_links[i];
        // A link can lead to this page or an earlier one, since later pages have no number yet.
        // With three pages written, page 7 is taken as index 2, the last.
        const int target = std::clamp(link.page, 0, static_cast<int>(_pages.size()) - 1);
        std::string a = "<< /Type /Annot /Subtype /Link /Rect [";
        // The corners go in as left, bottom, right, top. The rectangle's bottom has the greater y
        // of the two, so it gives the smaller number.
        append_number(a, link.rect.left());
        a += ' ';
        append_number(a, _height - link.rect.bottom());
        a += ' ';
        append_number(a, link.rect.right());
        a += ' ';
        append_number(a, _height - link.rect.top());
        a += "] /Border [0 0 0]";
        if (!link.uri.empty()) {
            // A URI is ASCII: other bytes are percent-encoded. A hex string: no byte of the
            // address can end the string or the dictionary.
            static const char hex[] = "0123456789ABCDEF";
            std::string ascii;
            for (const char c : link.uri) {
                const auto b = static_cast<unsigned char>(c);
                if (b < 0x80) {
                    ascii += c;
                } else {
                    // A byte C3 becomes the three characters %C3, and these are written to the hex
                    // string below as 254333.
                    ascii += '%';
                    ascii += hex[b >> 4];
                    ascii += hex[b & 0xF];
                }
            }
            a += " /A << /S /URI /URI <";
            for (const char c : ascii) {
                const auto b = static_cast<unsigned char>(c);
                a += hex[b >> 4];
                a += hex[b & 0xF];
            }
            a += "> >> >>\nendobj\n";
        } else {
            a += " /Dest [" + ref(_pages[static_cast<std::size_t>(target)]) + " /XYZ 0 ";
            // The height at which the viewer shows the page, kept within the page; null leaves the
            // zoom as it is.
            append_number(a, std::clamp(_height - link.top, 0.0, _height));
            a += " null] >>\nendobj\n";
        }
        _begin_object(links[i]);
        _write(a);
    }
    _page_links.clear();
}

// The link belongs to the page now being drawn and is written when that page ends. `page` is an
// index from 0 in the order the pages were written, and `top` is measured from the page's upper
// edge.
void PdfWriter::add_link(const QRectF& rect, int page, double top) {
    _page_links.push_back({rect, page, top, {}});
}

void PdfWriter::add_uri_link(const QRectF& rect, const std::string& uri) {
    // An empty address must not get through: _end_page takes a link without one for a link to a
    // page.
    if (uri.empty()) return;
    _page_links.push_back({rect, 0, 0, uri});
}

// Ends the page being drawn; the next drawing call starts the new one. finish() ends the last page
// itself, so a call right before it adds an empty page.
void PdfWriter::new_page() { _end_page(); }

// Item 0 is the outline itself, so an entry with an unknown parent goes to the top level. A parent
// has a lower number than its children, an order _write_outline depends on.
int PdfWriter::add_outline_item(const QString& title, int parent, bool open) {
    if (parent < 0 || parent >= static_cast<int>(_outline.size())) parent = 0;
    const int item = static_cast<int>(_outline.size());
    // Page -1 means that no destination is set yet. The push may move the list in memory, so the
    // parent is looked up again by its index.
    _outline.push_back(OutlineItem{title, parent, open, -1, 0, {}});
    _outline[static_cast<std::size_t>(parent)].children.push_back(item);
    return item;
}

void PdfWriter::set_outline_destination(int item, int page, double top) {
    // Item 0 is the outline as a whole and has no destination.
    if (item <= 0 || item >= static_cast<int>(_outline.size())) return;
    _outline[static_cast<std::size_t>(item)].page = page;
    _outline[static_cast<std::size_t>(item)].top = top;
}

// Returns the number of the outline's root object, or 0 when there is no entry besides the root.
// It runs after the last page has been ended, as destinations name page objects.
int PdfWriter::_write_outline() {
    if (_outline.size() < 2) return 0;
    std::vector<int> ids(_outline.size());
    // Entries point to their parent, children and neighbours in both directions, so the numbers
    // have to be known before the first one is written.
    for (int& id : ids) id = _reserve();
    // Destinations and the counts of entries shown, from the leaves up: children always come
    // after their parent.
    std::vector<long> shown(_outline.size(), 0);
    // Going backwards, the children are complete when their parent is reached. A heading without a
    // page of its own takes its first child's, and this carries up through several levels.
    for (std::size_t i = _outline.size(); i-- > 0;) {
        OutlineItem& item = _outline[i];
        if (item.page < 0 && !item.children.empty()) {
            const OutlineItem& first = _outline[static_cast<std::size_t>(item.children.front())];
            item.page = first.page;
            item.top = first.top;
        }
        // A child counts as one, plus what it shows itself when it is open. Three children, of
        // which one is open with two entries below it, make 3 + 2 = 5.
        for (const int child : item.children) {
            shown[i] += 1 + (_outline[static_cast<std::size_t>(child)].open
                                 ? shown[static_cast<std::size_t>(child)]
                                 : 0);
        }
    }
    // 0 can mean "no neighbour" because item 0, the root, is nobody's sibling.
    std::vector<int> prev(_outline.size(), 0), next(_outline.size(), 0);
    for (const OutlineItem& item : _outline) {
        for (std::size_t k = 1; k < item.children.size(); ++k) {
            prev[static_cast<std::size_t>(item.children[k])] = item.children[k - 1];
            next[static_cast<std::size_t>(item.children[k - 1])] = item.children[k];
        }
    }
    const int last_page = static_cast<int>(_pages.size()) - 1;
    for (std::size_t i = 0; i < _outline.size(); ++i) {
        const OutlineItem& item = _outline[i];
        std::string s = "<<";
        if (i == 0) {
            s += " /Type /Outlines";
        } else {
            s += " /Title " + text_string(item.title) + " /Parent " +
                 ref(ids[static_cast<std::size_t>(item.parent)]);
            if (prev[i] != 0) s += " /Prev " + ref(ids[static_cast<std::size_t>(prev[i])]);
            if (next[i] != 0) s += " /Next " + ref(ids[static_cast<std::size_t>(next[i])]);
            // An entry that still has no page leads to the first one, and a page number past the
            // end to the last.
            const int page = std::clamp(item.page, 0, last_page);
            s += " /Dest [" + ref(_pages[static_cast<std::size_t>(page)]) + " /XYZ 0 ";
            append_number(s, std::clamp(_height - item.top, 0.0, _height));
            s += " null]";
        }
        if (!item.children.empty()) {
            s += " /First " + ref(ids[static_cast<std::size_t>(item.children.front())]) +
                 " /Last " + ref(ids[static_cast<std::size_t>(item.children.back())]) + " /Count ";
            // A closed entry tells how many it would show, as a negative count.
            append_int(s,
                       i == 0 || item.open ? shown[i] : -static_cast<long>(item.children.size()));
        }
        s += " >>\nendobj\n";
        _begin_object(ids[i]);
        _write(s);
    }
    return ids[0];
}

namespace {

// The font's bounding box in whole units after scaling; both callers scale to thousandths of an
// em.
std::string bbox_array(const SfntFont& sfnt, double scale) {
    std::string a = "[";
    for (int i = 0; i < 4; ++i) {
        append_int(a, std::lround(sfnt.bbox()[static_cast<std::size_t>(i)] * scale));
        a += i < 3 ? " " : "]";
    }
    return a;
}

}  // namespace

// Runs once per font, from finish(): the glyph list, the widths and the text map are all taken
// from font.codes, so no glyph may be drawn afterwards.
void PdfWriter::_write_font(Font& font) {
    const SfntFont& sfnt = *font.sfnt;
    std::vector<std::u32string> unicode;
    unicode.reserve(font.codes.size());
    for (const Font::Code& code : font.codes) unicode.push_back(code.text);

    // Subset prefix: six capitals, distinct per font of the document.
    std::string tag;
    // The font's number in base 26, lowest digit first: font 1 gets BAAAAA and font 27 gets
    // BBAAAA.
    for (int i = 0, v = font.index; i < 6; ++i, v /= 26) tag += static_cast<char>('A' + v % 26);
    const std::string name = tag + "+" + sfnt.base_name();

    if (sfnt.truetype()) {
        _write_cid_font(font, name, unicode);
    } else {
        _write_type3_font(font, name, unicode);
    }
}

// A TrueType subset embedded whole, addressed by glyph number (Identity-H).
void PdfWriter::_write_cid_font(const Font& font, const std::string& name,
                                const std::vector<std::u32string>& unicode) {
    const SfntFont& sfnt = *font.sfnt;
    const double scale = 1000.0 / sfnt.units_per_em();
    auto scaled = [scale](int v) { return std::lround(v * scale); };

    // In the order of the codes, and with a glyph twice if it has two codes. A code is also the
    // glyph number in the embedded subset (Identity-H, /CIDToGIDMap /Identity), so subset() has to
    // put the glyph of code 1 at number 1, and so on.
    std::vector<std::uint32_t> glyphs;
    glyphs.reserve(font.codes.size());
    for (const Font::Code& code : font.codes) glyphs.push_back(code.glyph);
    const std::string file = sfnt.subset(glyphs);
    const int file_id = _reserve();
    // /Length1 is the size of the font file before packing.
    std::string dict = " /Length1 ";
    append_int(dict, static_cast<long long>(file.size()));
    _write_deflated(file_id, dict, file.data(), file.size(), Z_BEST_SPEED);

    const int descriptor = _reserve();
    _begin_object(descriptor);
    std::string d = "<< /Type /FontDescriptor /FontName /" + name + " /Flags 4 /FontBBox " +
                    bbox_array(sfnt, scale);
    d += " /ItalicAngle 0 /Ascent ";
    append_int(d, scaled(sfnt.ascent()));
    d += " /Descent ";
    append_int(d, scaled(sfnt.descent()));
    d += " /CapHeight ";
    append_int(d, scaled(sfnt.ascent()));
    d += " /StemV 80 /FontFile2 " + ref(file_id) + " >>\nendobj\n";
    _write(d);

    const int cid_font = _reserve();
    _begin_object(cid_font);
    std::string f = "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /" + name +
                    " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 "
                    ">> /FontDescriptor " +
                    ref(descriptor) + " /CIDToGIDMap /Identity /DW ";
    // The width for codes that /W does not list, taken from glyph 0.
    append_int(f, scaled(sfnt.advance(0)));
    // The widths of the codes from 1 on, one after another. They must be rounded as `width` in
    // draw_glyphs is, or the shifts between glyphs would be worked out from wrong pen positions.
    f += " /W [1 [";
    for (const std::uint32_t g : glyphs) {
        append_int(f, scaled(sfnt.advance(g)));
        f += ' ';
    }
    f += "]] >>\nendobj\n";
    _write(f);

    const int cmap = _reserve();
    // The codes start at 1 and take two bytes, just as draw_glyphs writes them.
    const std::string map = to_unicode_cmap(unicode, 1, 2);
    _write_deflated(cmap, "", map.data(), map.size(), Z_BEST_SPEED);

    // The number reserved in _font(), to which the pages already refer.
    _begin_object(font.ids.front());
    _write("<< /Type /Font /Subtype /Type0 /BaseFont /" + name +
           " /Encoding /Identity-H /DescendantFonts [" + ref(cid_font) + "] /ToUnicode " +
           ref(cmap) + " >>\nendobj\n");
}

// A font with no TrueType outlines to embed: each glyph drawn as a path, in parts of at most
// kType3Part codes (one byte each). A glyph under several codes is drawn once.
void PdfWriter::_write_type3_font(const Font& font, const std::string& name,
                                  const std::vector<std::u32string>& unicode) {
    const SfntFont& sfnt = *font.sfnt;
    const double scale = 1000.0 / sfnt.units_per_em();
    // Kept across the parts: a glyph that comes up again in a later part refers to the same
    // drawing object.
    std::unordered_map<std::uint32_t, int> procs_of;  // glyph → its drawing
    for (std::size_t first = 0; first < font.codes.size(); first += kType3Part) {
        const std::size_t n = std::min(kType3Part, font.codes.size() - first);
        std::string procs = "<<";
        // The names that follow belong to the codes from 1 on, one each.
        std::string differences = "[1";
        std::string widths;
        for (std::size_t i = first; i < first + n; ++i) {
            const std::uint32_t glyph = font.codes[i].glyph;
            const long width = std::lround(sfnt.advance(glyph) * scale);
            // Names a reader cannot take for a character code ("g3" would read as U+0003).
            const std::string glyph_name = "glyph" + std::to_string(i - first + 1);
            append_int(widths, width);
            widths += ' ';
            differences += " /" + glyph_name;
            auto [known, added] = procs_of.emplace(glyph, 0);
            // Another code for a glyph already drawn: it gets a name and a width of its own, but
            // no second drawing.
            if (!added) {
                procs += " /" + glyph_name + " " + ref(known->second);
                continue;
            }
            const QPainterPath path = font.outlines.pathForGlyph(glyph);
            std::string p;
            // The drawing must begin with the glyph's width, which d0 declares. It sets no colour,
            // so the glyph takes the fill colour of the text.
            append_int(p, width);
            p += " 0 d0\n";
            // Font units scaled to 1000 an em, y upwards.
            for (int e = 0; e < path.elementCount(); ++e) {
                const QPainterPath::Element el = path.elementAt(e);
                auto point = [&](const QPainterPath::Element& pe) {
                    // Qt's y runs downwards, hence the sign. With 2048 units an em, a point at y
                    // -1024 comes out as 500.
                    append_number(p, pe.x * scale, 1);
                    p += ' ';
                    append_number(p, -pe.y * scale, 1);
                    p += ' ';
                };
                if (el.isMoveTo()) {
                    point(el);
                    p += "m\n";
                } else if (el.isLineTo()) {
                    point(el);
                    p += "l\n";
                } else if (el.isCurveTo() && e + 2 < path.elementCount()) {
                    // Qt keeps a curve as three elements, two control points and the end point,
                    // which are the operands of "c" in this order. The other two are skipped
                    // afterwards.
                    point(el);
                    point(path.elementAt(e + 1));
                    point(path.elementAt(e + 2));
                    p += "c\n";
                    e += 2;
                }
            }
            // Filling closes open outlines by itself, so no closing operator is needed. The path's
            // own rule decides whether inner outlines become holes.
            p += path.fillRule() == Qt::OddEvenFill ? "f*\n" : "f\n";
            const int proc = _reserve();
            _write_deflated(proc, "", p.data(), p.size(), Z_BEST_SPEED);
            known->second = proc;
            procs += " /" + glyph_name + " " + ref(proc);
        }
        procs += " >>";
        differences += "]";
        const int cmap = _reserve();
        // The texts of this part's codes only; within the part they count from 1 again.
        const std::vector<std::u32string> part(
            unicode.begin() + static_cast<std::ptrdiff_t>(first),
            unicode.begin() + static_cast<std::ptrdiff_t>(first + n));
        const std::string map = to_unicode_cmap(part, 1, 1);
        _write_deflated(cmap, "", map.data(), map.size(), Z_BEST_SPEED);

        // draw_glyphs reserved this number when it first showed a code of the part, and the pages
        // already refer to it.
        const int id = font.ids[first / kType3Part];
        _begin_object(id);
        std::string f = "<< /Type /Font /Subtype /Type3 /Name /" + name + " /BaseFont /" + name +
                        " /FontBBox " + bbox_array(sfnt, scale);
        // Drawings, widths and bounding box are in thousandths of an em, which this matrix brings
        // to text size.
        f += " /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs " + procs +
             " /Encoding << /Type /Encoding /Differences " + differences + " >> /FirstChar 1 " +
             "/LastChar ";
        append_int(f, static_cast<long long>(n));
        f += " /Widths [" + widths + "] /Resources << >> /ToUnicode " + ref(cmap) + " >>\nendobj\n";
        _write(f);
    }
}

// The order matters. The last page is ended first, then the fonts are written, as no more codes
// can come. The outline needs the page numbers, the catalog needs the outline's, and the
// cross-reference table comes last, when the reserved objects have their offsets. The file is
// closed afterwards, so nothing more can be drawn.
void PdfWriter::finish() {
    _end_page();
    for (Font* font : _font_order) _write_font(*font);

    _begin_object(_pages_id);
    std::string pages = "<< /Type /Pages /Kids [";
    // Pages from index _front_pages on are listed first. With five pages and a value of 3 the
    // order is 3, 4, 0, 1, 2. Links and outline entries name page objects, so they still lead to
    // the right ones. A value of 0, or one not below the number of pages, keeps the order of
    // writing.
    const std::size_t front =
        _front_pages > 0 && static_cast<std::size_t>(_front_pages) < _pages.size()
            ? static_cast<std::size_t>(_front_pages)
            : 0;
    for (std::size_t i = 0; i < _pages.size(); ++i) {
        pages += ref(_pages[(front + i) % _pages.size()]) + " ";
    }
    pages += "] /Count " + std::to_string(_pages.size()) + " >>\nendobj\n";
    _write(pages);

    _begin_object(_info_id);
    // The time is in UTC, which the Z written after it states.
    const QString now = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss"));
    _write("<< /Creator " + text_string(_creator) + " /Producer " + text_string(_creator) +
           " /CreationDate (D:" + now.toStdString() + "Z) >>\nendobj\n");

    const int outlines = _write_outline();
    const int catalog = _reserve();
    _begin_object(catalog);
    std::string root = "<< /Type /Catalog /Pages " + ref(_pages_id);
    if (outlines != 0) {
        root += " /Outlines " + ref(outlines);
        // A single entry is no help for finding one's way; several open beside the pages.
        if (_outline.size() > 2) root += " /PageMode /UseOutlines";
    }
    _write(root + " >>\nendobj\n");

    // Where the table begins, noted before it is written: a reader starts at the end of the file
    // and finds the table by this number.
    const std::uint64_t xref = _offset;
    // Entry 0 is the head of the list of free objects, which the format requires; it is why the
    // counts are one more than the objects written.
    std::string table =
        "xref\n0 " + std::to_string(_offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::uint64_t offset : _offsets) {
        // An entry has to be exactly 20 bytes, as readers jump to it by its number: ten digits, a
        // space, five digits, a space, "n", a space and the line break. Offset 15 gives
        // "0000000015 00000 n".
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                      static_cast<unsigned long long>(offset));
        table += entry;
    }
    table += "trailer\n<< /Size " + std::to_string(_offsets.size() + 1) + " /Root " + ref(catalog) +
             " /Info " + ref(_info_id) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    _write(table);
    errno = 0;
    // Data still in the buffer reaches the disk only now, so an error such as a full disk may
    // first show here or when the file is closed.
    if (std::fflush(_out) != 0 && _write_errno == 0) _write_errno = errno != 0 ? errno : EIO;
    if (std::ferror(_out) && _write_errno == 0) _write_errno = EIO;
    errno = 0;
    if (std::fclose(_out) != 0 && _write_errno == 0) _write_errno = errno != 0 ? errno : EIO;
    // Set before the error is thrown, so that the destructor does not close the file a second
    // time.
    _out = nullptr;
    if (_write_errno != 0) {
        throw ExportError(
            system_error_text(std::error_code(_write_errno, std::generic_category())));
    }
}

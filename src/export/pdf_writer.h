#pragma once

#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QGlyphRun;
class QImage;
class QRawFont;
class SfntFont;

// `count` glyphs of a run from `first` that are drawn for `text`: a letter, a ligature's
// letters, a syllable whose glyphs the shaping reordered, an emoji sequence.
struct GlyphCluster {
    int first = 0;
    int count = 0;
    std::u32string text;
};

// A PDF file written as it goes: pictures when they are added, each page when it ends, fonts
// (subsets of the glyphs used) and the page tree at the end. Coordinates are points from the
// page's top left corner.
class PdfWriter {
public:
    // Every failure of the writer is an ExportError whose text is the reason alone; the
    // caller names the file.
    // Opens `file` for writing, replacing it.
    PdfWriter(const std::filesystem::path& file, double page_width, double page_height);
    ~PdfWriter();
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    void set_creator(const QString& creator);

    // Draws a run of glyphs whose positions are relative to `origin`. `clusters` say which
    // characters of the text the glyphs are drawn for (in the run's order, covering it), so
    // that a reader copies and searches that text; without them each glyph stands for the
    // character its font maps to it.
    void draw_glyphs(const QGlyphRun& run, QPointF origin,
                     const std::vector<GlyphCluster>& clusters = {});

    // The colour glyphs drawn from now on are filled with, as 0xRRGGBB (black at first).
    void set_fill_colour(unsigned rgb);
    // A rectangle filled with the colour (an underline).
    void fill_rect(const QRectF& rect, unsigned rgb);

    // Pictures, stored once each; draw_image places one on the current page.
    // A JPEG file's own bytes (baseline or progressive, 8-bit grey or RGB), not decoded.
    int add_jpeg(const QByteArray& data, int width, int height, int components);
    // A PNG's compressed pixel data as it stands in the file (8-bit grey or RGB, no alpha,
    // not interlaced): the chunks' bytes joined.
    int add_png_data(const QByteArray& idat, int width, int height, int components);
    // Decoded pixels: losslessly compressed, or as JPEG at the given quality (1 to 100).
    int add_image(const QImage& image, int jpeg_quality = 0);
    void draw_image(int image, const QRectF& rect);

    // Bookmarks: an entry under `parent` (0 for the top level), closed when `open` is false
    // and it has entries under it. Its destination is set apart, as a page (0-based) and the
    // distance from its top; one without any goes where its first entry goes.
    int add_outline_item(const QString& title, int parent, bool open);
    void set_outline_destination(int item, int page, double top);

    // A link on the current page that goes to `top` of an earlier page (0-based).
    void add_link(const QRectF& rect, int page, double top);
    // A link on the current page that opens `uri` (bytes beyond ASCII percent-encoded).
    void add_uri_link(const QRectF& rect, const std::string& uri);
    // Pages from `first` (0-based) on are shown before all others: a contents page is
    // written last and read first.
    void set_front_pages(int first) { _front_pages = first; }

    void new_page();
    int page_count() const { return static_cast<int>(_pages.size()) + 1; }

    // Writes what is left and closes the file; throws when anything could not be written.
    void finish();

private:
    struct Font;
    struct Object;
    struct OutlineItem {
        QString title;
        int parent = 0;
        bool open = true;
        int page = -1;
        double top = 0;
        std::vector<int> children;
    };

    int _reserve();
    void _begin_object(int id);
    void _write(const char* data, std::size_t size);
    void _write(const std::string& s) { _write(s.data(), s.size()); }
    void _write_stream(int id, const std::string& dict, const char* data, std::size_t size);
    void _write_deflated(int id, std::string dict, const char* data, std::size_t size, int level);
    void _end_page();
    int _write_outline();
    // Null when the run's font has no font file the document could embed.
    Font* _font(const QRawFont& raw);
    void _draw_boxes(const QGlyphRun& run, QPointF origin);
    void _write_font(Font& font);
    void _draw_bitmap_glyph(Font& font, const QRawFont& raw, std::uint32_t glyph, QPointF baseline);
    void _write_cid_font(const Font& font, const std::string& name,
                         const std::vector<std::u32string>& unicode);
    void _write_type3_font(const Font& font, const std::string& name,
                           const std::vector<std::u32string>& unicode);
    int _image_object(int id);

    std::FILE* _out = nullptr;
    std::vector<char> _buffer;
    int _write_errno = 0;  // the first failed write's error, or EIO when it set none
    std::uint64_t _offset = 0;
    std::vector<std::uint64_t> _offsets;  // by object number - 1; 0 while unwritten
    double _width, _height;
    int _pages_id, _info_id;
    std::vector<int> _pages;
    std::string _content;
    // What the current page draws: font resource name → object, pictures by number.
    std::map<std::string, int> _page_fonts;
    std::set<int> _page_images;
    struct Link {
        QRectF rect;
        int page;
        double top;
        std::string uri;  // empty: a link inside the document
    };
    std::vector<Link> _page_links;
    int _front_pages = -1;
    QString _creator;
    std::map<std::string, std::unique_ptr<Font>> _fonts;
    std::vector<Font*> _font_order;
    std::vector<int> _images;                          // object numbers
    std::vector<OutlineItem> _outline{OutlineItem{}};  // [0] is the outline's root
};

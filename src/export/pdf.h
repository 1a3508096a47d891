#pragma once

#include <QRectF>
#include <QStringList>
#include <QStringView>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/schemas.h"

class QFont;
class QImage;
class QPaintDevice;
class PdfWriter;

// Registers the built-in font under the family name "SimSun", once per process; safe from
// any thread, and retried on the next call after a failure. Throws ExportError when the font
// file is missing or unusable.
void register_pdf_font();

// US Letter pages, one 456 × 636 point frame each (one-inch margins plus a 6-point inner
// margin). Elements are laid out and painted as they are added, so a long document never
// sits in memory as a whole.
class PdfDocument {
public:
    enum class Style { Title, Heading2, BodyText };

    // What was placed where, in points from the page's top left corner.
    struct Placed {
        enum class Kind { Line, Spacer, Picture };
        Kind kind;
        int page;  // 0-based
        QRectF rect;
        std::string text;  // the line's text, or the picture's file
    };

    static constexpr double kPageWidth = 612;
    static constexpr double kPageHeight = 792;
    static constexpr double kFrameX = 78;
    static constexpr double kFrameY = 78;
    static constexpr double kFrameWidth = 456;
    static constexpr double kFrameHeight = 636;

    // Opens the file for writing (replacing it); dropped unfinished, the file goes. Throws
    // ExportError.
    explicit PdfDocument(const std::filesystem::path& file);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // `links` (places in `text`, in order) become clickable over their text, one area per
    // line the text wraps onto.
    void add_paragraph(std::string_view text, Style style, const std::vector<TextLink>& links = {});
    void add_spacer(double width, double height);
    // Draws the picture at the given size (points), horizontally centred in the frame. It is
    // stored as JPEG unless `lossless`: a PNG screenshot must stay sharp.
    void add_picture(const QImage& image, double width, double height, const std::string& label,
                     bool lossless);
    // The same for a picture file whose encoded data the document can hold as it stands, so
    // nothing is decoded: a JPEG (8-bit grey or colour), or a PNG of 8-bit grey or colour
    // pixels without transparency, not interlaced. False, with nothing added, for any other
    // file or one that does not read whole.
    bool add_picture_file(const std::filesystem::path& file, double width, double height,
                          const std::string& label);
    // A bookmark under `parent` (-1 for the top level) that goes to the next element added.
    // Returns its number, for entries under it. Closed entries show their entries on demand.
    int add_bookmark(const std::string& title, int parent = -1, bool open = true);
    // A contents page shown before the first page, written after the last element: every
    // bookmark with the page it goes to, indented by level, each line a link to its place.
    void add_contents(const std::string& heading);
    // Starts a new page unless the current one is still empty.
    void page_break();
    // Whether anything has been added yet.
    bool has_elements() const { return _has_elements; }

    // Ends the document and closes the file. Throws ExportError when it could not be written.
    void finish();

    const std::vector<Placed>& layout() const { return _layout; }
    int page_count() const { return _page + 1; }

private:
    void _new_page();
    // Moves to the next page when `height` does not fit below the current position.
    void _reserve(double height);
    void _place_picture(int image, double width, double height, const std::string& label);
    // Bookmarks waiting for the next element go to `top` of the current page.
    void _placed_at(double top);

    std::filesystem::path _file;
    std::unique_ptr<QPaintDevice> _device;  // what the text is laid out for: 72 dots an inch
    std::unique_ptr<PdfWriter> _writer;
    std::vector<Placed> _layout;
    int _page = 0;
    double _y = 0;  // used height of the current frame
    bool _page_empty = true;
    bool _has_elements = false;
    bool _finished = false;
    std::vector<int> _pending_bookmarks;
    struct Bookmark {
        std::string title;
        int depth = 0;
        int page = 0;
        double top = kFrameY;
    };
    std::vector<Bookmark> _bookmarks;  // by the writer's item number - 1
};

// The font of a paragraph style for `text`: SimSun at the style's size, then the fallback fonts
// that draw what SimSun lacks (rarer CJK blocks, emoji, Hebrew, Arabic, symbols, the scripts
// that need shaping), in a fixed order.
QFont pdf_font(PdfDocument::Style style, QStringView text = {});
// Replaces the fallback fonts' families, returning the ones before; tests leave some out to
// stand for a machine that lacks them.
QStringList set_pdf_fallback_families(QStringList families);

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QFont>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QRawFont>
#include <QRegularExpression>
#include <QString>
#include <QTextLayout>
#include <QTimeZone>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "export/export.h"
#include "export/pdf.h"
#include "export/pdf_writer.h"
#include "export/writer_common.h"
#include "export_fixture.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace export_test;
using Placed = PdfDocument::Placed;

namespace {

// Text without any white space: the PDF's line wrapping must not matter.
std::string squeeze(const std::string& text) {
    return QString::fromStdString(text)
        .remove(QRegularExpression(QStringLiteral("\\s")))
        .toStdString();
}

std::string pdftotext(const fs::path& pdf, int page = 0) {
    std::vector<std::string> args;
    if (page > 0) args = {"-f", std::to_string(page), "-l", std::to_string(page)};
    args.insert(args.end(), {"-enc", "UTF-8", pdf.string(), "-"});
    const ProcessResult r = run_program("pdftotext", args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

int pdf_pages(const fs::path& pdf) {
    const ProcessResult r = run_program("pdfinfo", {pdf.string()});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
    }
    return -1;
}

struct ListedImage {
    int page, width, height;
    double x_ppi, y_ppi;
    std::string encoding;  // "jpeg" for a DCT stream, "image" for a lossless one
    std::string color;     // "rgb", "gray"
    std::string type;      // "image", or "smask" for a transparency mask
};

// `pdfimages -list`: pixel sizes and resolution of every picture drawn, and with `masks` also
// the transparency masks.
std::vector<ListedImage> pdf_images(const fs::path& pdf, bool masks = false) {
    const ProcessResult r = run_program("pdfimages", {"-list", pdf.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<ListedImage> images;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        ListedImage i{};
        std::string num, comp, bpc, interp, object, id;
        f >> i.page >> num >> i.type >> i.width >> i.height >> i.color >> comp >> bpc >>
            i.encoding >> interp >> object >> id >> i.x_ppi >> i.y_ppi;
        if (i.type == "image" || masks) images.push_back(i);
    }
    return images;
}

std::vector<Placed> of_kind(const std::vector<Placed>& layout, Placed::Kind kind) {
    std::vector<Placed> out;
    for (const auto& p : layout) {
        if (p.kind == kind) out.push_back(p);
    }
    return out;
}

Image image_sized(std::int64_t id, int w, int h) { return stored_image(id, "png", w, h); }

const std::string kChinese =
    "墨舟把星球里的主题保存在本地，可以搜索、阅读，也可以导出为文档。"
    "这是一段用来检查中文文字是否被嵌入并且可以提取的正文。";

}  // namespace

TEST(PdfPictureSize, TableForSingleAndMergedWriters) {
    struct Case {
        int w, h;
        double single_w, single_h, merged_w, merged_h;
    };
    const Case cases[] = {
        {400, 300, 400, 300, 400, 300},
        {456, 636, 456, 636, 456, 636},
        {912, 300, 456, 150, 456, 150},
        {300, 954, 200, 636, 200, 636},
        {1000, 333, 456, 151.848, 456, 151},  // width-scaled: fraction kept / truncated
        {1000, 1395, 455, 636, 455, 636},     // height-scaled: width truncated in both
        {457, 100, 456, 456 * (100.0 / 457), 456, 99},
        {1, 1, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        const PictureSize s = pdf_picture_size(c.w, c.h, false);
        const PictureSize m = pdf_picture_size(c.w, c.h, true);
        EXPECT_DOUBLE_EQ(s.width, c.single_w) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(s.height, c.single_h) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(m.width, c.merged_w) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(m.height, c.merged_h) << c.w << "x" << c.h;
        EXPECT_LE(s.width, PdfDocument::kFrameWidth);
        EXPECT_LE(s.height, PdfDocument::kFrameHeight);
    }
}

TEST(PdfExport, PicturesDrawnAtTheirSizesInsideTheFrame) {
    TempDir out;
    const ArticleEntity a{
        "图片",
        "",
        "",
        "",
        {image_sized(9001, 400, 300), image_sized(9002, 456, 636), image_sized(9003, 912, 300),
         image_sized(9004, 300, 954), image_sized(9005, 1000, 333), image_sized(9006, 2000, 667)}};
    for (const bool merged : {false, true}) {
        const fs::path file = out.path() / (merged ? "m.pdf" : "s.pdf");
        PdfDocument pdf(file);
        append_pdf_article(pdf, a, merged);
        pdf.finish();
        const auto pictures = of_kind(pdf.layout(), Placed::Kind::Picture);
        ASSERT_EQ(pictures.size(), 6u);
        const double expected[][2] = {{400, 300},
                                      {456, 636},
                                      {456, 150},
                                      {200, 636},
                                      {456, merged ? 151 : 151.848},
                                      {456, merged ? 152 : 456 * (667 / 2000.0)}};
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_DOUBLE_EQ(pictures[i].rect.width(), expected[i][0]) << i << merged;
            EXPECT_DOUBLE_EQ(pictures[i].rect.height(), expected[i][1]) << i << merged;
            EXPECT_GE(pictures[i].rect.left(), PdfDocument::kFrameX - 1e-9);
            EXPECT_LE(pictures[i].rect.right(),
                      PdfDocument::kFrameX + PdfDocument::kFrameWidth + 1e-9);
            EXPECT_GE(pictures[i].rect.top(), PdfDocument::kFrameY - 1e-9);
            EXPECT_LE(pictures[i].rect.bottom(),
                      PdfDocument::kFrameY + PdfDocument::kFrameHeight + 1e-9);
        }
        // The written file agrees: every picture's pixels over its resolution give its size.
        // A picture shrunk to half its pixels or less keeps twice its drawn size in pixels.
        const auto listed = pdf_images(file);
        ASSERT_EQ(listed.size(), 6u);
        const int pixels[][2] = {{400, 300}, {456, 636},  {912, 300},
                                 {300, 954}, {1000, 333}, {912, 304}};
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i].width, pixels[i][0]);
            EXPECT_EQ(listed[i].height, pixels[i][1]);
            EXPECT_NEAR(listed[i].width * 72.0 / listed[i].x_ppi, expected[i][0],
                        expected[i][0] * 0.01);
            EXPECT_NEAR(listed[i].height * 72.0 / listed[i].y_ppi, expected[i][1],
                        expected[i][1] * 0.01);
            EXPECT_EQ(listed[i].page, pictures[i].page + 1);
        }
    }
}

// A screenshot-like picture: one-pixel stripes and hard colour edges, which any lossy
// encoding smears.
QImage sharp_picture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool on = (x + y / 7) % 2 == 0;
            image.setPixel(x, y, on ? qRgb(255, 255, 255) : qRgb(200 * (x % 3 == 0), 0, 90));
        }
    }
    return image;
}

// PNG pictures keep every pixel in the PDF; JPEG pictures stay JPEG.
TEST(PdfExport, PngPicturesStayLosslessAndJpegsStayJpeg) {
    TempDir out;
    const QImage sharp = sharp_picture(120, 80);
    Image png = stored_image(9101, "png");
    fs::create_directories(png.large_file().parent_path());
    ASSERT_TRUE(sharp.save(QString::fromStdString(png.large_file().string()), "PNG"));
    // A PNG stored under a JPEG name is still a PNG: the content decides.
    Image misnamed = stored_image(9102, "jpg");
    fs::create_directories(misnamed.large_file().parent_path());
    ASSERT_TRUE(sharp.save(QString::fromStdString(misnamed.large_file().string()), "PNG"));
    const Image jpeg = stored_image(9103, "jpg", 100, 60);
    const fs::path file = export_pdf(out.path(), {"图片编码", "", "", "", {png, misnamed, jpeg}});

    const auto listed = pdf_images(file);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].encoding, "image");
    EXPECT_EQ(listed[1].encoding, "image");
    EXPECT_EQ(listed[2].encoding, "jpeg");

    const ProcessResult r = run_program("pdfimages", {"-png", "-f", "1", "-l", "1", file.string(),
                                                      (out.path() / "extracted").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"extracted-000.png", "extracted-001.png"}) {
        SCOPED_TRACE(name);
        const QImage back(QString::fromStdString((out.path() / name).string()));
        ASSERT_EQ(back.size(), sharp.size());
        EXPECT_TRUE(back.convertToFormat(QImage::Format_RGB32) == sharp);
    }
}

// Pictures the document can hold as they stand go in unchanged; anything else is decoded,
// and what was not JPEG stays lossless. Every picture is small enough to be drawn from all its
// pixels.
TEST(PdfExport, PicturesGoInAsTheyStandOrDecoded) {
    TempDir out;
    // Colours in gradients and stripes: a lossy step or a wrong channel order shows.
    auto pattern = [](QImage::Format format, int w, int h) {
        QImage image(w, h, format);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                image.setPixelColor(x, y,
                                    QColor((x * 37) % 256, (y * 53) % 256, (x + y) % 2 ? 255 : 0,
                                           40 + (x * 7) % 216));
            }
        }
        return image;
    };
    enum class Expect { SameBytes, SamePixels, Decoded, NotFound };
    struct Case {
        const char* name;
        QImage image;
        const char* format;  // what the file is written as
        bool progressive;
        std::string color;  // pdfimages' colour space of the picture
        std::string encoding;
        Expect expect;
        bool mask = false;
    };
    Case cases[] = {
        {"jpeg rgb", pattern(QImage::Format_RGB32, 64, 40), "JPEG", false, "rgb", "jpeg",
         Expect::SameBytes},
        {"jpeg grey", pattern(QImage::Format_Grayscale8, 64, 40), "JPEG", false, "gray", "jpeg",
         Expect::SameBytes},
        {"jpeg progressive", pattern(QImage::Format_RGB32, 64, 40), "JPEG", true, "rgb", "jpeg",
         Expect::SameBytes},
        {"png rgb", pattern(QImage::Format_RGB32, 64, 40), "PNG", false, "rgb", "image",
         Expect::SamePixels},
        {"png grey", pattern(QImage::Format_Grayscale8, 64, 40), "PNG", false, "gray", "image",
         Expect::SamePixels},
        {"png palette",
         pattern(QImage::Format_RGB32, 64, 40)
             .convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither),
         "PNG", false, "rgb", "image", Expect::SamePixels},
        {"png 16-bit", pattern(QImage::Format_RGBX64, 64, 40), "PNG", false, "rgb", "image",
         Expect::SamePixels},
        {"png alpha", pattern(QImage::Format_ARGB32, 64, 40), "PNG", false, "rgb", "image",
         Expect::SamePixels, true},
        {"jpeg cut off", pattern(QImage::Format_RGB32, 66, 42), "JPEG", false, "rgb", "jpeg",
         Expect::Decoded},
        {"png bad checksum", pattern(QImage::Format_RGB32, 64, 40), "PNG", false, "", "",
         Expect::NotFound},
    };
    std::vector<Image> images;
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case& c = cases[i];
        Image image = stored_image(9700 + static_cast<std::int64_t>(i),
                                   std::string(c.format) == "PNG" ? "png" : "jpg");
        fs::create_directories(image.large_file().parent_path());
        QImageWriter writer(QString::fromStdString(image.large_file().string()), c.format);
        writer.setProgressiveScanWrite(c.progressive);
        ASSERT_TRUE(writer.write(c.image)) << c.name;
        std::string bytes = read_bytes(image.large_file());
        if (std::string(c.name) == "jpeg cut off") {
            bytes.resize(bytes.size() * 2 / 3);
            write_bytes(image.large_file(), bytes);
        } else if (c.expect == Expect::NotFound) {
            const std::size_t idat = bytes.find("IDAT");
            ASSERT_NE(idat, std::string::npos);
            bytes[idat + 10] = static_cast<char>(bytes[idat + 10] ^ 0x55);
            write_bytes(image.large_file(), bytes);
        }
        images.push_back(image);
        stored.push_back(bytes);
    }
    const fs::path file = export_pdf(out.path(), {"图片原样", "", "", "", images});
    const std::string document = read_bytes(file);
    const auto listed = pdf_images(file, true);
    const ProcessResult r =
        run_program("pdfimages", {"-all", file.string(), (out.path() / "x").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const QImage not_found(QString::fromStdString(Image().not_found_file().string()));

    std::size_t at = 0;  // in `listed` and in the extracted files, masks included
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_LT(at, listed.size());
        const ListedImage& l = listed[at];
        char name[32];
        std::snprintf(name, sizeof name, "x-%03zu.", at);
        const std::string extension = l.encoding == "jpeg" ? "jpg" : "png";
        const fs::path extracted = out.path() / (name + extension);
        ++at;
        if (c.expect == Expect::NotFound) {
            EXPECT_EQ(l.width, not_found.width());
            EXPECT_EQ(l.height, not_found.height());
            continue;
        }
        EXPECT_EQ(l.type, "image");
        EXPECT_EQ(l.width, c.image.width());
        EXPECT_EQ(l.height, c.image.height());
        EXPECT_EQ(l.color, c.color);
        EXPECT_EQ(l.encoding, c.encoding);
        switch (c.expect) {
            case Expect::SameBytes:
                EXPECT_TRUE(read_bytes(extracted) == stored[i]);
                break;
            case Expect::Decoded:
                EXPECT_EQ(document.find(stored[i]), std::string::npos);
                break;
            case Expect::SamePixels: {
                const QImage back(QString::fromStdString(extracted.string()));
                ASSERT_FALSE(back.isNull());
                const bool grey = c.color == "gray";
                const QImage::Format f = grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
                const QImage want = c.image.convertToFormat(QImage::Format_RGBA8888)
                                        .convertToFormat(grey ? f : QImage::Format_RGB888);
                EXPECT_TRUE(back.convertToFormat(f) == want);
                break;
            }
            case Expect::NotFound:
                break;
        }
        if (c.mask) {
            ASSERT_LT(at, listed.size());
            EXPECT_EQ(listed[at].type, "smask");
            std::snprintf(name, sizeof name, "x-%03zu.png", at);
            const QImage alpha(QString::fromStdString((out.path() / name).string()));
            ASSERT_EQ(alpha.size(), c.image.size());
            bool same = true;
            for (int y = 0; y < alpha.height(); ++y) {
                for (int x = 0; x < alpha.width(); ++x) {
                    same = same && qGray(alpha.pixel(x, y)) == qAlpha(c.image.pixel(x, y));
                }
            }
            EXPECT_TRUE(same);
            ++at;
        }
    }
    EXPECT_EQ(at, listed.size());
}

TEST(PdfExport, ChineseTextIsEmbeddedAndExtractable) {
    TempDir out;
    const fs::path file =
        export_pdf(out.path(), {"中文标题", "作者乙", "2024-03-05 14:22", kChinese, {}});
    EXPECT_EQ(file, out.path() / "中文标题" / "中文标题.pdf");
    const std::string text = squeeze(pdftotext(file));
    EXPECT_NE(text.find("中文标题"), std::string::npos) << text;
    EXPECT_NE(text.find(squeeze("作者: 作者乙, 发布时间: 2024-03-05 14:22")), std::string::npos);
    EXPECT_NE(text.find(squeeze(kChinese)), std::string::npos) << text;

    const ProcessResult fonts = run_program("pdffonts", {file.string()});
    EXPECT_NE(fonts.out.find("Droid"), std::string::npos) << fonts.out;  // the bundled font
}

// Text beyond the built-in font's blocks: CJK Extension B, emoji (plain, with skin tone,
// joined, flags, keycaps), rare punctuation, Hebrew and Arabic.
const std::vector<std::string> kRareLines = {
    "扩展B：𠀀 𪚥 𠮷 𡈽",
    "表情：😀 🥰 🫠 👍🏽 👨‍👩‍👧 🇨🇳 1️⃣ ❤️",
    "标点：‽ ⸘ ⁂ ※ 〽 ‱ ⁋ ⸮ ⹀",
    "希伯来文：שָׁלוֹם עוֹלָם",
    "阿拉伯文：مرحبا بالعالم",
};

// Characters that are not drawn themselves: joiners and variation selectors.
bool default_ignorable(char32_t c) {
    return c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200C;
}

// No character is drawn with the missing-glyph box: every glyph the writer's fonts give the
// text exists, and every font that gives one is embedded in the document.
TEST(PdfExport, EveryCharacterHasAGlyphFromAnEmbeddedFont) {
    TempDir out;
    std::string text;
    for (const std::string& line : kRareLines) text += line + "\n";
    const fs::path file = export_pdf(out.path(), {"稀有字符", "", "", text, {}});
    const ProcessResult fonts = run_program("pdffonts", {file.string()});
    ASSERT_EQ(fonts.exit_code, 0) << fonts.err;
    for (const std::string& line : kRareLines) {
        SCOPED_TRACE(line);
        QTextLayout layout(QString::fromStdString(line), pdf_font(PdfDocument::Style::BodyText));
        layout.beginLayout();
        layout.createLine().setLineWidth(10000);
        layout.endLayout();
        // The Chinese label before the colon stays in the built-in font.
        EXPECT_EQ(layout.glyphRuns(0, 1).value(0).rawFont().familyName().toStdString(),
                  "Droid Sans Fallback");
        for (const QGlyphRun& run : layout.glyphRuns()) {
            const QString family = run.rawFont().familyName();
            for (const quint32 glyph : run.glyphIndexes()) {
                EXPECT_NE(glyph, 0u) << family.toStdString();
            }
            const std::string embedded = QString(family).remove(u' ').toStdString();
            EXPECT_NE(fonts.out.find(embedded), std::string::npos) << embedded << "\n" << fonts.out;
        }
    }
}

// The page shows each line where the layout put it, with the glyphs the layout chose: poppler's
// rendering of the document and Qt's own drawing of the same lines put ink in the same places.
TEST(PdfExport, PageShowsEveryLineAsTheLayoutDrawsIt) {
    // Qt does not paint colour bitmap glyphs into a picture: emoji come from the outline fonts
    // here (the colour ones have a test of their own).
    struct Restore {
        QStringList families = set_pdf_fallback_families({});
        Restore() {
            QStringList without = families;
            without.removeAll(QStringLiteral("Noto Color Emoji"));
            set_pdf_fallback_families(without);
        }
        ~Restore() { set_pdf_fallback_families(families); }
    } restore;
    TempDir out;
    const fs::path file = out.path() / "drawn.pdf";
    PdfDocument pdf(file);
    pdf.add_paragraph("居中的标题 Title", PdfDocument::Style::Title);
    std::vector<PdfDocument::Style> styles{PdfDocument::Style::Title};
    std::vector<std::string> lines = kRareLines;
    lines.push_back("中英混排 mixed text, 数字 12345 与标点：「引号」……");
    lines.push_back("Kerning: AVATAR WAVE Tj ff fi — 逐字间距");
    for (const std::string& line : lines) {
        pdf.add_paragraph(line, PdfDocument::Style::BodyText);
        styles.push_back(PdfDocument::Style::BodyText);
    }
    pdf.finish();
    const auto placed = of_kind(pdf.layout(), Placed::Kind::Line);
    ASSERT_EQ(placed.size(), styles.size());  // every paragraph one line
    ASSERT_EQ(pdf.page_count(), 1);

    constexpr int kScale = 3;
    const ProcessResult r =
        run_program("pdftoppm", {"-r", std::to_string(72 * kScale), "-gray", "-png", "-singlefile",
                                 file.string(), (out.path() / "page").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // poppler complains of any object it had to look for

    // Every cross-reference entry points at its object, and every stream is as long as it says.
    const std::string document = read_bytes(file);
    const std::size_t xref = std::stoul(document.substr(document.rfind("startxref") + 10));
    ASSERT_EQ(document.compare(xref, 5, "xref\n"), 0);
    std::istringstream table(document.substr(xref + 5));
    int first = 0, count = 0;
    table >> first >> count;
    ASSERT_EQ(first, 0);
    ASSERT_GT(count, 5);
    for (int id = 0; id < count; ++id) {
        std::string offset, generation, kind;
        table >> offset >> generation >> kind;
        if (id == 0) continue;
        ASSERT_EQ(kind, "n") << id;
        const std::string head = std::to_string(id) + " 0 obj\n";
        EXPECT_EQ(document.compare(std::stoul(offset), head.size(), head), 0) << id;
    }
    const QByteArray bytes = QByteArray::fromStdString(document);
    for (qsizetype at = 0;;) {
        const int length_at = bytes.indexOf("/Length ", at);
        if (length_at < 0) break;
        const int data = bytes.indexOf(">>\nstream\n", length_at);
        ASSERT_GT(data, 0);
        const long length = std::stol(document.substr(length_at + 8, data - length_at - 8));
        const std::size_t end = data + 10 + length;
        EXPECT_EQ(document.compare(end, 10, "\nendstream"), 0) << length_at;
        at = static_cast<qsizetype>(end);
    }

    const QImage page = QImage(QString::fromStdString((out.path() / "page.png").string()))
                            .convertToFormat(QImage::Format_Grayscale8);
    ASSERT_EQ(page.width(), 612 * kScale);

    // Qt's drawing: laid out for a device of 72 dots an inch, like the document's text.
    // In colour, as colour emoji are drawn, then grey like the page.
    QImage drawn(page.size(), QImage::Format_RGB32);
    drawn.setDotsPerMeterX(2835);
    drawn.setDotsPerMeterY(2835);
    drawn.fill(Qt::white);
    {
        QPainter painter(&drawn);
        painter.scale(kScale, kScale);
        painter.setPen(Qt::black);
        for (std::size_t i = 0; i < placed.size(); ++i) {
            QTextLayout layout(QString::fromStdString(placed[i].text), pdf_font(styles[i]), &drawn);
            QTextOption option(styles[i] == PdfDocument::Style::Title ? Qt::AlignHCenter
                                                                      : Qt::AlignLeft);
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            QTextLine line = layout.createLine();
            line.setLineWidth(PdfDocument::kFrameWidth);
            layout.endLayout();
            layout.draw(&painter, placed[i].rect.topLeft());
        }
    }
    drawn = drawn.convertToFormat(QImage::Format_Grayscale8);

    // Per line: which columns (one point wide) and rows hold ink, and how much there is.
    struct Ink {
        std::set<int> columns, rows;
        long dark = 0;
    };
    auto ink = [&](const QImage& image, const QRectF& rect) {
        Ink i;
        for (int y = static_cast<int>(rect.top() * kScale);
             y < static_cast<int>(rect.bottom() * kScale) && y < image.height(); ++y) {
            const uchar* row = image.constScanLine(y);
            for (int x = 0; x < image.width(); ++x) {
                if (row[x] < 128) {
                    i.columns.insert(x / kScale);
                    i.rows.insert(y / kScale);
                    ++i.dark;
                }
            }
        }
        return i;
    };
    auto overlap = [](const std::set<int>& a, const std::set<int>& b) {
        std::size_t both = 0;
        for (const int v : a) both += b.count(v);
        const std::size_t either = a.size() + b.size() - both;
        return either == 0 ? 1.0 : static_cast<double>(both) / either;
    };
    for (std::size_t i = 0; i < placed.size(); ++i) {
        SCOPED_TRACE(placed[i].text);
        const Ink want = ink(drawn, placed[i].rect);
        const Ink got = ink(page, placed[i].rect);
        ASSERT_GT(want.dark, 0);
        EXPECT_GE(overlap(got.columns, want.columns), 0.85);
        EXPECT_GE(overlap(got.rows, want.rows), 0.75);
        EXPECT_NEAR(static_cast<double>(got.dark) / want.dark, 1.0, 0.35);
    }
}

// pdftotext gives back every character that is drawn, above the Basic Multilingual Plane too
// (Arabic in its presentation forms, which fold back to the letters).
TEST(PdfExport, EveryCharacterIsExtractable) {
    TempDir out;
    std::string text;
    for (const std::string& line : kRareLines) text += line + "\n";
    const fs::path file = export_pdf(out.path(), {"提取", "", "", text, {}});
    const QString extracted =
        QString::fromStdString(pdftotext(file)).normalized(QString::NormalizationForm_KC);
    for (const std::string& line : kRareLines) {
        const QString expected =
            QString::fromStdString(line).normalized(QString::NormalizationForm_KC);
        for (const char32_t c : expected.toUcs4()) {
            if (c == U' ' || default_ignorable(c)) continue;
            EXPECT_TRUE(extracted.contains(QString::fromUcs4(&c, 1)))
                << "U+" << std::hex << static_cast<unsigned>(c) << " in " << line;
        }
    }
}

// What a reader's search finds: the characters as the topic has them, not what the font's own
// table says of a glyph (a ligature's code point for "ffi", a conjoining jamo for the
// compatibility jamo people type, a leading jamo for a trailing one).
TEST(PdfExport, ExtractedTextIsTheTopicsOwnCharacters) {
    const std::vector<std::vector<std::string>> documents = {
        {"office", "efficient", "ﬁle"},
        // The ligature's letters where they were typed apart, the ligature where it was not.
        {"fluffy", "ﬂ", "ﬂuffy"},
        {"ㅋㅋㅋ", "ㅎㅎ"},
        {"\u1112\u1161\u11AB\u1100\u1173\u11AF"},  // 한글 in conjoining jamo
        {"\u1100\u1161\u11A8"},                    // 각 in conjoining jamo
        // Letters in their joining forms, marks stacked and combined (shadda with fatha).
        {"مرحبا", "بالعالم", "مُحَمَّدٌ", "إِنَّ", "لَا"},
    };
    TempDir out;
    for (const auto& words : documents) {
        std::string text;
        for (const std::string& w : words) text += w + " ";
        SCOPED_TRACE(text);
        // pdftotext marks where right-to-left text begins and ends.
        const std::string extracted =
            QString::fromStdString(pdftotext(export_pdf(out.path(), {"搜索", "", "", text, {}})))
                .remove(QRegularExpression(QStringLiteral("[\\x{200F}\\x{202A}-\\x{202C}]")))
                .toStdString();
        for (const std::string& w : words)
            EXPECT_NE(extracted.find(w), std::string::npos) << w << " in " << extracted;
    }
}

// Emoji that only a colour bitmap font has (Noto Color Emoji, the usual desktop emoji font)
// are seen on the page, and stay in the text.
TEST(PdfExport, EmojiOfAColourBitmapFontAreSeen) {
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")))
        GTEST_SKIP() << "Noto Color Emoji is not installed (Debian's fonts-noto-color-emoji)";
    TempDir out;
    // Two plain emoji, one with a skin tone and a family joined by ZWJ: each one picture.
    const std::vector<std::string> emoji = {"\U0001FAE0", "\U0001F972", "👍🏽",
                                            "👨‍👩‍👧"};
    std::string all;
    for (const std::string& e : emoji) all += e;
    const fs::path file = export_pdf(out.path(), {"表情", "", "", "前" + all + "后", {}});
    const ProcessResult fonts = run_program("pdffonts", {file.string()});
    ASSERT_NE(fonts.out.find("NotoColorEmoji"), std::string::npos)
        << "the emoji did not come from the bitmap font:\n"
        << fonts.out;
    EXPECT_EQ(pdf_images(file).size(), emoji.size());
    // Still text under the pictures (poppler orders a Type 3 run apart from its neighbours).
    const std::string text = pdftotext(file);
    EXPECT_NE(text.find("前"), std::string::npos) << text;
    EXPECT_NE(text.find("后"), std::string::npos) << text;
    EXPECT_NE(text.find(all), std::string::npos) << text;
    const ProcessResult page = run_program(
        "pdftoppm",
        {"-r", "72", "-png", "-f", "1", "-l", "1", file.string(), (out.path() / "page").string()});
    ASSERT_EQ(page.exit_code, 0) << page.err;
    const QImage shown(QString::fromStdString((out.path() / "page-1.png").string()));
    ASSERT_FALSE(shown.isNull());
    // Text is black on white: only the emoji bring colour.
    int coloured = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QColor c = shown.pixelColor(x, y);
            const int high = std::max({c.red(), c.green(), c.blue()});
            const int low = std::min({c.red(), c.green(), c.blue()});
            coloured += high - low > 80;
        }
    EXPECT_GT(coloured, 40);
}

TEST(PdfExport, LongArticleFlowsOverPagesInsideTheFrame) {
    TempDir out;
    std::string text;
    for (int i = 0; i < 120; ++i) text += "第" + std::to_string(i) + "段。" + kChinese + "\n";
    text += std::string(3000, 'x');  // one word wider than the frame
    PdfDocument pdf(out.path() / "long.pdf");
    append_pdf_article(pdf, {"长文", "", "", text, {image_sized(9101, 300, 954)}}, false);
    pdf.finish();
    EXPECT_GT(pdf.page_count(), 5);
    EXPECT_EQ(pdf_pages(out.path() / "long.pdf"), pdf.page_count());
    for (const auto& p : pdf.layout()) {
        if (p.kind == Placed::Kind::Spacer) continue;
        EXPECT_GE(p.rect.left(), PdfDocument::kFrameX - 1e-9);
        EXPECT_LE(p.rect.right(), PdfDocument::kFrameX + PdfDocument::kFrameWidth + 1e-9);
        EXPECT_GE(p.rect.top(), PdfDocument::kFrameY - 1e-9);
        EXPECT_LE(p.rect.bottom(), PdfDocument::kFrameY + PdfDocument::kFrameHeight + 1e-9)
            << p.text;
    }
    const std::string all = squeeze(pdftotext(out.path() / "long.pdf"));
    EXPECT_NE(all.find(squeeze("第119段。" + kChinese)), std::string::npos);
    EXPECT_NE(all.find(std::string(3000, 'x')), std::string::npos);
}

TEST(PdfExport, BodyParagraphsAndSpacer) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> body_lines;
        std::size_t spacers;
    };
    const Case cases[] = {
        {"empty text: no body, no spacer", "", {}, 0},
        {"empty lines become empty paragraphs", "a\n\nb\n", {"a", "", "b", ""}, 1},
    };
    for (const auto& c : cases) {
        TempDir out;
        PdfDocument pdf(out.path() / "x.pdf");
        append_pdf_article(pdf, {"T", "A", "D", c.text, {}}, false);
        pdf.finish();
        const auto lines = of_kind(pdf.layout(), Placed::Kind::Line);
        ASSERT_EQ(lines.size(), 2 + c.body_lines.size()) << c.name;
        EXPECT_EQ(lines[0].text, "T");
        EXPECT_EQ(lines[1].text, "作者: A, 发布时间: D");
        for (std::size_t i = 0; i < c.body_lines.size(); ++i) {
            EXPECT_EQ(lines[2 + i].text, c.body_lines[i]) << c.name;
        }
        const auto spacers = of_kind(pdf.layout(), Placed::Kind::Spacer);
        ASSERT_EQ(spacers.size(), c.spacers) << c.name;
        if (!spacers.empty()) {
            EXPECT_DOUBLE_EQ(spacers[0].rect.width(), 1);
            EXPECT_DOUBLE_EQ(spacers[0].rect.height(), 14.4);
        }
    }
}

TEST(PdfExport, MissingDownloadShowsTheNotFoundPicture) {
    TempDir out;
    Image missing;
    // An id no other test of this program stores a picture under: they share one workspace.
    missing.image_id = 9901;
    missing.type = "png";
    PdfDocument pdf(out.path() / "x.pdf");
    append_pdf_article(pdf, {"T", "", "", "x", {missing}}, false);
    pdf.finish();
    const auto pictures = of_kind(pdf.layout(), Placed::Kind::Picture);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].text, missing.not_found_file().string());
}

TEST(PdfExport, UnwritableDocumentFailsWithItsReasonAndEarlierFilesStay) {
    TempDir out;
    const ArticleEntity a{"挡住", "", "", "x", {image_sized(9301, 40, 30)}};
    const fs::path folder = out.path() / "挡住";
    // A folder where the document should go: the final rename cannot replace it.
    fs::create_directories(folder / "挡住.pdf" / "inside");
    try {
        export_all_format(out.path(), a);
        FAIL() << "no failure";
    } catch (const ExportError& e) {
        EXPECT_NE(std::string(e.what()).find("PDF 文件无法写入: " + (folder / "挡住.pdf").string()),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("目标是一个目录"), std::string::npos) << e.what();
    }
    // Markdown, its assets and the DOCX were written first and stay; no temporary is left.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"挡住.md", "挡住.docx", "挡住.pdf", "assets"}));
    EXPECT_TRUE(fs::is_directory(folder / "挡住.pdf" / "inside"));
}

// A device that takes nothing (a full disk) fails the document instead of passing it off as
// written, and says why.
TEST(PdfExport, FullDiskFailsTheDocument) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    PdfWriter writer("/dev/full", PdfDocument::kPageWidth, PdfDocument::kPageHeight);
    QTextLayout layout(QString::fromStdString(kChinese), pdf_font(PdfDocument::Style::BodyText));
    layout.beginLayout();
    layout.createLine().setLineWidth(PdfDocument::kFrameWidth);
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) writer.draw_glyphs(run, QPointF(78, 78));
    try {
        writer.finish();
        ADD_FAILURE() << "a document on a full disk was passed off as written";
    } catch (const ExportError& e) {
        EXPECT_STREQ(e.what(), "磁盘空间不足");
    }
}

TEST(PdfExport, AFileThatCannotBeOpenedNamesTheFileAndTheReason) {
    TempDir out;
    const fs::path file = out.path() / "无此目录" / "文档.pdf";
    try {
        PdfDocument pdf(file);
        ADD_FAILURE() << "a document was opened in a folder that does not exist";
    } catch (const ExportError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("PDF 文件无法写入: ", 0), 0u) << text;
        EXPECT_NE(text.find("文档.pdf"), std::string::npos) << text;
        EXPECT_NE(text.find("文件或目录不存在"), std::string::npos) << text;
    }
}

TEST(PdfExport, UnfinishedDocumentKeepsAnEarlierOne) {
    TempDir out;
    const ArticleEntity first{"同名", "", "", "第一次", {}};
    const fs::path file = export_pdf(out.path(), first);
    const std::string before = read_bytes(file);
    for (const Format format : {Format::Markdown, Format::Docx, Format::Pdf, Format::Epub}) {
        // A writer that stops half way, as when the caller's thread fails.
        const auto writer = make_format_writer(format);
        writer->begin(DocumentSet::topic(out.path(), first));
        writer->add_article({"同名", "", "", "第二次", {image_sized(9302, 40, 30)}});
    }
    // The Markdown is written in place, article by article; the others never show a part.
    fs::remove(file.parent_path() / "同名.md");
    fs::remove_all(file.parent_path() / "assets");
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

// Partial files and EPUB scratch folders of a writer killed half way go with the next export
// into their folder; those of a live writer, and names of any other form, stay.
TEST(PdfExport, PartialFilesOfDeadWritersGoWithTheNextExport) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());

    TempDir out;
    const fs::path folder = out.path() / "残留";
    struct Case {
        std::string name;
        bool stays;
    };
    const std::vector<Case> cases{
        {"残留.pdf." + dead + "-0.part", false},
        {"另一篇.pdf." + dead + "-17.part", false},
        {"残留.pdf." + self + "-9.part", true},
        {"残留.pdf." + parent + "-1.part", true},
        {"残留.docx." + dead + "-0.part", false},
        {"残留.epub." + dead + "-2.part.Ab12cD", false},
        {".epub-" + dead + "-Ab12cD", false},
        {".epub-" + self + "-Ab12cD", true},
        {".epub-Ab12cD", true},
        {"残留.pdf." + dead + "-0.part.txt", true},
        {"笔记.part", true},
        {".pdf." + dead + "-0.part", true},
    };
    for (const Case& c : cases) {
        // EPUB scratch folders are folders, with the book's parts in them.
        const bool scratch = c.name.rfind(".epub-", 0) == 0;
        write_bytes(scratch ? folder / c.name / "t00001.xhtml" : folder / c.name,
                    "%PDF-1.4 partial");
    }

    const fs::path file = export_pdf(out.path(), {"残留", "", "", "正文", {}});
    EXPECT_EQ(file.parent_path(), folder);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.stays) << c.name;
    EXPECT_TRUE(fs::exists(file));
}

TEST(MergedPdf, PageBreakBeforeEveryArticleButTheFirst) {
    TempDir out;
    const std::vector<ArticleEntity> articles{
        {"第一篇", "甲", "D1", "短文一", {}},
        {"第二篇", "乙", "D2", "短文二", {image_sized(9401, 1000, 333)}},
        {"第三篇", "丙", "D3", "短文三", {}},
    };
    const fs::path file = convergent_export_pdf(out.path(), "2024-03-05", "2024-03-05", articles);
    EXPECT_EQ(file, out.path() / "2024-03-05" / "2024-03-05.pdf");
    // The contents page, then one page per article.
    ASSERT_EQ(pdf_pages(file), 4);
    EXPECT_NE(pdftotext(file, 1).find("目录"), std::string::npos);
    for (int page = 2; page <= 4; ++page) {
        const std::string text = squeeze(pdftotext(file, page));
        EXPECT_NE(text.find(articles[page - 2].title), std::string::npos) << page << text;
        EXPECT_NE(text.find(articles[page - 2].text), std::string::npos) << page << text;
    }
}

TEST(MergedPdf, OneArticleMatchesTheSingleWriterButForTruncatedHeights) {
    TempDir out;
    const ArticleEntity a{
        "T", "A", "D", "x\ny", {image_sized(9501, 1000, 333), image_sized(9502, 300, 954)}};
    PdfDocument single(out.path() / "s.pdf");
    append_pdf_article(single, a, false);
    single.finish();
    PdfDocument merged(out.path() / "m.pdf");
    append_pdf_article(merged, a, true);
    merged.finish();
    ASSERT_EQ(single.layout().size(), merged.layout().size());
    for (std::size_t i = 0; i < single.layout().size(); ++i) {
        const Placed& s = single.layout()[i];
        const Placed& m = merged.layout()[i];
        EXPECT_EQ(s.kind, m.kind);
        EXPECT_EQ(s.page, m.page);
        EXPECT_EQ(s.text, m.text);
        EXPECT_DOUBLE_EQ(s.rect.width(), m.rect.width());
        EXPECT_DOUBLE_EQ(s.rect.top(), m.rect.top());
    }
    EXPECT_DOUBLE_EQ(of_kind(single.layout(), Placed::Kind::Picture)[0].rect.height(), 151.848);
    EXPECT_DOUBLE_EQ(of_kind(merged.layout(), Placed::Kind::Picture)[0].rect.height(), 151);
}

TEST(Writers, RunOnWorkerThreadsAtTheSameTime) {
    TempDir out;
    const Image picture = image_sized(9601, 640, 480);
    std::vector<std::thread> threads;
    std::vector<std::string> failures(4);
    std::vector<ExportPaths> results(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            try {
                Talk talk;
                talk.create_time = QDateTime(QDate(2024, 1, 1 + t), QTime(0, 0), Qt::UTC);
                talk.talk = {
                    {"owner", {{"name", "线程"}}},
                    {"text", kChinese},
                    {"images", {{{"image_id", 9601}, {"type", "png"}, {"large", {{"url", "u"}}}}}}};
                results[t] = export_talk(out.path() / std::to_string(t), talk);
            } catch (const std::exception& e) {
                failures[t] = e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(failures[t], "") << t;
        EXPECT_TRUE(fs::exists(results[t].markdown));
        EXPECT_TRUE(fs::exists(results[t].docx));
        EXPECT_NE(squeeze(pdftotext(results[t].pdf)).find(squeeze(kChinese)), std::string::npos);
    }
    (void)picture;
}

namespace {

// A letter of each script that Qt shapes only with a font naming it, and a word in which the
// shaping joins letters (conjuncts, Khmer subscripts, Syriac joining), reorders them (vowel
// signs written before their consonant) or splits one (Tamil's two-part vowel sign).
struct ScriptCase {
    const char* script;
    const char* letter;
    const char* word;
};
const ScriptCase kScripts[] = {
    {"Devanagari", "क", "क्षत्रिय हिन्दी"},
    {"Bengali", "ক", "ক্ষমা কি"},
    {"Gurmukhi", "ਪ", "ਪੰਜਾਬੀ ਕਿ"},
    {"Gujarati", "ગ", "ગુજરાતી ક્ષ"},
    {"Oriya", "ଓ", "ଓଡ଼ିଆ କ୍ଷ"},
    {"Tamil", "த", "தமிழ் கொ"},
    {"Telugu", "త", "తెలుగు క్ష"},
    {"Kannada", "ಕ", "ಕನ್ನಡ ಕೊ"},
    {"Malayalam", "മ", "മലയാളം ക്ഷ"},
    {"Sinhala", "ස", "සිංහල ක්‍ෂ"},
    {"Khmer", "ក", "ខ្មែរ ស្ត្រី"},
    {"Syriac", "ܐ", "ܐܠܗܐ ܫܠܡܐ"},
    {"Thaana", "ދ", "ދިވެހި ބަސް"},
};

// Text in normalization form C, without the marks of direction that pdftotext puts around
// right-to-left text.
QString nfc(const std::string& text) {
    static const QRegularExpression marks(
        QStringLiteral("[\\x{200E}\\x{200F}\\x{202A}-\\x{202E}]"));
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C).remove(marks);
}

// Per line of `lines`, how much of the ink on the page differs from the same glyphs drawn as
// their fonts' missing-glyph picture (glyph 0), or as the writer's own boxes where a run has no
// font to embed: 0 when the line is nothing but boxes.
std::vector<double> unlike_missing_glyphs(const fs::path& dir,
                                          const std::vector<std::string>& lines) {
    const fs::path file = dir / "letters.pdf";
    PdfDocument pdf(file);
    for (const std::string& line : lines) pdf.add_paragraph(line, PdfDocument::Style::BodyText);
    pdf.finish();
    const auto placed = of_kind(pdf.layout(), Placed::Kind::Line);
    EXPECT_EQ(placed.size(), lines.size());  // one line each
    EXPECT_EQ(pdf.page_count(), 1);

    const fs::path boxes = dir / "boxes.pdf";
    {
        PdfWriter writer(boxes, PdfDocument::kPageWidth, PdfDocument::kPageHeight);
        QImage device(8, 8, QImage::Format_RGB32);  // 72 dots an inch, like the document
        device.setDotsPerMeterX(2835);
        device.setDotsPerMeterY(2835);
        for (const Placed& line : placed) {
            const QString text = QString::fromStdString(line.text);
            QTextLayout layout(text, pdf_font(PdfDocument::Style::BodyText, text), &device);
            layout.beginLayout();
            layout.createLine().setLineWidth(PdfDocument::kFrameWidth);
            layout.endLayout();
            for (QGlyphRun run : layout.glyphRuns()) {
                run.setGlyphIndexes(QList<quint32>(run.glyphIndexes().size(), 0));
                writer.draw_glyphs(run, QPointF(PdfDocument::kFrameX, line.rect.top()));
            }
        }
        writer.finish();
    }
    constexpr int kScale = 2;
    auto render = [&](const fs::path& pdf, const std::string& name) {
        const ProcessResult r =
            run_program("pdftoppm", {"-r", std::to_string(72 * kScale), "-gray", "-png",
                                     "-singlefile", pdf.string(), (dir / name).string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return QImage(QString::fromStdString((dir / (name + ".png")).string()))
            .convertToFormat(QImage::Format_Grayscale8);
    };
    const QImage page = render(file, "page");
    const QImage missing = render(boxes, "boxes");
    std::vector<double> unlike;
    if (page.isNull() || missing.isNull()) return unlike;
    for (const Placed& line : placed) {
        long differ = 0, ink = 0;
        for (int y = static_cast<int>(line.rect.top() * kScale);
             y < static_cast<int>(line.rect.bottom() * kScale) && y < page.height(); ++y) {
            const uchar* a = page.constScanLine(y);
            const uchar* b = missing.constScanLine(y);
            for (int x = 0; x < page.width(); ++x) {
                const bool dark_a = a[x] < 128, dark_b = b[x] < 128;
                ink += dark_a || dark_b;
                differ += dark_a != dark_b;
            }
        }
        unlike.push_back(ink == 0 ? 0.0 : static_cast<double>(differ) / ink);
    }
    return unlike;
}

}  // namespace

// Every letter of these scripts is drawn with a glyph of a font that has it, shaped, and is
// given back by text extraction as written: in single and merged documents, with the fonts
// the package recommends and with Unifont alone as the last resort.
TEST(PdfExport, LettersOfEveryScriptKeepTheDocument) {
    TempDir out;
    const bool qpdf = have_program("qpdf");
    auto check = [&](const fs::path& file, const std::vector<std::string>& words) {
        ASSERT_TRUE(fs::exists(file));
        if (qpdf) {
            const ProcessResult r = run_program("qpdf", {"--check", file.string()});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        const QString text = nfc(pdftotext(file));
        for (const std::string& word : words)
            EXPECT_TRUE(text.contains(nfc(word))) << word << " in " << text.toStdString();
        // Nothing of the writer's own is left beside the document.
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        }
    };
    std::vector<ArticleEntity> articles;
    std::vector<std::string> all_words, lines;
    for (const ScriptCase& c : kScripts) {
        SCOPED_TRACE(c.script);
        // Alone between two other letters, and beside a word.
        const std::string line = std::string(c.letter) + " " + c.word;
        const ArticleEntity a{c.script, "", "", std::string("前") + c.letter + "后\n" + line, {}};
        std::vector<std::string> words{"前", c.letter, "后"};
        for (const QString& word : QString::fromUtf8(c.word).split(u' '))
            words.push_back(word.toStdString());
        check(export_pdf(out.path(), a), words);
        articles.push_back(a);
        all_words.insert(all_words.end(), words.begin(), words.end());
        lines.push_back(line);
    }
    check(convergent_export_pdf(out.path(), "合并", "合并", articles), all_words);

    struct Fonts {
        const char* name;
        QStringList families;
    };
    const QStringList recommended = set_pdf_fallback_families({});
    set_pdf_fallback_families(recommended);
    const Fonts chains[] = {
        {"recommended fonts", recommended},
        {"Unifont as the last resort", {QStringLiteral("DejaVu Sans"), QStringLiteral("Unifont")}},
    };
    for (const Fonts& chain : chains) {
        SCOPED_TRACE(chain.name);
        struct Restore {
            QStringList families;
            ~Restore() { set_pdf_fallback_families(families); }
        } restore{set_pdf_fallback_families(chain.families)};
        TempDir dir;
        const std::vector<double> unlike = unlike_missing_glyphs(dir.path(), lines);
        ASSERT_EQ(unlike.size(), std::size(kScripts));
        for (std::size_t i = 0; i < unlike.size(); ++i)
            EXPECT_GT(unlike[i], 0.4) << kScripts[i].script << ": drawn as missing glyphs";
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        const fs::path file = export_pdf(dir.path(), {"最后", "", "", text, {}});
        const QString extracted = nfc(pdftotext(file));
        if (chain.families.size() == 2) {
            // Drawn by Unifont itself, not by a font the system had at hand.
            const std::string fonts = run_program("pdffonts", {file.string()}).out;
            EXPECT_NE(fonts.find("Unifont"), std::string::npos) << fonts;
            EXPECT_EQ(fonts.find("NotoSans"), std::string::npos) << fonts;
        }
        for (const ScriptCase& c : kScripts) {
            for (const QString& word : QString::fromUtf8(c.word).split(u' '))
                EXPECT_TRUE(extracted.contains(word.normalized(QString::NormalizationForm_C)))
                    << word.toStdString() << " in " << extracted.toStdString();
        }
    }
}

// The right edge of every word poppler finds on the pages, and the pages' width.
struct WordEdges {
    double page_width = 0;
    std::vector<std::pair<double, std::string>> right;  // xMax, the word
};
WordEdges word_edges(const fs::path& pdf) {
    const ProcessResult r = run_program("pdftotext", {"-bbox", "-enc", "UTF-8", pdf.string(), "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    WordEdges edges;
    const QString out = QString::fromStdString(r.out);
    const QRegularExpression page(QStringLiteral("<page width=\"([0-9.]+)\""));
    if (const auto m = page.match(out); m.hasMatch()) edges.page_width = m.captured(1).toDouble();
    const QRegularExpression word(
        QStringLiteral("<word [^>]*xMax=\"([0-9.]+)\"[^>]*>([^<]*)</word>"));
    for (auto it = word.globalMatch(out); it.hasNext();) {
        const auto m = it.next();
        edges.right.emplace_back(m.captured(1).toDouble(), m.captured(2).toStdString());
    }
    return edges;
}

// A grapheme cluster is as long as its writer makes it (emoji joined by ZWJ, a run of leading
// jamo), and a line breaks only between clusters: one wider than the frame wraps inside itself
// instead of running off the page, and the text around it stays.
TEST(PdfExport, AClusterWiderThanTheFrameWrapsInsideIt) {
    std::string joined, jamo;
    for (int i = 0; i < 120; ++i) joined += (i ? "\u200D" : "") + std::string("👩");
    for (int i = 0; i < 150; ++i) jamo += "\u1100";
    struct Case {
        const char* name;
        std::string cluster;
    };
    const Case cases[] = {{"emoji joined by ZWJ", joined}, {"leading jamo", jamo}};
    TempDir out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ArticleEntity a{c.name, "", "", "开头的文字" + c.cluster + "结尾的文字", {}};
        const fs::path file = export_pdf(out.path(), a);
        const WordEdges edges = word_edges(file);
        ASSERT_GT(edges.page_width, 0);
        ASSERT_FALSE(edges.right.empty());
        for (const auto& [x, word] : edges.right)
            EXPECT_LE(x, PdfDocument::kFrameX + PdfDocument::kFrameWidth + 1) << word;
        const std::string text = squeeze(pdftotext(file));
        EXPECT_NE(text.find("开头的文字"), std::string::npos);
        EXPECT_NE(text.find("结尾的文字"), std::string::npos);
    }
}

// Thousands of marks on one letter: all of them stay in the text, and what is drawn of them
// stays on the page, whichever way they stack.
TEST(PdfExport, ALetterUnderThousandsOfMarksStaysOnThePage) {
    struct Case {
        const char* name;
        const char* mark;
    };
    const Case cases[] = {{"above", "\u0301"}, {"below", "\u0323"}};
    TempDir out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string marks;
        for (int i = 0; i < 10000; ++i) marks += c.mark;
        // The letter opens a page, where stacking up would leave it soonest.
        const ArticleEntity a{"", "", "", "a" + marks + "之后", {}};
        const fs::path file = export_pdf(out.path() / c.name, a);
        const QString text = QString::fromStdString(pdftotext(file));
        EXPECT_EQ(text.count(QString::fromUtf8(c.mark)), 10000);
        EXPECT_TRUE(text.contains(u"之后"));

        const ProcessResult r =
            run_program("pdftoppm", {"-r", "72", "-gray", "-png", "-singlefile", file.string(),
                                     (out.path() / c.name).string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const QImage page =
            QImage(QString::fromStdString((out.path() / (std::string(c.name) + ".png")).string()))
                .convertToFormat(QImage::Format_Grayscale8);
        ASSERT_EQ(page.height(), 792);
        // Ink only inside the frame (a point of slack for antialiasing).
        int top = page.height(), bottom = -1;
        for (int y = 0; y < page.height(); ++y) {
            const uchar* row = page.constScanLine(y);
            if (std::any_of(row, row + page.width(), [](uchar v) { return v < 200; })) {
                top = std::min(top, y);
                bottom = y;
            }
        }
        ASSERT_GE(bottom, 0);
        EXPECT_GE(top, PdfDocument::kFrameY - 1);
        EXPECT_LE(bottom, PdfDocument::kFrameY + PdfDocument::kFrameHeight + 1);
    }
}

namespace {

// One page as qpdf reads it: the names its resources hold and the names its content uses.
struct PageUse {
    std::set<std::string> fonts, images;              // in /Resources
    std::set<std::string> drawn_fonts, drawn_images;  // in the content stream
    std::map<std::string, std::string> objects;       // resource name → object
};

std::vector<PageUse> page_use(const fs::path& pdf) {
    const ProcessResult r = run_program(
        "qpdf", {"--json=2", "--json-key=pages", "--json-key=qpdf", "--json-stream-data=inline",
                 "--decode-level=generalized", pdf.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    const nlohmann::json& objects = doc["qpdf"][1];
    auto object = [&](const std::string& ref) -> const nlohmann::json& {
        return objects.at("obj:" + ref);
    };
    std::vector<PageUse> pages;
    for (const auto& page : doc["pages"]) {
        PageUse use;
        const auto& dict = object(page["object"].get<std::string>())["value"];
        nlohmann::json resources = dict.value("/Resources", nlohmann::json::object());
        if (resources.is_string()) resources = object(resources.get<std::string>())["value"];
        for (const auto& [key, set] : {std::pair{"/Font", &use.fonts}, {"/XObject", &use.images}}) {
            if (!resources.contains(key)) continue;
            for (const auto& [name, ref] : resources[key].items()) {
                set->insert(name.substr(1));
                use.objects[name.substr(1)] = ref.get<std::string>();
            }
        }
        for (const auto& content : page["contents"]) {
            const std::string data =
                QByteArray::fromBase64(
                    QByteArray::fromStdString(
                        object(content.get<std::string>())["stream"]["data"].get<std::string>()))
                    .toStdString();
            static const QRegularExpression name(
                QStringLiteral("/([A-Za-z0-9_]+) [0-9.]+ Tf|/([A-Za-z0-9_]+) Do"));
            auto it = name.globalMatch(QString::fromStdString(data));
            while (it.hasNext()) {
                const auto m = it.next();
                if (m.hasCaptured(1)) use.drawn_fonts.insert(m.captured(1).toStdString());
                if (m.hasCaptured(2)) use.drawn_images.insert(m.captured(2).toStdString());
            }
        }
        pages.push_back(use);
    }
    return pages;
}

}  // namespace

// Every page holds in its resources what it draws and nothing more: a viewer showing one page
// of a long document loads only that page's fonts and pictures.
TEST(PdfExport, EveryPageHoldsOnlyTheResourcesItDraws) {
    if (!have_program("qpdf")) GTEST_SKIP() << "no qpdf";
    TempDir out;
    const fs::path file = out.path() / "pages.pdf";
    PdfDocument pdf(file);
    struct Page {
        const char* text;
        int pictures;
    };
    // Chinese in the built-in font, Hebrew in another, an emoji in a font drawn as Type 3.
    const Page pages[] = {
        {"中文和图片", 2},
        {"שלום", 0},
        {"🫠", 1},
        {"", 1},
    };
    const QImage picture = sharp_picture(30, 20);
    const QImage other = sharp_picture(20, 30);
    for (const Page& p : pages) {
        pdf.page_break();
        if (*p.text) pdf.add_paragraph(p.text, PdfDocument::Style::BodyText);
        if (p.pictures >= 1) pdf.add_picture(picture, 30, 20, "a", true);
        if (p.pictures >= 2) pdf.add_picture(other, 20, 30, "b", true);
        if (!*p.text && p.pictures == 0) pdf.add_spacer(1, 1);
    }
    pdf.finish();
    const std::vector<PageUse> used = page_use(file);
    ASSERT_EQ(used.size(), std::size(pages));
    std::set<std::string> all_fonts;
    for (std::size_t i = 0; i < used.size(); ++i) {
        SCOPED_TRACE(pages[i].text);
        EXPECT_EQ(used[i].fonts, used[i].drawn_fonts);
        EXPECT_EQ(used[i].images, used[i].drawn_images);
        // A colour emoji is a picture of its own.
        const bool colour_emoji =
            i == 2 && QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji"));
        EXPECT_EQ(used[i].images.size(),
                  static_cast<std::size_t>(pages[i].pictures) + colour_emoji);
        EXPECT_EQ(used[i].fonts.empty(), !*pages[i].text);
        all_fonts.insert(used[i].fonts.begin(), used[i].fonts.end());
    }
    // No page shares a font with another page here: each text is in a font of its own.
    EXPECT_EQ(all_fonts.size(), used[0].fonts.size() + used[1].fonts.size() + used[2].fonts.size());
    const ProcessResult check = run_program("qpdf", {"--check", file.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    // The Type 3 font part really is a Type 3 font, so that both font kinds are covered.
    const ProcessResult fonts = run_program("pdffonts", {file.string()});
    EXPECT_NE(fonts.out.find("Type 3"), std::string::npos) << fonts.out;
}

namespace {

struct OutlineEntry {
    std::string title;
    int page = 0;  // from 1
    bool open = false;
    std::vector<OutlineEntry> kids;
};

std::vector<OutlineEntry> outline_of(const nlohmann::json& items) {
    std::vector<OutlineEntry> out;
    for (const auto& item : items) {
        out.push_back({item["title"].get<std::string>(),
                       item["destpageposfrom1"].is_null() ? 0 : item["destpageposfrom1"].get<int>(),
                       item["open"].get<bool>(), outline_of(item["kids"])});
    }
    return out;
}

// The document's bookmarks as qpdf reads them.
std::vector<OutlineEntry> pdf_outline(const fs::path& pdf) {
    const ProcessResult r = run_program("qpdf", {"--json=2", "--json-key=outlines", pdf.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return outline_of(nlohmann::json::parse(r.out)["outlines"]);
}

}  // namespace

// The bookmarks of a document as poppler reads them, depth-first: (depth, title).
std::vector<std::pair<int, std::string>> poppler_outline(const fs::path& pdf) {
    const ProcessResult r = run_program("pdftohtml", {"-xml", "-i", "-stdout", pdf.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::pair<int, std::string>> items;
    const std::size_t from = r.out.find("<outline>");
    if (from == std::string::npos) return items;
    static const QRegularExpression tag(
        QStringLiteral("<outline>|</outline>|<item page=\"[0-9]+\">(.*?)</item>"),
        QRegularExpression::DotMatchesEverythingOption);
    int depth = 0;
    auto it = tag.globalMatch(QString::fromStdString(r.out.substr(from)));
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.captured(0) == u"<outline>") {
            ++depth;
        } else if (m.captured(0) == u"</outline>") {
            --depth;
        } else {
            QString title = m.captured(1);
            for (const auto& [entity, c] : {std::pair{"&lt;", "<"},
                                            {"&gt;", ">"},
                                            {"&quot;", "\""},
                                            {"&#34;", "\""},
                                            {"&apos;", "'"},
                                            {"&amp;", "&"}}) {
                title.replace(QLatin1String(entity), QLatin1String(c));
            }
            items.emplace_back(depth - 1, title.toStdString());
        }
    }
    return items;
}

// Every topic of a document has one bookmark, in the document's order, going to its page:
// under its day in a month, under its month in a column spanning several, under the column's
// name in a column document. Titles in any script survive as they are.
TEST(PdfOutline, EveryTopicOnceInOrderUnderItsGroup) {
    if (!have_program("qpdf")) GTEST_SKIP() << "no qpdf";
    const std::string long_title(600, 'L');  // many lines, one page
    const std::string hostile = "引号\"<b>&amp;</b>' (括号\\) javascript:alert(1)";
    struct Topic {
        std::string title, date;
    };
    struct Expected {
        std::string title;
        std::vector<std::size_t> topics;  // a group: the topics under it; a topic: {its index}
        bool group;
    };
    struct Case {
        const char* name;  // the document's name
        DocumentKind kind;
        std::vector<Topic> topics;
        std::string root;  // "" when the groups stand at the top
        std::vector<Expected> top;
    };
    const std::vector<Case> cases = {
        {"2024-03",
         DocumentKind::Month,
         {{"表情🫠与扩展B𠮷", "2024-03-05 09:00"},
          {"שלום عالم", "2024-03-05 10:00"},
          {hostile, "2024-03-07 10:00"},
          {"", "2024-03-31 23:59"}},
         "",
         {{"2024-03-05", {0, 1}, true}, {"2024-03-07", {2}, true}, {"2024-03-31", {3}, true}}},
        {"2024-03-05",
         DocumentKind::Day,
         {{"一", "2024-03-05 09:00"}, {long_title, "2024-03-05 10:00"}, {"三", "2024-03-05 11:00"}},
         "",
         {{"一", {0}, false}, {long_title, {1}, false}, {"三", {2}, false}}},
        {"精华 (专栏)",
         DocumentKind::Column,
         {{"新", "2024-04-02 09:00"}, {"中", "2024-04-01 09:00"}, {"旧", "2024-03-30 09:00"}},
         "精华 (专栏)",
         {{"2024-04", {0, 1}, true}, {"2024-03", {2}, true}}},
        {"同日专栏",
         DocumentKind::Column,
         {{"甲", "2024-04-02 09:00"}, {"乙", "2024-04-02 08:00"}},
         "同日专栏",
         {{"2024-04", {0, 1}, true}}},
        // A column keeps its own name, also one that looks like a month or holds what no file
        // name may.
        {"2025-06",
         DocumentKind::Column,
         {{"甲", "2025-06-02 09:00"}},
         "2025-06",
         {{"2025-06", {0}, true}}},
        {"专栏 <&> \"q\"/..",
         DocumentKind::Column,
         {{"甲", "2025-06-02 09:00"}},
         "专栏 <&> \"q\"/..",
         {{"2025-06", {0}, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        std::vector<ArticleEntity> articles;
        for (std::size_t i = 0; i < c.topics.size(); ++i) {
            articles.push_back({c.topics[i].title,
                                "作者",
                                c.topics[i].date,
                                "正文" + std::to_string(i) + "号",
                                {}});
        }
        const fs::path file = convergent_export_pdf(out.path(), c.name, c.name, articles, c.kind);
        const ProcessResult check = run_program("qpdf", {"--check", file.string()});
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

        // A topic's entry: its time and its opening words.
        auto shown = [&](std::size_t i) {
            const std::string words = "正文" + std::to_string(i) + "号";
            return articles[i].title.empty() ? words : articles[i].title + " " + words;
        };
        // A topic's entry goes to the page that shows its text.
        auto check_topic = [&](const OutlineEntry& entry, std::size_t i) {
            EXPECT_EQ(entry.title, shown(i));
            EXPECT_TRUE(entry.kids.empty());
            EXPECT_NE(squeeze(pdftotext(file, entry.page)).find("正文" + std::to_string(i) + "号"),
                      std::string::npos)
                << i << " on page " << entry.page;
        };
        std::vector<OutlineEntry> top = pdf_outline(file);
        if (!c.root.empty()) {
            ASSERT_EQ(top.size(), 1u);
            EXPECT_EQ(top[0].title, c.root);
            EXPECT_TRUE(top[0].open);
            ASSERT_FALSE(top[0].kids.empty());
            EXPECT_EQ(top[0].page, top[0].kids[0].page);
            top = std::vector<OutlineEntry>(top[0].kids);
        }
        std::vector<std::pair<int, std::string>> want_poppler;
        if (!c.root.empty()) want_poppler.emplace_back(0, c.root);
        const int depth = c.root.empty() ? 0 : 1;
        ASSERT_EQ(top.size(), c.top.size());
        for (std::size_t g = 0; g < top.size(); ++g) {
            const Expected& want = c.top[g];
            if (!want.group) {
                check_topic(top[g], want.topics[0]);
                want_poppler.emplace_back(depth, shown(want.topics[0]));
                continue;
            }
            EXPECT_EQ(top[g].title, want.title);
            EXPECT_FALSE(top[g].open);  // a long month opens a day at a time
            want_poppler.emplace_back(depth, want.title);
            ASSERT_EQ(top[g].kids.size(), want.topics.size()) << want.title;
            EXPECT_EQ(top[g].page, top[g].kids[0].page);
            for (std::size_t k = 0; k < want.topics.size(); ++k) {
                check_topic(top[g].kids[k], want.topics[k]);
                want_poppler.emplace_back(depth + 1, shown(want.topics[k]));
            }
        }
        EXPECT_EQ(poppler_outline(file), want_poppler);
    }
}

// A single topic's document has its one bookmark, and no page mode that opens the panel for it.
TEST(PdfOutline, SingleTopicHasOneEntry) {
    if (!have_program("qpdf")) GTEST_SKIP() << "no qpdf";
    TempDir out;
    const fs::path file =
        export_pdf(out.path(), {"单篇𠮷🫠", "作者", "2024-03-05 09:00", "正文", {}});
    const std::vector<OutlineEntry> outline = pdf_outline(file);
    ASSERT_EQ(outline.size(), 1u);
    EXPECT_EQ(outline[0].title, "单篇𠮷🫠 正文");
    EXPECT_EQ(outline[0].page, 1);
    EXPECT_TRUE(outline[0].kids.empty());
    EXPECT_EQ(read_bytes(file).find("/UseOutlines"), std::string::npos);
}

// A PNG whose chunks check out but whose compressed pixels are cut or garbled is never passed
// through as it stands: the document stays readable in every reader.
TEST(PdfExport, DamagedPngDataIsNotPassedThrough) {
    if (!have_program("qpdf")) GTEST_SKIP() << "no qpdf";
    // Rebuilds the file with one IDAT chunk of `idat`, its checksum made right.
    auto with_idat = [](const std::string& png, const std::string& idat) {
        const std::size_t at = png.find("IDAT") - 4;
        const std::size_t end = png.find("IEND") - 4;
        std::string chunk;
        for (int shift = 24; shift >= 0; shift -= 8) {
            chunk += static_cast<char>((idat.size() >> shift) & 0xFF);
        }
        const std::string body = "IDAT" + idat;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
        chunk += body;
        for (int shift = 24; shift >= 0; shift -= 8)
            chunk += static_cast<char>((crc >> shift) & 0xFF);
        return png.substr(0, at) + chunk + png.substr(end);
    };
    auto idat_of = [](const std::string& png) {
        const std::size_t at = png.find("IDAT");
        const std::uint32_t length = (static_cast<unsigned char>(png[at - 4]) << 24) |
                                     (static_cast<unsigned char>(png[at - 3]) << 16) |
                                     (static_cast<unsigned char>(png[at - 2]) << 8) |
                                     static_cast<unsigned char>(png[at - 1]);
        return png.substr(at + 4, length);
    };
    TempDir out;
    Image good = stored_image(9800, "png");
    fs::create_directories(good.large_file().parent_path());
    // The damaged ones come from another picture: a cut stream is no part of the good one.
    ASSERT_TRUE(
        sharp_picture(50, 30).save(QString::fromStdString(good.large_file().string()), "PNG"));
    const std::string good_idat = idat_of(read_bytes(good.large_file()));
    QByteArray source;
    {
        QBuffer buffer(&source);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(sharp_picture(64, 40).save(&buffer, "PNG"));
    }
    const std::string png = source.toStdString();
    const std::string idat = idat_of(png);
    ASSERT_EQ(with_idat(png, idat), png);  // one IDAT chunk: the rebuilding changes nothing
    // The pixels of a picture one row higher than the header says.
    QImage taller = sharp_picture(64, 41);
    QByteArray taller_png;
    {
        QBuffer buffer(&taller_png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(taller.save(&buffer, "PNG"));
    }
    std::string garbled = idat;
    for (std::size_t i = 10; i < garbled.size(); i += 3)
        garbled[i] = static_cast<char>(~garbled[i]);
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"cut", idat.substr(0, idat.size() / 2)},
        {"garbled", garbled},
        {"one row too many", idat_of(taller_png.toStdString())},
        {"stream without its end", idat.substr(0, idat.size() - 4)},
    };
    std::vector<Image> images{good};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Image image = stored_image(9801 + static_cast<std::int64_t>(i), "png");
        write_bytes(image.large_file(), with_idat(png, cases[i].data));
        images.push_back(image);
    }
    const fs::path file = export_pdf(out.path(), {"坏图", "", "", "", images});
    const std::string document = read_bytes(file);
    EXPECT_NE(document.find(good_idat), std::string::npos);  // the good one goes in as it stands
    for (const Case& c : cases) {
        EXPECT_EQ(document.find(c.data), std::string::npos) << c.name;
    }
    const ProcessResult check = run_program("qpdf", {"--check", file.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    const ProcessResult render = run_program(
        "pdftoppm", {"-r", "20", "-png", file.string(), (out.path() / "page").string()});
    EXPECT_EQ(render.exit_code, 0);
    EXPECT_EQ(render.err, "");
}

TEST(PdfExport, DamagedJpegScanIsNotPassedThrough) {
    if (!have_program("qpdf")) GTEST_SKIP() << "no qpdf";
    auto jpeg = [](const QImage& picture, bool progressive = false) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(90);
        writer.setProgressiveScanWrite(progressive);
        EXPECT_TRUE(writer.write(picture));
        return bytes.toStdString();
    };
    const std::string source = jpeg(sharp_picture(160, 120));
    const std::size_t scan = source.find("\xFF\xDA");  // start of scan
    ASSERT_NE(scan, std::string::npos);
    const std::size_t data = scan + 2 +
                             ((static_cast<unsigned char>(source[scan + 2]) << 8) |
                              static_cast<unsigned char>(source[scan + 3]));
    // Garbage inside the coded data, the end marker kept: only decoding finds it.
    std::string garbled = source;
    for (std::size_t i = data + 40; i < garbled.size() - 200; i += 7)
        garbled[i] = static_cast<char>(0xFF);
    // Half of the coded data gone, the end marker put back.
    const std::string cut = source.substr(0, data + (source.size() - data) / 2) + "\xFF\xD9";
    const std::string good = jpeg(sharp_picture(50, 30));
    const std::string good_progressive = jpeg(sharp_picture(60, 40), true);
    struct Case {
        const char* name;
        std::string bytes;
        bool passed_through;
    };
    const Case cases[] = {
        {"good", good, true},
        {"good, progressive", good_progressive, true},
        {"garbled scan", garbled, false},
        {"cut scan", cut, false},
    };
    TempDir out;
    std::vector<Image> images;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Image image = stored_image(9851 + static_cast<std::int64_t>(i), "jpg");
        write_bytes(image.large_file(), cases[i].bytes);
        images.push_back(image);
    }
    const fs::path file = export_pdf(out.path(), {"坏的JPEG", "", "", "", images});
    const std::string document = read_bytes(file);
    for (const Case& c : cases)
        EXPECT_EQ(document.find(c.bytes) != std::string::npos, c.passed_through) << c.name;
    EXPECT_EQ(pdf_images(file).size(), std::size(cases));  // the damaged ones drawn decoded
    const ProcessResult check = run_program("qpdf", {"--check", file.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

namespace {

struct PageLink {
    double top;       // of its rectangle, points from the page's top
    int target_page;  // from 1
};

// The links of every page (from 1), as qpdf reads them.
std::map<int, std::vector<PageLink>> pdf_links(const fs::path& pdf) {
    const ProcessResult r =
        run_program("qpdf", {"--json=2", "--json-key=pages", "--json-key=qpdf", pdf.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    const nlohmann::json& objects = doc["qpdf"][1];
    std::map<std::string, int> page_of;
    for (std::size_t i = 0; i < doc["pages"].size(); ++i) {
        page_of[doc["pages"][i]["object"].get<std::string>()] = static_cast<int>(i) + 1;
    }
    std::map<int, std::vector<PageLink>> links;
    for (std::size_t i = 0; i < doc["pages"].size(); ++i) {
        const auto& page =
            objects.at("obj:" + doc["pages"][i]["object"].get<std::string>())["value"];
        if (!page.contains("/Annots")) continue;
        for (const auto& ref : page["/Annots"]) {
            const auto& a = objects.at("obj:" + ref.get<std::string>())["value"];
            EXPECT_EQ(a["/Subtype"], "/Link");
            links[static_cast<int>(i) + 1].push_back(
                {PdfDocument::kPageHeight - a["/Rect"][3].get<double>(),
                 page_of[a["/Dest"][0].get<std::string>()]});
        }
    }
    return links;
}

}  // namespace

// A merged document opens with its contents: every day and topic with the page it begins on,
// each line a link to that page; the numbers count the contents pages too. A single topic has
// no contents.
TEST(PdfContents, MergedDocumentOpensWithItsContents) {
    if (!have_program("qpdf")) GTEST_SKIP() << "no qpdf";
    struct Case {
        int topics;
        int contents_pages;
    };
    for (const Case c : {Case{1, 0}, Case{3, 1}, Case{70, 2}}) {
        SCOPED_TRACE(c.topics);
        TempDir out;
        std::vector<ArticleEntity> articles;
        for (int i = 0; i < c.topics; ++i) {
            // Two days, and one topic long enough for two pages.
            const std::string day = i < c.topics / 2 ? "2024-03-05" : "2024-03-06";
            std::string text = "正文" + std::to_string(i) + "号";
            if (i == 1) text += std::string(30, '\n') + "长文第二页";
            articles.push_back({"标题" + std::to_string(i), "作者", day + " 10:00", text, {}});
        }
        const fs::path file =
            convergent_export_pdf(out.path(), "2024-03", "2024-03", articles, DocumentKind::Month);
        const ProcessResult check = run_program("qpdf", {"--check", file.string()});
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        const int pages = pdf_pages(file);
        const int body_pages = c.topics + (c.topics > 1 ? 1 : 0);
        ASSERT_EQ(pages, body_pages + c.contents_pages);
        const auto links = pdf_links(file);
        if (c.contents_pages == 0) {
            EXPECT_TRUE(links.empty());
            EXPECT_EQ(pdftotext(file, 1).find("目录"), std::string::npos);
            continue;
        }
        EXPECT_NE(pdftotext(file, 1).find("目录"), std::string::npos);
        // Lines of the contents in order: "title … number", each with its link.
        std::vector<std::pair<std::string, int>> lines;
        std::vector<PageLink> all_links;
        for (int page = 1; page <= c.contents_pages; ++page) {
            const ProcessResult r =
                run_program("pdftotext", {"-layout", "-enc", "UTF-8", "-f", std::to_string(page),
                                          "-l", std::to_string(page), file.string(), "-"});
            std::istringstream in(r.out);
            std::string line;
            static const QRegularExpression entry(
                QStringLiteral("^\\s*(\\S.*\\S)\\s+([0-9]+)\\s*$"));
            while (std::getline(in, line)) {
                const auto m = entry.match(QString::fromStdString(line));
                if (m.hasMatch()) {
                    lines.emplace_back(m.captured(1).toStdString(), m.captured(2).toInt());
                }
            }
            const auto on_page = links.count(page) ? links.at(page) : std::vector<PageLink>{};
            all_links.insert(all_links.end(), on_page.begin(), on_page.end());
        }
        // Two days and every topic, in order.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.topics + 2));
        ASSERT_EQ(all_links.size(), lines.size());
        std::size_t topic = 0;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            SCOPED_TRACE(lines[k].first);
            EXPECT_EQ(all_links[k].target_page, lines[k].second);
            if (lines[k].first.rfind("2024-03-0", 0) == 0) continue;
            // The time (here a title) and the opening words.
            EXPECT_EQ(squeeze(lines[k].first),
                      "标题" + std::to_string(topic) + "正文" + std::to_string(topic) + "号");
            EXPECT_NE(squeeze(pdftotext(file, lines[k].second))
                          .find("正文" + std::to_string(topic) + "号"),
                      std::string::npos)
                << "page " << lines[k].second;
            ++topic;
        }
        EXPECT_EQ(topic, static_cast<std::size_t>(c.topics));
        // The bookmarks agree with the contents.
        const std::vector<OutlineEntry> outline = pdf_outline(file);
        ASSERT_EQ(outline.size(), 2u);
        EXPECT_EQ(outline[0].page, lines[0].second);
    }
}

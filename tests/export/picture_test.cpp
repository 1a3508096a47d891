/*
 * Exports an article whose middle picture is broken or unusual and checks what Markdown, DOCX and
 * PDF show for it. Helpers build the downloads by hand or with Qt's encoders, and a table pairs
 * each with the size expected on the page. The test stores the bytes as a local file, exports the
 * article alone and merged with two others, then reads the results back. The log is captured
 * across both exports and read before the PDF layouts are built again for measuring.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "export/docx.h"
#include "export/export.h"
#include "export/pdf.h"
#include "export/writer_common.h"
#include "export_fixture.h"

namespace fs = std::filesystem;
using namespace export_test;
using nlohmann::json;
using Placed = PdfDocument::Placed;

namespace {

// Records what the "export" logger writes while it lives.
class ExportLog {
public:
    // The sink keeps a reference to _out, so _out must stay declared before _sink. The pattern
    // puts the level in front of the message, which lets the test look for "warning" and the text
    // together.
    ExportLog() : _sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(_out)) {
        _sink->set_pattern("%l %v");
        get_logger("export")->sinks().push_back(_sink);
    }
    // The logger outlives this object, so the sink has to leave its list before _out is destroyed;
    // otherwise the next log line would go to a dead stream. Only this sink is matched, by
    // pointer.
    ~ExportLog() {
        auto& sinks = get_logger("export")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    }
    std::string text() const { return _out.str(); }

private:
    std::ostringstream _out;
    spdlog::sink_ptr _sink;
};

std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes.toStdString();
}

QImage filled(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(200, 60, 40));
    return image;
}

// Most significant byte first, as PNG stores its numbers: 13 becomes 00 00 00 0D.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG whose header claims width × height but that holds almost no data.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
    // The explicit length keeps the zero bytes, which would otherwise end the literal. Type and
    // data stay together because the PNG checksum covers both, while the chunk length counts only
    // the data: 4 + 4 + 5 = 13.
    std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : ihdr) {
        crc ^= c;
        // CRC-32 one bit at a time: 0u - (crc & 1) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is applied without a branch. The header needs a valid
        // checksum so that its huge size is read instead of the chunk being rejected as corrupt.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(~crc) + be32(4) + "IDAT" +
           std::string("\x78\x9c\x03\x00", 4) + be32(0) + be32(0) + "IEND" + be32(0xAE426082);
}

// A JPEG of w × h pixels whose EXIF orientation says "turn 90° clockwise to show" (6), as
// phones store portrait photos.
std::string jpeg_rotated(int w, int h) {
    const std::string plain = encoded(filled(w, h), "JPEG");
    // A big-endian TIFF block whose header points to offset 8, where a directory with one entry
    // begins. The entry has tag 0x0112, type 3 (16 bits), count 1 and the value 6 in the first two
    // of its four value bytes. The four zero bytes at the end say that no directory follows.
    const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                             std::string("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12) +
                             std::string(4, '\0');
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // A JPEG segment's length counts its own two bytes but not the marker: 6 + 26 + 2 = 34.
    const std::size_t length = payload.size() + 2;
    const std::string app1 =
        std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    return plain.substr(0, 2) + app1 + plain.substr(2);
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // A fixed seed gives the same bytes in every run. It must not be zero, since xorshift would
    // then yield only zeros.
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

bool decoder_has(const char* format) {
    return QImageReader::supportedImageFormats().contains(QByteArray(format));
}

// One kind of stored picture and what the documents must show for it.
struct Kind {
    const char* name;
    std::string type;   // the type the web app gave
    std::string bytes;  // what was downloaded
    bool shown;         // drawn as itself; otherwise the not-found picture stands in
    QSize pixels;       // as shown (orientation applied), when shown
};

std::vector<Kind> kinds() {
    // SVG support depends on the installed Qt plugins; without it the SVG row expects the
    // not-found picture.
    const bool svg = decoder_has("svg");
    return {
        {"zero bytes", "jpg", "", false, {}},
        {"random bytes", "jpg", random_bytes(4096), false, {}},
        {"WebP labelled jpg", "jpg", encoded(filled(60, 40), "WEBP"), true, {60, 40}},
        {"TIFF", "tiff", encoded(filled(70, 50), "TIFF"), true, {70, 50}},
        {"SVG",
         "svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="20">)"
         R"(<rect width="30" height="20" fill="red"/></svg>)",
         svg,
         {30, 20}},
        {"PNG claiming 100000x100000", "png", png_claiming(100000, 100000), false, {}},
        {"JPEG with a header and garbage",
         "jpg",
         std::string("\xFF\xD8\xFF garbage", 11),
         false,
         {}},
        {"photo stored sideways", "jpg", jpeg_rotated(200, 100), true, {100, 200}},
        {"457x1", "png", encoded(filled(457, 1), "PNG"), true, {457, 1}},
        {"100x5000", "png", encoded(filled(100, 5000), "PNG"), true, {100, 5000}},
    };
}

Image stored_kind(std::int64_t id, const Kind& kind) {
    Image image;
    image.image_id = id;
    image.type = kind.type;
    image.large_url = "https://images.invalid/" + std::to_string(id);
    write_bytes(image.large_file(), kind.bytes);
    return image;
}

// Inline pictures of a DOCX: size in EMU and the pixel size of the stored part.
const char* kDocxPictures = R"(
import sys, json, docx
d = docx.Document(sys.argv[1])
out = []
for s in d.inline_shapes:
    rid = s._inline.graphic.graphicData.pic.blipFill.blip.embed
    img = d.part.related_parts[rid].image
    out.append([s.width, s.height, img.px_width, img.px_height])
print(json.dumps(out))
)";

json docx_pictures(const fs::path& file) {
    const ProcessResult r = run_python(kDocxPictures, {file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // After a failed script the empty array makes the caller's size check stop the test, instead
    // of a parse exception.
    return r.exit_code == 0 ? json::parse(r.out) : json::array();
}

std::vector<Placed> pictures_of(const PdfDocument& pdf) {
    std::vector<Placed> out;
    for (const Placed& p : pdf.layout())
        if (p.kind == Placed::Kind::Picture) out.push_back(p);
    return out;
}

}  // namespace

// Every kind of bad or unusual download, in a topic between two good pictures: all three
// documents are written, single and merged; a picture that cannot be read is the not-found
// picture everywhere, with a log line that names its file.
TEST(BadPictures, CostOnlyThemselvesInEveryDocument) {
    const QSize not_found =
        QImageReader(QString::fromStdString(Image().not_found_file().string())).size();
    const std::vector<Kind> all = kinds();
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Kind& kind = all[k];
        SCOPED_TRACE(kind.name);
        // Ids are ten apart and three are used: k = 3 gets 6030 to 6032, so no kind reuses the
        // pictures of another.
        const auto base = static_cast<std::int64_t>(6000 + 10 * k);
        const Image before = stored_image(base, "png", 400, 300);
        const Image odd = stored_kind(base + 1, kind);
        const Image after = stored_image(base + 2, "jpg", 300, 200);
        const ArticleEntity article{
            "图" + std::to_string(k), "作者", "D", "正文", {before, odd, after}};
        const QSize shown = kind.shown ? kind.pixels : not_found;

        ExportLog log;
        TempDir out;
        ExportPaths single;
        ASSERT_NO_THROW(single = export_all_format(out.path(), article));
        // Merged, the articles hold 1 + 3 + 1 = 5 pictures and the odd one is at index 2; alone it
        // is at index 1 of 3. The DOCX checks rely on these positions.
        ExportPaths merged;
        ASSERT_NO_THROW(merged = convergent_export_all_format(
                            out.path(), "合并", "合并",
                            {ArticleEntity{"A", "", "", "a", {before}}, article,
                             ArticleEntity{"C", "", "", "c", {after}}}));
        for (const ExportPaths& paths : {single, merged}) {
            EXPECT_TRUE(fs::is_regular_file(paths.markdown));
            EXPECT_TRUE(fs::is_regular_file(paths.docx));
            EXPECT_TRUE(fs::is_regular_file(paths.pdf));
        }
        const std::string logged = log.text();
        if (kind.shown) {
            EXPECT_EQ(logged, "") << logged;
        } else {
            EXPECT_NE(
                logged.find("warning 图片无法读取, 以占位图代替: " + odd.large_file().string()),
                std::string::npos)
                << logged;
        }

        // Markdown: the picture's own bytes, or the not-found picture's, under its name.
        const std::string asset = read_bytes(single.markdown.parent_path() / "assets" /
                                             utf8_to_path(markdown_asset_name(odd)));
        // Compared with the download itself: WebP labelled jpg must not be converted, and the
        // sideways photo keeps its stored bytes here.
        EXPECT_EQ(asset, kind.shown ? kind.bytes : read_bytes(odd.not_found_file()));

        // DOCX: three pictures, 4 inches wide unless taller than a page, stored upright.
        for (const auto& [docx, count, at] :
             {std::tuple{single.docx, 3u, 1u}, std::tuple{merged.docx, 5u, 2u}}) {
            const json pictures = docx_pictures(docx);
            ASSERT_EQ(pictures.size(), count) << docx;
            const json& p = pictures[at];
            // 100x5000 gives 50, which at 4 inches wide would be 200 inches tall, so there the
            // width has to shrink. 457x1 gives about 0.0022 and must still be at least 1 EMU high.
            const double ratio = double(shown.height()) / shown.width();
            const std::int64_t height = p[1];
            const std::int64_t width = p[0];
            EXPECT_GE(height, 1);
            EXPECT_LE(height, kDocxPictureMaxHeightEmu);
            if (ratio * kDocxPictureWidthEmu <= kDocxPictureMaxHeightEmu) {
                EXPECT_EQ(width, kDocxPictureWidthEmu);
            }
            // One percent of slack, plus 1 / width, which is what one EMU of rounding in the
            // height changes in the ratio.
            EXPECT_NEAR(double(height) / width, ratio, ratio * 0.01 + 1.0 / width);
            EXPECT_EQ(p[2], shown.width());
            EXPECT_EQ(p[3], shown.height());
        }

        // PDF, both sizing rules: three pictures inside the frame, none of zero size.
        for (const bool merged_rule : {false, true}) {
            // The exported PDFs are only checked for existence; positions come from laying the
            // article out again, since layout() belongs to a PdfDocument in memory.
            PdfDocument pdf(out.path() / (merged_rule ? "m.pdf" : "s.pdf"));
            append_pdf_article(pdf, article, merged_rule);
            pdf.finish();
            const auto placed = pictures_of(pdf);
            ASSERT_EQ(placed.size(), 3u);
            const Placed& p = placed[1];
            EXPECT_EQ(p.text, (kind.shown ? odd.large_file() : odd.not_found_file()).string());
            // The expected size comes from the exporter's own rule, so this shows that the layout
            // obeys it. The bounds below hold independently of that rule.
            const PictureSize expected =
                pdf_picture_size(shown.width(), shown.height(), merged_rule);
            EXPECT_DOUBLE_EQ(p.rect.width(), expected.width);
            EXPECT_DOUBLE_EQ(p.rect.height(), expected.height);
            EXPECT_GE(p.rect.height(), 1);
            EXPECT_GE(p.rect.width(), 1);
            EXPECT_LE(p.rect.bottom(), PdfDocument::kFrameY + PdfDocument::kFrameHeight + 1e-9);
        }
    }
}

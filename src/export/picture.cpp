#include "export/picture.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <zlib.h>
#include <system_error>

#include "core/log.h"
#include "export/writer_common.h"
#include "files/storage.h"

namespace fs = std::filesystem;

namespace {

// More pixels than any photo has; a header that claims more is broken or hostile.
constexpr qint64 kMaxPixels = qint64(1) << 28;

}  // namespace

void log_replaced_picture(const fs::path& file, const std::string& reason) {
    get_logger("export")->warn("图片无法读取, 以占位图代替: {} ({})", path_to_utf8(file), reason);
}

DocumentPicture probe_picture(const fs::path& file, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        if (error) *error = "文件不存在";
        return {};
    }
    QImageReader reader(path_to_qstring(file));
    // The content decides, not the name: a WebP stored as "large.jpg" is still read.
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    if (format.isEmpty() || !reader.canRead()) {
        if (error) *error = "不是可以解码的图片: " + reader.errorString().toStdString();
        return {};
    }
    QSize stored = reader.size();
    if (!stored.isValid()) {
        // A format whose header does not give the size: only decoding tells.
        stored = reader.read().size();
    }
    if (!stored.isValid() || stored.isEmpty()) {
        if (error) *error = "不是可以解码的图片: " + reader.errorString().toStdString();
        return {};
    }
    if (qint64(stored.width()) * stored.height() > kMaxPixels) {
        if (error) {
            *error = "图片尺寸不可信: " + std::to_string(stored.width()) + "x" +
                     std::to_string(stored.height());
        }
        return {};
    }
    DocumentPicture picture;
    picture.file = file;
    picture.format = format;
    picture.transformation = reader.transformation();
    picture.size = picture.transformation & QImageIOHandler::TransformationRotate90
                       ? stored.transposed()
                       : stored;
    return picture;
}

DocumentPicture not_found_picture() {
    const fs::path file = Image().not_found_file();
    std::string error;
    DocumentPicture picture = probe_picture(file, &error);
    if (picture.empty()) {
        get_logger("export")->error("占位图无法读取: {} ({})", path_to_utf8(file), error);
    }
    return picture;
}

DocumentPicture document_picture(const Image& image) {
    const fs::path file = BaseStorage().find_best_image(image);
    std::string error;
    DocumentPicture picture = probe_picture(file, &error);
    if (!picture.empty()) return picture;
    if (file != image.not_found_file()) log_replaced_picture(file, error);
    return not_found_picture();
}

bool picture_decoded_smaller(const DocumentPicture& picture, double drawn_width) {
    return drawn_width > 0 && picture.size.width() > 0 &&
           2 * drawn_width / picture.size.width() <= 0.5;
}

QImage decode_picture(const DocumentPicture& picture, double drawn_width, std::string* error) {
    QImageReader reader(path_to_qstring(picture.file));
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (picture_decoded_smaller(picture, drawn_width)) {
        const double scale = 2 * drawn_width / picture.size.width();
        // The scaled size is that of the stored picture, before its orientation is applied.
        const QSize stored = reader.size();
        reader.setScaledSize(QSize(std::max(1, static_cast<int>(stored.width() * scale)),
                                   std::max(1, static_cast<int>(stored.height() * scale))));
    }
    QImage image = reader.read();
    if (image.isNull() && error) *error = reader.errorString().toStdString();
    return image;
}

namespace {

// libjpeg takes a damaged scan (garbage or a gap in the coded data) for a warning and goes on,
// while readers that check the stream refuse the picture; Qt hands libjpeg's warnings to its
// message handler. They are counted here for the thread that is decoding, and passed on for
// every other thread.
thread_local int* t_jpeg_warnings = nullptr;
QtMessageHandler g_next_handler = nullptr;

void count_jpeg_warnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (t_jpeg_warnings && type == QtWarningMsg) {
        ++*t_jpeg_warnings;
        return;
    }
    if (g_next_handler) g_next_handler(type, context, text);
}

}  // namespace

bool jpeg_scan_intact(const QByteArray& file, int width, int height) {
    static std::once_flag installed;
    std::call_once(installed, [] { g_next_handler = qInstallMessageHandler(count_jpeg_warnings); });
    QBuffer buffer;
    buffer.setData(file);
    QImageReader reader(&buffer, "jpeg");
    reader.setScaledSize(QSize(std::max(1, width / 8), std::max(1, height / 8)));
    int warnings = 0;
    t_jpeg_warnings = &warnings;
    const QImage decoded = reader.read();
    t_jpeg_warnings = nullptr;
    return !decoded.isNull() && warnings == 0;
}

bool png_rows_complete(const QByteArray& data, std::uint64_t row, int height) {
    const std::uint64_t expected = row * static_cast<std::uint64_t>(height);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = static_cast<uInt>(data.size());
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t produced = 0;
    int status = Z_OK;
    bool filters_ok = true;
    while (status == Z_OK && filters_ok) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        const std::uint64_t got = buffer.size() - z.avail_out;
        // The filter bytes that fall in this piece of the output.
        std::uint64_t next = (produced + row - 1) / row * row;
        for (; next < produced + got && next < expected; next += row) {
            if (buffer[static_cast<std::size_t>(next - produced)] > 4) filters_ok = false;
        }
        produced += got;
        if (produced > expected) filters_ok = false;
        if (status == Z_BUF_ERROR && got == 0) break;
    }
    inflateEnd(&z);
    return filters_ok && status == Z_STREAM_END && produced == expected;
}

namespace {

std::uint32_t be32(const QByteArray& d, qsizetype at) {
    return (static_cast<std::uint32_t>(static_cast<uchar>(d[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<uchar>(d[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<uchar>(d[at + 2])) << 8) |
           static_cast<uchar>(d[at + 3]);
}

// Samples per pixel of a PNG colour type; 0 for none.
int png_channels(int colour) {
    switch (colour) {
        case 0:
        case 3:
            return 1;
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
    }
    return 0;
}

// Every chunk's checksum holds up to the end chunk, and the pixel data of a picture that is not
// interlaced inflates to exactly its rows.
bool png_intact(const QByteArray& file) {
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (!file.startsWith(signature)) return false;
    qsizetype at = 8;
    QByteArray data;
    std::uint64_t row = 0;
    int height = 0;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = be32(file, at);
        if (length > static_cast<std::uint32_t>(file.size() - at - 12)) return false;
        const QByteArray type = file.mid(at + 4, 4);
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(file.constData() + at + 4), length + 4);
        if (crc != be32(file, at + 8 + length)) return false;
        const qsizetype body = at + 8;
        if (type == "IHDR") {
            if (length != 13) return false;
            const std::uint32_t width = be32(file, body);
            height = static_cast<int>(be32(file, body + 4));
            const int depth = static_cast<uchar>(file[body + 8]);
            const int channels = png_channels(static_cast<uchar>(file[body + 9]));
            // Interlaced rows come in passes of their own widths: such a picture is decoded.
            if (static_cast<uchar>(file[body + 12]) != 0 || channels == 0 || width == 0 ||
                height <= 0 || depth == 0 || depth > 16) {
                return false;
            }
            row = 1 + (std::uint64_t(width) * channels * depth + 7) / 8;
        } else if (type == "IDAT") {
            if (row == 0) return false;
            data.append(file.constData() + body, length);
        } else if (type == "IEND") {
            return !data.isEmpty() && png_rows_complete(data, row, height);
        }
        at += 12 + static_cast<qsizetype>(length);
    }
    return false;
}

}  // namespace

bool picture_data_intact(const DocumentPicture& picture) {
    QFile in(path_to_qstring(picture.file));
    if (!in.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = in.readAll();
    if (picture.format == "png") return png_intact(bytes);
    if (picture.format == "jpeg") {
        // A cut download has no end marker.
        return bytes.right(64).contains(QByteArray("\xFF\xD9", 2)) &&
               jpeg_scan_intact(bytes, picture.size.width(), picture.size.height());
    }
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, picture.format);
    return !reader.read().isNull();
}

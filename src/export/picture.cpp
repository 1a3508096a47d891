#include "export/picture.h"

#include <QImageReader>
#include <QString>

#include <algorithm>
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

#include "media/utils_image.h"

#include <QImageReader>

#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "core/utils.h"

namespace fs = std::filesystem;

QImage open_external_image(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw fs::filesystem_error("Cannot open picture", path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
#if defined(_WIN32)
    QImageReader reader(QString::fromStdWString(path.native()));
#else
    QImageReader reader(path_to_qstring(path));
#endif
    // Pictures from a camera may carry an orientation tag.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) {
        throw std::runtime_error("Cannot read picture " + path.string() + ": " +
                                 reader.errorString().toStdString());
    }
    return image;
}

QImage open_builtin_image(const std::string& name) {
    return open_external_image(builtin_image_path(name));
}

QImage open_not_found_image() { return open_external_image(not_found_image_path()); }

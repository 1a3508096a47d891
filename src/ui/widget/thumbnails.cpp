#include "ui/widget/thumbnails.h"

#include <QImageReader>

#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "core/log.h"
#include "core/paths.h"
#include "core/utils.h"

namespace fs = std::filesystem;

namespace {

// A page shows at most 10 cards of a few pictures each; this keeps several pages.
constexpr std::size_t kCapacity = 600;

struct Key {
    fs::path::string_type path;
    int width;
    int height;
    bool operator<(const Key& o) const {
        return std::tie(path, width, height) < std::tie(o.path, o.width, o.height);
    }
};

struct Entry {
    fs::file_time_type modified;
    std::uintmax_t bytes;
    std::optional<QImage> image;  // nothing: the file could not be decoded
    std::list<Key>::iterator age;
};

std::mutex g_mutex;
std::map<Key, Entry> g_cache;
std::list<Key> g_ages;  // most recently used first

std::optional<QImage> decode(const fs::path& path, QSize size) {
#if defined(_WIN32)
    QImageReader reader(QString::fromStdWString(path.native()));
#else
    QImageReader reader(path_to_qstring(path));
#endif
    reader.setAutoTransform(true);
    // JPEG decodes straight to a small size, far faster than decoding whole and scaling.
    if (reader.supportsOption(QImageIOHandler::ScaledSize)) reader.setScaledSize(size);
    QImage image = reader.read();
    if (image.isNull()) {
        get_logger("card")->warn("缩略图无法解码: {}: {}", path.string(),
                                 reader.errorString().toStdString());
        return std::nullopt;
    }
    if (image.size() != size)
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace

namespace thumbnails {

std::optional<QImage> load(const fs::path& path, QSize size) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto bytes = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const Key key{path.native(), size.width(), size.height()};
    {
        std::lock_guard lock(g_mutex);
        auto it = g_cache.find(key);
        if (it != g_cache.end()) {
            if (it->second.modified == modified && it->second.bytes == bytes) {
                g_ages.splice(g_ages.begin(), g_ages, it->second.age);
                return it->second.image;
            }
            g_ages.erase(it->second.age);
            g_cache.erase(it);
        }
    }
    // Decoded outside the lock so that the worker and the UI thread do not wait on each other.
    std::optional<QImage> image = decode(path, size);
    std::lock_guard lock(g_mutex);
    if (g_cache.find(key) == g_cache.end()) {
        g_ages.push_front(key);
        g_cache.emplace(key, Entry{modified, bytes, image, g_ages.begin()});
        while (g_cache.size() > kCapacity) {
            g_cache.erase(g_ages.back());
            g_ages.pop_back();
        }
    }
    return image;
}

QImage not_found(QSize size) {
    if (auto image = load(not_found_image_path(), size)) return *image;
    QImage grey(size, QImage::Format_RGB32);
    grey.fill(QColor(0xcc, 0xcc, 0xcc));
    return grey;
}

void clear() {
    std::lock_guard lock(g_mutex);
    g_cache.clear();
    g_ages.clear();
}

}  // namespace thumbnails

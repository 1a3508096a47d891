/*
 * Stores files on disk and picks which stored size of an image to use. Both writing paths first
 * make the destination's parent folders, then turn any failure into a StorageError naming the path
 * and the reason. Lookups go the other way: errors there count as a missing file or give an empty
 * path.
 */
#include "files/storage.h"

#include "core/paths.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <system_error>

namespace fs = std::filesystem;

namespace {

void make_parents(const fs::path& file_path) {
    const fs::path parent = file_path.parent_path();
    // A bare file name has no parent to create.
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        throw StorageError("无法创建目录 " + path_to_utf8(parent) + ": " + ec.message());
    }
}

bool exists_noexcept(const fs::path& p) {
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    return !p.empty() && fs::exists(p, ec);
}

}  // namespace

void BaseStorage::save_file(std::string_view file_blob, const fs::path& file_path) const {
    make_parents(file_path);
    QSaveFile file(path_to_qstring(file_path));
    // No fallback to writing in place: a half-written file must never carry the final name.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        throw StorageError("无法写入文件 " + path_to_utf8(file_path) + ": " +
                           file.errorString().toStdString());
    }
    qint64 done = 0;
    // A write may take fewer bytes than offered: if 6 of 10 are accepted, the next pass offers the
    // remaining 4 from offset 6. An empty blob skips the loop, and commit() still produces an
    // empty file.
    while (done < qint64(file_blob.size())) {
        const qint64 n = file.write(file_blob.data() + done, qint64(file_blob.size()) - done);
        if (n <= 0) {
            const std::string reason = file.errorString().toStdString();
            file.cancelWriting();
            throw StorageError("无法写入文件 " + path_to_utf8(file_path) + ": " + reason);
        }
        done += n;
    }
    // Only commit() gives the temporary file its final name; leaving earlier discards it and keeps
    // the old content.
    if (!file.commit()) {
        throw StorageError("无法写入文件 " + path_to_utf8(file_path) + ": " +
                           file.errorString().toStdString());
    }
}

bool BaseStorage::file_exists(const fs::path& file_path) const {
    return exists_noexcept(file_path);
}

void BaseStorage::copy_file(const fs::path& src_file_path, const fs::path& dst_file_path) const {
    make_parents(dst_file_path);
    std::error_code ec;
    fs::copy_file(src_file_path, dst_file_path, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        throw StorageError("无法复制文件 " + path_to_utf8(src_file_path) + " 到 " +
                           path_to_utf8(dst_file_path) + ": " + ec.message());
    }
}

fs::path BaseStorage::find_best_image(const Image& image) const {
    try {
        if (image.usable()) {
            // Order decides the result: with only the large and thumbnail files on disk, the large
            // one is returned.
            for (const fs::path& p :
                 {image.original_file(), image.large_file(), image.thumbnail_file()}) {
                if (exists_noexcept(p)) return p;
            }
        }
        return image.not_found_file();
    } catch (...) {
        // Callers can therefore receive an empty path.
        return {};
    }
}

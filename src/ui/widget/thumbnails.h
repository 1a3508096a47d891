#pragma once

#include <QImage>
#include <QSize>

#include <filesystem>
#include <optional>

// Thumbnails decoded at the size they are shown and kept in a small cache that any thread may
// fill. The search worker decodes a page's thumbnails before it hands the page over, so the UI
// thread builds the cards without touching the disk; a file that changes on disk is decoded
// again.
namespace thumbnails {

// The picture at `path` scaled to exactly `size`; nothing when no file is there or it is no
// picture that can be decoded. Any thread.
std::optional<QImage> load(const std::filesystem::path& path, QSize size);

// The built-in not-found picture at `size`; a grey square if even that file is unusable.
QImage not_found(QSize size);

// Forgets every decoded thumbnail.
void clear();

}  // namespace thumbnails

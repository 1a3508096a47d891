#pragma once

#include <QImage>

#include <filesystem>
#include <string>

// Picture loading needs QtGui, so it lives apart from the core helpers in utils.h.

// The built-in picture `name` of resource/img, decoded.
QImage open_builtin_image(const std::string& name);
// The built-in placeholder "not-found-image.jpg", decoded.
QImage open_not_found_image();
// The picture file at `path`, decoded.
QImage open_external_image(const std::filesystem::path& path);

// Every loader throws std::filesystem::filesystem_error (no_such_file_or_directory) when
// nothing exists at the path, and std::runtime_error when the file is no picture it can read.

#pragma once

#include <QString>

#include <filesystem>
#include <string>

// Paths as text and back. Texts in the program (settings, titles, messages) are UTF-8; a path
// holds the same bytes on this platform, so these conversions lose nothing either way.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_to_path(const std::string& text);
QString path_to_qstring(const std::filesystem::path& path);
std::filesystem::path qstring_to_path(const QString& text);

#include "export/writer_common.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "core/errors.h"
#include "core/utils.h"
#include "export/picture.h"
#include "files/storage.h"

namespace fs = std::filesystem;

fs::path join_name(const fs::path& base, const std::string& name) {
    return base / utf8_to_path(safe_file_name(name));
}

fs::path document_file(const fs::path& folder, const std::string& stem,
                       const std::string& extension) {
    return folder / utf8_to_path(safe_file_name(stem) + extension);
}

namespace {

#if !defined(_WIN32)
bool process_gone(long long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}
#else
bool process_gone(long long) { return false; }
#endif

}  // namespace

void remove_dead_runs_leftovers(const fs::path& folder_or_empty) {
    static const QRegularExpression kPart(QStringLiteral(
        "^.+\\.(?:pdf|docx|epub)\\.([0-9]{1,10})-[0-9]+\\.part(?:\\.[A-Za-z0-9]{6})?$"));
    static const QRegularExpression kScratch(
        QStringLiteral("^\\.epub-([0-9]{1,10})-[A-Za-z0-9]{6}$"));
    const fs::path folder = folder_or_empty.empty() ? fs::path(".") : folder_or_empty;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        const bool directory = it->is_directory(kind_ec) && !it->is_symlink(kind_ec);
        if (!directory && !it->is_regular_file(kind_ec)) continue;
        const QString name = QString::fromStdU16String(it->path().filename().u16string());
        const QRegularExpressionMatch match = (directory ? kScratch : kPart).match(name);
        if (!match.hasMatch()) continue;
        const long long pid = match.captured(1).toLongLong();
        if (pid <= 0 || pid == QCoreApplication::applicationPid() || !process_gone(pid)) continue;
        std::error_code ignored;
        if (directory) {
            fs::remove_all(it->path(), ignored);
        } else {
            fs::remove(it->path(), ignored);
        }
    }
}

fs::path partial_file(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = file;
    temp += utf8_to_path("." + std::to_string(QCoreApplication::applicationPid()) + "-" +
                         std::to_string(counter++) + ".part");
    return temp;
}

void create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw ExportError("无法创建文件夹 " + path_to_utf8(folder) + ": " + system_error_text(ec));
    }
}

bool image_in_documents(const Image& image) { return image.usable(); }

std::string markdown_asset_name(const Image& image) {
    return safe_file_name(std::to_string(image.image_id) + "." + image.type);
}

std::string markdown_asset_link(const Image& image) {
    return "assets/" + markdown_asset_name(image);
}

bool link_address_allowed(std::string_view address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon + 1 >= address.size()) return false;
    std::string scheme(address.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

std::vector<TextLink> links_in_piece(const ArticleEntity& article, std::size_t start,
                                     std::size_t size) {
    std::vector<TextLink> out;
    const std::size_t end = start + size;
    std::size_t previous_end = 0;
    for (const TextLink& link : article.links) {
        if (link.size == 0 || link.start > article.text.size() ||
            link.size > article.text.size() - link.start || link.start < previous_end) {
            continue;  // out of the text, or overlapping the one before
        }
        previous_end = link.start + link.size;
        const std::size_t a = std::max(link.start, start);
        const std::size_t b = std::min(previous_end, end);
        if (a >= b || !link_address_allowed(link.address)) continue;
        out.push_back({a - start, b - a, link.address});
    }
    return out;
}

namespace {

// Backslashes before the characters that would end or nest the link text.
std::string markdown_link_text(std::string_view title) {
    std::string out;
    out.reserve(title.size() + 8);
    for (const char c : title) {
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Percent-encoding of what would end the destination or be read as markup in it.
std::string markdown_destination(std::string_view address) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(address.size() + 8);
    for (const char c : address) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\' ||
            c == '`') {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string markdown_text(const ArticleEntity& article) {
    std::string out;
    out.reserve(article.text.size() + 64);
    bool first = true;
    for (const std::string_view line : split_lines(article.text)) {
        if (!first) out += '\n';
        first = false;
        const std::size_t offset = piece_offset(article.text, line);
        std::size_t at = 0;
        for (const TextLink& link : links_in_piece(article, offset, line.size())) {
            out += line.substr(at, link.start - at);
            const std::string_view title = line.substr(link.start, link.size);
            // A fragment of blanks stays as it is: an empty-looking link is no use to anyone.
            if (is_blank(title)) {
                out += title;
            } else {
                out += markdown_link(title, link.address);
            }
            at = link.start + link.size;
        }
        out += line.substr(at);
    }
    return out;
}

}  // namespace

std::string markdown_link(std::string_view title, std::string_view address) {
    return "[" + markdown_link_text(title) + "](" + markdown_destination(address) + ")";
}

std::string render_markdown(const ArticleEntity& article, bool link_addresses) {
    std::string out;
    out.reserve(article.text.size() + 64 + article.images.size() * 40);
    if (!article.title.empty()) out += "\n# " + article.title + "\n";
    out += "\n";
    const std::string subtitle = article.subtitle();
    if (!subtitle.empty()) out += "\n" + subtitle + "\n";
    out += "\n\n" + (link_addresses ? markdown_text(article) : article.text) + "\n\n";
    for (const Image& image : article.images) {
        if (!image_in_documents(image)) continue;
        out += "\n![](" + markdown_asset_link(image) + ")\n";
    }
    return out;
}

std::string to_platform_line_ends(std::string text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

void copy_markdown_assets(const fs::path& folder, const ArticleEntity& article) {
    const BaseStorage storage;
    for (const Image& image : article.images) {
        if (!image_in_documents(image)) continue;
        // The same picture as in the DOCX and PDF: an unreadable download is replaced by
        // the not-found picture here too.
        const DocumentPicture picture = document_picture(image);
        const fs::path source = picture.empty() ? storage.find_best_image(image) : picture.file;
        storage.copy_file(source, folder / "assets" / utf8_to_path(markdown_asset_name(image)));
    }
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

namespace {

bool is_space_code_point(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_blank(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
        const auto b = static_cast<unsigned char>(piece[i]);
        char32_t c;
        std::size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            return false;  // not UTF-8: something visible will stand in for it
        }
        if (i + len > piece.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(piece[i + k]) & 0x3F);
        }
        if (!is_space_code_point(c)) return false;
        i += len;
    }
    return true;
}

PictureSize pdf_picture_size(int pixel_width, int pixel_height, bool truncate_scaled_height) {
    const double w = pixel_width;
    const double h = pixel_height;
    PictureSize size{w, h};
    if (w > 456 || h > 636) {
        const double r = h / w;
        if (w / 456 > h / 636) {
            const double height = 456 * r;
            size = {456, truncate_scaled_height ? std::trunc(height) : height};
        } else {
            size = {std::trunc(636 / r), 636};
        }
    }
    size.width = std::max(size.width, 1.0);
    size.height = std::max(size.height, 1.0);
    return size;
}

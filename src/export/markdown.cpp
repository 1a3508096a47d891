#include "export/markdown.h"

#include <cerrno>
#include <system_error>

#include "core/errors.h"
#include "core/utils.h"
#include "export/picture.h"
#include "export/writer_common.h"
#include "files/storage.h"

namespace fs = std::filesystem;

namespace {

bool is_entity_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

// Whether an "&" at `at` starts what CommonMark reads as an entity or character reference.
bool starts_reference(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    while (i < text.size() && is_entity_name_char(text[i])) ++i;
    return i > at + 1 && i < text.size() && text[i] == ';';
}

// Backslashes before what would end or nest the link text or be read as markup in it.
std::string markdown_link_text(std::string_view title) {
    std::string out;
    out.reserve(title.size() + 8);
    for (std::size_t i = 0; i < title.size(); ++i) {
        const char c = title[i];
        if (c == '[' || c == ']' || c == '\\' || c == '`' || c == '*' || c == '_' || c == '<' ||
            (c == '&' && starts_reference(title, i))) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A target holds no blank, control, angle bracket or backslash (link_target encodes them):
// what is left for CommonMark to read otherwise are parentheses and references. An "&" that
// would start a reference is written as one: some readers decode references even after a
// backslash.
std::string markdown_destination(std::string_view target) {
    std::string out;
    out.reserve(target.size() + 8);
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (c == '&' && starts_reference(target, i)) {
            out += "&#38;";
            continue;
        }
        if (c == '(' || c == ')') out += '\\';
        out += c;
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

}  // namespace

std::string markdown_asset_name(const Image& image) {
    return safe_file_name(std::to_string(image.image_id) + "." + image.type);
}

std::string markdown_asset_link(const Image& image) {
    return "assets/" + markdown_asset_name(image);
}

std::string markdown_link(std::string_view title, std::string_view target) {
    return "[" + markdown_link_text(title) + "](" + markdown_destination(target) + ")";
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

MarkdownFormat::MarkdownFormat(bool link_addresses)
    : FormatWriter("Markdown", ".md", true), _link_addresses(link_addresses) {}

void MarkdownFormat::_begin(const fs::path& target) {
    _file = target;
    errno = 0;
    _out.open(target, std::ios::binary | std::ios::trunc);
    if (!_out) {
        const int code = errno != 0 ? errno : EIO;
        throw ExportError("文件无法写入: " + path_to_utf8(target) + ": " +
                          system_error_text(std::error_code(code, std::generic_category())));
    }
}

void MarkdownFormat::_add(const ArticleEntity& article) {
    // A merged file ends every article with one more line feed than a single one.
    std::string text = render_markdown(article, _link_addresses);
    if (set().is_merged()) text += '\n';
    const std::string bytes = to_platform_line_ends(std::move(text));
    _out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Written article by article: a failure leaves the articles before it in the file.
    _out.flush();
    if (!_out) throw ExportError("文件无法写入: " + path_to_utf8(_file));
    copy_markdown_assets(folder(), article);
}

void MarkdownFormat::_finish() {
    _out.close();
    if (!_out) throw ExportError("文件无法写入: " + path_to_utf8(_file));
}

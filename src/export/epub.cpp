#include "export/epub.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <QUuid>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/errors.h"
#include "export/docx.h"
#include "export/writer_common.h"
#include "export/zip_package.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContainer =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>
)";

// Reflowable text in the reader's own font; the reader's settings decide size and margins.
constexpr std::string_view kStyle =
    R"(body { margin: 0 0.4em; line-height: 1.6; }
h1 { font-size: 1.4em; line-height: 1.3; margin: 0.6em 0 0.3em; overflow-wrap: break-word; }
p { margin: 0 0 0.6em; white-space: pre-wrap; overflow-wrap: break-word; }
p.subtitle { color: #555; font-size: 0.9em; margin-bottom: 1em; }
div.picture { margin: 0.8em 0; text-align: center; }
img { max-width: 100%; height: auto; }
nav ol { list-style-type: none; padding-left: 1em; }
nav li { margin: 0.3em 0; overflow-wrap: break-word; }
)";

constexpr std::string_view kXhtmlHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" lang="zh" xml:lang="zh">
<head><meta charset="UTF-8"/><title>)";

const std::string kUntitled = "无标题";

// Formats every EPUB reader shows; anything else is converted.
const char* core_media_type(const QByteArray& format) {
    if (format == "jpeg" || format == "jpg") return "image/jpeg";
    if (format == "png") return "image/png";
    if (format == "gif") return "image/gif";
    return nullptr;
}

const char* extension_of(std::string_view media_type) {
    if (media_type == "image/jpeg") return "jpeg";
    if (media_type == "image/gif") return "gif";
    return "png";
}

void write_or_fail(std::ofstream& out, const fs::path& file, std::string_view data) {
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw ExportError("文件无法写入: " + path_to_utf8(file));
}

std::ofstream open_scratch(const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw ExportError("文件无法写入: " + path_to_utf8(file));
    return out;
}

// Copies a scratch file into another without holding it whole.
void append_file(std::ofstream& out, const fs::path& out_name, const fs::path& source) {
    std::ifstream in(source, std::ios::binary);
    char buffer[64 * 1024];
    while (in) {
        in.read(buffer, sizeof buffer);
        write_or_fail(out, out_name,
                      std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) throw ExportError("文件无法读取: " + path_to_utf8(source));
}

// A contents entry needs visible text.
std::string label_or_untitled(const std::string& title) {
    std::string text = epub_text(title);
    return is_blank(text) ? kUntitled : text;
}

}  // namespace

std::string epub_text(std::string_view text) {
    const std::string escaped = DocxDocument::xml_text(text);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const auto b = static_cast<unsigned char>(escaped[i]);
        // DEL and the C1 controls are legal XML but control characters to an HTML reader.
        if (b == 0x7F) continue;
        if (b == 0xC2 && i + 1 < escaped.size()) {
            const auto next = static_cast<unsigned char>(escaped[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        // A carriage return ends a line written on another system: the line ends anyway.
        if (escaped.compare(i, 5, "&#13;") == 0) {
            i += 4;
            continue;
        }
        out += escaped[i];
    }
    return out;
}

EpubFormat::EpubFormat() : FormatWriter("EPUB", ".epub", false) {}

EpubFormat::~EpubFormat() = default;

void EpubFormat::_begin(const fs::path& target) {
    _target = target;
    // Our process id in the name: a run killed mid-book leaves a folder the next run removes.
    const fs::path pattern =
        folder() /
        utf8_to_path(".epub-" + std::to_string(QCoreApplication::applicationPid()) + "-XXXXXX");
    _scratch = std::make_unique<QTemporaryDir>(QString::fromStdString(path_to_utf8(pattern)));
    if (!_scratch->isValid()) {
        throw ExportError("无法创建临时文件夹 " + path_to_utf8(folder()) + ": " +
                          _scratch->errorString().toStdString());
    }
    fs::create_directory(_scratch_file("images"));
    _nav = open_scratch(_scratch_file("nav-items"));
    _ncx = open_scratch(_scratch_file("ncx-points"));
}

fs::path EpubFormat::_scratch_file(const std::string& name) const {
    return utf8_to_path(_scratch->path().toStdString()) / name;
}

void EpubFormat::_open_group(const std::string& group) { _pending_group = group; }

void EpubFormat::_close_group() {
    if (!_in_group) return;
    write_or_fail(_nav, _scratch_file("nav-items"), "</ol></li>\n");
    write_or_fail(_ncx, _scratch_file("ncx-points"), "</navPoint>\n");
    _in_group = false;
}

const EpubFormat::Media* EpubFormat::_media_for(const DocumentPicture& picture,
                                                std::string* error) {
    if (auto it = _media_by_source.find(picture.file); it != _media_by_source.end()) {
        return &_media[it->second];
    }
    Media media;
    const char* type = core_media_type(picture.format);
    // As stored only when its data holds together: readers show a damaged picture badly or
    // not at all, and some refuse the book.
    if (type && !picture.rotated() && picture_data_intact(picture)) {
        media.media_type = type;
        media.source = picture.file;
    } else {
        // Stored upright in a format every reader shows; a photo stays a JPEG.
        const QImage image = decode_picture(picture, 0, error);
        if (image.isNull()) return nullptr;
        const bool photo = picture.format == "jpeg";
        media.media_type = photo ? "image/jpeg" : "image/png";
        media.source = _scratch_file("images/c" + std::to_string(_media.size() + 1) + "." +
                                     extension_of(media.media_type));
        if (!image.save(QString::fromStdString(path_to_utf8(media.source)), photo ? "JPEG" : "PNG",
                        photo ? 92 : -1)) {
            if (error) *error = "图片无法转换";
            return nullptr;
        }
    }
    media.href =
        "images/i" + std::to_string(_media.size() + 1) + "." + extension_of(media.media_type);
    _media_by_source.emplace(picture.file, _media.size());
    _media.push_back(std::move(media));
    return &_media.back();
}

std::string EpubFormat::_picture_markup(const Image& image) {
    DocumentPicture picture = document_picture(image);
    const Media* media = nullptr;
    for (int attempt = 0; attempt < 2 && !picture.empty() && !media; ++attempt) {
        std::string error;
        media = _media_for(picture, &error);
        if (media) break;
        log_replaced_picture(picture.file, error);
        picture = attempt == 0 ? not_found_picture() : DocumentPicture{};
    }
    if (!media) return {};
    return "<div class=\"picture\"><img src=\"../" + media->href + "\" alt=\"\"/></div>\n";
}

void EpubFormat::_add(const ArticleEntity& article) {
    char name[32];
    std::snprintf(name, sizeof name, "t%05zu.xhtml", _documents.size() + 1);
    const std::string href = std::string("text/") + name;

    const std::string title = epub_text(article.title);
    std::string doc(kXhtmlHead);
    doc += label_or_untitled(article.title);
    doc += "</title><link rel=\"stylesheet\" type=\"text/css\" href=\"../style.css\"/></head>\n";
    doc += "<body>\n";
    if (!title.empty()) doc += "<h1>" + title + "</h1>\n";
    const std::string subtitle = epub_text(article.subtitle());
    if (!subtitle.empty()) doc += "<p class=\"subtitle\">" + subtitle + "</p>\n";
    for (std::string_view piece : split_lines(article.text)) {
        if (is_blank(piece)) continue;
        std::string line;
        std::size_t at = 0;
        for (const TextLink& link :
             links_in_piece(article, piece_offset(article.text, piece), piece.size())) {
            line += epub_text(piece.substr(at, link.start - at));
            const std::string shown = epub_text(piece.substr(link.start, link.size));
            if (!shown.empty()) {
                line += "<a href=\"" + epub_text(link.address) + "\">" + shown + "</a>";
            }
            at = link.start + link.size;
        }
        line += epub_text(piece.substr(at));
        if (!line.empty()) doc += "<p>" + line + "</p>\n";
    }
    for (const Image& image : article.images) {
        if (image_in_documents(image)) doc += _picture_markup(image);
    }
    doc += "</body>\n</html>\n";

    const fs::path scratch = _scratch_file(name);
    {
        std::ofstream out = open_scratch(scratch);
        write_or_fail(out, scratch, doc);
    }

    if (!_pending_group.empty()) {
        _close_group();
        const std::string label = epub_text(_pending_group);
        const std::string order = std::to_string(_play_order + 1);
        write_or_fail(_nav, _scratch_file("nav-items"),
                      "<li><a href=\"" + href + "\">" + label + "</a><ol>\n");
        write_or_fail(_ncx, _scratch_file("ncx-points"),
                      "<navPoint id=\"g" + order + "\" playOrder=\"" + order +
                          "\"><navLabel><text>" + label + "</text></navLabel><content src=\"" +
                          href + "\"/>\n");
        _pending_group.clear();
        _in_group = true;
        _any_group = true;
    }
    const std::string label = epub_text(contents_entry(article));
    const std::string order = std::to_string(++_play_order);
    write_or_fail(_nav, _scratch_file("nav-items"),
                  "<li><a href=\"" + href + "\">" + label + "</a></li>\n");
    write_or_fail(_ncx, _scratch_file("ncx-points"),
                  "<navPoint id=\"p" + order + "\" playOrder=\"" + order + "\"><navLabel><text>" +
                      label + "</text></navLabel><content src=\"" + href + "\"/></navPoint>\n");
    _documents.push_back(href);
}

void EpubFormat::_finish() {
    if (_documents.empty()) throw ExportError("EPUB 中没有任何帖子");
    _close_group();
    _nav.close();
    _ncx.close();
    if (!_nav || !_ncx) throw ExportError("文件无法写入: " + path_to_utf8(_scratch_file("")));

    const std::string title = label_or_untitled(set().title);
    const std::string uid =
        "urn:uuid:" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();

    // The navigation document and the older readers' contents: their items were written as
    // the articles came, between a head and a tail made now.
    auto write_wrapped = [this](const fs::path& file, const std::string& head, const char* items,
                                const char* tail) {
        std::ofstream out = open_scratch(file);
        write_or_fail(out, file, head);
        append_file(out, file, _scratch_file(items));
        write_or_fail(out, file, tail);
        out.close();
        if (!out) throw ExportError("文件无法写入: " + path_to_utf8(file));
    };
    const fs::path nav_file = _scratch_file("nav.xhtml");
    write_wrapped(nav_file,
                  std::string(kXhtmlHead) +
                      "目录</title><link rel=\"stylesheet\" type=\"text/css\" "
                      "href=\"style.css\"/></head>\n<body>\n<nav epub:type=\"toc\" "
                      "id=\"toc\"><h1>" +
                      title + "</h1>\n<ol>\n",
                  "nav-items", "</ol>\n</nav>\n</body>\n</html>\n");
    const fs::path ncx_file = _scratch_file("toc.ncx");
    write_wrapped(ncx_file,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" "
                  "xml:lang=\"zh\">\n<head><meta name=\"dtb:uid\" content=\"" +
                      uid + "\"/><meta name=\"dtb:depth\" content=\"" + (_any_group ? "2" : "1") +
                      "\"/><meta name=\"dtb:totalPageCount\" content=\"0\"/><meta "
                      "name=\"dtb:maxPageNumber\" content=\"0\"/></head>\n<docTitle><text>" +
                      title + "</text></docTitle>\n<navMap>\n",
                  "ncx-points", "</navMap>\n</ncx>\n");

    const std::string modified = QDateTime::currentDateTimeUtc()
                                     .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"))
                                     .toStdString();
    std::string opf =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
        "unique-identifier=\"uid\" xml:lang=\"zh\">\n"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "<dc:identifier id=\"uid\">" +
        uid + "</dc:identifier>\n<dc:title>" + title +
        "</dc:title>\n<dc:language>zh</dc:language>\n"
        "<meta property=\"dcterms:modified\">" +
        modified +
        "</meta>\n</metadata>\n<manifest>\n"
        "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
        "properties=\"nav\"/>\n"
        "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
        "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n";
    std::string spine = "<spine toc=\"ncx\">\n";
    if (set().is_merged()) spine += "<itemref idref=\"nav\"/>\n";
    for (std::size_t i = 0; i < _documents.size(); ++i) {
        const std::string id = "t" + std::to_string(i + 1);
        opf += "<item id=\"" + id + "\" href=\"" + _documents[i] +
               "\" media-type=\"application/xhtml+xml\"/>\n";
        spine += "<itemref idref=\"" + id + "\"/>\n";
    }
    for (std::size_t i = 0; i < _media.size(); ++i) {
        opf += "<item id=\"i" + std::to_string(i + 1) + "\" href=\"" + _media[i].href +
               "\" media-type=\"" + _media[i].media_type + "\"/>\n";
    }
    opf += "</manifest>\n" + spine + "</spine>\n</package>\n";

    ZipPackage package(_target, "EPUB");
    // Readers find the book's type in the first entry, stored and uncompressed.
    package.add_buffer("mimetype", "application/epub+zip", false);
    package.add_buffer("META-INF/container.xml", kContainer);
    package.add_buffer("OEBPS/content.opf", opf);
    package.add_file("OEBPS/nav.xhtml", nav_file, true);
    package.add_file("OEBPS/toc.ncx", ncx_file, true);
    package.add_buffer("OEBPS/style.css", kStyle);
    for (const std::string& href : _documents) {
        package.add_file("OEBPS/" + href, _scratch_file(href.substr(5)), true);
    }
    // Pictures are compressed already.
    for (const Media& media : _media) {
        package.add_file("OEBPS/" + media.href, media.source, false);
    }
    package.close();
}

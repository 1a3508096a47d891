/*
 * Builds a Word document in memory and writes it as a zip package. Headings, paragraphs and
 * pictures are appended to _body as finished XML, while links, pictures and contents entries are
 * collected beside it under ids that _body already refers to. save turns those collections into
 * relationships, content types and parts, and inserts the contents at the offset that
 * begin_contents noted. The numbering in save and _contents_xml must therefore match what the add
 * methods wrote. DocxFormat feeds articles into the document and has it saved in _finish.
 */
#include "export/docx.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "export/writer_common.h"
#include "export/zip_package.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentTypesHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)";

constexpr std::string_view kContentTypesTail =
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kCoreProperties =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>墨舟</dc:creator></cp:coreProperties>)";

// Heading 1, Heading 2, the contents' styles and Hyperlink with the names Word and python-docx
// know; CJK text in SimSun.
constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="SimSun" w:cs="Calibri"/>)"
    R"(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US" w:eastAsia="zh-CN"/></w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/>)"
    R"(<w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/>)"
    R"(<w:spacing w:before="480" w:after="120"/><w:outlineLvl w:val="0"/></w:pPr>)"
    R"(<w:rPr><w:b/><w:bCs/><w:color w:val="365F91"/><w:sz w:val="32"/><w:szCs w:val="32"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/>)"
    R"(<w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/>)"
    R"(<w:spacing w:before="200" w:after="120"/><w:outlineLvl w:val="1"/></w:pPr>)"
    R"(<w:rPr><w:b/><w:bCs/><w:color w:val="4F81BD"/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="TOCHeading"><w:name w:val="TOC Heading"/><w:basedOn w:val="Normal"/>)"
    R"(<w:next w:val="Normal"/><w:pPr><w:spacing w:before="240" w:after="240"/></w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="TOC1"><w:name w:val="toc 1"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/>)"
    R"(<w:uiPriority w:val="39"/><w:unhideWhenUsed/><w:pPr><w:spacing w:after="60"/></w:pPr></w:style>)"
    R"(<w:style w:type="character" w:styleId="Hyperlink"><w:name w:val="Hyperlink"/><w:uiPriority w:val="99"/>)"
    R"(<w:unhideWhenUsed/><w:rPr><w:color w:val="0563C1"/><w:u w:val="single"/></w:rPr></w:style>)"
    R"(</w:styles>)";

// Asks Word to update the fields (the contents) when the document opens.
constexpr std::string_view kSettings =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:updateFields w:val="true"/></w:settings>)";
constexpr std::string_view kSettingsType =
    R"(<Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/>)";

// The namespace prefixes used in _body (w, r, wp, a, pic) have to be declared here; an undeclared
// one would make the whole part invalid to a namespace-aware parser.
constexpr std::string_view kDocumentHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>)";

// US Letter with one-inch margins.
constexpr std::string_view kDocumentTail =
    R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/>)"
    R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/>)"
    R"(</w:sectPr></w:body></w:document>)";

// The characters XML 1.0 permits. The others, such as most control characters, cannot be written
// even as character references, so xml_text drops them.
bool xml_char_allowed(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a valid code point. For U+4E2D the three-byte branch gives 0xE0|0x4, 0x80|0x38 and
// 0x80|0x2D, that is E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The next code point of UTF-8 text; an invalid or overlong sequence gives U+FFFD for its
// first byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // Needs i < s.size(). i moves on by at least one byte on each path, which is what ends the
    // loop in xml_text.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    // The smallest value that needs this length, used to spot overlong forms. C0 80 decodes to 0,
    // below 0x80, so C0 gives U+FFFD; 80 then matches no lead pattern and gives another.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    }
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Skips just the lead byte, so that intact characters after a broken sequence are
            // still decoded: E4 41 42 gives U+FFFD, then A and B.
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return c;
}

// Text inside a field's quoted argument: quotes and backslashes escaped, line ends as blanks.
std::string field_argument(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        // Works bytewise because these ASCII values never occur inside a multi-byte UTF-8
        // character. The text a "b" becomes a \"b\"; xml_text then escapes the quotes for XML,
        // which the XML parser undoes before Word reads the field.
        if (c == '"' || c == '\\') out += '\\';
        out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    return out;
}

struct PictureFormat {
    const char* extension;
    const char* content_type;
};

// Formats that Word shows as they are; anything else is converted to PNG.
const PictureFormat* word_format(const QByteArray& format) {
    static const PictureFormat png{"png", "image/png"};
    static const PictureFormat jpeg{"jpeg", "image/jpeg"};
    static const PictureFormat gif{"gif", "image/gif"};
    static const PictureFormat bmp{"bmp", "image/bmp"};
    if (format == "png") return &png;
    if (format == "jpeg" || format == "jpg") return &jpeg;
    if (format == "gif") return &gif;
    if (format == "bmp") return &bmp;
    return nullptr;
}

}  // namespace

DocxDocument::DocxDocument() { _body.reserve(4096); }

// Escapes for element text and double-quoted attributes alike, as save uses it for link targets
// too. Broken UTF-8 arrives here as U+FFFD, which XML permits, so damage stays visible while
// forbidden characters vanish.
std::string DocxDocument::xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = next_code_point(text, i);
        if (!xml_char_allowed(c)) continue;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // A literal CR would be read back as LF.
            case '\r':
                out += "&#13;";
                break;
            default:
                append_utf8(out, c);
        }
    }
    return out;
}

void DocxDocument::_append_run_text(std::string_view text, bool link) {
    append_run(_body, text, link);
}

// Writes one run to the given string, not just to _body, so that _contents_xml, which is const,
// can build its links with it. For "a\tb" the run holds a text element, a tab element and another
// text element.
void DocxDocument::append_run(std::string& out, std::string_view text, bool link) {
    // Tabs and carriage returns become their own run elements, as Word writes them.
    out += link ? "<w:r><w:rPr><w:rStyle w:val=\"Hyperlink\"/></w:rPr>" : "<w:r>";
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        // Adjacent separators, or one at either end, leave an empty stretch, for which no text
        // element is written. The preserve attribute keeps blanks at the edges, which a reader may
        // otherwise drop.
        if (end > start) {
            out += "<w:t xml:space=\"preserve\">";
            out += xml_text(text.substr(start, end - start));
            out += "</w:t>";
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\t' || text[i] == '\r') {
            flush(i);
            out += text[i] == '\t' ? "<w:tab/>" : "<w:br/>";
            start = i + 1;
        }
    }
    flush(text.size());
    out += "</w:r>";
}

// Writes the heading and, once begin_contents has been called, lists a non-empty level 1 heading
// in the contents. entry is the wording used there; when it is empty, the heading's own text
// serves. Headings added before begin_contents are not listed.
void DocxDocument::add_heading(std::string_view text, int level, std::string_view entry) {
    _body += level <= 1 ? "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>"
                        : "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr>";
    // A contents entry goes to the heading through a bookmark, as Word's own contents do.
    const bool listed = _contents_at.has_value() && level <= 1 && !text.empty();
    // Must stay equal to the entry's index in _contents plus one, because _contents_xml links
    // entry i to the bookmark _Toc(i + 1). The first listed heading gets _Toc1.
    const std::string id = std::to_string(_contents.size() + 1);
    if (listed) _body += "<w:bookmarkStart w:id=\"" + id + "\" w:name=\"_Toc" + id + "\"/>";
    if (!text.empty()) _append_run_text(text);
    if (listed) {
        _body += "<w:bookmarkEnd w:id=\"" + id + "\"/>";
        // The entry as a contents field of Word's own, so that updating the contents keeps it.
        const std::string shown(entry.empty() ? text : entry);
        // A TC field, the hidden kind of entry that the \f switch of the TOC field in
        // _contents_xml collects. field_argument comes before xml_text: the quotes are escaped for
        // Word first, then the result for XML.
        _body +=
            "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText "
            "xml:space=\"preserve\"> TC \"" +
            xml_text(field_argument(shown)) +
            "\" \\l 1 </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
        _contents.push_back(shown);
    }
    _body += "</w:p>";
}

// Notes the place in _body instead of writing, as the entries are known only when the headings
// have been added. A second call changes nothing.
void DocxDocument::begin_contents() {
    if (!_contents_at) _contents_at = _body.size();
}

std::string DocxDocument::_contents_xml() const {
    // A contents field that Word and LibreOffice can update (with page numbers), shown until
    // then with what we know: each title, a link to its heading.
    std::string out =
        "<w:p><w:pPr><w:pStyle w:val=\"TOCHeading\"/></w:pPr><w:r><w:t>目录</w:t></w:r></w:p>";
    // One field spans these paragraphs: it begins in the first and ends in the last. With three
    // entries the begin mark stands in paragraph 1 and the end mark in paragraph 3; with one entry
    // both share a paragraph. An empty list would give no field at all, which save prevents by
    // calling this only when there are entries.
    for (std::size_t i = 0; i < _contents.size(); ++i) {
        out += "<w:p><w:pPr><w:pStyle w:val=\"TOC1\"/></w:pPr>";
        if (i == 0) {
            out +=
                "<w:r><w:fldChar w:fldCharType=\"begin\" w:dirty=\"true\"/></w:r>"
                "<w:r><w:instrText xml:space=\"preserve\"> TOC \\f \\l \"1-1\" \\h \\z "
                "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>";
        }
        out += "<w:hyperlink w:anchor=\"_Toc" + std::to_string(i + 1) + "\" w:history=\"1\">";
        append_run(out, _contents[i], true);
        out += "</w:hyperlink>";
        if (i + 1 == _contents.size()) out += "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
        out += "</w:p>";
    }
    out += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
    return out;
}

// Gives one relationship id per address, so repeated links share it. The number is taken before
// the insertion: the first address gets rIdL1. save writes the matching relationship from the same
// map.
const std::string& DocxDocument::_link_relationship(const std::string& address) {
    auto it = _link_ids.find(address);
    if (it == _link_ids.end()) {
        // Apart from the numbered ids of styles and pictures.
        it = _link_ids.emplace(address, "rIdL" + std::to_string(_link_ids.size() + 1)).first;
    }
    return it->second;
}

// Link offsets are in bytes from the start of text and must ascend. An empty text gives an empty
// paragraph, which _add uses as the space after a picture.
void DocxDocument::add_paragraph(std::string_view text, const std::vector<TextLink>& links) {
    if (text.empty()) {
        _body += "<w:p/>";
        return;
    }
    _body += "<w:p>";
    std::size_t at = 0;
    for (const TextLink& link : links) {
        // A link that overlaps the one before, is empty or runs past the end is skipped, its text
        // still being written. With links at 2 (size 3) and 4 (size 2), the first moves at to 5,
        // so the second is passed over. start is compared with text.size() before the subtraction,
        // which is unsigned and would otherwise wrap round.
        if (link.start < at || link.start > text.size() || link.size > text.size() - link.start ||
            link.size == 0) {
            continue;
        }
        if (link.start > at) _append_run_text(text.substr(at, link.start - at));
        _body += "<w:hyperlink r:id=\"" + _link_relationship(link.address) + "\" w:history=\"1\">";
        _append_run_text(text.substr(link.start, link.size), true);
        _body += "</w:hyperlink>";
        at = link.start + link.size;
    }
    if (at < text.size()) _append_run_text(text.substr(at));
    _body += "</w:p>";
}

// Appends the picture in a paragraph of its own. On false neither _media nor _body has changed, so
// the caller can put another picture in its place. Unconverted files are only named here and read
// in save, so they must stay where they are until then.
bool DocxDocument::add_picture(const DocumentPicture& picture, std::int64_t width_emu,
                               std::string* error) {
    const fs::path& file = picture.file;
    auto it = _media_by_source.find(file);
    std::size_t index;
    if (it != _media_by_source.end()) {
        index = it->second;
    } else {
        Media media;
        media.source = file;
        const PictureFormat* fmt = word_format(picture.format);
        if (!fmt || picture.rotated()) {
            // Word ignores orientation tags and reads few formats: store the picture upright
            // in a format it reads, keeping a photo a JPEG.
            const QImage image = decode_picture(picture, 0, error);
            if (image.isNull()) return false;
            const bool photo = picture.format == "jpeg";
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            if (!image.save(&buffer, photo ? "JPEG" : "PNG", photo ? 92 : -1)) {
                if (error) *error = "图片无法转换";
                return false;
            }
            media.converted.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            media.use_converted = true;
            static const PictureFormat png_format{"png", "image/png"};
            static const PictureFormat jpeg_format{"jpeg", "image/jpeg"};
            fmt = photo ? &jpeg_format : &png_format;
        }
        index = _media.size();
        media.part_name = "media/image" + std::to_string(index + 1) + "." + fmt->extension;
        // Keyed by extension, so save declares each content type once however many pictures share
        // it.
        _extensions[fmt->extension] = fmt->content_type;
        _media.push_back(std::move(media));
        _media_by_source.emplace(file, index);
    }
    const QSize size = picture.size;

    // Width as asked and height in proportion, unless that is taller than a page.
    double cx_f = static_cast<double>(width_emu);
    // The width must not be zero, as it divides here. Asked for 5000000 EMU, a picture of 1000 by
    // 500 pixels gets a height of 2500000. Were that twice the limit, the factor below would be
    // 0.5 and halve the width too, keeping the proportions.
    double cy_f = cx_f * size.height() / size.width();
    if (cy_f > kDocxPictureMaxHeightEmu) {
        cx_f *= kDocxPictureMaxHeightEmu / cy_f;
        cy_f = kDocxPictureMaxHeightEmu;
    }
    // Never zero: a picture of one pixel's height must not vanish.
    const std::int64_t cx = std::max<std::int64_t>(1, std::llround(cx_f));
    const std::int64_t cy = std::max<std::int64_t>(1, std::llround(cy_f));
    // Has to agree with the i + 2 in save; the first picture is rId2.
    const std::string rid = "rId" + std::to_string(index + 2);  // rId1 is the styles part
    // Counts drawings, not files, so a picture shown twice gets two ids but shares one stored
    // part.
    const std::string id = std::to_string(_next_drawing_id++);
    const std::string scx = std::to_string(cx);
    const std::string scy = std::to_string(cy);
    const std::string name = _media[index].part_name.substr(6);
    _body += "<w:p><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">";
    _body += "<wp:extent cx=\"" + scx + "\" cy=\"" + scy + "\"/>";
    _body += "<wp:docPr id=\"" + id + "\" name=\"Picture " + id + "\"/>";
    _body += "<wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/>";
    _body += "</wp:cNvGraphicFramePr><a:graphic><a:graphicData ";
    _body += "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>";
    _body += "<pic:nvPicPr><pic:cNvPr id=\"0\" name=\"" + name + "\"/><pic:cNvPicPr/>";
    _body += "</pic:nvPicPr><pic:blipFill><a:blip r:embed=\"" + rid + "\"/>";
    _body += "<a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm>";
    _body += "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"" + scx + "\" cy=\"" + scy + "\"/>";
    _body += "</a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>";
    _body += "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
    return true;
}

void DocxDocument::save(const fs::path& file) const {
    ZipPackage package(file, "DOCX");

    std::string types(kContentTypesHead);
    for (const auto& [ext, type] : _extensions) {
        types += "<Default Extension=\"" + ext + "\" ContentType=\"" + type + "\"/>";
    }
    // This one flag guards the settings override, its relationship, its part and the contents
    // themselves. They must go together: a part declared or referred to but absent would leave the
    // package inconsistent. With no listed headings none of them appears.
    const bool contents = _contents_at.has_value() && !_contents.empty();
    if (contents) types += kSettingsType;
    types += kContentTypesTail;

    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>";
    for (std::size_t i = 0; i < _media.size(); ++i) {
        rels += "<Relationship Id=\"rId" + std::to_string(i + 2) +
                "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "image\" Target=\"" +
                _media[i].part_name + "\"/>";
    }
    // The address lies outside the package, hence External, and its ampersands must be escaped to
    // stand in the attribute.
    for (const auto& [address, id] : _link_ids) {
        rels += "<Relationship Id=\"" + id +
                "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "hyperlink\" Target=\"" +
                xml_text(address) + "\" TargetMode=\"External\"/>";
    }
    if (contents) {
        rels +=
            "<Relationship Id=\"rIdSettings\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "settings\" Target=\"settings.xml\"/>";
    }
    rels += "</Relationships>";

    std::string document;
    document.reserve(kDocumentHead.size() + _body.size() + kDocumentTail.size());
    document += kDocumentHead;
    if (contents) {
        // A view, so that taking the two halves makes no temporary copies. The offset lies between
        // two complete paragraphs, as each add method closes what it opens before it returns.
        const std::string_view body(_body);
        document += body.substr(0, *_contents_at);
        document += _contents_xml();
        document += body.substr(*_contents_at);
    } else {
        document += _body;
    }
    document += kDocumentTail;

    package.add_buffer("[Content_Types].xml", types, true);
    package.add_buffer("_rels/.rels", kPackageRels, true);
    package.add_buffer("docProps/core.xml", kCoreProperties, true);
    package.add_buffer("word/document.xml", document, true);
    package.add_buffer("word/styles.xml", kStyles, true);
    if (contents) package.add_buffer("word/settings.xml", kSettings, true);
    package.add_buffer("word/_rels/document.xml.rels", rels, true);
    for (const Media& media : _media) {
        // Parts are named from the package root, while the relationship targets are relative to
        // word/: media/image1.png there is word/media/image1.png here.
        const std::string name = "word/" + media.part_name;
        if (media.use_converted) {
            package.add_buffer(name, media.converted, false);
            continue;
        }
        // Read only when the archive is written, so pictures never pile up in memory.
        package.add_file(name, media.source, false);
    }
    package.close();
}

DocxFormat::DocxFormat() : FormatWriter("DOCX", ".docx", false) {}

void DocxFormat::_begin(const fs::path& target) {
    _target = target;
    if (set().is_merged()) _doc.begin_contents();
}

void DocxFormat::_add(const ArticleEntity& article) {
    // The contents show the title with the opening words, the page only the title. An article
    // without a title gets no level 1 heading and therefore no entry.
    if (!article.title.empty()) _doc.add_heading(article.title, 1, contents_entry(article));
    const std::string subtitle = article.subtitle();
    if (!subtitle.empty()) _doc.add_heading(subtitle, 2);
    for (std::string_view piece : split_lines(article.text)) {
        if (is_blank(piece)) continue;
        // add_paragraph counts offsets from the start of the piece, so the links are looked up by
        // the piece's place in the whole text.
        _doc.add_paragraph(
            piece, links_in_piece(article, piece_offset(article.text, piece), piece.size()));
    }
    for (const Image& image : article.images) {
        if (!image_in_documents(image)) continue;
        DocumentPicture picture = document_picture(image);
        std::string error;
        // Tries the picture, then the one from not_found_picture; when that fails as well, the
        // picture is emptied and left out. A failed add_picture has appended nothing, so no
        // half-made paragraph remains.
        if (!picture.empty() && !_doc.add_picture(picture, kDocxPictureWidthEmu, &error)) {
            log_replaced_picture(picture.file, error);
            picture = not_found_picture();
            if (!picture.empty() && !_doc.add_picture(picture, kDocxPictureWidthEmu, &error)) {
                picture = {};
            }
        }
        if (picture.empty()) continue;
        _doc.add_paragraph({});
    }
}

// The document is written only here; if save throws, finish in the base removes the partial file.
void DocxFormat::_finish() { _doc.save(_target); }

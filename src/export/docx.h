#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schemas.h"
#include "export/document.h"
#include "export/picture.h"

// A minimal WordprocessingML package: styles with Heading 1 and Heading 2, paragraphs and
// inline pictures. Pictures are referenced by path and read when the package is saved,
// so a merged document keeps only its XML in memory.
class DocxDocument {
public:
    DocxDocument();

    // Level 1 or 2. After begin_contents, a level-1 heading is listed in the contents as
    // `entry` (its own text when empty).
    void add_heading(std::string_view text, int level, std::string_view entry = {});
    // A contents field goes here, listing the level-1 headings added after this call (each a
    // link to its heading), followed by a page break. Nothing when no such heading follows.
    void begin_contents();
    // `links` (places in `text`, in order) become hyperlinks to their addresses.
    void add_paragraph(std::string_view text, const std::vector<TextLink>& links = {});
    // An inline picture of the given width (EMU), height in proportion; a picture taller than
    // a page is scaled down to fit one. Formats that Word shows go in as they are; any other
    // format, and a picture with an orientation tag, is decoded and stored upright. False, with
    // the reason in `error`, when that decoding fails; nothing is added then.
    bool add_picture(const DocumentPicture& picture, std::int64_t width_emu, std::string* error);

    // Writes the package; an existing file is replaced. Throws ExportError.
    void save(const std::filesystem::path& file) const;

    // Text made safe for XML character data: escaped, characters XML 1.0 cannot hold
    // dropped, invalid UTF-8 replaced by U+FFFD.
    static std::string xml_text(std::string_view text);

private:
    struct Media {
        std::string part_name;  // "media/image1.png"
        std::filesystem::path source;
        std::string converted;  // the picture re-encoded, when the source cannot go in as is
        bool use_converted = false;
    };

    void _append_run_text(std::string_view text, bool link = false);
    static void append_run(std::string& out, std::string_view text, bool link);
    std::string _contents_xml() const;
    // The relationship of an external link's address, one per address.
    const std::string& _link_relationship(const std::string& address);

    std::string _body;
    std::vector<Media> _media;
    std::map<std::filesystem::path, std::size_t> _media_by_source;
    std::map<std::string, std::string> _extensions;  // extension -> content type
    std::map<std::string, std::string> _link_ids;    // address -> relationship id
    int _next_drawing_id = 1;
    std::optional<std::size_t> _contents_at;  // where in the body the contents go
    std::vector<std::string> _contents;       // the level-1 headings after that point
};

// DOCX: one WordprocessingML document; a merged one opens with its contents.
class DocxFormat : public FormatWriter {
public:
    DocxFormat();

private:
    void _begin(const std::filesystem::path& target) override;
    void _add(const ArticleEntity& article) override;
    void _finish() override;

    DocxDocument _doc;
    std::filesystem::path _target;
};

// 4 inches in EMU.
inline constexpr std::int64_t kDocxPictureWidthEmu = 4 * 914400;
// The tallest picture: a US Letter page's 9 inches between its margins, less room for the
// paragraph's own spacing.
inline constexpr std::int64_t kDocxPictureMaxHeightEmu = 8 * 914400 + 914400 / 2;

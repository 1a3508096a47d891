#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A minimal WordprocessingML package: styles with Heading 1 and Heading 2, paragraphs and
// inline pictures. Pictures are referenced by path and read when the package is saved,
// so a merged document keeps only its XML in memory.
class DocxDocument {
public:
    DocxDocument();

    void add_heading(std::string_view text, int level);  // level 1 or 2
    void add_paragraph(std::string_view text);
    // An inline picture of the given width (EMU), height in proportion. Throws ExportError
    // when the file is no picture that can be decoded.
    void add_picture(const std::filesystem::path& file, std::int64_t width_emu);

    // Writes the package; an existing file is replaced. Throws ExportError.
    void save(const std::filesystem::path& file) const;

    // Text made safe for XML character data: escaped, characters XML 1.0 cannot hold
    // dropped, invalid UTF-8 replaced by U+FFFD.
    static std::string xml_text(std::string_view text);

private:
    struct Media {
        std::string part_name;  // "media/image1.png"
        std::filesystem::path source;
        std::string converted;  // PNG bytes when the source format is not one Word reads
        bool use_converted = false;
    };

    void _append_run_text(std::string_view text);

    std::string _body;
    std::vector<Media> _media;
    std::map<std::filesystem::path, std::size_t> _media_by_source;
    std::map<std::string, std::string> _extensions;  // extension -> content type
    int _next_drawing_id = 1;
};

// 4 inches in EMU.
inline constexpr std::int64_t kDocxPictureWidthEmu = 4 * 914400;

#pragma once

#include <QTemporaryDir>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/schemas.h"
#include "export/document.h"
#include "export/picture.h"

// EPUB 3: a reflowable book, one XHTML content document per article, the navigation document
// as its contents (and an NCX for older readers), pictures embedded as they are stored when they
// check out, else converted; no fonts. Each content document goes to a scratch folder beside
// the book as soon as it is written, and pictures are read only when the package is written,
// so a book of thousands of articles keeps only its list of parts in memory. A merged book
// shows its contents as its first page.
class EpubFormat : public FormatWriter {
public:
    EpubFormat();
    ~EpubFormat() override;

private:
    struct Media {
        std::string href;  // "images/i1.jpeg"
        std::string media_type;
        std::filesystem::path source;  // the stored file, or the converted copy in scratch
    };

    void _begin(const std::filesystem::path& target) override;
    void _open_group(const std::string& group) override;
    void _add(const ArticleEntity& article) override;
    void _finish() override;

    // The picture's part in the book, added on first use; empty when it cannot go in.
    const Media* _media_for(const DocumentPicture& picture, std::string* error);
    std::string _picture_markup(const Image& image);
    void _close_group();
    std::filesystem::path _scratch_file(const std::string& name) const;

    std::filesystem::path _target;
    std::unique_ptr<QTemporaryDir> _scratch;
    std::ofstream _nav;          // the list items of nav.xhtml, written as articles come
    std::ofstream _ncx;          // the navPoints of toc.ncx
    std::string _pending_group;  // opened with the next article
    bool _in_group = false;
    bool _any_group = false;
    int _play_order = 0;
    std::vector<std::string> _documents;  // "text/t00001.xhtml", in reading order
    std::vector<Media> _media;
    std::map<std::filesystem::path, std::size_t> _media_by_source;
};

// Text as XHTML character data: escaped, with what XML cannot hold (and what HTML readers
// take for control characters) dropped, invalid UTF-8 replaced.
std::string epub_text(std::string_view text);

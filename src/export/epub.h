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
#include "export/picture.h"

// A reflowable EPUB 3 book: one XHTML content document per article, the navigation document as
// its contents (and an NCX for older readers), pictures embedded as they are stored, no fonts.
// Each content document goes to a scratch folder beside the book as soon as it is written, and
// pictures are read only when the package is written, so a book of thousands of articles keeps
// only its list of parts in memory.
class EpubBook {
public:
    // The book will be `file` (replaced when it exists); `title` is its title. A merged book
    // shows its contents as its first page. Throws ExportError when the scratch folder cannot
    // be made.
    EpubBook(const std::filesystem::path& file, std::string title, bool contents_page);
    ~EpubBook();
    EpubBook(const EpubBook&) = delete;
    EpubBook& operator=(const EpubBook&) = delete;

    // The article as its own content document. A non-empty `group` (a day, a month) puts its
    // contents entry under that heading; articles of one group come one after another.
    void add_article(const ArticleEntity& article, const std::string& group = {});

    // Writes the package. Throws ExportError; the scratch folder goes in every case.
    void finish();

private:
    struct Media {
        std::string href;  // "images/i1.jpeg"
        std::string media_type;
        std::filesystem::path source;  // the stored file, or the converted copy in scratch
    };

    // The picture's part in the book, added on first use; empty when it cannot go in.
    const Media* _media_for(const DocumentPicture& picture, std::string* error);
    std::string _picture_markup(const Image& image);
    void _open_group(const std::string& group, const std::string& first_href);
    void _close_group();
    std::filesystem::path _scratch_file(const std::string& name) const;

    std::filesystem::path _file;
    std::string _title;
    bool _contents_page;
    std::unique_ptr<QTemporaryDir> _scratch;
    std::ofstream _nav;  // the list items of nav.xhtml, written as articles come
    std::ofstream _ncx;  // the navPoints of toc.ncx
    std::string _group;
    bool _in_group = false;
    bool _any_group = false;
    int _play_order = 0;
    std::vector<std::string> _documents;  // "text/t00001.xhtml", in reading order
    std::vector<Media> _media;
    std::map<std::filesystem::path, std::size_t> _media_by_source;
    bool _finished = false;
};

// Where a merged book groups its contents: by day when its articles span several days of one
// month, by month when they span several months, not at all within one day. One label per
// article (all empty when there are no groups); the label is read from the article's date
// ("YYYY-MM-DD HH:MM").
std::vector<std::string> epub_groups(const std::vector<ArticleEntity>& articles);

// Text as XHTML character data: escaped, with what XML cannot hold (and what HTML readers
// take for control characters) dropped, invalid UTF-8 replaced.
std::string epub_text(std::string_view text);

// A link's address as the value of an href: what a URL cannot hold as it stands (blanks,
// quotes, angle brackets, a "%" that starts no escape) percent-encoded, then escaped as text.
std::string epub_link_address(std::string_view address);

/*
 * Derives a document's paths, contents groups and contents entries, and drives a format's writer
 * through begin, add_article and finish. begin fixes the final and the partial path and hands the
 * format the one to write to; add_article reports a change of group before it passes on the
 * article; finish lets the format close its file and then renames it into place. The flags _begun
 * and _finished enforce this order, and the destructor uses them to decide whether a partial file
 * has to go.
 */
#include "export/document.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <system_error>

#include "core/errors.h"
#include "export/writer_common.h"

namespace fs = std::filesystem;

namespace {

bool digits(const std::string& s, std::size_t from, std::size_t n) {
    if (s.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// "YYYY-MM-DD" at the start of an article's date ("YYYY-MM-DD HH:MM").
bool has_day(const std::string& date) {
    // The size test must come before date[4] and date[7] are read, as the first digits call only
    // proves four characters.
    return digits(date, 0, 4) && date.size() >= 10 && date[4] == '-' && digits(date, 5, 2) &&
           date[7] == '-' && digits(date, 8, 2);
}

// The first line of the text that holds more than white space, its blanks run together.
std::string first_line(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        if (is_blank(line)) continue;
        return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()))
            .simplified()
            .toStdString();
    }
    return {};
}

// At most `max_chars` characters (whole grapheme clusters), "…" where it was cut.
std::string cut(const std::string& text, int max_chars) {
    const QString q = QString::fromStdString(text);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, q);
    int count = 0;
    for (int end = clusters.toNextBoundary(); end != -1; end = clusters.toNextBoundary()) {
        // Cuts only if something follows the last allowed cluster: with max_chars 3, "abcd" gives
        // "abc…" while "abc" comes back unchanged.
        if (++count == max_chars && end < q.size()) {
            return q.left(end).trimmed().toStdString() + "…";
        }
    }
    return text;
}

}  // namespace

DocumentSet DocumentSet::topic(const fs::path& output_dir, const ArticleEntity& article) {
    return {DocumentKind::Topic, article.title, output_dir, article.title, article.title};
}

DocumentSet DocumentSet::merged(DocumentKind kind, const fs::path& output_dir,
                                const std::string& folder_name, const std::string& file_name,
                                const std::string& title) {
    return {kind, title, output_dir, folder_name, file_name};
}

fs::path DocumentSet::folder() const { return join_name(output_dir, folder_name); }

fs::path DocumentSet::file(const std::string& extension) const {
    return document_file(folder(), file_name, extension);
}

std::string contents_group(DocumentKind kind, const ArticleEntity& article) {
    if (kind != DocumentKind::Month && kind != DocumentKind::Column) return {};
    if (!has_day(article.date)) return "未知日期";
    // "2024-03-05 10:00" gives "2024-03-05" in a month's document and "2024-03" in a column's.
    return article.date.substr(0, kind == DocumentKind::Month ? 10 : 7);
}

std::string contents_entry(const ArticleEntity& article, int max_chars) {
    std::string opening = first_line(article.opening);
    if (opening.empty()) opening = first_line(article.text);
    opening = cut(opening, max_chars);
    std::string entry = article.title;
    if (!entry.empty() && !opening.empty()) entry += ' ';
    entry += opening;
    if (!is_blank(entry)) return entry;
    const std::string subtitle = article.subtitle();
    return is_blank(subtitle) ? std::string("（无标题）") : subtitle;
}

FormatWriter::FormatWriter(std::string kind, std::string extension, bool in_place)
    : _kind(std::move(kind)), _extension(std::move(extension)), _in_place(in_place) {}

FormatWriter::~FormatWriter() {
    if (!_begun || _finished || _in_place) return;
    std::error_code ignored;
    fs::remove(_target, ignored);
}

void FormatWriter::begin(const DocumentSet& set) {
    if (_begun) throw ExportError("文档已经开始写入");
    _set = set;
    _folder = set.folder();
    _file = set.file(_extension);
    create_folder(_folder);
    remove_dead_runs_leftovers(_folder);
    _target = _in_place ? _file : partial_file(_file);
    // Set before _begin runs, so that the destructor still removes a partial file if _begin
    // throws.
    _begun = true;
    _begin(_target);
}

void FormatWriter::_open_group(const std::string&) {}

void FormatWriter::add_article(const ArticleEntity& article) {
    if (!_begun || _finished) throw ExportError("文档未开始或已写完");
    const std::string group = contents_group(_set.kind, article);
    // Compares only with the article just before, so articles must arrive sorted by group or a
    // group opens twice. _open_group still sees the count without this article, _add sees it
    // included.
    if (!group.empty() && (_added == 0 || group != _group)) _open_group(group);
    _group = group;
    ++_added;
    _add(article);
}

fs::path FormatWriter::finish() {
    if (!_begun || _finished) throw ExportError("文档未开始或已写完");
    // Set first, so a failed finish cannot be repeated; the catch block below does the cleaning
    // up, as the destructor skips finished writers.
    _finished = true;
    std::error_code ec;
    try {
        _finish();
        if (!_in_place) {
            fs::rename(_target, _file, ec);
            if (ec) {
                throw ExportError(_kind + " 文件无法写入: " + path_to_utf8(_file) + ": " +
                                  system_error_text(ec));
            }
        }
    } catch (...) {
        // The error_code form does not throw, so the caller gets the original exception.
        if (!_in_place) fs::remove(_target, ec);
        throw;
    }
    return _file;
}

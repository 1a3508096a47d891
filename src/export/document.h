#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/schemas.h"

// What the writers write: one document set, the same articles in every format, through one
// interface per format (begin, add the articles in order, finish).

// What a document holds: one topic, or the topics of a day, a month or a column.
enum class DocumentKind { Topic, Day, Month, Column };

struct DocumentSet {
    DocumentKind kind = DocumentKind::Topic;
    // The name shown inside the documents: the topic's title, the day ("%Y-%m-%d"), the month
    // ("%Y-%m") or the column's own name, whatever characters it holds.
    std::string title;
    std::filesystem::path output_dir;
    // Shown text, made safe when joined: the folder under output_dir and the files' stem.
    std::string folder_name;
    std::string file_name;

    // A topic on its own: output_dir/{title}/{title}.*, a book of one.
    static DocumentSet topic(const std::filesystem::path& output_dir, const ArticleEntity& article);
    // Several topics under the caller's names; `title` is what the documents call themselves.
    static DocumentSet merged(DocumentKind kind, const std::filesystem::path& output_dir,
                              const std::string& folder_name, const std::string& file_name,
                              const std::string& title);

    bool is_merged() const { return kind != DocumentKind::Topic; }
    std::filesystem::path folder() const;
    // folder() / "{file_name}{extension}"
    std::filesystem::path file(const std::string& extension) const;
};

// Where a topic stands in its document's contents: under its day in a month, under its month
// in a column, directly in a day or a single topic. "未知日期" when its date says none.
std::string contents_group(DocumentKind kind, const ArticleEntity& article);

// The topic's entry in bookmarks and contents: its title (the time it was posted) and its
// opening words (the question of a Q&A, else the first line of its text), cut to `max_chars`
// characters. Never empty.
std::string contents_entry(const ArticleEntity& article, int max_chars = 40);

// One document format. Its writer is used once: begin, the articles in the document's order,
// finish. Naming, the folder, leftovers of killed runs and the partial file written before the
// document takes its name are the base's; a format renders articles. Nothing is left under
// the document's name by a writer that fails or is dropped unfinished, unless the format writes
// in place (Markdown keeps the articles written before a failure).
class FormatWriter {
public:
    virtual ~FormatWriter();
    FormatWriter(const FormatWriter&) = delete;
    FormatWriter& operator=(const FormatWriter&) = delete;

    // Makes the folder (with its parents) and clears what killed writers left there. Throws
    // ExportError.
    void begin(const DocumentSet& set);
    void add_article(const ArticleEntity& article);
    // The document's path once it is complete. Throws ExportError; the partial file goes.
    std::filesystem::path finish();

    const std::string& extension() const { return _extension; }

protected:
    // `kind` names the format in messages ("PDF"); `in_place`: written under its own name as
    // it goes, never renamed.
    FormatWriter(std::string kind, std::string extension, bool in_place);

    // The document begins, to be written to `target`.
    virtual void _begin(const std::filesystem::path& target) = 0;
    // A new contents group begins before the next article (only when the group changes).
    virtual void _open_group(const std::string& group);
    virtual void _add(const ArticleEntity& article) = 0;
    // Everything is written to the target and closed.
    virtual void _finish() = 0;

    const DocumentSet& set() const { return _set; }
    const std::filesystem::path& folder() const { return _folder; }
    std::size_t articles_added() const { return _added; }

private:
    std::string _kind;
    std::string _extension;
    bool _in_place;
    DocumentSet _set;
    std::filesystem::path _folder;
    std::filesystem::path _file;
    std::filesystem::path _target;
    std::string _group;
    std::size_t _added = 0;
    bool _begun = false;
    bool _finished = false;
};

enum class Format { Markdown, Docx, Pdf, Epub };

// The writer of one format; `options` carries the Markdown link setting.
std::unique_ptr<FormatWriter> make_format_writer(Format format, const ExportFormats& options = {});

// One format of one document set, the articles in order.
std::filesystem::path write_document(Format format, const DocumentSet& set,
                                     const std::vector<ArticleEntity>& articles,
                                     const ExportFormats& options = {});

#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/schemas.h"
#include "export/document.h"
#include "export/export.h"
#include "export/markdown.h"
#include "export/pdf_format.h"

// Shared set-up of the writer tests: one configuration whose application directory is the
// build's (font and not-found picture) and whose workspace lies in a temporary home.
namespace export_test {

// A fresh empty directory that lives until the test ends.
class TempDir {
public:
    TempDir();
    const std::filesystem::path& path() const { return _path; }

private:
    std::unique_ptr<QTemporaryDir> _dir;
    std::filesystem::path _path;
};

std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);

// Writes a w × h picture (PNG or JPEG by the file's extension), creating parents.
void write_picture(const std::filesystem::path& file, int width, int height);

// An image record of type `type`; when w and h are positive, its large size is stored.
Image stored_image(std::int64_t id, const std::string& type, int width = 0, int height = 0);

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a program to its end (two minutes at most).
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          int timeout_ms = 120000);
// Whether the program is on PATH.
bool have_program(const std::string& program);

// Debian's python with python-docx; the script gets the arguments as sys.argv[1:].
ProcessResult run_python(const std::string& script, const std::vector<std::string>& args);

// One format of one topic, as an export writes it.
std::filesystem::path export_one(Format format, const std::filesystem::path& output_dir,
                                 const ArticleEntity& article);
inline std::filesystem::path export_markdown(const std::filesystem::path& dir,
                                             const ArticleEntity& a) {
    return export_one(Format::Markdown, dir, a);
}
inline std::filesystem::path export_docx(const std::filesystem::path& dir, const ArticleEntity& a) {
    return export_one(Format::Docx, dir, a);
}
inline std::filesystem::path export_pdf(const std::filesystem::path& dir, const ArticleEntity& a) {
    return export_one(Format::Pdf, dir, a);
}
inline std::filesystem::path export_epub(const std::filesystem::path& dir, const ArticleEntity& a) {
    return export_one(Format::Epub, dir, a);
}

// One format of a merged document set under the caller's names; `title` (the file name when
// empty) is what the documents call themselves.
std::filesystem::path export_merged(Format format, const std::filesystem::path& output_dir,
                                    const std::string& folder_name, const std::string& file_name,
                                    const std::vector<ArticleEntity>& articles,
                                    DocumentKind kind = DocumentKind::Column,
                                    const std::string& title = {});
inline std::filesystem::path convergent_export_markdown(const std::filesystem::path& dir,
                                                        const std::string& folder,
                                                        const std::string& file,
                                                        const std::vector<ArticleEntity>& articles,
                                                        DocumentKind kind = DocumentKind::Column) {
    return export_merged(Format::Markdown, dir, folder, file, articles, kind);
}
inline std::filesystem::path convergent_export_docx(const std::filesystem::path& dir,
                                                    const std::string& folder,
                                                    const std::string& file,
                                                    const std::vector<ArticleEntity>& articles,
                                                    DocumentKind kind = DocumentKind::Column) {
    return export_merged(Format::Docx, dir, folder, file, articles, kind);
}
inline std::filesystem::path convergent_export_pdf(const std::filesystem::path& dir,
                                                   const std::string& folder,
                                                   const std::string& file,
                                                   const std::vector<ArticleEntity>& articles,
                                                   DocumentKind kind = DocumentKind::Column) {
    return export_merged(Format::Pdf, dir, folder, file, articles, kind);
}
inline std::filesystem::path convergent_export_epub(const std::filesystem::path& dir,
                                                    const std::string& folder,
                                                    const std::string& file,
                                                    const std::vector<ArticleEntity>& articles,
                                                    DocumentKind kind = DocumentKind::Column) {
    return export_merged(Format::Epub, dir, folder, file, articles, kind);
}
// Every chosen format of a merged set.
inline ExportPaths convergent_export_all_format(const std::filesystem::path& dir,
                                                const std::string& folder, const std::string& file,
                                                const std::vector<ArticleEntity>& articles,
                                                const ExportFormats& formats = {},
                                                DocumentKind kind = DocumentKind::Column) {
    return write_documents(DocumentSet::merged(kind, dir, folder, file, file), articles, formats);
}

}  // namespace export_test

#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/models.h"
#include "core/schemas.h"
#include "export/document.h"

// The document writers: one topic, or several merged, as Markdown, DOCX, PDF and EPUB, each
// format through its FormatWriter (document.h). They keep no state but the font registration
// and run on the caller's thread, one call per thread. Every failure (folder or file not
// writable, picture not decodable, font missing) propagates to the caller; files written
// before it stay.

// A format that was not written has an empty path.
struct ExportPaths {
    std::filesystem::path markdown;
    std::filesystem::path docx;
    std::filesystem::path pdf;
    std::filesystem::path epub;

    // The first file written (Markdown, DOCX, PDF, EPUB); empty when none was.
    std::filesystem::path first() const;
};

// Articles built from stored topics.
ArticleEntity article_from_talk(const Talk& talk);
ArticleEntity article_from_qa(const Qa& qa);

// The question-and-answer layout filled in, before flattening.
std::string fill_qa_template(const std::string& questioner, const std::string& question,
                             const std::string& answerer, const std::string& answer);

// The chosen formats of one document set, in the order Markdown, DOCX, PDF, EPUB.
ExportPaths write_documents(const DocumentSet& set, const std::vector<ArticleEntity>& articles,
                            const ExportFormats& formats = {});

// One topic: output_dir/{title}/{title}.md|.docx|.pdf|.epub (+ assets/ for the Markdown); the
// default formats are the three of the first versions.
ExportPaths export_talk(const std::filesystem::path& output_dir, const Talk& talk,
                        const ExportFormats& formats = {});
ExportPaths export_qa(const std::filesystem::path& output_dir, const Qa& qa,
                      const ExportFormats& formats = {});
ExportPaths export_all_format(const std::filesystem::path& output_dir, const ArticleEntity& article,
                              const ExportFormats& formats = {});

// Several topics in one document set, in list order, with one shared assets/ for the Markdown.
ExportPaths convergent_export_talks(const DocumentSet& set, const std::vector<Talk>& talks,
                                    const ExportFormats& formats = {});
ExportPaths convergent_export_qas(const DocumentSet& set, const std::vector<Qa>& qas,
                                  const ExportFormats& formats = {});

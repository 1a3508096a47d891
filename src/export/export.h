#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/models.h"
#include "core/schemas.h"

// The document writers: one topic, or several merged, as Markdown, DOCX, PDF and EPUB.
// They keep no state but the font registration and run on the caller's thread, one call per
// thread. Every failure (folder or file not writable, picture not decodable, font missing)
// propagates to the caller; files written before it stay.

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

// One topic: output_dir/{title}/{title}.md|.docx|.pdf|.epub (+ assets/ for the Markdown), the
// formats asked for in this order; the default is the three of the first versions.
ExportPaths export_talk(const std::filesystem::path& output_dir, const Talk& talk,
                        const ExportFormats& formats = {});
ExportPaths export_qa(const std::filesystem::path& output_dir, const Qa& qa,
                      const ExportFormats& formats = {});
ExportPaths export_all_format(const std::filesystem::path& output_dir, const ArticleEntity& article,
                              const ExportFormats& formats = {});
std::filesystem::path export_markdown(const std::filesystem::path& output_dir,
                                      const ArticleEntity& article, bool link_addresses = false);
std::filesystem::path export_docx(const std::filesystem::path& output_dir,
                                  const ArticleEntity& article);
std::filesystem::path export_pdf(const std::filesystem::path& output_dir,
                                 const ArticleEntity& article);
std::filesystem::path export_epub(const std::filesystem::path& output_dir,
                                  const ArticleEntity& article);

// Several topics: output_dir/{folder_name}/{file_name}.md|.docx|.pdf|.epub with one shared
// assets/ for the Markdown.
ExportPaths convergent_export_talks(const std::filesystem::path& output_dir,
                                    const std::string& folder_name, const std::string& file_name,
                                    const std::vector<Talk>& talks,
                                    const ExportFormats& formats = {});
ExportPaths convergent_export_qas(const std::filesystem::path& output_dir,
                                  const std::string& folder_name, const std::string& file_name,
                                  const std::vector<Qa>& qas, const ExportFormats& formats = {});
ExportPaths convergent_export_all_format(const std::filesystem::path& output_dir,
                                         const std::string& folder_name,
                                         const std::string& file_name,
                                         const std::vector<ArticleEntity>& articles,
                                         const ExportFormats& formats = {});
std::filesystem::path convergent_export_markdown(const std::filesystem::path& output_dir,
                                                 const std::string& folder_name,
                                                 const std::string& file_name,
                                                 const std::vector<ArticleEntity>& articles,
                                                 bool link_addresses = false);
std::filesystem::path convergent_export_docx(const std::filesystem::path& output_dir,
                                             const std::string& folder_name,
                                             const std::string& file_name,
                                             const std::vector<ArticleEntity>& articles);
std::filesystem::path convergent_export_pdf(const std::filesystem::path& output_dir,
                                            const std::string& folder_name,
                                            const std::string& file_name,
                                            const std::vector<ArticleEntity>& articles);
// The book's contents list every article in order, under its day or its month when the
// articles span several (see epub_groups).
std::filesystem::path convergent_export_epub(const std::filesystem::path& output_dir,
                                             const std::string& folder_name,
                                             const std::string& file_name,
                                             const std::vector<ArticleEntity>& articles);

#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/models.h"
#include "core/schemas.h"

// The document writers: one topic, or several merged, as Markdown, DOCX and PDF.
// They keep no state but the font registration and run on the caller's thread, one call per
// thread. Every failure (folder or file not writable, picture not decodable, font missing)
// propagates to the caller; files written before it stay.

struct ExportPaths {
    std::filesystem::path markdown;
    std::filesystem::path docx;
    std::filesystem::path pdf;
};

// Articles built from stored topics.
ArticleEntity article_from_talk(const Talk& talk);
ArticleEntity article_from_qa(const Qa& qa);

// The question-and-answer layout filled in, before flattening.
std::string fill_qa_template(const std::string& questioner, const std::string& question,
                             const std::string& answerer, const std::string& answer);

// One topic: output_dir/{title}/{title}.md|.docx|.pdf (+ assets/ for the Markdown).
ExportPaths export_talk(const std::filesystem::path& output_dir, const Talk& talk);
ExportPaths export_qa(const std::filesystem::path& output_dir, const Qa& qa);
ExportPaths export_all_format(const std::filesystem::path& output_dir,
                              const ArticleEntity& article);
std::filesystem::path export_markdown(const std::filesystem::path& output_dir,
                                      const ArticleEntity& article);
std::filesystem::path export_docx(const std::filesystem::path& output_dir,
                                  const ArticleEntity& article);
std::filesystem::path export_pdf(const std::filesystem::path& output_dir,
                                 const ArticleEntity& article);

// Several topics: output_dir/{folder_name}/{file_name}.md|.docx|.pdf with one shared assets/.
ExportPaths convergent_export_talks(const std::filesystem::path& output_dir,
                                    const std::string& folder_name, const std::string& file_name,
                                    const std::vector<Talk>& talks);
ExportPaths convergent_export_qas(const std::filesystem::path& output_dir,
                                  const std::string& folder_name, const std::string& file_name,
                                  const std::vector<Qa>& qas);
ExportPaths convergent_export_all_format(const std::filesystem::path& output_dir,
                                         const std::string& folder_name,
                                         const std::string& file_name,
                                         const std::vector<ArticleEntity>& articles);
std::filesystem::path convergent_export_markdown(const std::filesystem::path& output_dir,
                                                 const std::string& folder_name,
                                                 const std::string& file_name,
                                                 const std::vector<ArticleEntity>& articles);
std::filesystem::path convergent_export_docx(const std::filesystem::path& output_dir,
                                             const std::string& folder_name,
                                             const std::string& file_name,
                                             const std::vector<ArticleEntity>& articles);
std::filesystem::path convergent_export_pdf(const std::filesystem::path& output_dir,
                                            const std::string& folder_name,
                                            const std::string& file_name,
                                            const std::vector<ArticleEntity>& articles);

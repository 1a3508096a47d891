#include "export/export.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/errors.h"
#include "core/utils.h"
#include "export/docx.h"
#include "export/epub.h"
#include "export/outline.h"
#include "export/pdf.h"
#include "export/picture.h"
#include "export/writer_common.h"

namespace fs = std::filesystem;

namespace {

const std::string kAnonymous = "匿名者";

// The text as the platform writes a text file, into a stream opened in binary mode.
void write_text(std::ofstream& out, const fs::path& file, const std::string& text) {
    const std::string bytes = to_platform_line_ends(text);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw ExportError("文件无法写入: " + path_to_utf8(file));
}

std::ofstream open_for_writing(const fs::path& file) {
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        const int code = errno != 0 ? errno : EIO;
        throw ExportError("文件无法写入: " + path_to_utf8(file) + ": " +
                          system_error_text(std::error_code(code, std::generic_category())));
    }
    return out;
}

fs::path make_folder(const fs::path& output_dir, const std::string& name) {
    const fs::path folder = join_name(output_dir, name);
    create_folder(folder);
    return folder;
}

}  // namespace

void append_docx_article(DocxDocument& doc, const ArticleEntity& article) {
    if (!article.title.empty()) doc.add_heading(article.title, 1);
    const std::string subtitle = article.subtitle();
    if (!subtitle.empty()) doc.add_heading(subtitle, 2);
    for (std::string_view piece : split_lines(article.text)) {
        if (is_blank(piece)) continue;
        doc.add_paragraph(piece,
                          links_in_piece(article, piece_offset(article.text, piece), piece.size()));
    }
    for (const Image& image : article.images) {
        if (!image_in_documents(image)) continue;
        DocumentPicture picture = document_picture(image);
        std::string error;
        if (!picture.empty() && !doc.add_picture(picture, kDocxPictureWidthEmu, &error)) {
            log_replaced_picture(picture.file, error);
            picture = not_found_picture();
            if (!picture.empty() && !doc.add_picture(picture, kDocxPictureWidthEmu, &error)) {
                picture = {};
            }
        }
        if (picture.empty()) continue;
        doc.add_paragraph({});
    }
}

void append_pdf_article(PdfDocument& pdf, const ArticleEntity& article, bool merged) {
    if (!article.title.empty()) pdf.add_paragraph(article.title, PdfDocument::Style::Title);
    const std::string subtitle = article.subtitle();
    if (!subtitle.empty()) pdf.add_paragraph(subtitle, PdfDocument::Style::Heading2);
    if (!article.text.empty()) {
        for (std::string_view piece : split_lines(article.text)) {
            pdf.add_paragraph(
                piece, PdfDocument::Style::BodyText,
                links_in_piece(article, piece_offset(article.text, piece), piece.size()));
        }
        pdf.add_spacer(1, 14.4);
    }
    for (const Image& image : article.images) {
        if (!image_in_documents(image)) continue;
        DocumentPicture picture = document_picture(image);
        for (int attempt = 0; attempt < 2 && !picture.empty(); ++attempt) {
            const PictureSize size =
                pdf_picture_size(picture.size.width(), picture.size.height(), merged);
            // A picture drawn from all its pixels, upright as stored, goes in as it stands.
            if (!picture.rotated() && !picture_decoded_smaller(picture, size.width) &&
                (picture.format == "jpeg" || picture.format == "png") &&
                pdf.add_picture_file(picture.file, size.width, size.height,
                                     path_to_utf8(picture.file))) {
                break;
            }
            std::string error;
            const QImage decoded = decode_picture(picture, size.width, &error);
            if (!decoded.isNull()) {
                // A JPEG is lossy already; anything else (PNG screenshots) stays exact.
                pdf.add_picture(decoded, size.width, size.height, path_to_utf8(picture.file),
                                picture.format != "jpeg");
                break;
            }
            log_replaced_picture(picture.file, error);
            picture = attempt == 0 ? not_found_picture() : DocumentPicture{};
        }
    }
}

std::string fill_qa_template(const std::string& questioner, const std::string& question,
                             const std::string& answerer, const std::string& answer) {
    return "\n> " + questioner + " 问：\n\n" + question + "\n\n> " + answerer + " 答：\n\n" +
           answer + "\n";
}

ArticleEntity article_from_talk(const Talk& talk) {
    ArticleEntity article;
    article.title = format_datetime_2(talk.create_time);
    // A talk without owner name gets an empty author: the subtitle then shows the date only.
    article.author = talk.owner_name();
    article.date = talk.ctime_cst();
    article.text = format_topic_text(talk.text(), article.links);
    article.images = talk.images();
    return article;
}

ArticleEntity article_from_qa(const Qa& qa) {
    std::string questioner = qa.questioner_name();
    if (questioner.empty()) questioner = kAnonymous;
    const std::string filled =
        fill_qa_template(questioner, qa.question_text(), qa.answer_owner_name(), qa.answer_text());
    ArticleEntity article;
    article.title = format_datetime_2(qa.create_time);
    article.author = questioner;
    article.date = qa.ctime_cst();
    article.text = format_topic_text(filled, article.links);
    article.images = qa.images();
    return article;
}

fs::path ExportPaths::first() const {
    for (const fs::path* p : {&markdown, &docx, &pdf, &epub}) {
        if (!p->empty()) return *p;
    }
    return {};
}

ExportPaths export_talk(const fs::path& output_dir, const Talk& talk,
                        const ExportFormats& formats) {
    return export_all_format(output_dir, article_from_talk(talk), formats);
}

ExportPaths export_qa(const fs::path& output_dir, const Qa& qa, const ExportFormats& formats) {
    return export_all_format(output_dir, article_from_qa(qa), formats);
}

ExportPaths export_all_format(const fs::path& output_dir, const ArticleEntity& article,
                              const ExportFormats& formats) {
    ExportPaths paths;
    if (formats.markdown) {
        paths.markdown = export_markdown(output_dir, article, formats.markdown_link_addresses);
    }
    if (formats.docx) paths.docx = export_docx(output_dir, article);
    if (formats.pdf) paths.pdf = export_pdf(output_dir, article);
    if (formats.epub) paths.epub = export_epub(output_dir, article);
    return paths;
}

fs::path export_markdown(const fs::path& output_dir, const ArticleEntity& article,
                         bool link_addresses) {
    const fs::path folder = make_folder(output_dir, article.title);
    const fs::path file = document_file(folder, article.title, ".md");
    {
        std::ofstream out = open_for_writing(file);
        write_text(out, file, render_markdown(article, link_addresses));
    }
    copy_markdown_assets(folder, article);
    return file;
}

fs::path export_docx(const fs::path& output_dir, const ArticleEntity& article) {
    DocxDocument doc;
    append_docx_article(doc, article);
    const fs::path folder = make_folder(output_dir, article.title);
    const fs::path file = document_file(folder, article.title, ".docx");
    doc.save(file);
    return file;
}

fs::path export_pdf(const fs::path& output_dir, const ArticleEntity& article) {
    const fs::path folder = make_folder(output_dir, article.title);
    const fs::path file = document_file(folder, article.title, ".pdf");
    PdfDocument pdf(file);
    pdf.add_bookmark(outline_title(article));
    append_pdf_article(pdf, article, false);
    pdf.finish();
    return file;
}

fs::path export_epub(const fs::path& output_dir, const ArticleEntity& article) {
    const fs::path folder = make_folder(output_dir, article.title);
    const fs::path file = document_file(folder, article.title, ".epub");
    EpubBook book(file, article.title, false);
    book.add_article(article);
    book.finish();
    return file;
}

ExportPaths convergent_export_talks(const fs::path& output_dir, const std::string& folder_name,
                                    const std::string& file_name, const std::vector<Talk>& talks,
                                    const ExportFormats& formats) {
    std::vector<ArticleEntity> articles;
    articles.reserve(talks.size());
    for (const Talk& talk : talks) articles.push_back(article_from_talk(talk));
    return convergent_export_all_format(output_dir, folder_name, file_name, articles, formats);
}

ExportPaths convergent_export_qas(const fs::path& output_dir, const std::string& folder_name,
                                  const std::string& file_name, const std::vector<Qa>& qas,
                                  const ExportFormats& formats) {
    std::vector<ArticleEntity> articles;
    articles.reserve(qas.size());
    for (const Qa& qa : qas) articles.push_back(article_from_qa(qa));
    return convergent_export_all_format(output_dir, folder_name, file_name, articles, formats);
}

ExportPaths convergent_export_all_format(const fs::path& output_dir, const std::string& folder_name,
                                         const std::string& file_name,
                                         const std::vector<ArticleEntity>& articles,
                                         const ExportFormats& formats) {
    ExportPaths paths;
    if (formats.markdown) {
        paths.markdown = convergent_export_markdown(output_dir, folder_name, file_name, articles,
                                                    formats.markdown_link_addresses);
    }
    if (formats.docx) {
        paths.docx = convergent_export_docx(output_dir, folder_name, file_name, articles);
    }
    if (formats.pdf)
        paths.pdf = convergent_export_pdf(output_dir, folder_name, file_name, articles);
    if (formats.epub) {
        paths.epub = convergent_export_epub(output_dir, folder_name, file_name, articles);
    }
    return paths;
}

fs::path convergent_export_markdown(const fs::path& output_dir, const std::string& folder_name,
                                    const std::string& file_name,
                                    const std::vector<ArticleEntity>& articles,
                                    bool link_addresses) {
    const fs::path folder = make_folder(output_dir, folder_name);
    const fs::path file = document_file(folder, file_name, ".md");
    std::ofstream out = open_for_writing(file);
    for (const ArticleEntity& article : articles) {
        // Written article by article: a failure leaves the articles before it in the file.
        write_text(out, file, render_markdown(article, link_addresses) + "\n");
        copy_markdown_assets(folder, article);
    }
    return file;
}

fs::path convergent_export_docx(const fs::path& output_dir, const std::string& folder_name,
                                const std::string& file_name,
                                const std::vector<ArticleEntity>& articles) {
    DocxDocument doc;
    doc.begin_contents();
    for (const ArticleEntity& article : articles) append_docx_article(doc, article);
    const fs::path folder = make_folder(output_dir, folder_name);
    const fs::path file = document_file(folder, file_name, ".docx");
    doc.save(file);
    return file;
}

fs::path convergent_export_pdf(const fs::path& output_dir, const std::string& folder_name,
                               const std::string& file_name,
                               const std::vector<ArticleEntity>& articles) {
    const fs::path folder = make_folder(output_dir, folder_name);
    const fs::path file = document_file(folder, file_name, ".pdf");
    PdfDocument pdf(file);
    const DocumentOutline outline = document_outline(file_name, articles);
    const int root = outline.root.empty() ? -1 : pdf.add_bookmark(outline.root);
    for (const OutlineGroup& group : outline.groups) {
        // Days and months open on demand: a month of topics is a long list.
        const int parent = group.title.empty() ? root : pdf.add_bookmark(group.title, root, false);
        for (std::size_t i = group.first; i < group.first + group.count; ++i) {
            if (pdf.has_elements()) pdf.page_break();
            pdf.add_bookmark(outline_title(articles[i]), parent);
            append_pdf_article(pdf, articles[i], true);
        }
    }
    if (articles.size() > 1) pdf.add_contents("目录");
    pdf.finish();
    return file;
}

fs::path convergent_export_epub(const fs::path& output_dir, const std::string& folder_name,
                                const std::string& file_name,
                                const std::vector<ArticleEntity>& articles) {
    const fs::path folder = make_folder(output_dir, folder_name);
    const fs::path file = document_file(folder, file_name, ".epub");
    const std::vector<std::string> groups = epub_groups(articles);
    EpubBook book(file, file_name, true);
    for (std::size_t i = 0; i < articles.size(); ++i) book.add_article(articles[i], groups[i]);
    book.finish();
    return file;
}

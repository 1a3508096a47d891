/*
 * Turns stored talks and question-and-answer topics into ArticleEntity values and writes them in
 * the formats chosen. Single-topic calls wrap their one article in a topic DocumentSet, merged
 * calls convert the whole list for the caller's set, and both end in write_documents. That runs
 * write_document once per chosen format, so each format gets a fresh writer over the same
 * articles, driven through begin, add_article and finish. Nothing here catches exceptions, so a
 * failure ends the call and later formats are not tried.
 */
#include "export/export.h"

#include "core/utils.h"
#include "export/docx.h"
#include "export/epub.h"
#include "export/markdown.h"
#include "export/pdf_format.h"
#include "export/writer_common.h"

namespace fs = std::filesystem;

namespace {

const std::string kAnonymous = "匿名者";

// Keeps the order of the records and drops none, so the merged document follows the caller's list.
template <class Record>
std::vector<ArticleEntity> articles_of(const std::vector<Record>& records,
                                       ArticleEntity (*build)(const Record&)) {
    std::vector<ArticleEntity> articles;
    articles.reserve(records.size());
    for (const Record& record : records) articles.push_back(build(record));
    return articles;
}

}  // namespace

// The blank line after each "> " line ends the Markdown quote; without it the question or answer
// would be read as a continuation of the quoted name.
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

// The fallback name is set before the template is filled, so the quoted line in the text and the
// article's author agree.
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
    // Formatted apart from the text and without collecting links: the positions in article.links
    // count from the start of article.text and would not fit this shorter string.
    article.opening = format_topic_text(qa.question_text());
    article.images = qa.images();
    return article;
}

fs::path ExportPaths::first() const {
    for (const fs::path* p : {&markdown, &docx, &pdf, &epub}) {
        if (!p->empty()) return *p;
    }
    return {};
}

// Epub leaves the switch for the final return, so every path yields a writer and the result is
// never null.
std::unique_ptr<FormatWriter> make_format_writer(Format format, const ExportFormats& options) {
    switch (format) {
        case Format::Markdown:
            return std::make_unique<MarkdownFormat>(options.markdown_link_addresses);
        case Format::Docx:
            return std::make_unique<DocxFormat>();
        case Format::Pdf:
            return std::make_unique<PdfFormat>();
        case Format::Epub:
            break;
    }
    return std::make_unique<EpubFormat>();
}

// The writer lives for one document only. If a step throws, unique_ptr destroys it on the way out,
// so cleanup of a half-done document belongs in the writers' destructors.
fs::path write_document(Format format, const DocumentSet& set,
                        const std::vector<ArticleEntity>& articles, const ExportFormats& options) {
    const std::unique_ptr<FormatWriter> writer = make_format_writer(format, options);
    writer->begin(set);
    for (const ArticleEntity& article : articles) writer->add_article(article);
    return writer->finish();
}

ExportPaths write_documents(const DocumentSet& set, const std::vector<ArticleEntity>& articles,
                            const ExportFormats& formats) {
    // One format after the other: what was written before a failure stays.
    ExportPaths paths;
    // Each row ties a flag to its format and to the field of `paths` that receives the result, so
    // `paths` must outlive the table. With only markdown and pdf set, rows two and four are
    // skipped and docx and epub stay empty.
    const std::pair<bool, std::pair<Format, fs::path*>> order[] = {
        {formats.markdown, {Format::Markdown, &paths.markdown}},
        {formats.docx, {Format::Docx, &paths.docx}},
        {formats.pdf, {Format::Pdf, &paths.pdf}},
        {formats.epub, {Format::Epub, &paths.epub}},
    };
    for (const auto& [chosen, format] : order) {
        // The path is stored only once finish() has returned, so a filled field means a completed
        // file.
        if (chosen) *format.second = write_document(format.first, set, articles, formats);
    }
    return paths;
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
    return write_documents(DocumentSet::topic(output_dir, article), {article}, formats);
}

ExportPaths convergent_export_talks(const DocumentSet& set, const std::vector<Talk>& talks,
                                    const ExportFormats& formats) {
    return write_documents(set, articles_of(talks, &article_from_talk), formats);
}

ExportPaths convergent_export_qas(const DocumentSet& set, const std::vector<Qa>& qas,
                                  const ExportFormats& formats) {
    return write_documents(set, articles_of(qas, &article_from_qa), formats);
}

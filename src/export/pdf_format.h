#pragma once

#include <filesystem>
#include <memory>

#include "core/schemas.h"
#include "export/document.h"
#include "export/pdf.h"

// PDF: every article from a new page, each with its bookmark (under its day or month, under the
// column's own name in a column document); a merged document opens with its contents.
class PdfFormat : public FormatWriter {
public:
    PdfFormat();
    ~PdfFormat() override;

    // The document being written, for a look at what was placed where; null before begin.
    const PdfDocument* document() const { return _pdf.get(); }

private:
    void _begin(const std::filesystem::path& target) override;
    void _open_group(const std::string& group) override;
    void _add(const ArticleEntity& article) override;
    void _finish() override;

    std::unique_ptr<PdfDocument> _pdf;
    int _root = -1;    // the column's bookmark
    int _parent = -1;  // where the topics' bookmarks go
};

// What one article adds to a PDF: title, subtitle, body paragraphs with their links, spacer and
// pictures. `merged` selects the merged writer's picture sizing.
void append_pdf_article(PdfDocument& pdf, const ArticleEntity& article, bool merged);

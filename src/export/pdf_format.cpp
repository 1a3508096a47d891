/*
 * Lays articles out in a PdfDocument: the heading, the text line by line with its links, then the
 * pictures, scaled and replaced where they cannot be used. _begin creates the document and has to
 * run first, since the later steps use _pdf without a check. _open_group changes _parent, under
 * which the bookmarks of the following articles hang until the next group opens. _finish adds the
 * contents for more than one article and then completes the document.
 */
#include "export/pdf_format.h"

#include <QImage>

#include "core/utils.h"
#include "export/picture.h"
#include "export/writer_common.h"

namespace fs = std::filesystem;

void append_pdf_article(PdfDocument& pdf, const ArticleEntity& article, bool merged) {
    if (!article.title.empty()) pdf.add_paragraph(article.title, PdfDocument::Style::Title);
    const std::string subtitle = article.subtitle();
    if (!subtitle.empty()) pdf.add_paragraph(subtitle, PdfDocument::Style::Heading2);
    if (!article.text.empty()) {
        // The pieces are views into article.text, so piece_offset can find where each one lies and
        // links_in_piece can pick the links that fall inside it.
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
        // The first attempt takes the article's own picture, the second its replacement. The size
        // is worked out anew in each, as the replacement has its own dimensions.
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

PdfFormat::PdfFormat() : FormatWriter("PDF", ".pdf", false) {}

PdfFormat::~PdfFormat() = default;

void PdfFormat::_begin(const fs::path& target) {
    _pdf = std::make_unique<PdfDocument>(target);
    // A column's document stands under the column's own name, whatever it looks like.
    if (set().kind == DocumentKind::Column) _root = _pdf->add_bookmark(set().title);
    _parent = _root;
}

void PdfFormat::_open_group(const std::string& group) {
    // Days and months open on demand: a month of topics is a long list.
    _parent = _pdf->add_bookmark(group, _root, false);
}

void PdfFormat::_add(const ArticleEntity& article) {
    // Breaking before an article, not after it, leaves no empty page behind the last one.
    if (_pdf->has_elements()) _pdf->page_break();
    _pdf->add_bookmark(contents_entry(article), _parent);
    append_pdf_article(*_pdf, article, set().is_merged());
}

void PdfFormat::_finish() {
    if (articles_added() > 1) _pdf->add_contents("目录");
    _pdf->finish();
}

#include "export/pdf.h"

#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/errors.h"
#include "core/utils.h"
#include "export/writer_common.h"

namespace fs = std::filesystem;

namespace {

const QString kFamily = QStringLiteral("SimSun");

std::mutex g_font_mutex;
// The family name inside the built-in font file; set once it is registered.
QString g_builtin_family;

// What the built-in font lacks, in this order: Hebrew, Arabic and punctuation; emoji and
// symbols; rarer CJK blocks (Extension A, then B and beyond); then a font with a glyph for
// nearly every character of the Basic Multilingual Plane and of the newer emoji. These are
// Debian's fonts-dejavu-core, fonts-symbola, fonts-hanazono and fonts-unifont; a family that
// is missing is passed over.
const QStringList kFallbackFamilies = {
    QStringLiteral("DejaVu Sans"), QStringLiteral("Symbola"), QStringLiteral("HanaMinA"),
    QStringLiteral("HanaMinB"),    QStringLiteral("Unifont"), QStringLiteral("Unifont Upper"),
};

struct ParagraphStyle {
    double font_size;
    double leading;
    double space_before;
    double space_after;
    Qt::Alignment alignment;
};

// The stock styles' proportions, with SimSun at the sizes the documents use.
ParagraphStyle style_of(PdfDocument::Style style) {
    switch (style) {
        case PdfDocument::Style::Title:
            return {12, 22, 0, 6, Qt::AlignHCenter};
        case PdfDocument::Style::Heading2:
            return {10, 18, 12, 6, Qt::AlignLeft};
        case PdfDocument::Style::BodyText:
            break;
    }
    return {10, 12, 6, 0, Qt::AlignLeft};
}

}  // namespace

QFont pdf_font(PdfDocument::Style style) {
    register_pdf_font();
    QString builtin;
    {
        std::lock_guard lock(g_font_mutex);
        builtin = g_builtin_family;
    }
    // The file's own family name: a list of families does not go through substitutions.
    QFont font;
    font.setFamilies(QStringList{builtin} + kFallbackFamilies);
    font.setPointSizeF(style_of(style).font_size);
    return font;
}

void register_pdf_font() {
    // A mutex rather than call_once: a failed attempt must be retried on the next call.
    std::lock_guard lock(g_font_mutex);
    if (!g_builtin_family.isEmpty()) return;
    const fs::path font = open_builtin_font("SimSun.ttf");
    std::error_code ec;
    if (!fs::is_regular_file(font, ec)) {
        throw ExportError("字体文件不存在: " + path_to_utf8(font));
    }
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(path_to_utf8(font)));
    const QStringList families =
        id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        throw ExportError("字体文件无法加载: " + path_to_utf8(font));
    }
    // The file may name its family otherwise; the documents ask for "SimSun".
    if (!families.contains(kFamily)) QFont::insertSubstitution(kFamily, families.first());
    g_builtin_family = families.contains(kFamily) ? kFamily : families.first();
}

PdfDocument::PdfDocument(const fs::path& file) : _file(file) {
    register_pdf_font();
    // Written beside the target and renamed at the end, so a failed call never leaves a
    // truncated document under the final name.
    static std::atomic<unsigned> counter{0};
    _temp = file;
    _temp += utf8_to_path("." + std::to_string(QCoreApplication::applicationPid()) + "-" +
                          std::to_string(counter++) + ".part");
    // Made here first: the PDF writer itself would only say that it could not open the file.
    {
        errno = 0;
        std::ofstream reserve(_temp, std::ios::binary | std::ios::trunc);
        if (!reserve) {
            const int code = errno != 0 ? errno : EIO;
            throw ExportError("PDF 文件无法写入: " + path_to_utf8(file) + ": " +
                              system_error_text(std::error_code(code, std::generic_category())));
        }
    }
    _writer = std::make_unique<QPdfWriter>(QString::fromStdString(path_to_utf8(_temp)));
    _writer->setCreator(QStringLiteral("墨舟"));
    _writer->setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                       QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    // One device unit is one point.
    _writer->setResolution(72);
    _painter = std::make_unique<QPainter>();
    if (!_painter->begin(_writer.get())) {
        _painter.reset();
        _writer.reset();
        std::error_code ignored;
        fs::remove(_temp, ignored);
        throw ExportError("PDF 文件无法写入: " + path_to_utf8(file));
    }
}

PdfDocument::~PdfDocument() {
    if (_finished) return;
    if (_painter && _painter->isActive()) _painter->end();
    _painter.reset();
    _writer.reset();
    std::error_code ec;
    fs::remove(_temp, ec);
}

void PdfDocument::_new_page() {
    _writer->newPage();
    ++_page;
    _y = 0;
    _page_empty = true;
}

void PdfDocument::_reserve(double height) {
    if (_y + height <= kFrameHeight + 1e-6) return;
    if (_page_empty) {
        _y = 0;  // only blank space stands above: drop it rather than leave the frame
    } else {
        _new_page();
    }
}

void PdfDocument::add_paragraph(std::string_view text, Style style) {
    _has_elements = true;
    const ParagraphStyle ps = style_of(style);
    const QFont font = pdf_font(style);
    const QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));

    QTextLayout layout(qtext, font, _writer.get());
    QTextOption option(ps.alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(kFrameWidth);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();

    // Space before is dropped at the top of a frame.
    if (!_page_empty) _y += ps.space_before;
    _painter->setPen(Qt::black);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        const double height = std::max<double>(ps.leading, line.height());
        _reserve(height);
        const double top = kFrameY + _y + (height - line.height()) / 2;
        line.draw(_painter.get(), QPointF(kFrameX, top));
        _layout.push_back({Placed::Kind::Line, _page, QRectF(kFrameX, top, kFrameWidth, height),
                           qtext.mid(line.textStart(), line.textLength()).toStdString()});
        _y += height;
        _page_empty = false;
    }
    _y += ps.space_after;
}

void PdfDocument::add_spacer(double width, double height) {
    _has_elements = true;
    // A spacer that does not fit fills the rest of the frame instead of opening a page.
    const double top = kFrameY + _y;
    _layout.push_back({Placed::Kind::Spacer, _page, QRectF(kFrameX, top, width, height), {}});
    _y = std::min(_y + height, kFrameHeight);
}

void PdfDocument::add_picture(const QImage& image, double width, double height,
                              const std::string& label, bool lossless) {
    _has_elements = true;
    _reserve(height);
    const QRectF target(kFrameX + (kFrameWidth - width) / 2, kFrameY + _y, width, height);
    _painter->setRenderHint(QPainter::LosslessImageRendering, lossless);
    _painter->drawImage(target, image);
    _layout.push_back({Placed::Kind::Picture, _page, target, label});
    _y += height;
    _page_empty = false;
}

void PdfDocument::page_break() {
    if (!_page_empty) _new_page();
}

void PdfDocument::finish() {
    if (_finished) return;
    _finished = true;
    const bool ok = _painter->end();
    _painter.reset();
    _writer.reset();
    std::error_code ec;
    std::string reason;
    if (!ok || !fs::is_regular_file(_temp, ec)) {
        reason = "写入时出错";
    } else {
        fs::rename(_temp, _file, ec);
        if (ec) reason = system_error_text(ec);
    }
    if (!reason.empty()) {
        fs::remove(_temp, ec);
        throw ExportError("PDF 文件无法写入: " + path_to_utf8(_file) + ": " + reason);
    }
}

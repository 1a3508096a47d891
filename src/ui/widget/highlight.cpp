#include "ui/widget/highlight.h"

#include <QRegularExpression>

#include <algorithm>

#include "store/repository.h"
#include "ui/theme.h"

namespace {

// Units of the character at `at`: a surrogate pair is one character.
qsizetype char_length(const QString& text, qsizetype at) {
    return at + 1 < text.size() && text[at].isHighSurrogate() && text[at + 1].isLowSurrogate() ? 2
                                                                                               : 1;
}

// A plain label makes one line break of CR LF; the rich text reader would make two.
QString without_cr_before_lf(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

std::vector<TextRange> keyword_ranges(const QString& text, const std::string& keyword) {
    std::vector<TextRange> ranges;
    if (!keyword_has_text(keyword) || text.isEmpty()) return ranges;
    // The archive's own pattern: a server that found the topic finds these places.
    const QRegularExpression pattern(QString::fromStdString(escape_pattern(keyword)),
                                     QRegularExpression::CaseInsensitiveOption);
    if (!pattern.isValid()) return ranges;
    qsizetype from = 0;
    while (from < text.size()) {
        const QRegularExpressionMatch match = pattern.match(text, from);
        if (!match.hasMatch() || match.capturedLength() == 0) break;
        const qsizetype start = match.capturedStart();
        const qsizetype end = match.capturedEnd();
        if (!ranges.empty() && start <= ranges.back().start + ranges.back().length) {
            ranges.back().length =
                std::max(ranges.back().start + ranges.back().length, end) - ranges.back().start;
        } else {
            ranges.push_back({start, end - start});
        }
        // From the next character on, so that overlapping occurrences are found too.
        from = start + char_length(text, start);
    }
    return ranges;
}

QString highlighted_html(const QString& text, const std::vector<TextRange>& ranges) {
    // Blanks and line breaks as a plain label shows them.
    QString html = QStringLiteral("<span style=\"white-space:pre-wrap\">");
    const QString open = QStringLiteral("<span style=\"background-color:%1; color:%2\">")
                             .arg(css(QColor(0xff, 0xd9, 0x66)), css(gray(10)));
    qsizetype at = 0;
    for (const TextRange& r : ranges) {
        const qsizetype start = std::clamp<qsizetype>(r.start, at, text.size());
        const qsizetype end = std::clamp<qsizetype>(r.start + r.length, start, text.size());
        html += without_cr_before_lf(QStringView(text).mid(at, start - at)).toHtmlEscaped();
        if (end > start) {
            html += open;
            html += without_cr_before_lf(QStringView(text).mid(start, end - start)).toHtmlEscaped();
            html += QStringLiteral("</span>");
        }
        at = end;
    }
    html += without_cr_before_lf(QStringView(text).mid(at)).toHtmlEscaped();
    html += QStringLiteral("</span>");
    return html;
}

#pragma once

#include <QString>

#include <string>
#include <vector>

// A stretch of a shown text, in UTF-16 units.
struct TextRange {
    qsizetype start = 0;
    qsizetype length = 0;
    bool operator==(const TextRange&) const = default;
};

// Where the search's keyword occurs in `text`, by the very rule the search asks the archive
// with (the keyword literally, letters compared without regard to case): every occurrence,
// overlapping ones too, joined into separate ranges in order. A keyword that is empty or only
// blank finds nothing, as it sets no text condition.
std::vector<TextRange> keyword_ranges(const QString& text, const std::string& keyword);

// `text` as rich text that shows exactly its characters, the `ranges` (ordered, apart) on a
// highlight background.
QString highlighted_html(const QString& text, const std::vector<TextRange>& ranges);

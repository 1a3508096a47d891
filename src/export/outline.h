#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/schemas.h"

// How the topics of one document are listed in its bookmarks: one entry per topic, in the
// document's order, under the day or the month where the document spans several, and all of
// it under the column's name in a column document.
struct OutlineGroup {
    std::string title;  // empty: the topics stand directly under the root
    std::size_t first = 0;
    std::size_t count = 0;
};

struct DocumentOutline {
    std::string root;  // the column's name; empty for a month or a day
    std::vector<OutlineGroup> groups;
};

// `name` is the document's file name: a month ("%Y-%m") or a day ("%Y-%m-%d") that every
// topic's date falls in, or else a column's name.
DocumentOutline document_outline(const std::string& name,
                                 const std::vector<ArticleEntity>& articles);

// The topic's entry: its title as the document shows it, else its subtitle, else a word.
std::string outline_title(const ArticleEntity& article);

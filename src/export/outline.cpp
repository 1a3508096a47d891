/*
 * Groups a document's articles for its bookmarks by the dates they carry. A first pass collects
 * the distinct days and months and tests the name against each date, which settles the root and
 * the grouping level. A second pass cuts the list into consecutive index ranges that together
 * cover every article once.
 */
#include "export/outline.h"

#include <algorithm>
#include <set>

namespace {

// The length check comes first, so the iterators never run past the end of a short string.
bool digits(const std::string& s, std::size_t from, std::size_t n) {
    if (s.size() < from + n) return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from),
                       s.begin() + static_cast<std::ptrdiff_t>(from + n),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Tests the shape of the first seven characters only; longer strings pass, and the month's value
// is not checked.
bool is_month(const std::string& s) {
    return s.size() >= 7 && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2);
}

bool is_day(const std::string& s) {
    return s.size() >= 10 && is_month(s) && s[7] == '-' && digits(s, 8, 2);
}

// The article's day ("%Y-%m-%d"), empty when its date says none.
std::string day_of(const ArticleEntity& article) {
    return is_day(article.date) ? article.date.substr(0, 10) : std::string();
}

}  // namespace

std::string outline_title(const ArticleEntity& article) {
    if (!article.title.empty()) return article.title;
    const std::string subtitle = article.subtitle();
    return subtitle.empty() ? std::string("（无标题）") : subtitle;
}

DocumentOutline document_outline(const std::string& name,
                                 const std::vector<ArticleEntity>& articles) {
    DocumentOutline outline;
    std::set<std::string> days, months;
    // The exact length matters because the tests above accept prefixes: a name such as "2024-05
    // notes" must count as a column's name.
    bool within_name = (name.size() == 7 && is_month(name)) || (name.size() == 10 && is_day(name));
    for (const ArticleEntity& article : articles) {
        const std::string day = day_of(article);
        if (!day.empty()) {
            days.insert(day);
            months.insert(day.substr(0, 7));
        }
        // For the name "2024-05", the day "2024-05-17" matches on its first 7 characters. An
        // undated article has an empty day, which never matches, so one is enough to bring the
        // name back as root.
        within_name = within_name && day.compare(0, name.size(), name) == 0;
    }
    if (!within_name) outline.root = name;

    // Several days of one month: by day; several months: by month; else no groups.
    std::size_t key_size = 0;
    // Months are tested first, since several months also mean several days.
    if (months.size() > 1) {
        key_size = 7;
    } else if (days.size() > 1) {
        key_size = 10;
    }
    for (std::size_t i = 0; i < articles.size(); ++i) {
        const std::string day = day_of(articles[i]);
        const std::string key =
            key_size == 0 || day.empty() ? std::string() : day.substr(0, key_size);
        // Runs in the document's order, so every topic stays where the pages have it.
        if (outline.groups.empty() || outline.groups.back().title != key) {
            // Only the last group is compared, so a key can recur: days 01, 02, 01 of one month
            // give three groups. Undated articles form runs with an empty title. The count starts
            // at 0 because the increment below also counts the article that opens the group.
            outline.groups.push_back({key, i, 0});
        }
        ++outline.groups.back().count;
    }
    return outline;
}

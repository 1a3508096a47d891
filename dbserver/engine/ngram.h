#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dbs {

// The keyword index: case-folded character bigrams of every string in the indexed fields.
// Chinese has no spaces to split words on, so two characters are the unit; a keyword of one
// character has no bigram and is answered by the scan, as any other pattern.

// Key under which a document is listed when an indexed field holds a value a $regex can match
// without being a string (a stored regular expression); every lookup includes it.
inline const std::string kNgramOtherKey = std::string(1, '\xff');

// Adds the grams of one text to `out` (unsorted, may repeat).
void text_grams(std::string_view text, std::vector<std::string>& out);

// The text a $regex pattern stands for when it is a literal substring: characters plus
// backslash-escaped punctuation, no other syntax, options among "imsu". False otherwise.
bool regex_literal(std::string_view pattern, std::string_view options, std::string* literal);

// The grams every text containing `literal` (case-insensitively) has, sorted and unique;
// empty when the keyword is too short or not valid UTF-8.
std::vector<std::string> keyword_grams(std::string_view literal);

}  // namespace dbs

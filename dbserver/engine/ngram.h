#pragma once

#include <cstdint>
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
// The same grams as numbers, which sort as their keys do; gram_key gives the key.
void text_grams(std::string_view text, std::vector<uint64_t>& out);
inline constexpr uint64_t kNgramOtherCode = ~uint64_t(0);
std::string gram_key(uint64_t code);

// The text a $regex pattern stands for when it is a literal substring: characters plus
// backslash-escaped punctuation, no other syntax, options among "imsu". False otherwise.
bool regex_literal(std::string_view pattern, std::string_view options, std::string* literal);

// The grams every text containing `literal` (case-insensitively) has, sorted and unique;
// empty when the keyword is too short or not valid UTF-8.
std::vector<std::string> keyword_grams(std::string_view literal);

// Posting lists are kept in blocks: the record ids of one gram from `first` on, sorted, as
// varint gaps after `first` itself. One row per block instead of one per (gram, document) makes
// a batch of inserts write a row per gram rather than per gram and document.
inline constexpr size_t kPostingBlock = 1024;  // ids per block, at most

// The gaps of sorted, unique `rids` (at least one) after rids[0].
std::string encode_postings(const int64_t* rids, size_t n);
// Appends the ids of a block to `out`; false when the block is damaged.
bool decode_postings(int64_t first, std::string_view gaps, std::vector<int64_t>& out);

}  // namespace dbs

#include "ngram.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace dbs {

namespace {

// Next code point of strict UTF-8 at `i`; -1 (advancing one byte) on a broken sequence.
int32_t next_char(std::string_view s, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int n = 0;
    int32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    if (i + n >= s.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k <= n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += n + 1;
    return cp;
}

void put_utf8(int32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

locale_t unicode_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// One representative per class of characters a case-insensitive $regex treats as equal:
// lower case of upper case puts K, k and the Kelvin sign together, and s, S and the long s.
int32_t fold(int32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    // Ideographs, kana and CJK punctuation have no case: the common text skips the tables.
    if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0x20000 && cp <= 0x3FFFF)) return cp;
    switch (cp) {  // pairs the regex engine joins that the case mappings do not
        case 0x1FD3:
            return 0x0390;
        case 0x1FE3:
            return 0x03B0;
        case 0xFB05:
            return 0xFB06;
        default:
            break;
    }
    const locale_t loc = unicode_locale();
    if (!loc) return cp;
    return static_cast<int32_t>(towlower_l(towupper_l(static_cast<wint_t>(cp), loc), loc));
}

// Calls `gram(a, b)` for each pair of neighbouring folded characters; a broken byte separates.
template <class F>
void each_bigram(std::string_view text, F gram) {
    int32_t prev = -1;
    size_t i = 0;
    while (i < text.size()) {
        const int32_t cp = next_char(text, i);
        const int32_t folded = cp < 0 ? -1 : fold(cp);
        if (prev >= 0 && folded >= 0) gram(prev, folded);
        prev = folded;
    }
}

}  // namespace

void text_grams(std::string_view text, std::vector<std::string>& out) {
    each_bigram(text, [&](int32_t a, int32_t b) {
        std::string g;
        put_utf8(a, g);
        put_utf8(b, g);
        out.push_back(std::move(g));
    });
}

// UTF-8 order is code point order: the pair packed high to low sorts as its key does.
void text_grams(std::string_view text, std::vector<uint64_t>& out) {
    each_bigram(text, [&](int32_t a, int32_t b) {
        out.push_back((static_cast<uint64_t>(a) << 21) | static_cast<uint64_t>(b));
    });
}

std::string gram_key(uint64_t code) {
    if (code == kNgramOtherCode) return kNgramOtherKey;
    std::string g;
    put_utf8(static_cast<int32_t>(code >> 21), g);
    put_utf8(static_cast<int32_t>(code & 0x1FFFFF), g);
    return g;
}

bool regex_literal(std::string_view pattern, std::string_view options, std::string* literal) {
    for (char o : options) {
        if (o != 'i' && o != 'm' && o != 's' && o != 'u') return false;
    }
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const auto c = static_cast<unsigned char>(pattern[i]);
        if (c == '\\') {
            if (i + 1 >= pattern.size()) return false;
            const auto e = static_cast<unsigned char>(pattern[++i]);
            // \d, \b, \x.., \Q and friends have a meaning; escaped punctuation is itself.
            if (e >= 0x80 || std::isalnum(e) || e < 0x20) return false;
            out += static_cast<char>(e);
            continue;
        }
        if (c < 0x80 && std::string_view("^$.|?*+()[]{}").find(static_cast<char>(c)) !=
                            std::string_view::npos) {
            return false;
        }
        out += static_cast<char>(c);
    }
    size_t i = 0;
    while (i < out.size()) {
        if (next_char(out, i) < 0) return false;
    }
    *literal = std::move(out);
    return true;
}

std::vector<std::string> keyword_grams(std::string_view literal) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < literal.size()) {
        if (next_char(literal, i) < 0) return {};
    }
    text_grams(literal, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string encode_postings(const int64_t* rids, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 1; i < n; ++i) {
        auto gap = static_cast<uint64_t>(rids[i] - rids[i - 1]);
        while (gap >= 0x80) {
            out += static_cast<char>(0x80 | (gap & 0x7F));
            gap >>= 7;
        }
        out += static_cast<char>(gap);
    }
    return out;
}

bool decode_postings(int64_t first, std::string_view gaps, std::vector<int64_t>& out) {
    out.push_back(first);
    uint64_t rid = static_cast<uint64_t>(first);
    size_t i = 0;
    while (i < gaps.size()) {
        uint64_t gap = 0;
        int shift = 0;
        while (true) {
            if (i >= gaps.size() || shift > 63) return false;
            const auto b = static_cast<uint8_t>(gaps[i++]);
            gap |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
            shift += 7;
        }
        if (gap == 0) return false;
        rid += gap;
        out.push_back(static_cast<int64_t>(rid));
    }
    return true;
}

}  // namespace dbs

/*
 * Checks, orders, encodes, navigates and prints BSON values. bson_nesting walks raw bytes without
 * recursion, while comparing, encoding, path walking and rendering recurse once or more per nested
 * level. canonical_type supplies the rank that both compare_values and encode_key branch on, so
 * the order of two values and the byte order of their keys rest on the same numbers. For index
 * keys the data runs from split_path through collect_path, which fills a PathValues, to
 * expand_for_keys, whose values suit encode_key. Values and views taken from a document borrow its
 * bytes, so that document must outlive them.
 */
#include "bsonutil.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

namespace dbs {

// Never returns, so callers can use it as the last statement of a failing branch without a return
// value after it.
void fail(int code, const char* code_name, const std::string& msg) {
    throw CommandError(code, code_name, msg);
}

// Returns the depth of the deepest embedded document, with 0 for a flat one, -1 for malformed
// bytes and limit + 1 as soon as the limit is passed. The open documents are kept on a heap vector
// instead of the call stack, so deeply nested input cannot exhaust the stack here.
int bson_nesting(const uint8_t* p, size_t len, int limit) {
    // Reads a little-endian int32 byte by byte, which needs no alignment. Too few bytes before
    // `end` gives -1, a value that every caller's range check turns down along with real negative
    // lengths.
    auto int32_at = [&](size_t at, size_t end) -> int64_t {
        if (end < at + 4) return -1;
        return static_cast<int32_t>(
            static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
            static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24);
    };
    // The length prefix must match the buffer exactly. Five bytes is the smallest document: four
    // of length and one terminator.
    if (int32_at(0, len) != static_cast<int64_t>(len) || len < 5) return -1;
    std::vector<size_t> ends{len};  // where each open document ends
    size_t pos = 4;
    int deepest = 0;
    // Opens an embedded document of `n` bytes at `pos`, which must end exactly by `end`.
    auto open = [&](int64_t n, size_t end) {
        // The embedded length counts its own four bytes, so the end is measured from `pos` before
        // `pos` moves past the prefix. A length of -1 from int32_at fails the first test before it
        // can be cast to a huge size_t.
        if (n < 5 || pos + static_cast<size_t>(n) > end) return false;
        ends.push_back(pos + static_cast<size_t>(n));
        pos += 4;
        // The outermost document is on the stack too but does not count as nesting, hence the
        // minus one.
        deepest = std::max(deepest, static_cast<int>(ends.size()) - 1);
        return true;
    };
    auto skip_string = [&](size_t end) {
        int64_t n = int32_at(pos, end);
        // The stored length includes the trailing NUL, so it is at least 1 and the last byte sits
        // at pos + 4 + n - 1. For "ab" n is 3 and the NUL is at pos + 6.
        if (n < 1 || pos + 4 + static_cast<size_t>(n) > end || p[pos + 3 + n] != 0) return false;
        pos += 4 + static_cast<size_t>(n);
        return true;
    };
    auto skip_cstring = [&](size_t end) {
        // The search stops at the end of the innermost document, so a name without a terminator
        // cannot run on into its parent.
        const void* nul = std::memchr(p + pos, 0, end - pos);
        if (!nul) return false;
        pos = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) + 1;
        return true;
    };
    while (!ends.empty()) {
        const size_t end = ends.back();
        // A document has to close with its own zero byte, so reaching its end while still
        // expecting an element is malformed.
        if (pos >= end) return -1;
        uint8_t type = p[pos++];
        if (type == 0) {
            // The terminator must be the last byte the length prefix promised. After the pop,
            // `pos` already stands at the parent's next element.
            if (pos != end) return -1;
            ends.pop_back();
            continue;
        }
        if (!skip_cstring(end)) return -1;
        // Bytes still to skip after the switch. Types whose payload was consumed in their case, or
        // that have none, leave it at 0.
        size_t fixed = 0;
        switch (type) {
            case BSON_TYPE_DOUBLE:
            case BSON_TYPE_DATE_TIME:
            case BSON_TYPE_TIMESTAMP:
            case BSON_TYPE_INT64:
                fixed = 8;
                break;
            case BSON_TYPE_INT32:
                fixed = 4;
                break;
            case BSON_TYPE_BOOL:
                fixed = 1;
                break;
            case BSON_TYPE_OID:
                fixed = 12;
                break;
            case BSON_TYPE_DECIMAL128:
                fixed = 16;
                break;
            case BSON_TYPE_UNDEFINED:
            case BSON_TYPE_NULL:
            case BSON_TYPE_MINKEY:
            case BSON_TYPE_MAXKEY:
                break;
            case BSON_TYPE_UTF8:
            case BSON_TYPE_CODE:
            case BSON_TYPE_SYMBOL:
                if (!skip_string(end)) return -1;
                break;
            case BSON_TYPE_BINARY: {
                int64_t n = int32_at(pos, end);
                if (n < 0) return -1;
                // Four bytes of length and one of subtype precede the data. The shared bounds test
                // below the switch covers them and the data together.
                fixed = 5 + static_cast<size_t>(n);
                break;
            }
            case BSON_TYPE_REGEX:
                if (!skip_cstring(end) || !skip_cstring(end)) return -1;
                break;
            case BSON_TYPE_DBPOINTER:
                if (!skip_string(end)) return -1;
                fixed = 12;
                break;
            case BSON_TYPE_DOCUMENT:
            case BSON_TYPE_ARRAY:
                if (!open(int32_at(pos, end), end)) return -1;
                break;
            case BSON_TYPE_CODEWSCOPE: {
                // int32 total, the code string, then the scope document, which nests too.
                int64_t total = int32_at(pos, end);
                // 14 is the smallest possible total: 4 for the total itself, 4 + 1 for an empty
                // string and 5 for an empty scope document.
                if (total < 14 || pos + static_cast<size_t>(total) > end) return -1;
                size_t scope_end = pos + static_cast<size_t>(total);
                pos += 4;
                if (!skip_string(scope_end)) return -1;
                int64_t n = int32_at(pos, scope_end);
                // The scope document must fill exactly what the string left over. Clamping n keeps
                // a negative length from becoming a huge size_t; open then rejects it.
                if (pos + static_cast<size_t>(std::max<int64_t>(n, 0)) != scope_end) return -1;
                if (!open(n, scope_end)) return -1;
                break;
            }
            default:
                return -1;
        }
        // `pos` never exceeds `end` here, so the subtraction cannot wrap, whereas adding a large
        // `fixed` to `pos` might on a narrow size_t.
        if (fixed > end - pos) return -1;
        pos += fixed;
        // Stops at the first document beyond the limit, so the bytes after it have not been
        // checked when limit + 1 is returned.
        if (deepest > limit) return limit + 1;
    }
    return pos == len ? deepest : -1;
}

// The result is a string literal, so the caller neither frees nor copies it. Note that the 32-bit
// and 64-bit integers are told apart as "int" and "long".
const char* type_name(bson_type_t t) {
    switch (t) {
        case BSON_TYPE_DOUBLE:
            return "double";
        case BSON_TYPE_UTF8:
            return "string";
        case BSON_TYPE_DOCUMENT:
            return "object";
        case BSON_TYPE_ARRAY:
            return "array";
        case BSON_TYPE_BINARY:
            return "binData";
        case BSON_TYPE_UNDEFINED:
            return "undefined";
        case BSON_TYPE_OID:
            return "objectId";
        case BSON_TYPE_BOOL:
            return "bool";
        case BSON_TYPE_DATE_TIME:
            return "date";
        case BSON_TYPE_NULL:
            return "null";
        case BSON_TYPE_REGEX:
            return "regex";
        case BSON_TYPE_DBPOINTER:
            return "dbPointer";
        case BSON_TYPE_CODE:
            return "javascript";
        case BSON_TYPE_SYMBOL:
            return "symbol";
        case BSON_TYPE_CODEWSCOPE:
            return "javascriptWithScope";
        case BSON_TYPE_INT32:
            return "int";
        case BSON_TYPE_TIMESTAMP:
            return "timestamp";
        case BSON_TYPE_INT64:
            return "long";
        case BSON_TYPE_DECIMAL128:
            return "decimal";
        case BSON_TYPE_MAXKEY:
            return "maxKey";
        case BSON_TYPE_MINKEY:
            return "minKey";
        default:
            return "unknown";
    }
}

// Gives the sort rank of a type. Types with the same rank are compared by value, as int32 5 and
// double 5.0 are. compare_values and encode_key switch on these literal numbers, so changing one
// means changing both of them, and stored keys would no longer match new ones. Ranks must stay
// between -1 and 253 for put_type to fit them in a nonzero byte.
int canonical_type(bson_type_t t) {
    switch (t) {
        case BSON_TYPE_MINKEY:
            return -1;
        case BSON_TYPE_UNDEFINED:
            return 0;
        case BSON_TYPE_NULL:
            return 5;
        case BSON_TYPE_DOUBLE:
        case BSON_TYPE_INT32:
        case BSON_TYPE_INT64:
        case BSON_TYPE_DECIMAL128:
            return 10;
        case BSON_TYPE_UTF8:
        case BSON_TYPE_SYMBOL:
            return 15;
        case BSON_TYPE_DOCUMENT:
            return 20;
        case BSON_TYPE_ARRAY:
            return 25;
        case BSON_TYPE_BINARY:
            return 30;
        case BSON_TYPE_OID:
            return 35;
        case BSON_TYPE_BOOL:
            return 40;
        case BSON_TYPE_DATE_TIME:
            return 45;
        case BSON_TYPE_TIMESTAMP:
            return 47;
        case BSON_TYPE_REGEX:
            return 50;
        case BSON_TYPE_DBPOINTER:
            return 55;
        case BSON_TYPE_CODE:
            return 60;
        case BSON_TYPE_CODEWSCOPE:
            return 65;
        case BSON_TYPE_MAXKEY:
            return 127;
        default:
            return 0;
    }
}

bool is_number(bson_type_t t) {
    return t == BSON_TYPE_DOUBLE || t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 ||
           t == BSON_TYPE_DECIMAL128;
}

// Integers beyond 2^53 in magnitude and long decimals may be rounded. A value that is not a number
// gives 0, which looks like a real zero, so test with is_number where that matters.
double number_as_double(const bson_value_t& v) {
    switch (v.value_type) {
        case BSON_TYPE_DOUBLE:
            return v.value.v_double;
        case BSON_TYPE_INT32:
            return v.value.v_int32;
        case BSON_TYPE_INT64:
            return static_cast<double>(v.value.v_int64);
        // Decimals are converted through their text form, with the special values matched by name
        // first.
        case BSON_TYPE_DECIMAL128: {
            char buf[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&v.value.v_decimal128, buf);
            if (std::strcmp(buf, "NaN") == 0) return std::nan("");
            if (std::strcmp(buf, "Infinity") == 0) return INFINITY;
            if (std::strcmp(buf, "-Infinity") == 0) return -INFINITY;
            return std::strtod(buf, nullptr);
        }
        default:
            return 0;
    }
}

// Accepts a double or decimal only when it is whole: 3.0 gives 3, while 3.5, NaN and infinities
// return false. `*out` is left untouched on failure.
bool number_as_int64(const bson_value_t& v, int64_t* out) {
    switch (v.value_type) {
        case BSON_TYPE_INT32:
            *out = v.value.v_int32;
            return true;
        case BSON_TYPE_INT64:
            *out = v.value.v_int64;
            return true;
        case BSON_TYPE_DOUBLE:
        case BSON_TYPE_DECIMAL128: {
            double d = number_as_double(v);
            // The bounds lie just inside the int64 range of about 9.223e18, because casting a
            // double outside that range is undefined behaviour.
            if (!std::isfinite(d) || d != std::trunc(d) || d >= 9.2e18 || d <= -9.2e18) {
                return false;
            }
            *out = static_cast<int64_t>(d);
            return true;
        }
        default:
            return false;
    }
}

namespace {

// Compares instead of subtracting, since the arguments include size_t lengths and 64-bit integers
// whose difference could wrap or overflow.
int cmp3(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Exact comparison of an integer with a double.
int cmp_int_double(int64_t i, double d) {
    if (std::isnan(d)) return 1;  // NaN sorts below every number
    // This constant is 2^63, one above the largest int64, so equality already means the double is
    // greater. -2^63 is itself an int64, so the lower test is strict. Together they keep the cast
    // below defined.
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    // The integer is not turned into a double, because 2^53 + 1 would round to 2^53 and compare
    // equal to it. Instead the whole parts are compared as integers and the fraction breaks a tie:
    // 5 against 5.5 leaves 0.5 and gives -1, and -5 against -5.5 leaves -0.5 and gives 1.
    double t = std::trunc(d);
    auto ti = static_cast<int64_t>(t);
    if (i != ti) return cmp3(i, ti);
    double frac = d - t;
    return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

int compare_numbers(const bson_value_t& a, const bson_value_t& b) {
    bool ai = a.value_type == BSON_TYPE_INT32 || a.value_type == BSON_TYPE_INT64;
    bool bi = b.value_type == BSON_TYPE_INT32 || b.value_type == BSON_TYPE_INT64;
    auto as_i = [](const bson_value_t& v) {
        return v.value_type == BSON_TYPE_INT32 ? int64_t{v.value.v_int32} : v.value.v_int64;
    };
    if (ai && bi) return cmp3(as_i(a), as_i(b));
    if (ai) return cmp_int_double(as_i(a), number_as_double(b));
    // The helper takes the integer first, so the sign is turned round. A NaN in `a` makes it
    // return 1, which becomes -1 and keeps NaN lowest.
    if (bi) return -cmp_int_double(as_i(b), number_as_double(a));
    double x = number_as_double(a), y = number_as_double(b);
    // NaN fails every < and >, so cmp3 would call it equal to everything and break sorting. Here
    // it equals only itself and is below all other numbers.
    if (std::isnan(x) || std::isnan(y)) {
        if (std::isnan(x) && std::isnan(y)) return 0;
        return std::isnan(x) ? -1 : 1;
    }
    return cmp3(x, y);
}

// Orders by unsigned bytes, and when one input is a prefix of the other the shorter comes first,
// as "ab" before "abc".
int compare_bytes(const char* a, size_t la, const char* b, size_t lb) {
    int c = std::memcmp(a, b, std::min(la, lb));
    if (c != 0) return c < 0 ? -1 : 1;
    return cmp3(la, lb);
}

// Compares field by field in stored order, so {a: 1, b: 2} and {b: 2, a: 1} differ. At each
// position the type rank decides first, then the name, then the value: {b: 1} comes before {a:
// "x"} because rank 10 is below 15. encode_doc_body writes its parts in this same order.
int compare_docs(const bson_value_t& a, const bson_value_t& b) {
    bson_t da, db;
    if (!doc_of(a, &da) || !doc_of(b, &db)) return 0;
    bson_iter_t ia, ib;
    if (!bson_iter_init(&ia, &da) || !bson_iter_init(&ib, &db)) return 0;
    while (true) {
        bool ma = bson_iter_next(&ia), mb = bson_iter_next(&ib);
        // If all fields so far were equal, the document that runs out first is the smaller; if
        // both end together they are equal.
        if (!ma || !mb) return ma == mb ? 0 : (ma ? 1 : -1);
        int c = cmp3(canonical_type(bson_iter_type(&ia)), canonical_type(bson_iter_type(&ib)));
        if (c != 0) return c;
        c = std::strcmp(bson_iter_key(&ia), bson_iter_key(&ib));
        if (c != 0) return c < 0 ? -1 : 1;
        c = compare_values(value_of(ia), value_of(ib));
        if (c != 0) return c;
    }
}

}  // namespace

// Returns -1, 0 or 1. Differing ranks settle the result at once, so the cases below may assume
// that both sides hold types of the same rank.
int compare_values(const bson_value_t& a, const bson_value_t& b) {
    int ca = canonical_type(a.value_type), cb = canonical_type(b.value_type);
    if (ca != cb) return cmp3(ca, cb);
    switch (ca) {
        case 10:
            return compare_numbers(a, b);
        case 15: {
            auto sa =
                a.value_type == BSON_TYPE_SYMBOL ? a.value.v_symbol.symbol : a.value.v_utf8.str;
            auto la = a.value_type == BSON_TYPE_SYMBOL ? a.value.v_symbol.len : a.value.v_utf8.len;
            auto sb =
                b.value_type == BSON_TYPE_SYMBOL ? b.value.v_symbol.symbol : b.value.v_utf8.str;
            auto lb = b.value_type == BSON_TYPE_SYMBOL ? b.value.v_symbol.len : b.value.v_utf8.len;
            return compare_bytes(sa, la, sb, lb);
        }
        case 20:
        case 25:
            return compare_docs(a, b);
        case 30: {
            auto& x = a.value.v_binary;
            auto& y = b.value.v_binary;
            // Length comes before subtype and content, so a short binary sorts ahead of a longer
            // one whatever its bytes. encode_key writes the three in the same sequence.
            if (x.data_len != y.data_len) return cmp3(x.data_len, y.data_len);
            if (x.subtype != y.subtype) return cmp3(int(x.subtype), int(y.subtype));
            return compare_bytes(reinterpret_cast<const char*>(x.data), x.data_len,
                                 reinterpret_cast<const char*>(y.data), y.data_len);
        }
        case 35: {
            int c = std::memcmp(a.value.v_oid.bytes, b.value.v_oid.bytes, 12);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case 40:
            return cmp3(int(a.value.v_bool), int(b.value.v_bool));
        case 45:
            return cmp3(a.value.v_datetime, b.value.v_datetime);
        case 47: {
            int c = cmp3(a.value.v_timestamp.timestamp, b.value.v_timestamp.timestamp);
            return c != 0 ? c : cmp3(a.value.v_timestamp.increment, b.value.v_timestamp.increment);
        }
        case 50: {
            int c = std::strcmp(a.value.v_regex.regex, b.value.v_regex.regex);
            if (c == 0) c = std::strcmp(a.value.v_regex.options, b.value.v_regex.options);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case 55:
            return compare_bytes(a.value.v_dbpointer.collection, a.value.v_dbpointer.collection_len,
                                 b.value.v_dbpointer.collection,
                                 b.value.v_dbpointer.collection_len);
        case 60:
            return compare_bytes(a.value.v_code.code, a.value.v_code.code_len, b.value.v_code.code,
                                 b.value.v_code.code_len);
        case 65:
            return compare_bytes(a.value.v_codewscope.code, a.value.v_codewscope.code_len,
                                 b.value.v_codewscope.code, b.value.v_codewscope.code_len);
        // Null, undefined, minKey and maxKey carry no content, so two of the same rank are equal.
        default:
            return 0;
    }
}

namespace {

// Most significant byte first, so that comparing the output bytewise gives the numeric order of
// unsigned values.
void put_u64(std::string& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}
void put_u32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}
// Escaped so that no encoding is a prefix of another and byte order is kept.
void put_str(std::string& out, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(s[i]);
        // A NUL inside the string becomes 00 FF while the end is 00 00. So "a" is 61 00 00 and
        // "a\0" is 61 00 FF 00 00, which sorts after it as it should.
        if (s[i] == '\0') out.push_back('\xff');
    }
    out.push_back('\0');
    out.push_back('\0');
}
uint64_t sortable_double(double d) {
    if (d == 0) d = 0;  // -0.0 equals 0.0
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    // Raw double bits sort negatives above positives and in reverse. Setting the sign bit lifts
    // positives to the top, and inverting negatives puts larger magnitudes lower: -2.0 starts with
    // 3F FF, -1.0 with 40 0F and 1.0 with BF F0.
    return (bits & (uint64_t{1} << 63)) ? ~bits : bits | (uint64_t{1} << 63);
}
void put_type(std::string& out, bson_type_t t) {
    // The offset turns ranks -1 to 127 into bytes 1 to 129. Zero stays free for encode_doc_body to
    // mark the end of a document.
    out.push_back(static_cast<char>(canonical_type(t) + 2));
}

void encode_doc_body(const bson_value_t& v, std::string& out) {
    bson_t d;
    bson_iter_t it;
    if (doc_of(v, &d) && bson_iter_init(&it, &d)) {
        while (bson_iter_next(&it)) {
            // encode_key writes the type byte again before the value. This first copy is what lets
            // the type outrank the field name, as in compare_docs.
            put_type(out, bson_iter_type(&it));
            put_str(out, bson_iter_key(&it), bson_iter_key_len(&it));
            encode_key(value_of(it), out);
        }
    }
    // Lower than any type byte, so a document that is a prefix of another sorts first. A value
    // that cannot be viewed as a document encodes like an empty one.
    out.push_back('\0');
}

}  // namespace

// Appends a key whose bytewise order follows compare_values. `out` is not cleared, so keys of
// several values can be joined in one string; each part is terminated, length-prefixed or of fixed
// size, so the next begins at a definite place.
void encode_key(const bson_value_t& v, std::string& out) {
    put_type(out, v.value_type);
    switch (canonical_type(v.value_type)) {
        case 10: {
            double d = number_as_double(v);
            // The byte after the type is 0 for NaN and 1 for other numbers, which puts NaN first
            // and gives all NaN values one key.
            if (std::isnan(d)) {
                out.push_back('\0');
                return;
            }
            out.push_back('\1');
            put_u64(out, sortable_double(d));
            // Integers that a double cannot hold exactly keep their distance to it.
            __int128 rem = 0;
            // 2^53 + 1 becomes the double 2^53 with remainder 1, so it sorts just after 2^53
            // itself. The largest int64 rounds up to 2^63, which does not fit an int64, so the
            // subtraction is done in 128 bits and gives -1. For other number types the remainder
            // is 0, and int32 3, int64 3 and 3.0 share one key.
            if (v.value_type == BSON_TYPE_INT64) {
                rem = static_cast<__int128>(v.value.v_int64) - static_cast<__int128>(d);
            }
            // Flipping the sign bit maps signed order onto unsigned order, so negative remainders
            // come before zero.
            put_u64(out, static_cast<uint64_t>(static_cast<int64_t>(rem)) ^ (uint64_t{1} << 63));
            return;
        }
        case 15:
            if (v.value_type == BSON_TYPE_SYMBOL) {
                put_str(out, v.value.v_symbol.symbol, v.value.v_symbol.len);
            } else {
                put_str(out, v.value.v_utf8.str, v.value.v_utf8.len);
            }
            return;
        case 20:
        case 25:
            encode_doc_body(v, out);
            return;
        case 30:
            // The length goes first because compare_values ranks by it first, and it also marks
            // where the unescaped data ends.
            put_u32(out, v.value.v_binary.data_len);
            out.push_back(static_cast<char>(v.value.v_binary.subtype));
            out.append(reinterpret_cast<const char*>(v.value.v_binary.data),
                       v.value.v_binary.data_len);
            return;
        case 35:
            out.append(reinterpret_cast<const char*>(v.value.v_oid.bytes), 12);
            return;
        case 40:
            out.push_back(v.value.v_bool ? '\1' : '\0');
            return;
        case 45:
            // Dates are signed milliseconds; the flipped sign bit makes those before 1970 sort
            // ahead of later ones.
            put_u64(out, static_cast<uint64_t>(v.value.v_datetime) ^ (uint64_t{1} << 63));
            return;
        case 47:
            put_u32(out, v.value.v_timestamp.timestamp);
            put_u32(out, v.value.v_timestamp.increment);
            return;
        case 50:
            put_str(out, v.value.v_regex.regex, std::strlen(v.value.v_regex.regex));
            put_str(out, v.value.v_regex.options, std::strlen(v.value.v_regex.options));
            return;
        case 55:
            put_str(out, v.value.v_dbpointer.collection, v.value.v_dbpointer.collection_len);
            return;
        case 60:
            put_str(out, v.value.v_code.code, v.value.v_code.code_len);
            return;
        case 65:
            put_str(out, v.value.v_codewscope.code, v.value.v_codewscope.code_len);
            return;
        default:
            return;
    }
}

// The struct is copied but its pointers still lead into the document's buffer, so the result must
// not be destroyed or outlive that buffer. The cast is needed because bson_iter_value fills a
// value held inside the iterator.
bson_value_t value_of(const bson_iter_t& it) {
    return *bson_iter_value(const_cast<bson_iter_t*>(&it));
}

// `out` becomes a read-only view on the bytes of `v`, not a copy, and can be used only while they
// exist.
bool doc_of(const bson_value_t& v, bson_t* out) {
    // A failed view still leaves `out` a valid, empty document.
    if ((v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_ARRAY) &&
        bson_init_static(out, v.value.v_doc.data, v.value.v_doc.data_len)) {
        return true;
    }
    bson_init(out);
    return false;
}

// The parts are views into `path`, so its characters must outlive them. There is at least one
// part: "" gives one empty part, and "a..b" gives "a", "" and "b".
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        // A path reaches no deeper than a document may nest; walks along it recurse.
        if (parts.size() > static_cast<size_t>(kMaxCommandDepth)) {
            fail(15, "Overflow",
                 "field path has more than " + std::to_string(kMaxCommandDepth) + " parts");
        }
        size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(path.substr(start));
            break;
        }
        parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

namespace {

bool all_digits(std::string_view s) {
    // Only text that could be an array position passes, and an empty part does not. The digits are
    // later looked up as a key rather than converted, so "007" does not find element 7.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void walk(const bson_t* doc, const std::vector<std::string_view>& parts, size_t i, PathValues& out);

void walk_value(const bson_value_t& v, const std::vector<std::string_view>& parts, size_t i,
                PathValues& out) {
    // The path is used up, so whatever stands here is a result. An array is stored whole;
    // expand_for_keys later splits it into elements.
    if (i == parts.size()) {
        if (v.value_type == BSON_TYPE_ARRAY) out.array_seen = true;
        out.values.push_back(v);
        return;
    }
    // This view may go out of scope before the collected values are used, because they point into
    // the underlying document bytes and not at the view.
    bson_t sub;
    if (v.value_type == BSON_TYPE_DOCUMENT) {
        if (doc_of(v, &sub)) walk(&sub, parts, i, out);
        return;
    }
    if (v.value_type != BSON_TYPE_ARRAY) {
        out.missing = true;
        return;
    }
    out.array_seen = true;
    if (!doc_of(v, &sub)) return;
    bson_iter_t it;
    if (!bson_iter_init(&it, &sub)) return;
    bool found = false;
    // A numeric part may mean a position or a field name, and both are followed. For "a.0" on {a:
    // [{"0": 5}, 7]} the position gives {"0": 5} and the loop below adds 5 from inside the
    // element.
    if (all_digits(parts[i])) {
        bson_iter_t pos;
        std::string key(parts[i]);
        if (bson_iter_init_find(&pos, &sub, key.c_str())) {
            walk_value(value_of(pos), parts, i + 1, out);
            found = true;
        }
    }
    while (bson_iter_next(&it)) {
        if (bson_iter_type(&it) == BSON_TYPE_DOCUMENT) {
            bson_t elem;
            // Stepping into an element uses up no part of the path, so `i` is passed on unchanged,
            // unlike the position lookup above. Arrays directly inside this array are not entered
            // by the loop.
            if (doc_of(value_of(it), &elem)) walk(&elem, parts, i, out);
            found = true;
        }
    }
    // Reached with an empty array, or one with no document elements and no matching position.
    if (!found) out.missing = true;
}

void walk(const bson_t* doc, const std::vector<std::string_view>& parts, size_t i,
          PathValues& out) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) {
        out.missing = true;
        return;
    }
    // Needs i < parts.size(). walk_value ends the path before calling here, and split_path never
    // returns an empty list for collect_path to pass on.
    const std::string_view want = parts[i];
    while (bson_iter_next(&it)) {
        // The part is a view without a terminating NUL, so lengths are compared first and then the
        // bytes.
        if (bson_iter_key_len(&it) == want.size() &&
            std::memcmp(bson_iter_key(&it), want.data(), want.size()) == 0) {
            walk_value(value_of(it), parts, i + 1, out);
            // Stops at the first match, so of two fields with the same name only the earlier
            // counts.
            return;
        }
    }
    out.missing = true;
}

}  // namespace

// Adds to `out` without resetting it. `missing` and `values` may both be filled when some array
// elements have the field and others lack it.
void collect_path(const bson_t* doc, const std::vector<std::string_view>& parts, PathValues& out) {
    walk(doc, parts, 0, out);
}

bson_value_t null_value() {
    bson_value_t v{};
    v.value_type = BSON_TYPE_NULL;
    return v;
}

bson_value_t undefined_value() {
    bson_value_t v{};
    v.value_type = BSON_TYPE_UNDEFINED;
    return v;
}

// Adds at least one value per call. Arrays are opened one level only, so [1, [2, 3]] gives 1 and
// [2, 3], and repeated elements are kept. `multikey` may be null and is only ever set to true, so
// one flag can gather the answer over several calls.
void expand_for_keys(const PathValues& pv, std::vector<bson_value_t>& out, bool* multikey) {
    size_t before = out.size();
    for (const auto& v : pv.values) {
        if (v.value_type != BSON_TYPE_ARRAY) {
            out.push_back(v);
            continue;
        }
        if (multikey) *multikey = true;
        bson_t arr;
        bson_iter_t it;
        bool any = false;
        if (doc_of(v, &arr) && bson_iter_init(&it, &arr)) {
            while (bson_iter_next(&it)) {
                out.push_back(value_of(it));
                any = true;
            }
        }
        // An empty array yields undefined, which ranks 0, and so stays distinct from the null of
        // rank 5 used when the path found nothing.
        if (!any) out.push_back(undefined_value());
    }
    // Catches arrays crossed on the way to a scalar, as for "a.b" on {a: [{b: 1}]}, which the loop
    // above never sees.
    if (pv.array_seen && multikey) *multikey = true;
    // `out` may already hold values from earlier calls, so the size is compared with the one at
    // entry instead of with zero.
    if (out.size() == before) out.push_back(null_value());
}

namespace {

void render_into(const bson_value_t& v, std::string& s) {
    char buf[64];
    switch (v.value_type) {
        case BSON_TYPE_INT32:
            s += std::to_string(v.value.v_int32);
            break;
        case BSON_TYPE_INT64:
            s += std::to_string(v.value.v_int64);
            break;
        case BSON_TYPE_DOUBLE:
            // Whole doubles keep one decimal, so 3.0 prints as "3.0" and not like the integer 3.
            // Others use 17 significant digits, enough to read back the same double, so 0.1 prints
            // as 0.10000000000000001. The 1e15 bound also keeps the fixed form well within `buf`.
            if (v.value.v_double == std::trunc(v.value.v_double) &&
                std::fabs(v.value.v_double) < 1e15) {
                std::snprintf(buf, sizeof buf, "%.1f", v.value.v_double);
            } else {
                std::snprintf(buf, sizeof buf, "%.17g", v.value.v_double);
            }
            s += buf;
            break;
        case BSON_TYPE_UTF8:
            s += '"';
            s.append(v.value.v_utf8.str, v.value.v_utf8.len);
            s += '"';
            break;
        case BSON_TYPE_NULL:
            s += "null";
            break;
        case BSON_TYPE_UNDEFINED:
            s += "undefined";
            break;
        case BSON_TYPE_BOOL:
            s += v.value.v_bool ? "true" : "false";
            break;
        case BSON_TYPE_OID: {
            // Room for 24 hex digits and the terminating NUL.
            char hex[25];
            bson_oid_to_string(&v.value.v_oid, hex);
            s += "ObjectId('";
            s += hex;
            s += "')";
            break;
        }
        case BSON_TYPE_DATE_TIME:
            s += "new Date(" + std::to_string(v.value.v_datetime) + ")";
            break;
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
            bool arr = v.value_type == BSON_TYPE_ARRAY;
            bson_t d;
            bson_iter_t it;
            s += arr ? "[ " : "{ ";
            bool first = true;
            if (doc_of(v, &d) && bson_iter_init(&it, &d)) {
                while (bson_iter_next(&it)) {
                    if (!first) s += ", ";
                    first = false;
                    if (!arr) {
                        s += bson_iter_key(&it);
                        s += ": ";
                    }
                    render_into(value_of(it), s);
                }
            }
            s += first ? (arr ? "]" : "}") : (arr ? " ]" : " }");
            // An empty document has become "{ }" at this point; removing the second-to-last
            // character leaves "{}".
            if (first) s.erase(s.size() - 2, 1);
            break;
        }
        default: {
            // Types without a case of their own are wrapped in a one-field document, because the
            // library turns documents, not single values, into JSON. The wrapper and the returned
            // string are separate allocations and each is freed here.
            bson_t tmp = BSON_INITIALIZER;
            bson_append_value(&tmp, "v", 1, &v);
            size_t len = 0;
            char* json = bson_as_relaxed_extended_json(&tmp, &len);
            if (json) {
                std::string j(json, len);
                bson_free(json);
                // strip the wrapper: { "v" : X }
                auto colon = j.find(':');
                // The first colon belongs to the wrapper, since its key has none. In { "v" : X }
                // it is at index 6, X starts at 8, and the total is X plus 10 characters, so
                // subtracting 6 and 4 leaves exactly X without the closing " }".
                if (colon != std::string::npos && j.size() > colon + 3) {
                    s += j.substr(colon + 2, j.size() - colon - 4);
                }
            }
            bson_destroy(&tmp);
        }
    }
}

}  // namespace

std::string render_value(const bson_value_t& v) {
    std::string s;
    render_into(v, s);
    return s;
}

// Presents the document as a value that borrows its bytes, so the same renderer serves both. The
// const is cast away only to fit the field's type; rendering just reads.
std::string render_doc(const bson_t* doc) {
    bson_value_t v{};
    v.value_type = BSON_TYPE_DOCUMENT;
    v.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(doc));
    v.value.v_doc.data_len = doc->len;
    return render_value(v);
}

}  // namespace dbs

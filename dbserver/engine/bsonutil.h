#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"

namespace dbs {

// An owned, immutable BSON document kept as its raw bytes.
class Doc {
public:
    Doc() = default;
    explicit Doc(const bson_t* b)
        : _bytes(reinterpret_cast<const char*>(bson_get_data(b)), b->len) {}
    Doc(const uint8_t* data, size_t len) : _bytes(reinterpret_cast<const char*>(data), len) {}
    explicit Doc(std::string bytes) : _bytes(std::move(bytes)) {}

    // A read-only view; valid while this Doc lives and is not modified.
    const bson_t* view() const {
        if (!_valid) {
            _valid = bson_init_static(&_view, reinterpret_cast<const uint8_t*>(_bytes.data()),
                                      _bytes.size());
            if (!_valid) bson_init(&_view);
        }
        return &_view;
    }
    const std::string& bytes() const { return _bytes; }
    size_t size() const { return _bytes.size(); }

    Doc(const Doc& o) : _bytes(o._bytes) {}
    Doc& operator=(const Doc& o) {
        _bytes = o._bytes;
        _valid = false;
        return *this;
    }
    Doc(Doc&& o) noexcept : _bytes(std::move(o._bytes)) {}
    Doc& operator=(Doc&& o) noexcept {
        _bytes = std::move(o._bytes);
        _valid = false;
        return *this;
    }

private:
    std::string _bytes;
    mutable bson_t _view{};
    mutable bool _valid = false;
};

// RAII holder for a bson_t built by us.
struct BsonBuf {
    bson_t b;
    BsonBuf() { bson_init(&b); }
    ~BsonBuf() { bson_destroy(&b); }
    BsonBuf(const BsonBuf&) = delete;
    BsonBuf& operator=(const BsonBuf&) = delete;
    bson_t* get() { return &b; }
    Doc doc() const { return Doc(&b); }
};

// Owns a heap bson_t (unique_ptr<bson_t> trips -Wignored-attributes on its alignment).
class BsonPtr {
public:
    BsonPtr() = default;
    explicit BsonPtr(bson_t* b) : _b(b) {}
    BsonPtr(BsonPtr&& o) noexcept : _b(o._b) { o._b = nullptr; }
    BsonPtr& operator=(BsonPtr&& o) noexcept {
        if (this != &o) {
            reset();
            _b = o._b;
            o._b = nullptr;
        }
        return *this;
    }
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    ~BsonPtr() { reset(); }

    void reset() {
        if (_b) bson_destroy(_b);
        _b = nullptr;
    }
    bson_t* get() const { return _b; }
    bson_t& operator*() const { return *_b; }
    bson_t* operator->() const { return _b; }
    explicit operator bool() const { return _b != nullptr; }

private:
    bson_t* _b = nullptr;
};

inline BsonPtr bson_make() { return BsonPtr(bson_new()); }

// Name of the first key, empty for an empty document.
inline std::string first_key(const bson_t& doc) {
    bson_iter_t it;
    if (bson_iter_init(&it, &doc) && bson_iter_next(&it)) return bson_iter_key(&it);
    return {};
}

inline void append_utf8(bson_t* b, std::string_view key, std::string_view value) {
    bson_append_utf8(b, key.data(), static_cast<int>(key.size()), value.data(),
                     static_cast<int>(value.size()));
}

// {ok:0, errmsg, code, codeName}, as mongod shapes a failed command.
inline BsonPtr error_reply(int code, std::string_view code_name, std::string_view errmsg) {
    BsonPtr r = bson_make();
    BSON_APPEND_DOUBLE(r.get(), "ok", 0.0);
    append_utf8(r.get(), "errmsg", errmsg);
    BSON_APPEND_INT32(r.get(), "code", code);
    append_utf8(r.get(), "codeName", code_name);
    return r;
}

// Nesting limits. Stored documents may nest 100 levels as in MongoDB; commands get a little
// more so that a storable document still fits inside any command's envelope. Every recursive
// walk in the server runs on input already held to these bounds.
constexpr int kMaxStoredDepth = 100;
constexpr int kMaxCommandDepth = 120;

// How deep the documents and arrays inside a BSON document nest (0 for a flat one), walked
// without recursion. Stops at `limit` + 1 once the nesting passes `limit`; -1 when the bytes
// are not one well-framed BSON document of exactly `len` bytes.
int bson_nesting(const uint8_t* data, size_t len, int limit);
inline int bson_nesting(const bson_t* doc, int limit) {
    return bson_nesting(bson_get_data(doc), doc->len, limit);
}

[[noreturn]] void fail(int code, const char* code_name, const std::string& msg);
[[noreturn]] inline void bad_value(const std::string& msg) { fail(2, "BadValue", msg); }
[[noreturn]] inline void type_mismatch(const std::string& msg) { fail(14, "TypeMismatch", msg); }
[[noreturn]] inline void failed_to_parse(const std::string& msg) { fail(9, "FailedToParse", msg); }

// mongod's names for BSON types, as used in its error messages.
const char* type_name(bson_type_t t);

// Types ordered as MongoDB sorts them; all numbers share one rank.
int canonical_type(bson_type_t t);
bool is_number(bson_type_t t);
// Total order of BSON values across types, numbers compared by value.
int compare_values(const bson_value_t& a, const bson_value_t& b);
inline bool values_equal(const bson_value_t& a, const bson_value_t& b) {
    return compare_values(a, b) == 0;
}
double number_as_double(const bson_value_t& v);
// Integral numeric option (int32/int64/integral double); false for other types.
bool number_as_int64(const bson_value_t& v, int64_t* out);

// Appends a byte string whose memcmp order is the BSON order of `v`, and which is equal for
// values MongoDB calls equal (5, 5L and 5.0 encode alike).
void encode_key(const bson_value_t& v, std::string& out);
inline std::string key_string(const bson_value_t& v) {
    std::string s;
    encode_key(v, s);
    return s;
}

// Views of one element or document.
bson_value_t value_of(const bson_iter_t& it);
bool doc_of(const bson_value_t& v, bson_t* out);  // v must be a document or an array

// Values reached by a dotted path, looking into arrays as MongoDB's matcher does. A terminal
// array is returned whole; callers look at its elements themselves.
struct PathValues {
    std::vector<bson_value_t> values;
    bool missing = false;     // some branch of the walk found nothing
    bool array_seen = false;  // an array was crossed or reached
};
std::vector<std::string_view> split_path(std::string_view path);
void collect_path(const bson_t* doc, const std::vector<std::string_view>& parts, PathValues& out);

// Values for index keys and sort keys: terminal arrays expand to their elements; an empty array
// gives `undefined`; nothing found gives null.
void expand_for_keys(const PathValues& pv, std::vector<bson_value_t>& out, bool* multikey);

// mongod's shell-like rendering used in duplicate-key messages: { topic_id: 123 }.
std::string render_value(const bson_value_t& v);
std::string render_doc(const bson_t* doc);

bson_value_t null_value();
bson_value_t undefined_value();

}  // namespace dbs

#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

namespace dbs {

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

}  // namespace dbs

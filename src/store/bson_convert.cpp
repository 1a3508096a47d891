#include "store/bson_convert.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/models.h"

using nlohmann::json;

namespace {

[[noreturn]] void cannot_convert(std::string_view key) {
    throw std::invalid_argument(fmt::format("无法保存字段 {}", key));
}

void append_object(bson_t* doc, const json& object) {
    for (auto it = object.begin(); it != object.end(); ++it) append_json(doc, it.key(), *it);
}

json from_iter(bson_iter_t* it);

json from_document_iter(bson_iter_t* child, bool as_array) {
    json out = as_array ? json::array() : json::object();
    while (bson_iter_next(child)) {
        if (as_array)
            out.push_back(from_iter(child));
        else {
            const char* key = bson_iter_key(child);
            out[std::string(key, bson_iter_key_len(child))] = from_iter(child);
        }
    }
    return out;
}

json from_iter(bson_iter_t* it) {
    switch (bson_iter_type(it)) {
        case BSON_TYPE_DOUBLE:
            return bson_iter_double(it);
        case BSON_TYPE_UTF8: {
            std::uint32_t len = 0;
            const char* s = bson_iter_utf8(it, &len);
            return std::string(s, len);
        }
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
            bson_iter_t child;
            if (!bson_iter_recurse(it, &child)) return nullptr;
            return from_document_iter(&child, bson_iter_type(it) == BSON_TYPE_ARRAY);
        }
        case BSON_TYPE_BINARY: {
            bson_subtype_t subtype;
            std::uint32_t len = 0;
            const std::uint8_t* data = nullptr;
            bson_iter_binary(it, &subtype, &len, &data);
            std::vector<std::uint8_t> bytes(data, data + len);
            if (subtype == BSON_SUBTYPE_BINARY) return json::binary(std::move(bytes));
            return json::binary(std::move(bytes), static_cast<std::uint8_t>(subtype));
        }
        case BSON_TYPE_OID: {
            char hex[25];
            bson_oid_to_string(bson_iter_oid(it), hex);
            return json{{"$oid", hex}};
        }
        case BSON_TYPE_BOOL:
            return bson_iter_bool(it);
        case BSON_TYPE_DATE_TIME:
            return json_date_ms(bson_iter_date_time(it));
        case BSON_TYPE_INT32:
            return bson_iter_int32(it);
        case BSON_TYPE_INT64:
            return bson_iter_int64(it);
        case BSON_TYPE_DECIMAL128: {
            bson_decimal128_t d;
            bson_iter_decimal128(it, &d);
            char text[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&d, text);
            // Unsigned integers beyond int64 are stored this way.
            const std::string s(text);
            if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos &&
                s.size() <= 20) {
                try {
                    return std::stoull(s);
                } catch (const std::exception&) {
                }
            }
            return s;
        }
        case BSON_TYPE_REGEX: {
            const char* options = nullptr;
            return std::string(bson_iter_regex(it, &options));
        }
        default:
            return nullptr;
    }
}

}  // namespace

void append_json(bson_t* doc, std::string_view key, const json& value) {
    // Keys go in exactly as given ("$"-keys included): they are data, never operators.
    if (key.find('\0') != std::string_view::npos) cannot_convert("(NUL)");
    const char* k = key.data();
    const int kl = static_cast<int>(key.size());
    bool ok = true;
    switch (value.type()) {
        case json::value_t::null:
            ok = bson_append_null(doc, k, kl);
            break;
        case json::value_t::boolean:
            ok = bson_append_bool(doc, k, kl, value.get<bool>());
            break;
        case json::value_t::number_integer: {
            const auto n = value.get<std::int64_t>();
            if (n >= std::numeric_limits<std::int32_t>::min() &&
                n <= std::numeric_limits<std::int32_t>::max())
                ok = bson_append_int32(doc, k, kl, static_cast<std::int32_t>(n));
            else
                ok = bson_append_int64(doc, k, kl, n);
            break;
        }
        case json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            if (n <= std::uint64_t(std::numeric_limits<std::int32_t>::max()))
                ok = bson_append_int32(doc, k, kl, static_cast<std::int32_t>(n));
            else if (n <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                ok = bson_append_int64(doc, k, kl, static_cast<std::int64_t>(n));
            else {
                // Beyond int64: a decimal keeps the number exact.
                bson_decimal128_t d;
                bson_decimal128_from_string(std::to_string(n).c_str(), &d);
                ok = bson_append_decimal128(doc, k, kl, &d);
            }
            break;
        }
        case json::value_t::number_float:
            ok = bson_append_double(doc, k, kl, value.get<double>());
            break;
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            ok = bson_append_utf8(doc, k, kl, s.data(), static_cast<int>(s.size()));
            break;
        }
        case json::value_t::object: {
            bson_t child;
            ok = bson_append_document_begin(doc, k, kl, &child);
            if (ok) {
                append_object(&child, value);
                ok = bson_append_document_end(doc, &child);
            }
            break;
        }
        case json::value_t::array: {
            bson_t child;
            ok = bson_append_array_begin(doc, k, kl, &child);
            if (ok) {
                std::uint32_t i = 0;
                for (const auto& item : value) {
                    const char* index = nullptr;
                    char buffer[16];
                    const std::size_t len =
                        bson_uint32_to_string(i++, &index, buffer, sizeof buffer);
                    append_json(&child, std::string_view(index, len), item);
                }
                ok = bson_append_array_end(doc, &child);
            }
            break;
        }
        case json::value_t::binary: {
            const auto& b = value.get_binary();
            if (is_json_date(value)) {
                std::uint64_t ms = 0;
                for (int i = 0; i < 8; ++i) ms |= std::uint64_t(b[i]) << (8 * i);
                ok = bson_append_date_time(doc, k, kl, static_cast<std::int64_t>(ms));
            } else {
                const auto subtype = b.has_subtype() && b.subtype() < 0x100
                                         ? static_cast<bson_subtype_t>(b.subtype())
                                         : BSON_SUBTYPE_BINARY;
                ok = bson_append_binary(doc, k, kl, subtype, b.data(),
                                        static_cast<std::uint32_t>(b.size()));
            }
            break;
        }
        case json::value_t::discarded:
            break;
    }
    if (!ok) cannot_convert(key);
}

// A whole document; throws std::invalid_argument when it cannot be stored.
bson_t* to_bson(const json& doc) {
    // A topic is a few kilobytes: one allocation instead of a series of doublings.
    bson_t* b = bson_sized_new(4096);
    try {
        if (!doc.is_object()) cannot_convert("(document)");
        append_object(b, doc);
    } catch (...) {
        bson_destroy(b);
        throw;
    }
    return b;
}

json to_json(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return json::object();
    return from_document_iter(&it, false);
}

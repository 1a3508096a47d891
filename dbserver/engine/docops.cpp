#include "docops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace dbs {

MNode::MNode() = default;
MNode::~MNode() = default;
MNode::MNode(const MNode&) = default;
MNode::MNode(MNode&&) noexcept = default;
MNode& MNode::operator=(const MNode&) = default;
MNode& MNode::operator=(MNode&&) noexcept = default;

Projection::PNode::PNode() = default;
Projection::PNode::~PNode() = default;
Projection::PNode::PNode(const PNode&) = default;
Projection::PNode::PNode(PNode&&) noexcept = default;
Projection::PNode& Projection::PNode::operator=(const PNode&) = default;
Projection::PNode& Projection::PNode::operator=(PNode&&) noexcept = default;

Val::Val(const bson_value_t& v) {
    BsonBuf b;
    bson_append_value(b.get(), "", 0, &v);
    _holder = b.doc();
}

bson_value_t Val::get() const {
    bson_iter_t it;
    if (_holder.size() == 0 || !bson_iter_init(&it, _holder.view()) || !bson_iter_next(&it)) {
        return null_value();
    }
    return value_of(it);
}

MNode MNode::from_doc(const bson_t* doc) {
    MNode n;
    n.kind = Object;
    bson_iter_t it;
    if (bson_iter_init(&it, doc)) {
        while (bson_iter_next(&it)) {
            n.kids.emplace_back(std::string(bson_iter_key(&it), bson_iter_key_len(&it)),
                                from_value(value_of(it)));
        }
    }
    return n;
}

MNode MNode::from_value(const bson_value_t& v) {
    if (v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_ARRAY) {
        bson_t d;
        MNode n;
        if (doc_of(v, &d)) n = from_doc(&d);
        n.kind = v.value_type == BSON_TYPE_ARRAY ? Array : Object;
        return n;
    }
    MNode n;
    n.kind = Scalar;
    n.scalar = Val(v);
    return n;
}

void MNode::append_to(bson_t* out, const char* key, int key_len) const {
    if (kind == Scalar) {
        bson_value_t v = scalar.get();
        bson_append_value(out, key, key_len, &v);
        return;
    }
    bson_t child;
    if (kind == Array) {
        bson_append_array_begin(out, key, key_len, &child);
        char buf[16];
        for (size_t i = 0; i < kids.size(); ++i) {
            const char* k;
            size_t kl = bson_uint32_to_string(static_cast<uint32_t>(i), &k, buf, sizeof buf);
            kids[i].second.append_to(&child, k, static_cast<int>(kl));
        }
        bson_append_array_end(out, &child);
    } else {
        bson_append_document_begin(out, key, key_len, &child);
        for (const auto& [name, node] : kids) {
            node.append_to(&child, name.data(), static_cast<int>(name.size()));
        }
        bson_append_document_end(out, &child);
    }
}

Doc MNode::to_doc() const {
    BsonBuf b;
    for (const auto& [name, node] : kids) {
        node.append_to(b.get(), name.data(), static_cast<int>(name.size()));
    }
    return b.doc();
}

MNode* MNode::find(std::string_view name) {
    if (kind == Array) {
        if (name.empty() || name.size() > 9 ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return nullptr;
        }
        size_t i = std::stoul(std::string(name));
        return i < kids.size() ? &kids[i].second : nullptr;
    }
    for (auto& [k, v] : kids) {
        if (k == name) return &v;
    }
    return nullptr;
}

MNode* MNode::get_path(const std::vector<std::string_view>& parts) {
    MNode* cur = this;
    for (auto p : parts) {
        if (cur->kind == Scalar) return nullptr;
        cur = cur->find(p);
        if (!cur) return nullptr;
    }
    return cur;
}

void MNode::set_path(const std::vector<std::string_view>& parts, MNode value) {
    MNode* cur = this;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view p = parts[i];
        bool last = i + 1 == parts.size();
        if (cur->kind == Scalar) {
            fail(28, "PathNotViable",
                 "Cannot create field '" + std::string(p) + "' in element {" +
                     std::string(parts[i - 1]) + ": " + render_value(cur->scalar.get()) + "}");
        }
        MNode* next = cur->find(p);
        if (!next) {
            if (cur->kind == Array) {
                size_t idx = 0;
                if (p.empty() || p.size() > 7 ||
                    !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    fail(28, "PathNotViable",
                         "Cannot create field '" + std::string(p) + "' in an array");
                }
                idx = std::stoul(std::string(p));
                while (cur->kids.size() <= idx) {
                    MNode null_node;
                    null_node.kind = Scalar;
                    null_node.scalar = Val(null_value());
                    cur->kids.emplace_back(std::to_string(cur->kids.size()), std::move(null_node));
                }
                next = &cur->kids[idx].second;
                if (!last) {
                    next->kind = Object;
                    next->kids.clear();
                }
            } else {
                cur->kids.emplace_back(std::string(p), MNode{});
                next = &cur->kids.back().second;
            }
        }
        if (last) {
            *next = std::move(value);
            return;
        }
        cur = next;
    }
}

void MNode::unset_path(const std::vector<std::string_view>& parts) {
    MNode* cur = this;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (cur->kind == Scalar) return;
        cur = cur->find(parts[i]);
        if (!cur) return;
    }
    if (cur->kind == Object) {
        auto& k = cur->kids;
        k.erase(std::remove_if(k.begin(), k.end(),
                               [&](const auto& e) { return e.first == parts.back(); }),
                k.end());
    } else if (cur->kind == Array) {
        if (MNode* e = cur->find(parts.back())) {
            e->kind = Scalar;
            e->kids.clear();
            e->scalar = Val(null_value());
        }
    }
}

SortSpec SortSpec::parse(const bson_value_t& v) {
    SortSpec s;
    if (v.value_type != BSON_TYPE_DOCUMENT) {
        type_mismatch(std::string("Expected field sort to be of type object, got ") +
                      type_name(v.value_type));
    }
    bson_t d;
    bson_iter_t it;
    if (!doc_of(v, &d) || !bson_iter_init(&it, &d)) bad_value("invalid sort document");
    while (bson_iter_next(&it)) {
        bson_value_t dir = value_of(it);
        int64_t n = 0;
        if (!number_as_int64(dir, &n) || (n != 1 && n != -1)) {
            fail(15975, "Location15975",
                 "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
        }
        if (bson_iter_key_len(&it) == 0)
            fail(40352, "Location40352", "FieldPath cannot be constructed with empty string");
        s.keys.emplace_back(bson_iter_key(&it), static_cast<int>(n));
    }
    if (s.keys.empty()) fail(15976, "Location15976", "$sort stage must have at least one sort key");
    return s;
}

std::string sort_key(const bson_t* doc, const SortSpec& spec) {
    std::string out;
    std::vector<bson_value_t> vals;
    for (const auto& [path, dir] : spec.keys) {
        PathValues pv;
        collect_path(doc, split_path(path), pv);
        vals.clear();
        expand_for_keys(pv, vals, nullptr);
        const bson_value_t* best = &vals[0];
        for (const auto& v : vals) {
            int c = compare_values(v, *best);
            if ((dir > 0 && c < 0) || (dir < 0 && c > 0)) best = &v;
        }
        size_t start = out.size();
        encode_key(*best, out);
        if (dir < 0) {
            for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~out[i]);
        }
    }
    return out;
}

namespace {

std::optional<Val> eval_path_value(const bson_value_t& v,
                                   const std::vector<std::string_view>& parts, size_t i);

std::optional<Val> eval_path_doc(const bson_t* doc, const std::vector<std::string_view>& parts,
                                 size_t i) {
    bson_iter_t it;
    if (!bson_iter_init_find_w_len(&it, doc, parts[i].data(), static_cast<int>(parts[i].size())))
        return std::nullopt;
    return eval_path_value(value_of(it), parts, i + 1);
}

std::optional<Val> eval_path_value(const bson_value_t& v,
                                   const std::vector<std::string_view>& parts, size_t i) {
    if (i == parts.size()) return Val(v);
    bson_t d;
    if (v.value_type == BSON_TYPE_DOCUMENT) {
        if (!doc_of(v, &d)) return std::nullopt;
        return eval_path_doc(&d, parts, i);
    }
    if (v.value_type != BSON_TYPE_ARRAY || !doc_of(v, &d)) return std::nullopt;
    // A path through an array maps over its elements.
    BsonBuf arr;
    bson_iter_t it;
    uint32_t n = 0;
    if (bson_iter_init(&it, &d)) {
        while (bson_iter_next(&it)) {
            bson_value_t e = value_of(it);
            std::optional<Val> r;
            if (e.value_type == BSON_TYPE_DOCUMENT || e.value_type == BSON_TYPE_ARRAY) {
                r = eval_path_value(e, parts, i);
            }
            if (!r) continue;
            bson_value_t rv = r->get();
            std::string key = std::to_string(n++);
            bson_append_value(arr.get(), key.c_str(), static_cast<int>(key.size()), &rv);
        }
    }
    bson_value_t av{};
    av.value_type = BSON_TYPE_ARRAY;
    av.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(arr.get()));
    av.value.v_doc.data_len = arr.get()->len;
    return Val(av);
}

// A UTC offset in seconds from "UTC", "GMT", "Z", "+HH", "+HHMM" or "+HH:MM" (either sign).
// Named zones other than UTC would need a zone database, which this server does not carry.
int64_t zone_offset(std::string_view tz) {
    if (tz == "UTC" || tz == "GMT" || tz == "Z" || tz == "Etc/UTC") return 0;
    auto digits = [](std::string_view d) {
        int v = 0;
        for (char c : d) {
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    if (tz.size() >= 3 && (tz[0] == '+' || tz[0] == '-')) {
        std::string_view rest = tz.substr(1);
        int h = -1, m = 0;
        if (rest.size() == 2) {
            h = digits(rest);
        } else if (rest.size() == 4) {
            h = digits(rest.substr(0, 2));
            m = digits(rest.substr(2));
        } else if (rest.size() == 5 && rest[2] == ':') {
            h = digits(rest.substr(0, 2));
            m = digits(rest.substr(3));
        }
        if (h >= 0 && h <= 23 && m >= 0 && m <= 59) {
            int64_t s = (h * 60 + m) * 60;
            return tz[0] == '-' ? -s : s;
        }
    }
    fail(40485, "Location40485", "unrecognized time zone identifier: \"" + std::string(tz) + "\"");
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// `value` in decimal, zero-padded to `width` characters, a minus sign included (as printf's
// "%0*lld" writes it).
void append_padded(std::string& out, long long value, int width) {
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    if (negative) out += '-';
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    for (int pad = width - n - (negative ? 1 : 0); pad > 0; --pad) out += '0';
    while (n > 0) out += digits[--n];
}

// A literal string argument as it stands in the spec (most are: a format, a zone); nothing
// for an expression, which needs evaluating per document.
std::optional<std::string_view> literal_text(const bson_value_t& v) {
    if (v.value_type != BSON_TYPE_UTF8) return std::nullopt;
    const std::string_view text(v.value.v_utf8.str, v.value.v_utf8.len);
    if (!text.empty() && text[0] == '$') return std::nullopt;
    return text;
}

// {$dateToString: {date, format, timezone, onNull}}: %Y %m %d %H %M %S %L %%.
std::optional<Val> date_to_string(const bson_iter_t& op, const bson_t* root) {
    bson_value_t spec = value_of(op);
    bson_t d;
    if (spec.value_type != BSON_TYPE_DOCUMENT || !doc_of(spec, &d)) {
        fail(18629, "Location18629", "$dateToString only supports an object as its argument");
    }
    std::optional<Val> date, on_null;
    bool has_date = false, has_on_null = false;
    std::string evaluated_format;
    std::string_view format = "%Y-%m-%dT%H:%M:%S.%LZ";
    int64_t offset_s = 0;
    bson_iter_t it;
    bson_iter_init(&it, &d);
    while (bson_iter_next(&it)) {
        std::string_view key = bson_iter_key(&it);
        if (key == "date") {
            has_date = true;
            date = eval_expr(value_of(it), root);
        } else if (key == "format") {
            if (auto literal = literal_text(value_of(it))) {
                format = *literal;
                continue;
            }
            auto f = eval_expr(value_of(it), root);
            bson_value_t fv = f ? f->get() : null_value();
            if (fv.value_type != BSON_TYPE_UTF8) {
                fail(18533, "Location18533", "$dateToString requires that 'format' be a string");
            }
            evaluated_format.assign(fv.value.v_utf8.str, fv.value.v_utf8.len);
            format = evaluated_format;
        } else if (key == "timezone") {
            if (auto literal = literal_text(value_of(it))) {
                offset_s = zone_offset(*literal);
                continue;
            }
            auto z = eval_expr(value_of(it), root);
            bson_value_t zv = z ? z->get() : null_value();
            if (zv.value_type != BSON_TYPE_UTF8) {
                fail(40517, "Location40517", "timezone must evaluate to a string");
            }
            offset_s = zone_offset(std::string_view(zv.value.v_utf8.str, zv.value.v_utf8.len));
        } else if (key == "onNull") {
            has_on_null = true;
            on_null = eval_expr(value_of(it), root);
        } else {
            fail(18534, "Location18534",
                 "Unrecognized argument to $dateToString: " + std::string(key));
        }
    }
    if (!has_date) fail(18628, "Location18628", "Missing 'date' parameter to $dateToString");
    bson_value_t dv = date ? date->get() : null_value();
    if (!date || dv.value_type == BSON_TYPE_NULL || dv.value_type == BSON_TYPE_UNDEFINED) {
        if (has_on_null) return on_null;
        return Val(null_value());
    }
    int64_t ms = 0;
    if (dv.value_type == BSON_TYPE_DATE_TIME) {
        ms = dv.value.v_datetime;
    } else if (dv.value_type == BSON_TYPE_OID) {
        ms = static_cast<int64_t>(bson_oid_get_time_t(&dv.value.v_oid)) * 1000;
    } else if (dv.value_type == BSON_TYPE_TIMESTAMP) {
        ms = static_cast<int64_t>(dv.value.v_timestamp.timestamp) * 1000;
    } else {
        fail(16006, "Location16006",
             "can't convert from BSON type " + std::string(type_name(dv.value_type)) + " to Date");
    }
    ms += offset_s * 1000;
    const int64_t day_ms = 86400000;
    int64_t days = ms >= 0 ? ms / day_ms : -((-ms + day_ms - 1) / day_ms);
    int64_t in_day = ms - days * day_ms;
    int64_t y = 0;
    unsigned mo = 0, dd = 0;
    civil_from_days(days, y, mo, dd);
    std::string out;
    out.reserve(format.size() + 8);
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i == format.size())
            fail(18535, "Location18535", "Unmatched '%' at end of format string");
        switch (format[i]) {
            case 'Y':
                append_padded(out, static_cast<long long>(y), 4);
                break;
            case 'm':
                append_padded(out, mo, 2);
                break;
            case 'd':
                append_padded(out, dd, 2);
                break;
            case 'H':
                append_padded(out, static_cast<long long>(in_day / 3600000), 2);
                break;
            case 'M':
                append_padded(out, static_cast<long long>(in_day / 60000 % 60), 2);
                break;
            case 'S':
                append_padded(out, static_cast<long long>(in_day / 1000 % 60), 2);
                break;
            case 'L':
                append_padded(out, static_cast<long long>(in_day % 1000), 3);
                break;
            case '%':
                out += '%';
                break;
            default:
                fail(18536, "Location18536",
                     std::string("Invalid format character '%") + format[i] + "' in format string");
        }
    }
    bson_value_t sv{};
    sv.value_type = BSON_TYPE_UTF8;
    sv.value.v_utf8.str = out.data();
    sv.value.v_utf8.len = static_cast<uint32_t>(out.size());
    return Val(sv);
}

// An element of an object or array expression, appended without an intermediate copy when
// it is a plain path.
void append_expr(bson_t* out, const char* key, int key_len, const bson_value_t& expr,
                 const bson_t* root, bool null_when_missing) {
    if (expr.value_type == BSON_TYPE_UTF8 && expr.value.v_utf8.len > 1 &&
        expr.value.v_utf8.str[0] == '$' && expr.value.v_utf8.str[1] != '$') {
        bson_value_t v;
        switch (find_path_view(
            root, std::string_view(expr.value.v_utf8.str + 1, expr.value.v_utf8.len - 1), &v)) {
            case PathLookup::Found:
                bson_append_value(out, key, key_len, &v);
                return;
            case PathLookup::Missing:
                if (null_when_missing) bson_append_null(out, key, key_len);
                return;
            case PathLookup::General:
                break;
        }
    }
    auto r = eval_expr(expr, root);
    if (r) {
        bson_value_t rv = r->get();
        bson_append_value(out, key, key_len, &rv);
    } else if (null_when_missing) {
        bson_append_null(out, key, key_len);
    }
}

}  // namespace

PathLookup find_path_view(const bson_t* root, std::string_view dotted, bson_value_t* out) {
    bson_iter_t it;
    bool top = true;
    while (true) {
        const size_t dot = dotted.find('.');
        const std::string_view part = dotted.substr(0, dot);
        if (part.empty()) return PathLookup::General;  // the general walk reports it
        const int len = static_cast<int>(part.size());
        bool found = false;
        if (top) {
            found = bson_iter_init_find_w_len(&it, root, part.data(), len);
            top = false;
        } else {
            const bson_type_t type = bson_iter_type(&it);
            if (type == BSON_TYPE_ARRAY) return PathLookup::General;  // maps over the elements
            if (type != BSON_TYPE_DOCUMENT) return PathLookup::Missing;
            bson_iter_t child;
            found =
                bson_iter_recurse(&it, &child) && bson_iter_find_w_len(&child, part.data(), len);
            if (found) it = child;
        }
        if (!found) return PathLookup::Missing;
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    *out = value_of(it);
    return PathLookup::Found;
}

std::optional<Val> eval_expr(const bson_value_t& expr, const bson_t* root) {
    if (expr.value_type == BSON_TYPE_UTF8 && expr.value.v_utf8.len > 0 &&
        expr.value.v_utf8.str[0] == '$') {
        std::string_view path(expr.value.v_utf8.str + 1, expr.value.v_utf8.len - 1);
        if (path == "$ROOT" || path == "$CURRENT") {
            bson_value_t rv{};
            rv.value_type = BSON_TYPE_DOCUMENT;
            rv.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(root));
            rv.value.v_doc.data_len = root->len;
            return Val(rv);
        }
        if (path.empty() || path[0] == '$') {
            fail(17276, "Location17276",
                 "Use of undefined variable: " + std::string(path.substr(1)));
        }
        bson_value_t v;
        switch (find_path_view(root, path, &v)) {
            case PathLookup::Found:
                return Val(v);
            case PathLookup::Missing:
                return std::nullopt;
            case PathLookup::General:
                break;
        }
        auto parts = split_path(path);
        for (auto p : parts) {
            if (p.empty())
                fail(15998, "Location15998", "FieldPath field names may not be empty strings.");
        }
        return eval_path_doc(root, parts, 0);
    }
    if (expr.value_type == BSON_TYPE_DOCUMENT || expr.value_type == BSON_TYPE_ARRAY) {
        bson_t d;
        bson_iter_t it;
        if (!doc_of(expr, &d) || !bson_iter_init(&it, &d)) return Val(expr);
        bool arr = expr.value_type == BSON_TYPE_ARRAY;
        BsonBuf out;
        uint32_t n = 0;
        bool first = true;
        while (bson_iter_next(&it)) {
            const char* key = bson_iter_key(&it);
            if (!arr && first && key[0] == '$') {
                if (std::string_view(key) == "$literal") return Val(value_of(it));
                if (std::string_view(key) == "$dateToString") return date_to_string(it, root);
                fail(168, "InvalidPipelineOperator",
                     std::string("Unrecognized expression '") + key + "'");
            }
            first = false;
            if (arr) {
                char k[16];
                const int len = std::snprintf(k, sizeof k, "%u", n++);
                append_expr(out.get(), k, len, value_of(it), root, true);
            } else {
                append_expr(out.get(), key, -1, value_of(it), root, false);
            }
        }
        bson_value_t ov{};
        ov.value_type = arr ? BSON_TYPE_ARRAY : BSON_TYPE_DOCUMENT;
        ov.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(out.get()));
        ov.value.v_doc.data_len = out.get()->len;
        return Val(ov);
    }
    return Val(expr);
}

Projection::PNode* Projection::PNode::child(const std::string& name, bool create) {
    for (auto& [k, v] : kids) {
        if (k == name) return &v;
    }
    if (!create) return nullptr;
    kids.emplace_back(name, PNode{});
    return &kids.back().second;
}

Projection::Projection(const bson_t* spec, bool aggregation) : _spec(spec) {
    bson_iter_t it;
    if (!bson_iter_init(&it, _spec.view())) bad_value("invalid projection");
    bool any_incl = false, any_excl = false;
    while (bson_iter_next(&it)) {
        std::string path(bson_iter_key(&it), bson_iter_key_len(&it));
        if (path.empty() || path[0] == '$') {
            fail(31252, "Location31252", "Invalid projection field name: '" + path + "'");
        }
        bson_value_t v = value_of(it);
        bool is_flag = v.value_type == BSON_TYPE_BOOL || is_number(v.value_type);
        bool include =
            is_flag && (v.value_type == BSON_TYPE_BOOL ? v.value.v_bool : number_as_double(v) != 0);
        if (!is_flag && !aggregation) {
            if (v.value_type == BSON_TYPE_DOCUMENT) {
                bad_value("Unsupported projection option: " + path);
            }
        }
        _empty = false;
        if (path == "_id" && is_flag) {
            if (!include) {
                _exclude_id = true;
                continue;
            }
        }
        PNode* n = &_root;
        for (auto p : split_path(path)) {
            if (p.empty())
                fail(31252, "Location31252", "Invalid projection field name: '" + path + "'");
            n = n->child(std::string(p), true);
        }
        if (is_flag) {
            n->leaf = true;
            if (include) {
                any_incl = true;
            } else {
                any_excl = true;
            }
        } else {
            n->computed = true;
            n->expr = v;
            any_incl = true;
        }
        if (any_incl && any_excl) {
            fail(31254, "Location31254",
                 "Cannot do exclusion on field " + path + " in inclusion projection");
        }
    }
    _inclusion = any_incl || !any_excl;
    if (!any_incl && !any_excl && _exclude_id) _inclusion = false;
}

void Projection::map_array(const PNode& n, const bson_value_t& arr, bson_t* out, const bson_t* root,
                           bool incl) const {
    bson_t d;
    bson_iter_t it;
    uint32_t i = 0;
    if (!doc_of(arr, &d) || !bson_iter_init(&it, &d)) return;
    while (bson_iter_next(&it)) {
        bson_value_t e = value_of(it);
        std::string key = std::to_string(i);
        if (e.value_type == BSON_TYPE_DOCUMENT) {
            bson_t sub, child;
            doc_of(e, &sub);
            bson_append_document_begin(out, key.c_str(), -1, &child);
            if (incl) {
                apply_incl(n, &sub, &child, root, false);
            } else {
                apply_excl(n, &sub, &child);
            }
            bson_append_document_end(out, &child);
            ++i;
        } else if (e.value_type == BSON_TYPE_ARRAY) {
            bson_t child;
            bson_append_array_begin(out, key.c_str(), -1, &child);
            map_array(n, e, &child, root, incl);
            bson_append_array_end(out, &child);
            ++i;
        } else if (!incl) {
            bson_append_value(out, key.c_str(), -1, &e);
            ++i;
        }
    }
}

void Projection::apply_incl(const PNode& n, const bson_t* in, bson_t* out, const bson_t* root,
                            bool top) const {
    bson_iter_t it;
    if (top && !_exclude_id && bson_iter_init_find(&it, in, "_id")) {
        bson_value_t v = value_of(it);
        bson_append_value(out, "_id", 3, &v);
    }
    if (bson_iter_init(&it, in)) {
        while (bson_iter_next(&it)) {
            const char* key = bson_iter_key(&it);
            if (top && std::strcmp(key, "_id") == 0) continue;
            const PNode* c = nullptr;
            for (const auto& [k, v] : n.kids) {
                if (k == key) c = &v;
            }
            if (!c || c->computed) continue;
            bson_value_t v = value_of(it);
            if (c->leaf) {
                bson_append_value(out, key, -1, &v);
            } else if (v.value_type == BSON_TYPE_DOCUMENT) {
                bson_t sub, child;
                doc_of(v, &sub);
                bson_append_document_begin(out, key, -1, &child);
                apply_incl(*c, &sub, &child, root, false);
                bson_append_document_end(out, &child);
            } else if (v.value_type == BSON_TYPE_ARRAY) {
                bson_t child;
                bson_append_array_begin(out, key, -1, &child);
                map_array(*c, v, &child, root, true);
                bson_append_array_end(out, &child);
            }
        }
    }
    for (const auto& [k, c] : n.kids) {
        if (!c.computed) continue;
        if (auto r = eval_expr(c.expr, root)) {
            bson_value_t rv = r->get();
            bson_append_value(out, k.c_str(), static_cast<int>(k.size()), &rv);
        }
    }
}

void Projection::apply_excl(const PNode& n, const bson_t* in, bson_t* out) const {
    bson_iter_t it;
    if (!bson_iter_init(&it, in)) return;
    bool top = &n == &_root;
    while (bson_iter_next(&it)) {
        const char* key = bson_iter_key(&it);
        if (top && _exclude_id && std::strcmp(key, "_id") == 0) continue;
        const PNode* c = nullptr;
        for (const auto& [k, v] : n.kids) {
            if (k == key) c = &v;
        }
        bson_value_t v = value_of(it);
        if (c && c->leaf) continue;
        if (c && v.value_type == BSON_TYPE_DOCUMENT) {
            bson_t sub, child;
            doc_of(v, &sub);
            bson_append_document_begin(out, key, -1, &child);
            apply_excl(*c, &sub, &child);
            bson_append_document_end(out, &child);
        } else if (c && v.value_type == BSON_TYPE_ARRAY) {
            bson_t child;
            bson_append_array_begin(out, key, -1, &child);
            map_array(*c, v, &child, in, false);
            bson_append_array_end(out, &child);
        } else {
            bson_append_value(out, key, -1, &v);
        }
    }
}

Doc Projection::apply(const bson_t* doc) const {
    if (_empty) return Doc(doc);
    BsonBuf out;
    if (_inclusion) {
        apply_incl(_root, doc, out.get(), doc, true);
    } else {
        apply_excl(_root, doc, out.get());
    }
    return out.doc();
}

bool is_operator_update(const bson_t* update) {
    bson_iter_t it;
    return bson_iter_init(&it, update) && bson_iter_next(&it) && bson_iter_key(&it)[0] == '$';
}

namespace {

bool id_equal(const bson_t* a, const bson_t* b) {
    bson_iter_t ia, ib;
    bool ha = bson_iter_init_find(&ia, a, "_id"), hb = bson_iter_init_find(&ib, b, "_id");
    if (ha != hb) return false;
    if (!ha) return true;
    auto va = value_of(ia), vb = value_of(ib);
    return va.value_type == vb.value_type && compare_values(va, vb) == 0;
}

void check_field_names(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return;
    while (bson_iter_next(&it)) {
        if (bson_iter_key(&it)[0] == '$') {
            bad_value(std::string("The dollar ($) prefixed field '") + bson_iter_key(&it) +
                      "' in '" + bson_iter_key(&it) +
                      "' is not allowed in the context of an update's replacement document.");
        }
    }
}

// Moves _id to the front, as mongod stores it.
Doc id_first(const MNode& n) {
    MNode copy = n;
    auto& k = copy.kids;
    auto pos = std::find_if(k.begin(), k.end(), [](const auto& e) { return e.first == "_id"; });
    if (pos != k.end() && pos != k.begin()) std::rotate(k.begin(), pos, pos + 1);
    return copy.to_doc();
}

}  // namespace

Doc apply_update(const bson_t* original, const bson_t* update, bool inserting) {
    if (!is_operator_update(update)) {
        check_field_names(update);
        MNode repl = MNode::from_doc(update);
        bson_iter_t it;
        if (repl.find("_id")) {
            if (!inserting && !id_equal(original, update)) {
                fail(66, "ImmutableField",
                     "After applying the update, the (immutable) field '_id' was found to have "
                     "been altered to _id: " +
                         render_value(repl.find("_id")->scalar.get()));
            }
        } else if (bson_iter_init_find(&it, original, "_id")) {
            repl.kids.insert(repl.kids.begin(), {"_id", MNode::from_value(value_of(it))});
        }
        return id_first(repl);
    }
    MNode doc = MNode::from_doc(original);
    std::vector<std::string> paths;
    bson_iter_t it;
    bson_iter_init(&it, update);
    while (bson_iter_next(&it)) {
        std::string op = bson_iter_key(&it);
        if (op != "$set" && op != "$unset" && op != "$inc" && op != "$setOnInsert") {
            if (op[0] != '$') {
                bad_value("Unknown modifier: " + op +
                          ". Expected a valid update modifier or "
                          "pipeline-style update specified as an array");
            }
            fail(9, "FailedToParse",
                 "Unknown modifier: " + op +
                     ". Expected a valid update modifier or "
                     "pipeline-style update specified as an array");
        }
        if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
            fail(9, "FailedToParse",
                 "Modifiers operate on fields but we found type " +
                     std::string(type_name(bson_iter_type(&it))) + " instead.");
        }
        bson_t args;
        doc_of(value_of(it), &args);
        bson_iter_t a;
        bson_iter_init(&a, &args);
        while (bson_iter_next(&a)) {
            std::string path = bson_iter_key(&a);
            auto parts = split_path(path);
            for (auto p : parts) {
                if (p.empty()) {
                    fail(56, "EmptyFieldName",
                         "The update path '" + path +
                             "' contains an empty field name, which is not allowed.");
                }
            }
            if (parts[0] == "_id" && !inserting) {
                bson_iter_t idit;
                bson_value_t nv = value_of(a);
                if (op == "$set" && parts.size() == 1 &&
                    bson_iter_init_find(&idit, original, "_id") &&
                    value_of(idit).value_type == nv.value_type &&
                    compare_values(value_of(idit), nv) == 0) {
                } else if (op != "$setOnInsert") {
                    fail(66, "ImmutableField",
                         "Performing an update on the path '_id' would modify the immutable field "
                         "'_id'");
                }
            }
            for (const auto& prev : paths) {
                auto shorter = std::min(prev.size(), path.size());
                if (prev.compare(0, shorter, path, 0, shorter) == 0 &&
                    (prev.size() == path.size() ||
                     (prev.size() > shorter ? prev[shorter] : path[shorter]) == '.')) {
                    fail(40, "ConflictingUpdateOperators",
                         "Updating the path '" + path + "' would create a conflict at '" +
                             path.substr(0, shorter) + "'");
                }
            }
            paths.push_back(path);
            bson_value_t v = value_of(a);
            if (op == "$set" || (op == "$setOnInsert" && inserting)) {
                doc.set_path(parts, MNode::from_value(v));
            } else if (op == "$unset") {
                doc.unset_path(parts);
            } else if (op == "$inc") {
                if (!is_number(v.value_type)) {
                    type_mismatch("Cannot increment with non-numeric argument: {" + path + ": " +
                                  render_value(v) + "}");
                }
                MNode* cur = doc.get_path(parts);
                bson_value_t result = v;
                if (cur) {
                    bson_value_t c = cur->kind == MNode::Scalar ? cur->scalar.get() : null_value();
                    if (!is_number(c.value_type)) {
                        type_mismatch(
                            "Cannot apply $inc to a value of non-numeric type. {_id: ...} has the "
                            "field '" +
                            path + "' of non-numeric type " + type_name(c.value_type));
                    }
                    if (c.value_type == BSON_TYPE_DOUBLE || v.value_type == BSON_TYPE_DOUBLE ||
                        c.value_type == BSON_TYPE_DECIMAL128 ||
                        v.value_type == BSON_TYPE_DECIMAL128) {
                        result.value_type = BSON_TYPE_DOUBLE;
                        result.value.v_double = number_as_double(c) + number_as_double(v);
                    } else {
                        int64_t x = 0, y = 0, s = 0;
                        number_as_int64(c, &x);
                        number_as_int64(v, &y);
                        if (__builtin_add_overflow(x, y, &s)) {
                            fail(2, "BadValue", "Failed to apply $inc operations: overflow");
                        }
                        if (c.value_type == BSON_TYPE_INT32 && v.value_type == BSON_TYPE_INT32 &&
                            s >= std::numeric_limits<int32_t>::min() &&
                            s <= std::numeric_limits<int32_t>::max()) {
                            result.value_type = BSON_TYPE_INT32;
                            result.value.v_int32 = static_cast<int32_t>(s);
                        } else {
                            result.value_type = BSON_TYPE_INT64;
                            result.value.v_int64 = s;
                        }
                    }
                }
                doc.set_path(parts, MNode::from_value(result));
            }
        }
    }
    return id_first(doc);
}

namespace {

void seed_from(const bson_t* query, MNode& seed) {
    bson_iter_t it;
    if (!bson_iter_init(&it, query)) return;
    while (bson_iter_next(&it)) {
        std::string key = bson_iter_key(&it);
        bson_value_t v = value_of(it);
        if (key == "$and" && v.value_type == BSON_TYPE_ARRAY) {
            bson_t arr;
            bson_iter_t a;
            doc_of(v, &arr);
            bson_iter_init(&a, &arr);
            while (bson_iter_next(&a)) {
                if (bson_iter_type(&a) != BSON_TYPE_DOCUMENT) continue;
                bson_t sub;
                doc_of(value_of(a), &sub);
                seed_from(&sub, seed);
            }
            continue;
        }
        if (key.empty() || key[0] == '$') continue;
        const bson_value_t* eq = nullptr;
        bson_value_t eqv{};
        if (v.value_type == BSON_TYPE_DOCUMENT) {
            bson_t d;
            bson_iter_t f;
            doc_of(v, &d);
            if (bson_iter_init(&f, &d) && bson_iter_next(&f) && bson_iter_key(&f)[0] == '$') {
                if (bson_iter_init_find(&f, &d, "$eq")) {
                    eqv = value_of(f);
                    eq = &eqv;
                }
            } else {
                eq = &v;
            }
        } else if (v.value_type != BSON_TYPE_REGEX) {
            eq = &v;
        }
        if (eq) seed.set_path(split_path(key), MNode::from_value(*eq));
    }
}

}  // namespace

MNode upsert_seed(const bson_t* query) {
    MNode seed;
    seed.kind = MNode::Object;
    seed_from(query, seed);
    return seed;
}

}  // namespace dbs

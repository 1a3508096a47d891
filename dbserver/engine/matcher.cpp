#define PCRE2_CODE_UNIT_WIDTH 8
#include "matcher.h"

#include <pcre2.h>

#include <cstring>

namespace dbs {

Regex::Regex(std::string_view pattern, std::string_view options)
    : _pattern(pattern), _options(options) {
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    for (char c : options) {
        switch (c) {
            case 'i':
                flags |= PCRE2_CASELESS;
                break;
            case 'm':
                flags |= PCRE2_MULTILINE;
                break;
            case 's':
                flags |= PCRE2_DOTALL;
                break;
            case 'x':
                flags |= PCRE2_EXTENDED;
                break;
            case 'u':
                break;
            default:
                fail(51108, "Location51108", std::string("invalid flag in regex options: ") + c);
        }
    }
    if (_pattern.find('\0') != std::string::npos) {
        fail(51091, "Location51091", "Regular expression cannot contain an embedded null byte");
    }
    int err = 0;
    PCRE2_SIZE off = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(_pattern.data()), _pattern.size(),
                               flags, &err, &off, nullptr);
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        fail(51091, "Location51091",
             std::string("Regular expression is invalid: ") + reinterpret_cast<char*>(msg));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    _code = code;
    _mdata = pcre2_match_data_create_from_pattern(code, nullptr);
    // PCRE2's default limit lets one catastrophic pattern run for a second per string; this
    // one stops it within about a tenth, so a stop request or a time limit is heard.
    auto* context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kRegexMatchLimit);
    _context = context;
}

Regex::~Regex() {
    pcre2_match_context_free(static_cast<pcre2_match_context*>(_context));
    pcre2_match_data_free(static_cast<pcre2_match_data*>(_mdata));
    pcre2_code_free(static_cast<pcre2_code*>(_code));
}

bool Regex::matches(const char* subject, size_t len) const {
    int rc = pcre2_match(static_cast<pcre2_code*>(_code), reinterpret_cast<PCRE2_SPTR>(subject),
                         len, 0, 0, static_cast<pcre2_match_data*>(_mdata),
                         static_cast<pcre2_match_context*>(_context));
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return false;
    // A match that gave up (backtracking limit, JIT stack) is no answer: saying "no match"
    // would silently drop a document that may well match.
    PCRE2_UCHAR msg[256];
    if (pcre2_get_error_message(rc, msg, sizeof msg) < 0) msg[0] = 0;
    fail(51156, "Location51156",
         std::string("Error occurred while executing the regular expression in $regex. Result "
                     "code: ") +
             reinterpret_cast<char*>(msg));
}

namespace {

bool is_operator_doc(const bson_value_t& v) {
    if (v.value_type != BSON_TYPE_DOCUMENT) return false;
    bson_t d;
    bson_iter_t it;
    if (!doc_of(v, &d) || !bson_iter_init(&it, &d) || !bson_iter_next(&it)) return false;
    return bson_iter_key(&it)[0] == '$';
}

std::shared_ptr<Regex> regex_from(const bson_value_t& v, const char* options_override) {
    if (v.value_type == BSON_TYPE_REGEX) {
        return std::make_shared<Regex>(
            v.value.v_regex.regex, options_override ? options_override : v.value.v_regex.options);
    }
    if (v.value_type == BSON_TYPE_UTF8) {
        return std::make_shared<Regex>(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len),
                                       options_override ? options_override : "");
    }
    bad_value("$regex has to be a string");
}

Node compile_doc(const bson_t* filter, bool top);
std::vector<Op> compile_ops(const bson_value_t& spec, const std::string& path);

std::vector<bson_value_t> array_values(const bson_value_t& v, const char* op) {
    if (v.value_type != BSON_TYPE_ARRAY) bad_value(std::string(op) + " needs an array");
    std::vector<bson_value_t> out;
    bson_t d;
    bson_iter_t it;
    if (doc_of(v, &d) && bson_iter_init(&it, &d)) {
        while (bson_iter_next(&it)) out.push_back(value_of(it));
    }
    return out;
}

Op compile_list_op(OpKind kind, const bson_value_t& v, const char* name) {
    Op op(kind);
    for (const auto& e : array_values(v, name)) {
        if (e.value_type == BSON_TYPE_REGEX) {
            op.regexes.push_back(regex_from(e, nullptr));
        } else if (is_operator_doc(e) && kind != OpKind::All) {
            bad_value("cannot nest $ under " + std::string(name));
        } else {
            op.list.push_back(e);
        }
    }
    return op;
}

std::vector<Op> compile_ops(const bson_value_t& spec, const std::string& path) {
    std::vector<Op> ops;
    bson_t d;
    bson_iter_t it;
    if (!doc_of(spec, &d) || !bson_iter_init(&it, &d)) bad_value("invalid operator document");
    const bson_value_t* regex = nullptr;
    bson_value_t regex_v{};
    const char* options = nullptr;
    std::string options_buf;
    while (bson_iter_next(&it)) {
        std::string_view key = bson_iter_key(&it);
        bson_value_t v = value_of(it);
        if (key == "$eq") {
            ops.push_back(Op(OpKind::Eq, v));
        } else if (key == "$ne") {
            if (v.value_type == BSON_TYPE_REGEX) bad_value("Can't have regex as arg to $ne.");
            ops.push_back(Op(OpKind::Ne, v));
        } else if (key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte") {
            OpKind k = key == "$gt"    ? OpKind::Gt
                       : key == "$gte" ? OpKind::Gte
                       : key == "$lt"  ? OpKind::Lt
                                       : OpKind::Lte;
            ops.push_back(Op(k, v));
        } else if (key == "$in") {
            ops.push_back(compile_list_op(OpKind::In, v, "$in"));
        } else if (key == "$nin") {
            ops.push_back(compile_list_op(OpKind::Nin, v, "$nin"));
        } else if (key == "$all") {
            ops.push_back(compile_list_op(OpKind::All, v, "$all"));
        } else if (key == "$exists") {
            Op op{OpKind::Exists};
            op.value.value_type = BSON_TYPE_BOOL;
            op.value.value.v_bool = bson_iter_as_bool(&it);
            ops.push_back(op);
        } else if (key == "$regex") {
            if (v.value_type != BSON_TYPE_UTF8 && v.value_type != BSON_TYPE_REGEX) {
                bad_value("$regex has to be a string");
            }
            regex_v = v;
            regex = &regex_v;
        } else if (key == "$options") {
            if (v.value_type != BSON_TYPE_UTF8) bad_value("$options has to be a string");
            options_buf.assign(v.value.v_utf8.str, v.value.v_utf8.len);
            options = options_buf.c_str();
        } else if (key == "$size") {
            int64_t n = 0;
            if (!number_as_int64(v, &n) || n < 0) bad_value("$size needs a number");
            Op op{OpKind::Size};
            op.value.value_type = BSON_TYPE_INT64;
            op.value.value.v_int64 = n;
            ops.push_back(op);
        } else if (key == "$not") {
            Op op{OpKind::Not};
            if (v.value_type == BSON_TYPE_REGEX) {
                Op r{OpKind::Regex};
                r.regexes.push_back(regex_from(v, nullptr));
                op.sub.push_back(r);
            } else if (v.value_type == BSON_TYPE_DOCUMENT) {
                op.sub = compile_ops(v, path);
                if (op.sub.empty()) bad_value("$not cannot be empty");
            } else {
                bad_value("$not needs a regex or a document");
            }
            ops.push_back(op);
        } else if (key == "$elemMatch") {
            if (v.value_type != BSON_TYPE_DOCUMENT) bad_value("$elemMatch needs an Object");
            Op op{OpKind::ElemMatch};
            if (is_operator_doc(v)) {
                bson_t sd;
                bson_iter_t si;
                doc_of(v, &sd);
                bson_iter_init(&si, &sd);
                bson_iter_next(&si);
                std::string_view first = bson_iter_key(&si);
                if (first != "$and" && first != "$or" && first != "$nor") {
                    op.sub = compile_ops(v, path);
                }
            }
            if (op.sub.empty()) {
                bson_t sd;
                doc_of(v, &sd);
                op.elem_filter = std::make_shared<Node>(compile_doc(&sd, false));
            }
            ops.push_back(op);
        } else if (key == "$comment") {
        } else {
            bad_value("unknown operator: " + std::string(key));
        }
    }
    if (options && !regex) bad_value("$options needs a $regex");
    if (regex) {
        Op r{OpKind::Regex};
        r.regexes.push_back(regex_from(*regex, options));
        ops.push_back(r);
    }
    return ops;
}

Node compile_logical(Node::Kind kind, const bson_value_t& v, const char* name) {
    if (v.value_type != BSON_TYPE_ARRAY) bad_value(std::string(name) + " must be an array");
    Node n;
    n.kind = kind;
    bson_t d;
    bson_iter_t it;
    if (doc_of(v, &d) && bson_iter_init(&it, &d)) {
        while (bson_iter_next(&it)) {
            if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
                bad_value(std::string(name) + " entries need to be full objects");
            }
            bson_t sub;
            doc_of(value_of(it), &sub);
            n.children.push_back(compile_doc(&sub, false));
        }
    }
    if (n.children.empty()) bad_value(std::string(name) + " must be a nonempty array");
    return n;
}

Node compile_doc(const bson_t* filter, bool /*top*/) {
    Node root;
    root.kind = Node::And;
    bson_iter_t it;
    if (!bson_iter_init(&it, filter)) bad_value("invalid filter document");
    while (bson_iter_next(&it)) {
        std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
        bson_value_t v = value_of(it);
        if (!key.empty() && key[0] == '$') {
            if (key == "$and") {
                root.children.push_back(compile_logical(Node::And, v, "$and"));
            } else if (key == "$or") {
                root.children.push_back(compile_logical(Node::Or, v, "$or"));
            } else if (key == "$nor") {
                root.children.push_back(compile_logical(Node::Nor, v, "$nor"));
            } else if (key == "$comment") {
            } else {
                bad_value("unknown top level operator: " + key);
            }
            continue;
        }
        if (key.empty()) bad_value("empty field name in filter");
        Node f;
        f.kind = Node::Field;
        f.path = key;
        if (is_operator_doc(v)) {
            f.ops = compile_ops(v, key);
            if (f.ops.empty()) continue;  // only $comment
        } else if (v.value_type == BSON_TYPE_REGEX) {
            Op r{OpKind::Regex};
            r.regexes.push_back(regex_from(v, nullptr));
            f.ops.push_back(r);
        } else {
            f.ops.push_back(Op(OpKind::Eq, v));
        }
        f.parts = split_path(f.path);
        root.children.push_back(f);
    }
    return root;
}

bool regex_hits(const std::vector<std::shared_ptr<Regex>>& rs, const bson_value_t& v) {
    for (const auto& r : rs) {
        if (v.value_type == BSON_TYPE_UTF8 && r->matches(v.value.v_utf8.str, v.value.v_utf8.len)) {
            return true;
        }
        if (v.value_type == BSON_TYPE_SYMBOL &&
            r->matches(v.value.v_symbol.symbol, v.value.v_symbol.len)) {
            return true;
        }
        if (v.value_type == BSON_TYPE_REGEX && r->pattern() == v.value.v_regex.regex &&
            r->options() == v.value.v_regex.options) {
            return true;
        }
    }
    return false;
}

bool range_ok(OpKind k, const bson_value_t& v, const bson_value_t& bound) {
    if (canonical_type(v.value_type) != canonical_type(bound.value_type)) return false;
    int c = compare_values(v, bound);
    switch (k) {
        case OpKind::Gt:
            return c > 0;
        case OpKind::Gte:
            return c >= 0;
        case OpKind::Lt:
            return c < 0;
        default:
            return c <= 0;
    }
}

template <class F>
bool any_elem(const PathValues& pv, F f) {
    for (const auto& v : pv.values) {
        if (f(v)) return true;
        if (v.value_type == BSON_TYPE_ARRAY) {
            bson_t d;
            bson_iter_t it;
            if (doc_of(v, &d) && bson_iter_init(&it, &d)) {
                while (bson_iter_next(&it)) {
                    if (f(value_of(it))) return true;
                }
            }
        }
    }
    return false;
}

bool eq_match(const PathValues& pv, const bson_value_t& want) {
    bool null_like = want.value_type == BSON_TYPE_NULL;
    if (null_like && (pv.missing || pv.values.empty())) return true;
    return any_elem(pv, [&](const bson_value_t& v) {
        if (null_like && v.value_type == BSON_TYPE_UNDEFINED) return true;
        return compare_values(v, want) == 0;
    });
}

bool in_match(const Op& op, const PathValues& pv) {
    for (const auto& w : op.list) {
        if (eq_match(pv, w)) return true;
    }
    if (!op.regexes.empty()) {
        return any_elem(pv, [&](const bson_value_t& v) { return regex_hits(op.regexes, v); });
    }
    return false;
}

bool ops_match(const std::vector<Op>& ops, const PathValues& pv);

bool op_match(const Op& op, const PathValues& pv) {
    switch (op.kind) {
        case OpKind::Eq:
            return eq_match(pv, op.value);
        case OpKind::Ne:
            return !eq_match(pv, op.value);
        case OpKind::Gt:
        case OpKind::Gte:
        case OpKind::Lt:
        case OpKind::Lte:
            if (op.value.value_type == BSON_TYPE_NULL &&
                (op.kind == OpKind::Gte || op.kind == OpKind::Lte)) {
                return eq_match(pv, op.value);
            }
            return any_elem(pv,
                            [&](const bson_value_t& v) { return range_ok(op.kind, v, op.value); });
        case OpKind::In:
            return in_match(op, pv);
        case OpKind::Nin:
            return !in_match(op, pv);
        case OpKind::Exists:
            return op.value.value.v_bool == !pv.values.empty();
        case OpKind::Regex:
            return any_elem(pv, [&](const bson_value_t& v) { return regex_hits(op.regexes, v); });
        case OpKind::Not:
            return !ops_match(op.sub, pv);
        case OpKind::Size:
            for (const auto& v : pv.values) {
                if (v.value_type != BSON_TYPE_ARRAY) continue;
                bson_t d;
                if (doc_of(v, &d) && int64_t(bson_count_keys(&d)) == op.value.value.v_int64) {
                    return true;
                }
            }
            return false;
        case OpKind::All: {
            if (op.list.empty() && op.regexes.empty()) return false;
            for (const auto& w : op.list) {
                if (!eq_match(pv, w)) return false;
            }
            for (const auto& r : op.regexes) {
                if (!any_elem(pv, [&](const bson_value_t& v) { return regex_hits({r}, v); })) {
                    return false;
                }
            }
            return true;
        }
        case OpKind::ElemMatch:
            for (const auto& v : pv.values) {
                if (v.value_type != BSON_TYPE_ARRAY) continue;
                bson_t d;
                bson_iter_t it;
                if (!doc_of(v, &d) || !bson_iter_init(&it, &d)) continue;
                while (bson_iter_next(&it)) {
                    bson_value_t e = value_of(it);
                    if (op.elem_filter) {
                        bson_t ed;
                        if (e.value_type == BSON_TYPE_DOCUMENT && doc_of(e, &ed) &&
                            node_matches(*op.elem_filter, &ed)) {
                            return true;
                        }
                    } else {
                        PathValues one;
                        one.values.push_back(e);
                        if (ops_match(op.sub, one)) return true;
                    }
                }
            }
            return false;
    }
    return false;
}

bool ops_match(const std::vector<Op>& ops, const PathValues& pv) {
    for (const auto& op : ops) {
        if (!op_match(op, pv)) return false;
    }
    return true;
}

}  // namespace

bool node_matches(const Node& n, const bson_t* doc) {
    switch (n.kind) {
        case Node::True:
            return true;
        case Node::And:
            for (const auto& c : n.children) {
                if (!node_matches(c, doc)) return false;
            }
            return true;
        case Node::Or:
            for (const auto& c : n.children) {
                if (node_matches(c, doc)) return true;
            }
            return false;
        case Node::Nor:
            for (const auto& c : n.children) {
                if (node_matches(c, doc)) return false;
            }
            return true;
        case Node::Field: {
            PathValues pv;
            collect_path(doc, n.parts, pv);
            return ops_match(n.ops, pv);
        }
    }
    return false;
}

Matcher::Matcher(const bson_t* filter)
    : _filter(filter), _root(compile_doc(_filter.view(), true)) {}

bool Matcher::matches(const bson_t* doc) const { return node_matches(_root, doc); }

bool Matcher::matches_except(const bson_t* doc, const std::vector<bool>& skip) const {
    for (size_t i = 0; i < _root.children.size(); ++i) {
        if (i < skip.size() && skip[i]) continue;
        if (!node_matches(_root.children[i], doc)) return false;
    }
    return true;
}

}  // namespace dbs

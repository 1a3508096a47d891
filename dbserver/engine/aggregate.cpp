// The aggregation pipeline.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine_impl.h"

namespace dbs {

namespace {

struct Stage {
    std::string name;
    bson_value_t spec;
};

bson_value_t int_value(int64_t n) {
    bson_value_t v{};
    if (n >= INT32_MIN && n <= INT32_MAX) {
        v.value_type = BSON_TYPE_INT32;
        v.value.v_int32 = static_cast<int32_t>(n);
    } else {
        v.value_type = BSON_TYPE_INT64;
        v.value.v_int64 = n;
    }
    return v;
}

bool is_constant_expr(const bson_value_t& v) {
    if (v.value_type == BSON_TYPE_UTF8) {
        return v.value.v_utf8.len == 0 || v.value.v_utf8.str[0] != '$';
    }
    return v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY;
}

int64_t stage_number(const Stage& s, bool positive) {
    int64_t n = 0;
    if (!number_as_int64(s.spec, &n)) {
        fail(15957, "Location15957", "the " + s.name + " must be specified as a number");
    }
    if (positive ? n <= 0 : n < 0) {
        fail(15956, "Location15956",
             "the " + s.name + (positive ? " must be positive" : " must be non-negative"));
    }
    return n;
}

struct Accumulator {
    std::string field, op;
    bson_value_t expr{};
};

struct GroupState {
    Val id;
    struct Acc {
        int64_t isum = 0;
        double dsum = 0;
        bool any_double = false, any_long = false, overflow = false;
        int64_t n = 0;
        std::optional<Val> val;  // first, last, min, max
        std::vector<Val> list;
        std::unordered_set<std::string> seen;
    };
    std::vector<Acc> accs;
};

void accumulate(const Accumulator& a, GroupState::Acc& st, const bson_t* doc) {
    if (a.op == "$count") {
        ++st.n;
        return;
    }
    auto r = eval_expr(a.expr, doc);
    if (a.op == "$sum" || a.op == "$avg") {
        if (!r) return;
        bson_value_t v = r->get();
        if (!is_number(v.value_type)) return;
        ++st.n;
        st.dsum += number_as_double(v);
        if (v.value_type == BSON_TYPE_DOUBLE || v.value_type == BSON_TYPE_DECIMAL128) {
            st.any_double = true;
        } else {
            if (v.value_type == BSON_TYPE_INT64) st.any_long = true;
            int64_t x = 0;
            number_as_int64(v, &x);
            if (__builtin_add_overflow(st.isum, x, &st.isum)) st.overflow = true;
        }
    } else if (a.op == "$first") {
        if (st.n++ == 0) st.val = r ? *r : Val(null_value());
    } else if (a.op == "$last") {
        st.val = r ? *r : Val(null_value());
    } else if (a.op == "$min" || a.op == "$max") {
        if (!r) return;
        bson_value_t v = r->get();
        if (v.value_type == BSON_TYPE_NULL || v.value_type == BSON_TYPE_UNDEFINED) return;
        if (!st.val) {
            st.val = *r;
        } else {
            int c = compare_values(v, st.val->get());
            if ((a.op == "$min" && c < 0) || (a.op == "$max" && c > 0)) st.val = *r;
        }
    } else if (a.op == "$push") {
        if (r) st.list.push_back(*r);
    } else if (a.op == "$addToSet") {
        if (!r) return;
        if (st.seen.insert(key_string(r->get())).second) st.list.push_back(*r);
    }
}

void finish(const Accumulator& a, const GroupState::Acc& st, bson_t* out) {
    const char* f = a.field.c_str();
    if (a.op == "$count") {
        bson_value_t v = int_value(st.n);
        bson_append_value(out, f, -1, &v);
    } else if (a.op == "$sum") {
        if (st.any_double || st.overflow) {
            BSON_APPEND_DOUBLE(out, f, st.dsum);
        } else if (st.any_long || st.isum > INT32_MAX || st.isum < INT32_MIN) {
            BSON_APPEND_INT64(out, f, st.isum);
        } else {
            BSON_APPEND_INT32(out, f, static_cast<int32_t>(st.isum));
        }
    } else if (a.op == "$avg") {
        if (st.n == 0) {
            BSON_APPEND_NULL(out, f);
        } else {
            BSON_APPEND_DOUBLE(out, f, st.dsum / static_cast<double>(st.n));
        }
    } else if (a.op == "$push" || a.op == "$addToSet") {
        bson_t arr;
        bson_append_array_begin(out, f, -1, &arr);
        for (size_t i = 0; i < st.list.size(); ++i) {
            std::string k = std::to_string(i);
            bson_value_t v = st.list[i].get();
            bson_append_value(&arr, k.c_str(), -1, &v);
        }
        bson_append_array_end(out, &arr);
    } else {
        bson_value_t v = st.val ? st.val->get() : null_value();
        bson_append_value(out, f, -1, &v);
    }
}

std::vector<Accumulator> parse_group(const bson_value_t& spec, bson_value_t& id_expr) {
    if (spec.value_type != BSON_TYPE_DOCUMENT) {
        fail(15947, "Location15947", "a group's fields must be specified in an object");
    }
    bson_t d;
    doc_of(spec, &d);
    bson_iter_t it;
    bson_iter_init(&it, &d);
    bool has_id = false;
    std::vector<Accumulator> accs;
    while (bson_iter_next(&it)) {
        std::string field = bson_iter_key(&it);
        if (field == "_id") {
            id_expr = value_of(it);
            has_id = true;
            continue;
        }
        if (field.find('.') != std::string::npos) {
            fail(40235, "Location40235", "The field name '" + field + "' cannot contain '.'");
        }
        if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
            fail(40234, "Location40234", "The field '" + field + "' must be an accumulator object");
        }
        bson_t ad;
        doc_of(value_of(it), &ad);
        bson_iter_t a;
        bson_iter_init(&a, &ad);
        if (bson_count_keys(&ad) != 1 || !bson_iter_next(&a)) {
            fail(40238, "Location40238", "The field '" + field + "' must specify one accumulator");
        }
        Accumulator acc;
        acc.field = field;
        acc.op = bson_iter_key(&a);
        acc.expr = value_of(a);
        static const std::unordered_set<std::string> known = {
            "$sum", "$avg", "$first", "$last", "$min", "$max", "$push", "$addToSet", "$count"};
        if (!known.count(acc.op)) {
            fail(15952, "Location15952", "unknown group operator '" + acc.op + "'");
        }
        accs.push_back(acc);
    }
    if (!has_id) {
        fail(15955, "Location15955", "a group specification must include an _id");
    }
    return accs;
}

std::vector<Doc> run_group(const std::vector<Doc>& in, const bson_value_t& spec) {
    bson_value_t id_expr{};
    auto accs = parse_group(spec, id_expr);
    std::vector<GroupState> groups;
    std::unordered_map<std::string, size_t> index;
    for (const auto& d : in) {
        auto idv = eval_expr(id_expr, d.view());
        Val id = idv ? *idv : Val(null_value());
        std::string key = key_string(id.get());
        auto [pos, fresh] = index.emplace(key, groups.size());
        if (fresh) {
            groups.push_back(GroupState{id, std::vector<GroupState::Acc>(accs.size())});
        }
        auto& g = groups[pos->second];
        for (size_t i = 0; i < accs.size(); ++i) accumulate(accs[i], g.accs[i], d.view());
    }
    std::vector<Doc> out;
    for (const auto& g : groups) {
        BsonBuf b;
        bson_value_t id = g.id.get();
        bson_append_value(b.get(), "_id", 3, &id);
        for (size_t i = 0; i < accs.size(); ++i) finish(accs[i], g.accs[i], b.get());
        out.push_back(b.doc());
    }
    return out;
}

std::vector<Doc> run_unwind(const std::vector<Doc>& in, const bson_value_t& spec) {
    std::string path;
    bool preserve = false;
    std::string index_field;
    bson_value_t pv = spec;
    bson_t sd;
    if (spec.value_type == BSON_TYPE_DOCUMENT) {
        doc_of(spec, &sd);
        if (!find_field(&sd, "path", &pv)) {
            fail(28812, "Location28812", "no path specified to $unwind stage");
        }
        preserve = bool_arg(&sd, "$unwind", "preserveNullAndEmptyArrays", false);
        bson_value_t iv;
        if (find_field(&sd, "includeArrayIndex", &iv)) {
            if (iv.value_type != BSON_TYPE_UTF8) {
                fail(28810, "Location28810", "includeArrayIndex must be a string");
            }
            index_field.assign(iv.value.v_utf8.str, iv.value.v_utf8.len);
        }
    }
    if (pv.value_type != BSON_TYPE_UTF8 || pv.value.v_utf8.len < 2 ||
        pv.value.v_utf8.str[0] != '$') {
        fail(28818, "Location28818", "path option to $unwind stage should be prefixed with a '$'");
    }
    path.assign(pv.value.v_utf8.str + 1, pv.value.v_utf8.len - 1);
    auto parts = split_path(path);
    std::vector<Doc> out;
    for (const auto& d : in) {
        MNode root = MNode::from_doc(d.view());
        MNode* v = root.get_path(parts);
        if (v && v->kind == MNode::Array && !v->kids.empty()) {
            for (size_t i = 0; i < v->kids.size(); ++i) {
                MNode copy = root;
                copy.set_path(parts, v->kids[i].second);
                if (!index_field.empty()) {
                    copy.set_path(split_path(index_field),
                                  MNode::from_value(int_value(static_cast<int64_t>(i))));
                }
                out.push_back(copy.to_doc());
            }
            continue;
        }
        bool empty = !v || (v->kind == MNode::Array) ||
                     (v->kind == MNode::Scalar && v->scalar.get().value_type == BSON_TYPE_NULL);
        if (empty && !preserve) continue;
        if (!index_field.empty()) {
            root.set_path(split_path(index_field), MNode::from_value(null_value()));
            out.push_back(root.to_doc());
        } else {
            out.push_back(d);
        }
    }
    return out;
}

std::vector<Doc> run_stage(std::vector<Doc> docs, const Stage& s) {
    if (s.name == "$match") {
        if (s.spec.value_type != BSON_TYPE_DOCUMENT) {
            fail(15959, "Location15959", "the match filter must be an expression in an object");
        }
        bson_t f;
        doc_of(s.spec, &f);
        Matcher m(&f);
        std::vector<Doc> out;
        for (auto& d : docs) {
            if (m.matches(d.view())) out.push_back(std::move(d));
        }
        return out;
    }
    if (s.name == "$sort") {
        SortSpec spec = SortSpec::parse(s.spec);
        std::vector<std::pair<std::string, size_t>> keyed;
        for (size_t i = 0; i < docs.size(); ++i)
            keyed.emplace_back(sort_key(docs[i].view(), spec), i);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Doc> out;
        for (auto& [k, i] : keyed) out.push_back(std::move(docs[i]));
        return out;
    }
    if (s.name == "$skip") {
        auto n = static_cast<size_t>(std::min<int64_t>(stage_number(s, false), docs.size()));
        docs.erase(docs.begin(), docs.begin() + n);
        return docs;
    }
    if (s.name == "$limit") {
        auto n = stage_number(s, true);
        if (static_cast<int64_t>(docs.size()) > n) docs.resize(n);
        return docs;
    }
    if (s.name == "$count") {
        if (s.spec.value_type != BSON_TYPE_UTF8 || s.spec.value.v_utf8.len == 0) {
            fail(40156, "Location40156", "the count field must be a non-empty string");
        }
        std::string f(s.spec.value.v_utf8.str, s.spec.value.v_utf8.len);
        if (f[0] == '$' || f.find('.') != std::string::npos) {
            fail(40158, "Location40158",
                 "the count field cannot be a $-prefixed path or contain '.'");
        }
        std::vector<Doc> out;
        if (!docs.empty()) {
            BsonBuf b;
            bson_value_t n = int_value(static_cast<int64_t>(docs.size()));
            bson_append_value(b.get(), f.c_str(), -1, &n);
            out.push_back(b.doc());
        }
        return out;
    }
    if (s.name == "$group") return run_group(docs, s.spec);
    if (s.name == "$unwind") return run_unwind(docs, s.spec);
    if (s.name == "$project") {
        if (s.spec.value_type != BSON_TYPE_DOCUMENT) {
            fail(15969, "Location15969", "$project specification must be an object");
        }
        bson_t spec;
        doc_of(s.spec, &spec);
        if (bson_count_keys(&spec) == 0) {
            fail(51272, "Location51272", "projection specification must have at least one field");
        }
        Projection p(&spec, true);
        for (auto& d : docs) d = p.apply(d.view());
        return docs;
    }
    if (s.name == "$addFields" || s.name == "$set") {
        if (s.spec.value_type != BSON_TYPE_DOCUMENT) {
            fail(40272, "Location40272", s.name + " specification stage must be an object");
        }
        bson_t spec;
        doc_of(s.spec, &spec);
        for (auto& d : docs) {
            MNode root = MNode::from_doc(d.view());
            bson_iter_t it;
            bson_iter_init(&it, &spec);
            while (bson_iter_next(&it)) {
                auto r = eval_expr(value_of(it), d.view());
                if (r) root.set_path(split_path(bson_iter_key(&it)), MNode::from_value(r->get()));
            }
            d = root.to_doc();
        }
        return docs;
    }
    fail(40324, "Location40324", "Unrecognized pipeline stage name: '" + s.name + "'");
}

}  // namespace

void Engine::Impl::cmd_aggregate(const std::string& db, const bson_t* cmd, bson_t* reply,
                                 uint64_t client) {
    bson_iter_t first;
    bson_iter_init(&first, cmd);
    bson_iter_next(&first);
    if (bson_iter_type(&first) != BSON_TYPE_UTF8) {
        fail(73, "InvalidNamespace",
             "aggregate on a whole database is not supported by this server");
    }
    std::string name = collection_arg(cmd, "aggregate");
    bson_value_t pv;
    if (!find_field(cmd, "pipeline", &pv)) {
        fail(40414, "Location40414",
             "BSON field 'aggregate.pipeline' is missing but a required field");
    }
    if (pv.value_type != BSON_TYPE_ARRAY)
        wrong_type("aggregate", "pipeline", pv.value_type, "array");
    bson_t cursor_opts;
    if (!doc_arg(cmd, "aggregate", "cursor", &cursor_opts)) {
        bson_value_t ex;
        if (find_field(cmd, "explain", &ex)) bad_value("explain is not supported by this server");
        failed_to_parse(
            "The 'cursor' option is required, except for aggregate with the explain argument");
    }
    int64_t batch_size = int_arg(&cursor_opts, "aggregate.cursor", "batchSize", kDefaultFirstBatch);
    if (batch_size < 0) {
        fail(51024, "Location51024",
             "BSON field 'batchSize' value must be >= 0, actual value '" +
                 std::to_string(batch_size) + "'");
    }
    std::vector<Stage> stages;
    bson_t pipe;
    doc_of(pv, &pipe);
    bson_iter_t it;
    bson_iter_init(&it, &pipe);
    while (bson_iter_next(&it)) {
        if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
            type_mismatch("Each element of the 'pipeline' array must be an object");
        }
        bson_t sd;
        doc_of(value_of(it), &sd);
        bson_iter_t s;
        if (bson_count_keys(&sd) != 1 || !bson_iter_init(&s, &sd) || !bson_iter_next(&s)) {
            fail(40323, "Location40323",
                 "A pipeline stage specification object must contain exactly one field.");
        }
        stages.push_back(Stage{bson_iter_key(&s), value_of(s)});
    }

    // Leading $match/$sort/$skip/$limit run as a query; the rest runs in memory.
    size_t i = 0;
    BsonBuf empty;
    bson_t filter;
    const bson_t* filter_doc = empty.get();
    if (i < stages.size() && stages[i].name == "$match") {
        if (stages[i].spec.value_type != BSON_TYPE_DOCUMENT) {
            fail(15959, "Location15959", "the match filter must be an expression in an object");
        }
        doc_of(stages[i].spec, &filter);
        filter_doc = &filter;
        ++i;
    }
    SortSpec sort;
    int64_t skip = 0, limit = 0;
    if (i < stages.size() && stages[i].name == "$sort") sort = SortSpec::parse(stages[i++].spec);
    if (i < stages.size() && stages[i].name == "$skip") skip = stage_number(stages[i++], false);
    if (i < stages.size() && stages[i].name == "$limit") limit = stage_number(stages[i++], true);
    Matcher m(filter_doc);
    const std::string ns = db + "." + name;

    std::vector<Doc> docs;
    {
        Impl::ReadScope rs(*this);
        auto c = coll(db, name);
        bool counted = false;
        if (c && sort.empty() && i < stages.size() && stages[i].name == "$group") {
            // countDocuments: a constant _id and only constant sums need no documents.
            bson_value_t id_expr{};
            auto accs = parse_group(stages[i].spec, id_expr);
            bool simple = is_constant_expr(id_expr) && !accs.empty();
            for (const auto& a : accs) {
                int64_t k = 0;
                simple = simple && a.op == "$sum" && number_as_int64(a.expr, &k) &&
                         a.expr.value_type != BSON_TYPE_DOUBLE;
            }
            if (simple) {
                int64_t n = count(*rs.conn, *c, m, skip, limit);
                if (n > 0) {
                    BsonBuf b;
                    bson_append_value(b.get(), "_id", 3, &id_expr);
                    for (const auto& a : accs) {
                        int64_t k = 0;
                        number_as_int64(a.expr, &k);
                        bson_value_t v = int_value(n * k);
                        if (a.expr.value_type == BSON_TYPE_INT64) {
                            v.value_type = BSON_TYPE_INT64;
                            v.value.v_int64 = n * k;
                        }
                        bson_append_value(b.get(), a.field.c_str(), -1, &v);
                    }
                    docs.push_back(b.doc());
                }
                ++i;
                counted = true;
            }
        }
        if (c && !counted) {
            Plan p = plan(*rs.conn, *c, m, sort, skip, limit);
            Cursor cur;
            cur.db = db;
            cur.coll = name;
            cur.coll_id = c->id;
            cur.rids = std::move(p.rids);
            if (p.residual) {
                cur.matcher = std::shared_ptr<Matcher>(&m, [](Matcher*) {});
                cur.covered = p.covered;
                cur.skip = skip;
                cur.limit = limit > 0 ? limit : -1;
            }
            while (!next_batch(*rs.conn, cur, INT64_MAX, docs)) {
            }
        }
    }
    for (; i < stages.size(); ++i) docs = run_stage(std::move(docs), stages[i]);

    auto cur = std::make_shared<Cursor>();
    cur->db = db;
    cur->coll = name;
    cur->ns = ns;
    cur->materialized = true;
    cur->docs = std::move(docs);
    std::vector<Doc> batch;
    Impl::ReadScope rs(*this);
    bool done = next_batch(*rs.conn, *cur, batch_size, batch);
    int64_t id = done ? 0 : register_cursor(cur, client);
    append_cursor(reply, id, ns, batch, true);
}

}  // namespace dbs

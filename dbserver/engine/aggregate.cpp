// The aggregation pipeline.
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "engine_impl.h"

namespace dbs {

namespace {

// One pipeline stage, such as $match with its argument. `spec` points into the document it was
// read from and owns nothing, so that document has to outlive the stage.
struct Stage {
    std::string name;
    bson_value_t spec;
};

// Picks the narrowest integer type that holds the number: 2147483647 becomes an int32, 2147483648
// an int64.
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

// Tells whether an expression has the same value for all documents. A string starting with '$' is
// a path or variable. Documents and arrays count as not constant even if they hold only literals,
// which sends them to eval_expr. The length test comes first so that an empty string is not
// indexed.
bool is_constant_expr(const bson_value_t& v) {
    if (v.value_type == BSON_TYPE_UTF8) {
        return v.value.v_utf8.len == 0 || v.value.v_utf8.str[0] != '$';
    }
    return v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY;
}

// Reads the number given to $skip or $limit. With `positive` set, 0 is refused, which lets
// cmd_aggregate use a limit of 0 to mean that there is none.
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

// The operator resolved once while parsing, so that accumulate can switch on it for each document
// instead of comparing strings.
enum class AccOp { Sum, Avg, First, Last, Min, Max, Push, AddToSet, Count };

// One output field of a $group. `expr` is a view into the stage's specification, so the
// accumulator is valid only while the pipeline document lives.
struct Accumulator {
    std::string field, op;
    AccOp kind = AccOp::Sum;
    bson_value_t expr{};
};

// An accumulator's argument for one document: a view into it when the argument is a plain
// path, else the evaluated value held in `held`.
const bson_value_t* accumulator_arg(const bson_value_t& expr, const bson_t* doc,
                                    std::optional<Val>& held, bson_value_t& view) {
    // Takes "$a.b" as the path a.b. Variables, which start with "$$", and a lone "$" are left to
    // eval_expr.
    if (expr.value_type == BSON_TYPE_UTF8 && expr.value.v_utf8.len > 1 &&
        expr.value.v_utf8.str[0] == '$' && expr.value.v_utf8.str[1] != '$') {
        switch (find_path_view(
            doc, std::string_view(expr.value.v_utf8.str + 1, expr.value.v_utf8.len - 1), &view)) {
            case PathLookup::Found:
                return &view;
            // Null means the field is absent, which callers tell apart from a field holding null:
            // $push skips the first but stores the second.
            case PathLookup::Missing:
                return nullptr;
            // The path cannot be answered with a view, so control falls out of the switch to the
            // full evaluation.
            case PathLookup::General:
                break;
        }
    } else if (is_constant_expr(expr)) {
        return &expr;
    }
    // The evaluated value is owned by the caller's `held`, and `view` points into it. The returned
    // pointer is therefore good only while the document, `held` and `view` all live and are
    // unchanged.
    held = eval_expr(expr, doc);
    if (!held) return nullptr;
    view = held->get();
    return &view;
}

// The running state of one group. The id is an owned copy because the document it came from is
// gone by the time the group is written. `accs` runs parallel to the list of accumulators, index
// for index.
struct GroupState {
    Val id;
    struct Acc {
        // Sums are kept twice: `isum` adds the integers exactly, `dsum` adds all numbers as
        // doubles. The flags below let finish choose between them and pick the result type.
        int64_t isum = 0;
        double dsum = 0;
        bool any_double = false, any_long = false, overflow = false;
        int64_t n = 0;
        std::optional<Val> val;  // first, last, min, max
        std::vector<Val> list;
        // The keys of the values already in `list`, used by $addToSet to find duplicates without
        // comparing against each element.
        std::unordered_set<std::string> seen;
    };
    std::vector<Acc> accs;
};

// Adds one document to a group's accumulator; returns how many bytes the state grew by.
int64_t accumulate(const Accumulator& a, GroupState::Acc& st, const bson_t* doc) {
    // Counting needs no argument, so it returns before one is looked up.
    if (a.kind == AccOp::Count) {
        ++st.n;
        return 0;
    }
    std::optional<Val> held;
    bson_value_t view;
    const bson_value_t* r = accumulator_arg(a.expr, doc, held, view);
    // Stores a new value and returns the change in size. The result is signed because a smaller
    // value can follow a larger one: 40 bytes after 100 gives -60.
    auto replace = [&](const bson_value_t& v) {
        int64_t before = st.val ? static_cast<int64_t>(st.val->size()) : 0;
        st.val = Val(v);
        return static_cast<int64_t>(st.val->size()) - before;
    };
    switch (a.kind) {
        case AccOp::Sum:
        case AccOp::Avg: {
            // Absent and non-numeric values are ignored before `n` is raised, so $avg divides by
            // the number of numeric values and not by the number of documents: 2, "x" and 4
            // average to 3.
            if (!r || !is_number(r->value_type)) return 0;
            const bson_value_t& v = *r;
            ++st.n;
            st.dsum += number_as_double(v);
            // Decimals are added as doubles too, so a single one turns the sum into a double.
            if (v.value_type == BSON_TYPE_DOUBLE || v.value_type == BSON_TYPE_DECIMAL128) {
                st.any_double = true;
            } else {
                if (v.value_type == BSON_TYPE_INT64) st.any_long = true;
                int64_t x = 0;
                number_as_int64(v, &x);
                // On overflow `isum` holds a wrapped value. The flag stays set from then on and
                // makes finish use `dsum`, which has been adding the same numbers.
                if (__builtin_add_overflow(st.isum, x, &st.isum)) st.overflow = true;
            }
            return 0;
        }
        case AccOp::First:
            // The counter, not the stored value, marks the first document. If that document lacks
            // the field, null is stored and later documents do not replace it.
            if (st.n++ == 0) return replace(r ? *r : null_value());
            return 0;
        case AccOp::Last:
            // Replaced for each document, so a last document without the field gives null even if
            // earlier ones had a value.
            return replace(r ? *r : null_value());
        case AccOp::Min:
        case AccOp::Max: {
            if (!r) return 0;
            // Nulls do not take part, as absent fields do not; otherwise a single null could
            // become the minimum of a group of numbers.
            if (r->value_type == BSON_TYPE_NULL || r->value_type == BSON_TYPE_UNDEFINED) return 0;
            if (!st.val) return replace(*r);
            int c = compare_values(*r, st.val->get());
            // The comparison is strict, so among equal values the one seen first is kept.
            if ((a.kind == AccOp::Min && c < 0) || (a.kind == AccOp::Max && c > 0))
                return replace(*r);
            return 0;
        }
        case AccOp::Push: {
            if (!r) return 0;
            st.list.emplace_back(*r);
            // Charges the stored copy plus a fixed amount for each element, so that many tiny
            // values still count towards the memory limit.
            return static_cast<int64_t>(st.list.back().size()) + 16;
        }
        case AccOp::AddToSet: {
            if (!r) return 0;
            // Two values are duplicates when their key strings are equal. The first one seen is
            // kept, and the list preserves the order of first appearance. Both the value and its
            // key stay in memory, so both are charged.
            auto [pos, fresh] = st.seen.insert(key_string(*r));
            if (!fresh) return 0;
            st.list.emplace_back(*r);
            return static_cast<int64_t>(st.list.back().size() + pos->size()) + 64;
        }
        // Handled before the switch; the case is here so that the switch covers the whole enum.
        case AccOp::Count:
            break;
    }
    return 0;
}

// Writes one accumulator's result into the group's output document. It reads the state without
// changing it.
void finish(const Accumulator& a, const GroupState::Acc& st, bson_t* out) {
    const char* f = a.field.c_str();
    if (a.op == "$count") {
        bson_value_t v = int_value(st.n);
        bson_append_value(out, f, -1, &v);
    } else if (a.op == "$sum") {
        // A double among the inputs, or an integer overflow, gives a double. Otherwise an int64
        // input keeps the result int64 even when it is small, and int32 inputs widen only when
        // needed: 2147483647 + 1 is written as an int64. With no numeric input the result is the
        // int32 0.
        if (st.any_double || st.overflow) {
            BSON_APPEND_DOUBLE(out, f, st.dsum);
        } else if (st.any_long || st.isum > INT32_MAX || st.isum < INT32_MIN) {
            BSON_APPEND_INT64(out, f, st.isum);
        } else {
            BSON_APPEND_INT32(out, f, static_cast<int32_t>(st.isum));
        }
    } else if (a.op == "$avg") {
        // With no numeric value there is nothing to divide by, so the average is null. In other
        // cases it is a double, even for whole results.
        if (st.n == 0) {
            BSON_APPEND_NULL(out, f);
        } else {
            BSON_APPEND_DOUBLE(out, f, st.dsum / static_cast<double>(st.n));
        }
    } else if (a.op == "$push" || a.op == "$addToSet") {
        // BSON arrays are documents keyed "0", "1", "2" and so on. `out` must not be appended to
        // until the array is ended, since both write to the same buffer.
        bson_t arr;
        bson_append_array_begin(out, f, -1, &arr);
        for (size_t i = 0; i < st.list.size(); ++i) {
            std::string k = std::to_string(i);
            bson_value_t v = st.list[i].get();
            bson_append_value(&arr, k.c_str(), -1, &v);
        }
        bson_append_array_end(out, &arr);
    } else {
        // $first, $last, $min and $max share this. $min and $max have no value when the group held
        // only absent or null fields, and then give null.
        bson_value_t v = st.val ? st.val->get() : null_value();
        bson_append_value(out, f, -1, &v);
    }
}

// Splits a $group specification into its _id expression, returned through `id_expr`, and its
// accumulators in the order written, which is also the order of the output fields. Both hold views
// into `spec`. It reads no documents, so cmd_aggregate can call it to inspect a group before
// deciding how to run it.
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
        // _id may be any expression, so it is taken as it stands and skips the accumulator checks
        // below.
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
        // The key count is checked first, so one successful step of the iterator is enough to
        // reach the only operator.
        if (bson_count_keys(&ad) != 1 || !bson_iter_next(&a)) {
            fail(40238, "Location40238", "The field '" + field + "' must specify one accumulator");
        }
        Accumulator acc;
        acc.field = field;
        acc.op = bson_iter_key(&a);
        acc.expr = value_of(a);
        static const std::unordered_map<std::string, AccOp> known = {
            {"$sum", AccOp::Sum},   {"$avg", AccOp::Avg},           {"$first", AccOp::First},
            {"$last", AccOp::Last}, {"$min", AccOp::Min},           {"$max", AccOp::Max},
            {"$push", AccOp::Push}, {"$addToSet", AccOp::AddToSet}, {"$count", AccOp::Count}};
        auto kind = known.find(acc.op);
        if (kind == known.end()) {
            fail(15952, "Location15952", "unknown group operator '" + acc.op + "'");
        }
        acc.kind = kind->second;
        accs.push_back(acc);
    }
    // A group over everything still has to say so, for instance with _id: null.
    if (!has_id) {
        fail(15955, "Location15955", "a group specification must include an _id");
    }
    return accs;
}

using StreamPtr = std::shared_ptr<DocStream>;

// Ends the command with an error. $group and $sort call it when what they hold in memory passes
// the limit.
[[noreturn]] void over_memory(const std::string& stage, size_t limit) {
    fail(292, "QueryExceededMemoryLimitNoDiskUseAllowed",
         "Exceeded memory limit for " + stage + ": more than " + std::to_string(limit) +
             " bytes; this server does not spill a blocking stage to disk");
}

// Documents fixed in advance (the count that countDocuments asks for).
class Fixed : public DocStream {
public:
    explicit Fixed(std::vector<Doc> docs) : _docs(std::move(docs)) {}
    bool next(Conn&, bool, Doc& out) override {
        // Each document is moved out once, so the stream can be read a single time. The connection
        // and the snapshot flag are not needed because nothing is read from storage.
        if (_pos >= _docs.size()) return false;
        out = std::move(_docs[_pos++]);
        return true;
    }

private:
    std::vector<Doc> _docs;
    size_t _pos = 0;
};

// The collection's documents the query part of the pipeline selects, read a few at a time.
class Query : public DocStream {
public:
    // Counts the row ids still held by the inner cursor, by capacity and not by size, since the
    // capacity is what is really allocated.
    size_t held_bytes() const override { return _cur->rids.capacity() * sizeof(int64_t); }
    // `batch` fills a batch from a cursor, as the engine's next_batch does.
    using Batch = std::function<bool(Conn&, Cursor&, std::vector<Doc>&, bool)>;
    Query(Batch batch, std::unique_ptr<Cursor> cur)
        : _batch(std::move(batch)), _cur(std::move(cur)) {}
    bool next(Conn& c, bool later_snapshot, Doc& out) override {
        if (_pos >= _buf.size()) {
            _buf.clear();
            _pos = 0;
            // `_done` was set together with the batch just used up, so the last batch is handed
            // out in full before the end is reported. If the final batch has three documents, the
            // fourth call returns false.
            if (_done) return false;
            _done = _batch(c, *_cur, _buf, later_snapshot);
            if (_buf.empty()) return false;
        }
        out = std::move(_buf[_pos++]);
        return true;
    }

private:
    Batch _batch;
    std::unique_ptr<Cursor> _cur;
    std::vector<Doc> _buf;
    size_t _pos = 0;
    bool _done = false;
};

// Filters the stream below it. The matcher is built once in the constructor, so a bad filter fails
// while the pipeline is being set up and not in the middle of reading.
class MatchStep : public DocStream {
public:
    size_t held_bytes() const override { return _up->held_bytes(); }
    MatchStep(StreamPtr up, const bson_value_t& spec) : _up(std::move(up)) {
        if (spec.value_type != BSON_TYPE_DOCUMENT) {
            fail(15959, "Location15959", "the match filter must be an expression in an object");
        }
        bson_t f;
        doc_of(spec, &f);
        _m = std::make_unique<Matcher>(&f);
    }
    bool next(Conn& c, bool later, Doc& out) override {
        // Keeps pulling until a document matches, so one call may read many. `out` is also the
        // working buffer: after a false return it may hold a rejected document.
        while (_up->next(c, later, out))
            if (_m->matches(out.view())) return true;
        return false;
    }

private:
    StreamPtr _up;
    std::unique_ptr<Matcher> _m;
};

class SkipStep : public DocStream {
public:
    size_t held_bytes() const override { return _up->held_bytes(); }
    SkipStep(StreamPtr up, int64_t n) : _up(std::move(up)), _left(n) {}
    bool next(Conn& c, bool later, Doc& out) override {
        // The skipping happens within the first call: with n = 3 it pulls four documents, drops
        // three and returns the fourth. After that `_left` is 0 and documents pass straight
        // through.
        for (; _left > 0; --_left)
            if (!_up->next(c, later, out)) return false;
        return _up->next(c, later, out);
    }

private:
    StreamPtr _up;
    int64_t _left;
};

class LimitStep : public DocStream {
public:
    size_t held_bytes() const override { return _up->held_bytes(); }
    LimitStep(StreamPtr up, int64_t n) : _up(std::move(up)), _left(n) {}
    bool next(Conn& c, bool later, Doc& out) override {
        // `_left` is tested first so that nothing more is pulled from below once the limit is
        // reached, which spares the stages underneath needless work.
        if (_left <= 0 || !_up->next(c, later, out)) return false;
        --_left;
        return true;
    }

private:
    StreamPtr _up;
    int64_t _left;
};

// Reads the whole input on the first call but keeps only a number, which is why it takes no memory
// limit and adds nothing to the held bytes.
class CountStep : public DocStream {
public:
    size_t held_bytes() const override { return _up->held_bytes(); }
    CountStep(StreamPtr up, const bson_value_t& spec) : _up(std::move(up)) {
        if (spec.value_type != BSON_TYPE_UTF8 || spec.value.v_utf8.len == 0) {
            fail(40156, "Location40156", "the count field must be a non-empty string");
        }
        _field.assign(spec.value.v_utf8.str, spec.value.v_utf8.len);
        // Indexing the first character relies on the length check above.
        if (_field[0] == '$' || _field.find('.') != std::string::npos) {
            fail(40158, "Location40158",
                 "the count field cannot be a $-prefixed path or contain '.'");
        }
    }
    bool next(Conn& c, bool later, Doc& out) override {
        if (_done) return false;
        _done = true;
        int64_t n = 0;
        Doc d;
        while (_up->next(c, later, d)) ++n;
        // An empty input gives no document at all, not one with a count of 0.
        if (n == 0) return false;
        BsonBuf b;
        bson_value_t v = int_value(n);
        bson_append_value(b.get(), _field.c_str(), -1, &v);
        out = b.doc();
        return true;
    }

private:
    StreamPtr _up;
    std::string _field;
    bool _done = false;
};

class ProjectStep : public DocStream {
public:
    size_t held_bytes() const override { return _up->held_bytes(); }
    ProjectStep(StreamPtr up, const bson_value_t& spec) : _up(std::move(up)) {
        if (spec.value_type != BSON_TYPE_DOCUMENT) {
            fail(15969, "Location15969", "$project specification must be an object");
        }
        bson_t s;
        doc_of(spec, &s);
        if (bson_count_keys(&s) == 0) {
            fail(51272, "Location51272", "projection specification must have at least one field");
        }
        _p = std::make_unique<Projection>(&s, true);
    }
    bool next(Conn& c, bool later, Doc& out) override {
        if (!_up->next(c, later, out)) return false;
        // The projection is applied to a view of `out` and yields a new document, which then
        // replaces the old one.
        out = _p->apply(out.view());
        return true;
    }

private:
    StreamPtr _up;
    std::unique_ptr<Projection> _p;
};

// Adds or overwrites fields, for both $addFields and its other name $set. `_spec` is only a view,
// so the step depends on Pipeline keeping the specification alive.
class AddFieldsStep : public DocStream {
public:
    size_t held_bytes() const override { return _up->held_bytes(); }
    AddFieldsStep(StreamPtr up, const std::string& name, const bson_value_t& spec)
        : _up(std::move(up)), _spec(spec) {
        if (spec.value_type != BSON_TYPE_DOCUMENT) {
            fail(40272, "Location40272", name + " specification stage must be an object");
        }
    }
    bool next(Conn& c, bool later, Doc& out) override {
        if (!_up->next(c, later, out)) return false;
        bson_t spec;
        doc_of(_spec, &spec);
        MNode root = MNode::from_doc(out.view());
        bson_iter_t it;
        bson_iter_init(&it, &spec);
        while (bson_iter_next(&it)) {
            // Expressions are evaluated against the incoming document, not against `root`, so
            // fields do not see each other's new values. With {a: 1} and the stage {a: 5, b:
            // "$a"}, b becomes 1. This is also why `out` is not overwritten until the loop is
            // over.
            auto r = eval_expr(value_of(it), out.view());
            // An expression without a result leaves the document as it was. A dotted key is split,
            // so it sets a nested field.
            if (r) root.set_path(split_path(bson_iter_key(&it)), MNode::from_value(r->get()));
        }
        out = root.to_doc();
        return true;
    }

private:
    StreamPtr _up;
    bson_value_t _spec;
};

// Turns one document with an array into one document per element. A plain top-level path without
// an index field goes through next_top, which copies fields directly; anything else builds a tree.
// `_next` is the position in the current array on both routes.
class UnwindStep : public DocStream {
public:
    size_t held_bytes() const override { return _up->held_bytes(); }
    UnwindStep(StreamPtr up, const bson_value_t& spec) : _up(std::move(up)) {
        // The stage is either the path itself or an object with options. Starting from `spec`
        // covers the first form, and the object form overwrites `pv` with its "path".
        bson_value_t pv = spec;
        bson_t sd;
        if (spec.value_type == BSON_TYPE_DOCUMENT) {
            doc_of(spec, &sd);
            if (!find_field(&sd, "path", &pv)) {
                fail(28812, "Location28812", "no path specified to $unwind stage");
            }
            _preserve = bool_arg(&sd, "$unwind", "preserveNullAndEmptyArrays", false);
            bson_value_t iv;
            if (find_field(&sd, "includeArrayIndex", &iv)) {
                if (iv.value_type != BSON_TYPE_UTF8) {
                    fail(28810, "Location28810", "includeArrayIndex must be a string");
                }
                _index_field.assign(iv.value.v_utf8.str, iv.value.v_utf8.len);
            }
        }
        if (pv.value_type != BSON_TYPE_UTF8 || pv.value.v_utf8.len < 2 ||
            pv.value.v_utf8.str[0] != '$') {
            fail(28818, "Location28818",
                 "path option to $unwind stage should be prefixed with a '$'");
        }
        _path.assign(pv.value.v_utf8.str + 1, pv.value.v_utf8.len - 1);
        // The parts are views, so `_path` and `_index_field` must be fully assigned before they
        // are split and must not change afterwards.
        _parts = split_path(_path);
        if (!_index_field.empty()) _index_parts = split_path(_index_field);
    }
    bool next(Conn& c, bool later, Doc& out) override {
        // Both conditions are fixed by the constructor, so a given step uses the same route for
        // its whole life and the state of the two does not mix.
        if (_parts.size() == 1 && _index_field.empty()) return next_top(c, later, out);
        while (true) {
            // Elements of the current document's array, one by one.
            if (_array && _next < _array->kids.size()) {
                // `_root` keeps the array for the following elements, so the replacement is made
                // in a copy. {a: {b: [1, 2]}} gives {a: {b: 1}} and then {a: {b: 2}}.
                MNode copy = _root;
                copy.set_path(_parts, _array->kids[_next].second);
                if (!_index_field.empty()) {
                    copy.set_path(_index_parts,
                                  MNode::from_value(int_value(static_cast<int64_t>(_next))));
                }
                ++_next;
                out = copy.to_doc();
                return true;
            }
            // `_array` points inside `_root`, which is about to be replaced, so it has to be
            // cleared first.
            _array = nullptr;
            Doc d;
            if (!_up->next(c, later, d)) return false;
            _root = MNode::from_doc(d.view());
            MNode* v = _root.get_path(_parts);
            if (v && v->kind == MNode::Array && !v->kids.empty()) {
                _array = v;
                _next = 0;
                // Back to the top of the loop, which emits element 0.
                continue;
            }
            // An absent field, an empty array and null count as empty and are dropped unless
            // preserving was asked for. Any other value that is not an array passes as a single
            // document.
            bool empty = !v || (v->kind == MNode::Array) ||
                         (v->kind == MNode::Scalar && v->scalar.get().value_type == BSON_TYPE_NULL);
            if (empty && !_preserve) continue;
            if (!_index_field.empty()) {
                // There is no element position to report here, so the index field is null.
                _root.set_path(_index_parts, MNode::from_value(null_value()));
                out = _root.to_doc();
            } else {
                out = std::move(d);
            }
            return true;
        }
    }

private:
    // A top-level array: each output is the document's fields copied as they are, with the
    // element in the array's place; no tree of the document is built.
    bool next_top(Conn& c, bool later, Doc& out) {
        while (true) {
            // Still inside the array of `_current`. The elements are views into that document, so
            // it is not replaced until they have all been given out.
            if (_next < _elements.size()) {
                BsonBuf b;
                bson_iter_t it;
                bson_iter_init(&it, _current.view());
                while (bson_iter_next(&it)) {
                    const uint32_t len = bson_iter_key_len(&it);
                    const char* key = bson_iter_key(&it);
                    // The element is written where the array stood, so the order of the fields is
                    // kept.
                    if (std::string_view(key, len) == _path) {
                        bson_append_value(b.get(), key, static_cast<int>(len), &_elements[_next]);
                    } else {
                        bson_append_iter(b.get(), key, static_cast<int>(len), &it);
                    }
                }
                ++_next;
                out = b.doc();
                return true;
            }
            // The views are dropped before the next document overwrites the memory they point
            // into.
            _elements.clear();
            _next = 0;
            if (!_up->next(c, later, _current)) return false;
            bson_iter_t it;
            const bool found = bson_iter_init_find_w_len(&it, _current.view(), _path.data(),
                                                         static_cast<int>(_path.size()));
            if (found && bson_iter_type(&it) == BSON_TYPE_ARRAY) {
                bson_iter_t e;
                if (bson_iter_recurse(&it, &e))
                    while (bson_iter_next(&e)) _elements.push_back(value_of(e));
                // With elements found, the loop starts over and emits the first. An empty array
                // goes on to the test below.
                if (!_elements.empty()) continue;
            }
            // The iterator still reads from `_current`, so this must be settled before the
            // document is moved out.
            const bool empty = !found || bson_iter_type(&it) == BSON_TYPE_ARRAY ||
                               bson_iter_type(&it) == BSON_TYPE_NULL;
            if (empty && !_preserve) continue;
            out = std::move(_current);
            return true;
        }
    }

    StreamPtr _up;
    std::string _path, _index_field;
    std::vector<std::string_view> _parts, _index_parts;  // views into the strings above
    bool _preserve = false;
    Doc _current;
    std::vector<bson_value_t> _elements;  // views into _current
    MNode _root;
    MNode* _array = nullptr;  // inside _root
    size_t _next = 0;
};

// Blocking: takes in everything before it gives anything out, within a memory limit.
class GroupStep : public DocStream {
public:
    size_t held_bytes() const override { return _bytes + _up->held_bytes(); }
    GroupStep(StreamPtr up, const bson_value_t& spec, size_t limit)
        : _up(std::move(up)), _limit(limit) {
        _accs = parse_group(spec, _id_expr);
    }
    bool next(Conn& c, bool later, Doc& out) override {
        // Nothing is read until the first document is asked for; that call consumes the whole
        // input.
        if (!_filled) fill(c, later);
        if (_pos >= _groups.size()) return false;
        const GroupState& g = _groups[_pos++];
        BsonBuf b;
        bson_value_t id = g.id.get();
        // _id comes first, then the accumulators in the order of the specification. Groups come
        // out in the order in which they were first met.
        bson_append_value(b.get(), "_id", 3, &id);
        for (size_t i = 0; i < _accs.size(); ++i) finish(_accs[i], g.accs[i], b.get());
        out = b.doc();
        return true;
    }

private:
    void fill(Conn& c, bool later) {
        _filled = true;
        // Maps a group's encoded key to its position in `_groups`. Positions are used and not
        // pointers because the vector moves its elements as it grows. The map is needed only while
        // filling and goes when this method returns.
        std::unordered_map<std::string, size_t> index;
        int64_t bytes = 0;
        Doc d;
        std::string key;
        while (_up->next(c, later, d)) {
            std::optional<Val> held;
            bson_value_t view;
            // A document without the _id field joins the group of those where it is null.
            const bson_value_t* idv = accumulator_arg(_id_expr, d.view(), held, view);
            const bson_value_t id = idv ? *idv : null_value();
            // The buffer is reused for all documents to save allocations, and is emptied so that
            // no bytes of the previous key remain.
            key.clear();
            encode_key(id, key);
            auto pos = index.find(key);
            if (pos == index.end()) {
                pos = index.emplace(key, _groups.size()).first;
                _groups.push_back(GroupState{Val(id), std::vector<GroupState::Acc>(_accs.size())});
                // A new group is charged for its key, its id and the fixed size of its
                // accumulators, so that a great many small groups also reach the limit.
                bytes += static_cast<int64_t>(2 * key.size() + _groups.back().id.size() +
                                              _accs.size() * sizeof(GroupState::Acc) + 64);
            }
            auto& g = _groups[pos->second];
            for (size_t i = 0; i < _accs.size(); ++i)
                bytes += accumulate(_accs[i], g.accs[i], d.view());
            // Checked after each document, so the limit can be passed by at most what one document
            // adds.
            if (bytes > static_cast<int64_t>(_limit)) over_memory("$group", _limit);
        }
        // The total is signed because accumulators can shrink, so it is clamped before it becomes
        // a size. Until the fill is complete, held_bytes reports 0 for this step.
        _bytes = static_cast<size_t>(std::max<int64_t>(bytes, 0));
    }

    StreamPtr _up;
    size_t _limit;
    bson_value_t _id_expr{};
    std::vector<Accumulator> _accs;
    std::vector<GroupState> _groups;
    size_t _bytes = 0;
    bool _filled = false;
    size_t _pos = 0;
};

class SortStep : public DocStream {
public:
    size_t held_bytes() const override { return _bytes + _up->held_bytes(); }
    SortStep(StreamPtr up, const bson_value_t& spec, size_t limit)
        : _up(std::move(up)), _spec(SortSpec::parse(spec)), _limit(limit) {}
    bool next(Conn& c, bool later, Doc& out) override {
        if (!_filled) fill(c, later);
        if (_pos >= _order.size()) return false;
        // Each position occurs once in `_order`, so the document can be moved out instead of
        // copied.
        out = std::move(_docs[_order[_pos++].second]);
        return true;
    }

private:
    void fill(Conn& c, bool later) {
        _filled = true;
        size_t bytes = 0;
        Doc d;
        while (_up->next(c, later, d)) {
            // Pairs the sort key with the position the document is about to take in `_docs`.
            // Sorting then moves these small pairs and leaves the documents where they are.
            _order.emplace_back(sort_key(d.view(), _spec), _docs.size());
            // The document's size is read here because it is moved away on the next line.
            bytes += d.size() + _order.back().first.size() + 64;
            _docs.push_back(std::move(d));
            if (bytes > _limit) over_memory("$sort", _limit);
        }
        _bytes = bytes;
        // Only the key strings are compared, so the key itself must carry field order and
        // direction. The stable sort keeps documents with equal keys in the order they arrived.
        std::stable_sort(_order.begin(), _order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    StreamPtr _up;
    SortSpec _spec;
    size_t _limit;
    std::vector<Doc> _docs;
    std::vector<std::pair<std::string, size_t>> _order;
    size_t _bytes = 0;
    bool _filled = false;
    size_t _pos = 0;
};

// The whole pipeline as a cursor pulls it; it keeps the stages' specifications alive.
class Pipeline : public DocStream {
public:
    size_t held_bytes() const override { return _top->held_bytes(); }
    Pipeline(std::shared_ptr<Doc> spec, StreamPtr top)
        : _spec(std::move(spec)), _top(std::move(top)) {}
    bool next(Conn& c, bool later, Doc& out) override { return _top->next(c, later, out); }

private:
    std::shared_ptr<Doc> _spec;
    StreamPtr _top;
};

// Wraps the stream so far in one more step and returns the new top. Calling it for the stages in
// order gives a chain where the last stage pulls from the one before it. Only $sort and $group
// take the memory limit, because only they hold whole documents or groups.
StreamPtr add_stage(StreamPtr up, const Stage& s, size_t limit) {
    if (s.name == "$match") return std::make_shared<MatchStep>(std::move(up), s.spec);
    if (s.name == "$sort") return std::make_shared<SortStep>(std::move(up), s.spec, limit);
    if (s.name == "$skip") return std::make_shared<SkipStep>(std::move(up), stage_number(s, false));
    if (s.name == "$limit")
        return std::make_shared<LimitStep>(std::move(up), stage_number(s, true));
    if (s.name == "$count") return std::make_shared<CountStep>(std::move(up), s.spec);
    if (s.name == "$group") return std::make_shared<GroupStep>(std::move(up), s.spec, limit);
    if (s.name == "$unwind") return std::make_shared<UnwindStep>(std::move(up), s.spec);
    if (s.name == "$project") return std::make_shared<ProjectStep>(std::move(up), s.spec);
    if (s.name == "$addFields" || s.name == "$set")
        return std::make_shared<AddFieldsStep>(std::move(up), s.name, s.spec);
    fail(40324, "Location40324", "Unrecognized pipeline stage name: '" + s.name + "'");
}

}  // namespace

// Checks the command, turns the pipeline into a chain of streams over one source, pulls the first
// batch and registers a cursor if more may follow. Errors in the stages surface while the chain is
// built, before any document is returned.
void Engine::Impl::cmd_aggregate(const std::string& db, const bson_t* cmd, bson_t* reply,
                                 const OpContext& op) {
    // The first field of the command names the collection. Any type but a string there is taken as
    // a request on the whole database.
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
        // Explain gets an error of its own, since the general message about the missing cursor
        // option would mislead.
        if (find_field(cmd, "explain", &ex)) bad_value("explain is not supported by this server");
        failed_to_parse(
            "The 'cursor' option is required, except for aggregate with the explain argument");
    }
    int64_t batch_size = int_arg(&cursor_opts, "aggregate.cursor", "batchSize", kDefaultFirstBatch);
    // A missing batchSize takes the default; 0 is accepted.
    if (batch_size < 0) {
        fail(51024, "Location51024",
             "BSON field 'batchSize' value must be >= 0, actual value '" +
                 std::to_string(batch_size) + "'");
    }
    // The stages outlive this command in the cursor: they view a copy of the pipeline.
    bson_t pipe_view;
    doc_of(pv, &pipe_view);
    auto pipe = std::make_shared<Doc>(&pipe_view);
    std::vector<Stage> stages;
    bson_iter_t it;
    // Iterates over the copy and not over the command, so that the values stored in `stages` point
    // into memory that `pipe` keeps alive.
    bson_iter_init(&it, pipe->view());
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

    // Leading $match/$sort/$skip/$limit run as a query; the rest follows document by document.
    size_t i = 0;
    BsonBuf empty;
    bson_t filter;
    // Without a leading $match the empty filter selects all documents.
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
    // Zero means no limit here, which is unambiguous because a $limit of 0 is refused.
    int64_t skip = 0, limit = 0;
    // Each kind is taken at most once and only in this order, so the meaning is kept. In [$match,
    // $limit, $sort] the first two go into the query and $sort remains a step of its own, sorting
    // only the limited documents.
    if (i < stages.size() && stages[i].name == "$sort") sort = SortSpec::parse(stages[i++].spec);
    if (i < stages.size() && stages[i].name == "$skip") skip = stage_number(stages[i++], false);
    if (i < stages.size() && stages[i].name == "$limit") limit = stage_number(stages[i++], true);
    // Shared, because the inner cursor keeps using the matcher after this command has returned.
    auto m = std::make_shared<Matcher>(filter_doc);
    const std::string ns = db + "." + name;

    auto cur = std::make_shared<Cursor>();
    cur->db = db;
    cur->coll = name;
    cur->ns = ns;
    std::vector<Doc> batch;
    bool done;
    {
        // Planning, building the chain and the first batch all run within this one read scope and
        // on its connection.
        Impl::ReadScope rs(*this);
        auto c = coll(db, name);
        StreamPtr source;
        if (c && sort.empty() && i < stages.size() && stages[i].name == "$group") {
            // countDocuments: a constant _id and only constant sums need no documents.
            bson_value_t id_expr{};
            auto accs = parse_group(stages[i].spec, id_expr);
            bool simple = is_constant_expr(id_expr) && !accs.empty();
            for (const auto& a : accs) {
                int64_t k = 0;
                // The sum must be a constant integer. A double is excluded because its result
                // would have to be a double, while the shortcut below writes integers.
                simple = simple && a.op == "$sum" && number_as_int64(a.expr, &k) &&
                         a.expr.value_type != BSON_TYPE_DOUBLE;
            }
            if (simple) {
                std::vector<Doc> counted;
                int64_t n = count(*rs.conn, *c, *m, skip, limit);
                // With nothing counted no document is produced, which is also what GroupStep gives
                // for an empty input.
                if (n > 0) {
                    BsonBuf b;
                    bson_append_value(b.get(), "_id", 3, &id_expr);
                    for (const auto& a : accs) {
                        int64_t k = 0;
                        number_as_int64(a.expr, &k);
                        // Adding k for each of n documents is n * k: three documents with {$sum:
                        // 2} give 6. An int64 constant keeps the result int64 even when it is
                        // small, as finish does.
                        bson_value_t v = int_value(n * k);
                        if (a.expr.value_type == BSON_TYPE_INT64) {
                            v.value_type = BSON_TYPE_INT64;
                            v.value.v_int64 = n * k;
                        }
                        bson_append_value(b.get(), a.field.c_str(), -1, &v);
                    }
                    counted.push_back(b.doc());
                }
                // The $group has been answered, so the stages after it continue from the counted
                // document.
                ++i;
                source = std::make_shared<Fixed>(std::move(counted));
            }
        }
        if (!source && c) {
            Plan p = plan(*rs.conn, *c, *m, sort, skip, limit);
            // A second cursor, apart from `cur`: this one walks the collection's row ids, while
            // `cur` is what the client pulls from through the finished pipeline.
            auto q = std::make_unique<Cursor>();
            q->db = db;
            q->coll = name;
            q->coll_id = c->id;
            q->rids = std::move(p.rids);
            q->filter = m;
            // When the plan leaves filtering to be done on the documents, skip and limit must be
            // applied after it, so the cursor gets them together with the matcher. Here -1 stands
            // for no limit.
            if (p.residual) {
                q->matcher = m;
                q->covered = p.covered;
                q->skip = skip;
                q->limit = limit > 0 ? limit : -1;
            }
            // Kept in the stream and called again for later batches, so it captures only `this`,
            // not locals of this command. It reads 64 documents at a time, whatever batch size the
            // client asked for.
            auto batch = [this](Conn& conn, Cursor& k, std::vector<Doc>& out, bool later) {
                return next_batch(conn, k, 64, out, later);
            };
            source = std::make_shared<Query>(batch, std::move(q));
        }
        // A collection that does not exist acts as an empty one. The stages are still built on
        // top, so their specifications are checked all the same.
        if (!source) source = std::make_shared<Fixed>(std::vector<Doc>{});
        // Continues at the first stage that neither the query nor the count shortcut has taken.
        for (; i < stages.size(); ++i)
            source = add_stage(std::move(source), stages[i], options.blocking_stage_bytes);
        cur->stream = std::make_shared<Pipeline>(pipe, std::move(source));
        done = next_batch(*rs.conn, *cur, batch_size, batch);
    }
    // Id 0 tells the client that the first batch was all there is. Otherwise the cursor is kept
    // for later requests, and with it the chain and the pipeline copy.
    int64_t id = done ? 0 : register_cursor(cur, op);
    append_cursor(reply, id, ns, batch, true);
}

}  // namespace dbs

// Query planning, cursors and the read commands.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "engine_impl.h"

namespace dbs {

namespace {

// Documents in the first batch when the client names no batchSize.
const int64_t kDefaultFirstBatch = 101;
// next_batch tests this before it adds a document, so the last one may carry a batch past it, and
// a single large document still gets through.
const size_t kBatchBytes = 16 * 1024 * 1024 - 64 * 1024;
// Below this many candidates an in-memory sort beats walking the sort field's index.
const size_t kSmallCandidateSet = 300;
// Idle cursors are looked for in register_cursor, so one can outlive this time until another
// cursor is registered.
const auto kCursorIdle = std::chrono::minutes(10);

// Values an index can look up exactly.
bool indexable(const bson_value_t& v) {
    // A false here is not an error: classify gives up on the index and the condition is tested on
    // the documents.
    switch (v.value_type) {
        case BSON_TYPE_INT32:
        case BSON_TYPE_INT64:
            return true;
        case BSON_TYPE_DOUBLE:
            return !std::isnan(v.value.v_double);
        case BSON_TYPE_UTF8:
        case BSON_TYPE_OID:
        case BSON_TYPE_BOOL:
        case BSON_TYPE_DATE_TIME:
            return true;
        default:
            return false;
    }
}

// The key form of a value. Index lookups, $group and $addToSet all compare values by these bytes,
// so two values count as equal there exactly when their encodings are the same.
std::string enc(const bson_value_t& v) {
    std::string s;
    encode_key(v, s);
    return s;
}

// An index lookup made from one condition: a list of exact keys when eq is set, a range from lo to
// hi otherwise. The index pointer is borrowed from the collection info, which must live as long as
// the plan is being built.
struct Pred {
    const IndexInfo* ix = nullptr;
    size_t conj = 0;
    bool eq = false;
    std::vector<std::string> keys;
    std::string lo, hi;
    bool lo_incl = true, hi_incl = false;
    // True when the index result alone proves the condition. It decides whether the flag in
    // Restriction::covered may be set.
    bool exact = false;
};

// Fills p from one field condition and returns false when an index cannot serve it. Mixed
// operators, such as an equality beside a bound, end in the loop below and are refused there. The
// contents of p count only when the result is true.
bool classify(const Node& n, const IndexInfo* ix, Pred& p) {
    p.ix = ix;
    const auto& ops = n.ops;
    if (ops.size() == 1 && ops[0].kind == OpKind::Eq && indexable(ops[0].value)) {
        p.eq = true;
        p.keys.push_back(enc(ops[0].value));
        p.exact = true;
        return true;
    }
    if (ops.size() == 1 && ops[0].kind == OpKind::In && ops[0].regexes.empty() &&
        !ops[0].list.empty()) {
        // One value without an exact key spoils the whole list, because its matches would be
        // missing from the lookup.
        for (const auto& v : ops[0].list) {
            if (!indexable(v)) return false;
            p.keys.push_back(enc(v));
        }
        std::sort(p.keys.begin(), p.keys.end());
        // Each distinct key is looked up once, and the number of keys then serves to rank the
        // equality conditions.
        p.keys.erase(std::unique(p.keys.begin(), p.keys.end()), p.keys.end());
        p.eq = true;
        p.exact = true;
        return true;
    }
    int bracket = -100;
    bool has_lo = false, has_hi = false;
    for (const auto& op : ops) {
        bool lower = op.kind == OpKind::Gt || op.kind == OpKind::Gte;
        bool upper = op.kind == OpKind::Lt || op.kind == OpKind::Lte;
        // Any operator other than the four comparisons makes the whole condition unfit for a
        // range.
        if ((!lower && !upper) || !indexable(op.value)) return false;
        int b = canonical_type(op.value.value_type);
        if (bracket != -100 && b != bracket) return false;
        bracket = b;
        std::string k = enc(op.value);
        if (lower) {
            bool incl = op.kind == OpKind::Gte;
            // Several lower bounds merge into the highest, and on equal keys the exclusive one is
            // stricter. This relies on keys sorting in the same order as the values they encode.
            if (!has_lo || k > p.lo || (k == p.lo && !incl)) {
                p.lo = k;
                p.lo_incl = incl;
            }
            has_lo = true;
        } else {
            bool incl = op.kind == OpKind::Lte;
            if (!has_hi || k < p.hi || (k == p.hi && !incl)) {
                p.hi = k;
                p.hi_incl = incl;
            }
            has_hi = true;
        }
    }
    if (bracket == -100) return false;
    std::string type_byte(1, static_cast<char>(bracket + 2));
    // A condition with only an upper bound must not reach the keys of lower types, so the range
    // starts at the type's own first byte.
    if (!has_lo) {
        p.lo = type_byte;
        p.lo_incl = true;
    }
    if (!has_hi || (ix->multikey && has_lo)) {
        // An array may satisfy each bound with a different element: keep one side only.
        p.hi = std::string(1, static_cast<char>(bracket + 3));
        p.hi_incl = false;
    }
    // For an array holding 1 and 9, a $gte 3 is met by 9 and an $lte 5 by 1, though no single
    // element meets both. Such a record has to be judged by the filter.
    p.exact = !(ix->multikey && has_lo && has_hi);
    return true;
}

// The table name becomes part of the statement text, while both key bounds remain placeholders, lo
// first and hi second.
std::string range_sql(const std::string& table, bool lo_incl, bool hi_incl, const char* tail) {
    return std::string("SELECT rid FROM ") + table + " WHERE key " + (lo_incl ? ">=" : ">") +
           " ? AND key " + (hi_incl ? "<=" : "<") + " ?" + tail;
}

// Runs the lookup and returns each record once in ascending order, whatever order the index gave.
// An array with several elements in the range would otherwise appear more than once.
std::vector<int64_t> fetch_rids(Conn& c, const Pred& p) {
    std::vector<int64_t> out;
    if (p.eq) {
        Stmt s(c, "SELECT rid FROM " + p.ix->table + " WHERE key=?");
        for (const auto& k : p.keys) {
            s.bind(1, k);
            while (s.step()) out.push_back(s.int64(0));
            s.reset();
        }
    } else {
        Stmt s(c, range_sql(p.ix->table, p.lo_incl, p.hi_incl, ""));
        s.bind(1, p.lo).bind(2, p.hi);
        while (s.step()) out.push_back(s.int64(0));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The outcome of the index lookups. An inactive restriction says nothing about the records, which
// differs from an active one with an empty list, where no record can match. covered has one flag
// for each conjunct.
struct Restriction {
    bool active = false;
    std::vector<int64_t> rids;  // sorted
    std::vector<bool> covered;
    // Refers to an element of preds, so both belong to the same object and preds must stay
    // unchanged after this is set.
    const Pred* sort_range = nullptr;
    std::vector<Pred> preds;
};

// Picks the index conditions of the top-level conjunction and intersects their records.
Restriction restrict_by_indexes(Conn& c, const CollInfo& coll, const Matcher& m,
                                const IndexInfo* sort_ix) {
    Restriction r;
    const auto& conj = m.conjuncts();
    r.covered.assign(conj.size(), false);
    for (size_t i = 0; i < conj.size(); ++i) {
        // Conditions such as $or have no single path, so no index is sought for them and they stay
        // uncovered.
        if (conj[i].kind != Node::Field) continue;
        const IndexInfo* ix = coll.index_on(conj[i].path);
        if (!ix) continue;
        Pred p;
        p.conj = i;
        if (classify(conj[i], ix, p)) r.preds.push_back(std::move(p));
    }
    std::vector<const Pred*> use;
    for (const auto& p : r.preds) {
        if (!p.eq) continue;
        use.push_back(&p);
    }
    // A condition with fewer keys needs fewer lookups, so a plain equality is taken ahead of a
    // long $in.
    std::sort(use.begin(), use.end(),
              [](const Pred* a, const Pred* b) { return a->keys.size() < b->keys.size(); });
    if (use.size() > 3) use.resize(3);
    bool range_used = false;
    for (const auto& p : r.preds) {
        if (p.eq) continue;
        // With a usable sort index the range on that field narrows the walk in plan instead of
        // being fetched here. It stays uncovered until plan decides to walk.
        if (sort_ix && p.ix == sort_ix && !sort_ix->sparse) {
            r.sort_range = &p;
        } else if (!range_used) {
            use.push_back(&p);
            range_used = true;
        }
    }
    for (const Pred* p : use) {
        auto rids = fetch_rids(c, *p);
        // The first list is taken as it is. Intersecting it with the empty initial list would lose
        // every record.
        if (!r.active) {
            r.rids = std::move(rids);
            r.active = true;
        } else {
            std::vector<int64_t> both;
            std::set_intersection(r.rids.begin(), r.rids.end(), rids.begin(), rids.end(),
                                  std::back_inserter(both));
            r.rids = std::move(both);
        }
        if (p->exact) r.covered[p->conj] = true;
    }
    return r;
}

// An empty filter has no conjuncts and so leaves nothing to test.
bool any_residual(const std::vector<bool>& covered) {
    return std::find(covered.begin(), covered.end(), false) != covered.end();
}

void apply_skip_limit(std::vector<int64_t>& rids, int64_t skip, int64_t limit) {
    if (skip > 0) {
        // The skip is clamped to the list size, as erasing past the end would be undefined
        // behaviour.
        rids.erase(rids.begin(), rids.begin() + std::min<int64_t>(skip, rids.size()));
    }
    if (limit > 0 && static_cast<int64_t>(rids.size()) > limit) rids.resize(limit);
}

}  // namespace

// Chooses between walking the sort field's index, sorting in memory and plain record order. The
// residual flag of the result splits the work: when false the ids are final, when true the caller
// filters with covered first and then applies skip and limit.
Plan Engine::Impl::plan(Conn& c, const CollInfo& coll, const Matcher& m, const SortSpec& sort,
                        int64_t skip, int64_t limit) {
    Plan out;
    const IndexInfo* sort_ix = nullptr;
    if (sort.keys.size() == 1) {
        sort_ix = coll.index_on(sort.keys[0].first);
        // Documents without the field may be missing from a sparse index, so it cannot supply a
        // complete order.
        if (sort_ix && sort_ix->sparse) sort_ix = nullptr;
    }
    Restriction r = restrict_by_indexes(c, coll, m, sort_ix);
    // With few candidates, loading and sorting them is cheaper than stepping through an index that
    // mostly lists other records. Without an active restriction the walk is used whenever the sort
    // index exists.
    bool walk = !sort.empty() && sort_ix && !(r.active && r.rids.size() <= kSmallCandidateSet);
    // The range on the sort field is only applied by the index walk; otherwise the filter tests it.
    if (walk && r.sort_range && r.sort_range->exact) r.covered[r.sort_range->conj] = true;
    out.covered = r.covered;
    bool residual = any_residual(r.covered);
    auto doc_matches = [&](int64_t rid) { return stored_matches(c, coll, rid, m, r.covered); };

    if (walk) {
        // Walk the sort field's index in order, keeping the candidates.
        bool desc = sort.keys[0].second < 0;
        std::string lo(1, '\0'), hi(16, '\xff');
        bool lo_incl = true, hi_incl = true;
        // Starting and ending the walk at the range limits avoids reading entries the filter would
        // refuse.
        if (r.sort_range) {
            lo = r.sort_range->lo;
            hi = r.sort_range->hi;
            lo_incl = r.sort_range->lo_incl;
            hi_incl = r.sort_range->hi_incl;
        }
        const char* order = sort_ix->unique
                                ? (desc ? " ORDER BY key DESC" : " ORDER BY key")
                                : (desc ? " ORDER BY key DESC, rid DESC" : " ORDER BY key, rid");
        Stmt s(c, range_sql(sort_ix->table, lo_incl, hi_incl, order));
        s.bind(1, lo).bind(2, hi);
        std::unordered_set<int64_t> seen;
        bool multikey = sort_ix->multikey;
        int64_t to_skip = skip;
        while (s.step()) {
            int64_t rid = s.int64(0);
            // Here the index gives the order and the candidate list the membership; the list is
            // sorted, which binary_search needs.
            if (r.active && !std::binary_search(r.rids.begin(), r.rids.end(), rid)) continue;
            // An array contributes one entry per element, so the same rid can return later in the
            // walk and must not be listed or skipped twice.
            if (multikey && !seen.insert(rid).second) continue;
            if (residual) {
                if (limit <= 0) {
                    out.rids.push_back(rid);  // the cursor filters as it goes
                    continue;
                }
                if (!doc_matches(rid)) continue;
            }
            // Skipped records have passed every test by now, so skip 2 drops two real matches and
            // not just two index entries.
            if (to_skip > 0) {
                --to_skip;
                continue;
            }
            out.rids.push_back(rid);
            if (limit > 0 && static_cast<int64_t>(out.rids.size()) >= limit) break;
        }
        // With a limit, filter, skip and limit were all applied during the walk, so nothing is
        // left for the caller.
        out.residual = residual && limit <= 0;
        return out;
    }

    std::vector<int64_t> candidates;
    if (r.active) {
        candidates = std::move(r.rids);
    } else {
        Stmt s(c, "SELECT rid FROM " + coll.table + " ORDER BY rid");
        while (s.step()) candidates.push_back(s.int64(0));
    }
    if (sort.empty()) {
        out.rids = std::move(candidates);
        out.residual = residual;
        // When conditions remain, skip and limit have to wait until the caller has removed the
        // records that do not match.
        if (!residual) apply_skip_limit(out.rids, skip, limit);
        return out;
    }
    // In-memory sort over the candidates' sort keys.
    std::vector<std::pair<std::string, int64_t>> keyed;
    Doc d;
    for (int64_t rid : candidates) {
        // A record that cannot be loaded is left out of the result.
        if (!load(c, coll, rid, d)) continue;
        if (residual && !m.matches_except(d.view(), r.covered)) continue;
        // The comparison below is plain ascending, so the sort direction has to be part of the key
        // already. The document is not kept, only its key and rid.
        keyed.emplace_back(sort_key(d.view(), sort), rid);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, rid] : keyed) out.rids.push_back(rid);
    apply_skip_limit(out.rids, skip, limit);
    return out;
}

// Counts without fetching documents where it can. If the indexes settle all conditions the
// candidate list is the answer; if they only narrow it, each candidate is tested; with no index
// the whole table is read.
int64_t Engine::Impl::count(Conn& c, const CollInfo& coll, const Matcher& m, int64_t skip,
                            int64_t limit) {
    int64_t n = 0;
    if (m.empty()) {
        Stmt s(c, "SELECT count(*) FROM " + coll.table);
        if (s.step()) n = s.int64(0);
    } else {
        Restriction r = restrict_by_indexes(c, coll, m, nullptr);
        bool residual = any_residual(r.covered);
        if (r.active && !residual) {
            n = static_cast<int64_t>(r.rids.size());
        } else if (r.active) {
            for (int64_t rid : r.rids) {
                if (stored_matches(c, coll, rid, m, r.covered)) ++n;
            }
        } else {
            Stmt s(c, "SELECT doc FROM " + coll.table);
            while (s.step()) {
                auto b = s.blob(0);
                bson_t d;
                ++docs_read;
                if (bson_init_static(&d, reinterpret_cast<const uint8_t*>(b.data()), b.size()) &&
                    m.matches(&d)) {
                    ++n;
                }
            }
        }
    }
    // Skip is taken off before the limit applies: 8 matches with skip 6 and limit 5 give 2, and a
    // skip of 20 gives 0.
    n = std::max<int64_t>(0, n - std::max<int64_t>(0, skip));
    if (limit > 0) n = std::min(n, limit);
    return n;
}

// Gives final record ids in plan order. If the plan is not residual its list is returned as it is,
// limit included.
std::vector<int64_t> Engine::Impl::matching(Conn& c, const CollInfo& coll, const Matcher& m,
                                            int64_t limit) {
    Plan p = plan(c, coll, m, SortSpec{}, 0, limit);
    if (!p.residual) return p.rids;
    std::vector<int64_t> out;
    for (int64_t rid : p.rids) {
        if (!stored_matches(c, coll, rid, m, p.covered)) continue;
        out.push_back(rid);
        if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    }
    return out;
}

// Appends up to max_docs documents to out and returns true when the cursor has nothing left. It
// changes the cursor's position, skip and limit, so a shared cursor has to be locked by the
// caller. With max_docs 0 it reads nothing and just reports whether the cursor is finished.
bool Engine::Impl::next_batch(Conn& c, Cursor& cur, int64_t max_docs, std::vector<Doc>& out) {
    size_t bytes = 0;
    std::shared_ptr<CollInfo> coll_info;
    if (!cur.materialized) {
        coll_info = coll(cur.db, cur.coll);
        // The id is compared as well as the name: a collection created again under the same name
        // has other records, and the saved rids would point at the wrong ones.
        if (!coll_info || coll_info->id != cur.coll_id) return true;  // dropped meanwhile
    }
    while (static_cast<int64_t>(out.size()) < max_docs && bytes < kBatchBytes) {
        if (cur.materialized) {
            if (cur.pos >= cur.docs.size()) break;
            Doc& d = cur.docs[cur.pos++];
            bytes += d.size();
            // Materialized documents are moved out, so each can be delivered once only.
            out.push_back(std::move(d));
            continue;
        }
        if (cur.limit == 0 || cur.pos >= cur.rids.size()) break;
        Doc d;
        // The position moves on even when the record has gone since the plan was made, so a
        // deleted document is passed over silently.
        if (!load(c, *coll_info, cur.rids[cur.pos++], d)) continue;
        if (cur.matcher && !cur.matcher->matches_except(d.view(), cur.covered)) continue;
        // Skip counts documents that passed the filter, and it carries over from one batch to the
        // next.
        if (cur.skip > 0) {
            --cur.skip;
            continue;
        }
        // Projection comes after the filter, which may need fields the projection removes. The
        // byte count uses the smaller, projected document.
        if (cur.projection) d = cur.projection->apply(d.view());
        bytes += d.size();
        out.push_back(std::move(d));
        // The limit counts down to 0, which means finished; a negative value means no limit and is
        // never changed.
        if (cur.limit > 0) --cur.limit;
    }
    if (cur.materialized) return cur.pos >= cur.docs.size();
    // Records still waiting may all fail the filter, so false promises another call but not
    // another document.
    return cur.limit == 0 || cur.pos >= cur.rids.size();
}

// Stores the cursor under a new random id and returns it. Idle cursors are removed here under the
// same lock, so no separate cleanup thread is needed for them.
int64_t Engine::Impl::register_cursor(std::shared_ptr<Cursor> cur) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lk(cursor_mu);
    auto now = std::chrono::steady_clock::now();
    for (auto it = cursors.begin(); it != cursors.end();) {
        if (now - it->second->last_used > kCursorIdle) {
            it = cursors.erase(it);
        } else {
            ++it;
        }
    }
    int64_t id;
    do {
        // The shift clears the sign bit, so ids are never negative. Zero is drawn again because
        // replies use it to say that no cursor is open, and so is an id already in use.
        id = static_cast<int64_t>(rng() >> 1);
    } while (id == 0 || cursors.count(id));
    cur->id = id;
    cur->last_used = now;
    cursors[id] = std::move(cur);
    return id;
}

// Checks the arguments, plans the query and returns the first batch. A cursor is registered only
// when something is left and the client did not ask for a single batch.
void Engine::Impl::cmd_find(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "find");
    bson_t filter, proj;
    bool has_filter = doc_arg(cmd, "find", "filter", &filter);
    bool has_proj = doc_arg(cmd, "find", "projection", &proj);
    SortSpec sort;
    bson_value_t sv;
    if (find_field(cmd, "sort", &sv) && sv.value_type != BSON_TYPE_NULL) {
        bson_t sd;
        // An empty sort document means no sort and is not handed to the parser.
        if (sv.value_type == BSON_TYPE_DOCUMENT && doc_of(sv, &sd) && bson_count_keys(&sd) == 0) {
        } else {
            sort = SortSpec::parse(sv);
        }
    }
    int64_t skip = int_arg(cmd, "find", "skip", 0);
    int64_t limit = int_arg(cmd, "find", "limit", 0);
    int64_t batch_size = int_arg(cmd, "find", "batchSize", -1);
    bool single_batch = bool_arg(cmd, "find", "singleBatch", false);
    if (skip < 0) {
        fail(51024, "Location51024",
             "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(skip) + "'");
    }
    // The default of -1 means absent, so the field is looked up again to tell a missing batchSize
    // from a negative one sent by the client.
    if (find_field(cmd, "batchSize", &sv) && batch_size < 0) {
        fail(51024, "Location51024",
             "BSON field 'batchSize' value must be >= 0, actual value '" +
                 std::to_string(batch_size) + "'");
    }
    if (limit < 0) {
        // A negative limit asks for one batch of that many.
        limit = limit == INT64_MIN ? INT64_MAX : -limit;
        single_batch = true;
    }
    BsonBuf empty;
    auto matcher = std::make_shared<Matcher>(has_filter ? &filter : empty.get());
    auto projection = has_proj ? std::make_shared<Projection>(&proj, false) : nullptr;
    if (projection && projection->empty()) projection.reset();
    const std::string ns = db + "." + name;

    Impl::ReadScope rs(*this);
    auto c = coll(db, name);
    if (!c) {
        // A missing collection is not an error for a find: the reply is an empty batch with cursor
        // id 0.
        append_cursor(reply, 0, ns, {}, true);
        return;
    }
    Plan p = plan(*rs.conn, *c, *matcher, sort, skip, limit);
    auto cur = std::make_shared<Cursor>();
    cur->db = db;
    cur->coll = name;
    cur->ns = ns;
    cur->coll_id = c->id;
    cur->rids = std::move(p.rids);
    // Only a residual plan passes the filter, skip and limit on to the cursor. In the other case
    // plan has already used them, and setting them again would skip and limit twice.
    if (p.residual) {
        cur->matcher = matcher;
        cur->covered = p.covered;
        cur->skip = skip;
        // The command's 0 means no limit, but next_batch takes 0 as finished, so it is turned into
        // -1.
        cur->limit = limit > 0 ? limit : -1;
    }
    cur->projection = projection;
    int64_t first = batch_size >= 0 ? batch_size : kDefaultFirstBatch;
    // The first batch never asks for more than the limit: a limit of 20 without batchSize gives 20
    // rather than 101.
    if (limit > 0 && (batch_size < 0 || limit < first)) first = std::min(first, limit);
    // A single batch has to hold the whole limit, since no getMore can follow: a limit of 500 asks
    // for 500 and not 101. The byte cap in next_batch still applies.
    if (single_batch && limit > 0 && batch_size < 0) first = limit;
    std::vector<Doc> batch;
    bool done = next_batch(*rs.conn, *cur, first, batch);
    int64_t id = 0;
    if (!done && !single_batch) id = register_cursor(cur);
    append_cursor(reply, id, ns, batch, true);
}

// Continues a registered cursor. The map lock is held only to find or erase the entry, while the
// cursor's own lock covers the reading, so a slow batch does not hold up other cursors.
void Engine::Impl::cmd_get_more(const std::string& db, const bson_t* cmd, bson_t* reply) {
    bson_iter_t it;
    bson_iter_init(&it, cmd);
    // The command's first element carries the cursor id, so it is read by position.
    bson_iter_next(&it);
    int64_t id = 0;
    if (!number_as_int64(value_of(it), &id)) {
        type_mismatch(std::string("BSON field 'getMore.getMore' is the wrong type '") +
                      type_name(bson_iter_type(&it)) + "', expected type 'long'");
    }
    bson_value_t cv;
    if (!find_field(cmd, "collection", &cv)) {
        fail(40414, "Location40414",
             "BSON field 'getMore.collection' is missing but a required field");
    }
    if (cv.value_type != BSON_TYPE_UTF8) {
        wrong_type("getMore", "collection", cv.value_type, "string");
    }
    int64_t batch_size = int_arg(cmd, "getMore", "batchSize", 0);
    if (batch_size < 0) {
        fail(51024, "Location51024",
             "BSON field 'batchSize' value must be >= 0, actual value '" +
                 std::to_string(batch_size) + "'");
    }
    const std::string ns = db + "." + std::string(cv.value.v_utf8.str, cv.value.v_utf8.len);
    std::shared_ptr<Cursor> cur;
    {
        std::lock_guard lk(cursor_mu);
        auto found = cursors.find(id);
        // The shared pointer keeps the cursor alive if killCursors removes it from the map while
        // this batch is being read.
        if (found != cursors.end()) cur = found->second;
    }
    if (!cur) fail(43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
    // A cursor answers only under the namespace it was opened on, so knowing an id does not open
    // it through another collection.
    if (cur->ns != ns) {
        fail(13, "Unauthorized",
             "Requested getMore on namespace '" + ns +
                 "', but cursor belongs to a different namespace " + cur->ns);
    }
    // A second getMore on the same cursor fails at once instead of waiting, since both would
    // advance the same position. The lock is declared after cur and so is released before the
    // cursor can be destroyed.
    std::unique_lock cl(cur->mu, std::try_to_lock);
    if (!cl.owns_lock())
        fail(292, "CursorInUse", "cursor id " + std::to_string(id) + " is already in use");
    std::vector<Doc> batch;
    bool done;
    {
        Impl::ReadScope rs(*this);
        // Without a batchSize the number of documents is unlimited and only the byte cap ends the
        // batch.
        done = next_batch(*rs.conn, *cur, batch_size > 0 ? batch_size : INT64_MAX, batch);
    }
    cur->last_used = std::chrono::steady_clock::now();
    // A finished cursor is removed at once and the reply carries id 0, which tells the client to
    // stop asking.
    if (done) {
        std::lock_guard lk(cursor_mu);
        cursors.erase(id);
    }
    append_cursor(reply, done ? 0 : id, ns, batch, false);
}

// Removes cursors from the map and reports each id as killed or not found. A getMore still running
// on one of them can finish, because it holds its own reference.
void Engine::Impl::cmd_kill_cursors(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "killCursors");
    bson_value_t v;
    if (!find_field(cmd, "cursors", &v)) {
        fail(40414, "Location40414",
             "BSON field 'killCursors.cursors' is missing but a required field");
    }
    if (v.value_type != BSON_TYPE_ARRAY)
        wrong_type("killCursors", "cursors", v.value_type, "array");
    bson_t arr;
    doc_of(v, &arr);
    BsonBuf killed, not_found;
    int nk = 0, nn = 0;
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    const std::string ns = db + "." + name;
    while (bson_iter_next(&it)) {
        int64_t id = 0;
        if (!number_as_int64(value_of(it), &id)) {
            type_mismatch("BSON field 'killCursors.cursors' must hold longs");
        }
        bool found = false;
        {
            std::lock_guard lk(cursor_mu);
            auto f = cursors.find(id);
            // A cursor of another collection is left alone and reported as not found.
            if (f != cursors.end() && f->second->ns == ns) {
                cursors.erase(f);
                found = true;
            }
        }
        // Each array numbers its own elements: for ids 7, 8 and 9 with 8 unknown, 7 and 9 get the
        // keys 0 and 1 in the killed array and 8 gets key 0 in the other.
        std::string k = std::to_string(found ? nk++ : nn++);
        BSON_APPEND_INT64(found ? killed.get() : not_found.get(), k.c_str(), id);
    }
    BSON_APPEND_ARRAY(reply, "cursorsKilled", killed.get());
    BSON_APPEND_ARRAY(reply, "cursorsNotFound", not_found.get());
    // Both remaining arrays are sent empty, since each id was put in one of the two above.
    BsonBuf none;
    BSON_APPEND_ARRAY(reply, "cursorsAlive", none.get());
    BSON_APPEND_ARRAY(reply, "cursorsUnknown", none.get());
}

void Engine::Impl::cmd_count(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "count");
    bson_t query;
    bool has_query = doc_arg(cmd, "count", "query", &query);
    int64_t skip = int_arg(cmd, "count", "skip", 0);
    int64_t limit = int_arg(cmd, "count", "limit", 0);
    if (skip < 0) {
        fail(51024, "Location51024",
             "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(skip) + "'");
    }
    if (limit < 0) limit = -limit;
    BsonBuf empty;
    Matcher m(has_query ? &query : empty.get());
    Impl::ReadScope rs(*this);
    auto c = coll(db, name);
    // A missing collection counts as zero.
    int64_t n = c ? count(*rs.conn, *c, m, skip, limit) : 0;
    // The number is sent as int32 while it fits and as int64 from 2147483648 on.
    if (n <= INT32_MAX) {
        BSON_APPEND_INT32(reply, "n", static_cast<int32_t>(n));
    } else {
        BSON_APPEND_INT64(reply, "n", n);
    }
}

// ---------------------------------------------------------------- aggregation

namespace {

// One pipeline step. A bson_value_t does not free or own anything by itself, so the bytes behind
// spec must outlive the stage.
struct Stage {
    std::string name;
    bson_value_t spec;
};

// Uses the smallest integer type that holds n: 5 becomes an int32, 3000000000 an int64.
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

// True when the expression is the same for every document. A string starting with a dollar sign is
// a field reference. Documents and arrays are refused outright, since they may contain references.
bool is_constant_expr(const bson_value_t& v) {
    if (v.value_type == BSON_TYPE_UTF8) {
        return v.value.v_utf8.len == 0 || v.value.v_utf8.str[0] != '$';
    }
    return v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY;
}

// Reads the number given to $skip or $limit. With positive set 0 is refused, as for $limit;
// without it 0 is allowed, as for $skip.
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

// One output field of a $group: its name, the operator, and the expression evaluated for each
// input document.
struct Accumulator {
    std::string field, op;
    bson_value_t expr{};
};

// Running state of one group. accs runs parallel to the parsed accumulators, so entry i belongs to
// accumulator i.
struct GroupState {
    Val id;
    // Shared by all operators, each of which uses only some fields. Sums are kept both as an
    // integer and as a double, because the result type is known only after the last document.
    struct Acc {
        int64_t isum = 0;
        double dsum = 0;
        bool any_double = false, any_long = false, overflow = false;
        // For $count and $first it counts documents, for $sum and $avg only those with a numeric
        // value.
        int64_t n = 0;
        std::optional<Val> val;  // first, last, min, max
        std::vector<Val> list;
        std::unordered_set<std::string> seen;
    };
    std::vector<Acc> accs;
};

// Adds one document to one accumulator. An empty r means the expression gave no value, which each
// operator treats in its own way. finish turns the state into the output field.
void accumulate(const Accumulator& a, GroupState::Acc& st, const bson_t* doc) {
    if (a.op == "$count") {
        ++st.n;
        return;
    }
    auto r = eval_expr(a.expr, doc);
    if (a.op == "$sum" || a.op == "$avg") {
        if (!r) return;
        bson_value_t v = r->get();
        // Other types are ignored and not counted, so the average of 2, a string and 4 is 6 / 2 =
        // 3.
        if (!is_number(v.value_type)) return;
        ++st.n;
        // The double sum takes in integers too, so it is complete when a double appears later or
        // the integer sum overflows.
        st.dsum += number_as_double(v);
        if (v.value_type == BSON_TYPE_DOUBLE || v.value_type == BSON_TYPE_DECIMAL128) {
            st.any_double = true;
        } else {
            if (v.value_type == BSON_TYPE_INT64) st.any_long = true;
            int64_t x = 0;
            number_as_int64(v, &x);
            // After an overflow isum holds a wrapped value; the flag makes finish use the double
            // sum instead.
            if (__builtin_add_overflow(st.isum, x, &st.isum)) st.overflow = true;
        }
    } else if (a.op == "$first") {
        // The counter and not the stored value marks the first document, so a missing field there
        // gives null and a later document cannot replace it.
        if (st.n++ == 0) st.val = r ? *r : Val(null_value());
    } else if (a.op == "$last") {
        st.val = r ? *r : Val(null_value());
    } else if (a.op == "$min" || a.op == "$max") {
        if (!r) return;
        bson_value_t v = r->get();
        // Null and missing values do not take part, so $min gives null only when no document had a
        // usable value.
        if (v.value_type == BSON_TYPE_NULL || v.value_type == BSON_TYPE_UNDEFINED) return;
        if (!st.val) {
            st.val = *r;
        } else {
            int c = compare_values(v, st.val->get());
            // A strict comparison keeps the earlier of two equal values.
            if ((a.op == "$min" && c < 0) || (a.op == "$max" && c > 0)) st.val = *r;
        }
    } else if (a.op == "$push") {
        if (r) st.list.push_back(*r);
    } else if (a.op == "$addToSet") {
        if (!r) return;
        // The encoded key decides whether a value is new, and the list keeps the values in the
        // order they first appeared.
        if (st.seen.insert(enc(r->get())).second) st.list.push_back(*r);
    }
}

// Writes one accumulator's result under its field name. It only reads the state.
void finish(const Accumulator& a, const GroupState::Acc& st, bson_t* out) {
    const char* f = a.field.c_str();
    if (a.op == "$count") {
        bson_value_t v = int_value(st.n);
        bson_append_value(out, f, -1, &v);
    } else if (a.op == "$sum") {
        if (st.any_double || st.overflow) {
            // One double among the inputs makes the sum a double: 1, 2 and 0.5 give 3.5.
            BSON_APPEND_DOUBLE(out, f, st.dsum);
        } else if (st.any_long || st.isum > INT32_MAX || st.isum < INT32_MIN) {
            BSON_APPEND_INT64(out, f, st.isum);
        } else {
            BSON_APPEND_INT32(out, f, static_cast<int32_t>(st.isum));
        }
    } else if (a.op == "$avg") {
        // No numeric value means no average, so the result is null and a division by zero is
        // avoided.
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
        // Reached by $first, $last, $min and $max; parse_group refuses unknown operators, so no
        // other name gets here.
        bson_value_t v = st.val ? st.val->get() : null_value();
        bson_append_value(out, f, -1, &v);
    }
}

// Turns a $group specification into accumulators and passes the _id expression back through
// id_expr. The values refer to the specification's bytes, which must stay in place while the
// result is used.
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
        // bson_iter_next both checks that there is an element and places the iterator on it for
        // the reads below.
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
    // The _id may stand anywhere among the fields, so its absence is known only after the loop.
    if (!has_id) {
        fail(15955, "Location15955", "a group specification must include an _id");
    }
    return accs;
}

// Groups in one pass: the _id of each document is evaluated, its encoded form finds the group, and
// every accumulator takes the document in. Groups come out in the order they first appeared, and
// empty input gives none.
std::vector<Doc> run_group(const std::vector<Doc>& in, const bson_value_t& spec) {
    bson_value_t id_expr{};
    auto accs = parse_group(spec, id_expr);
    std::vector<GroupState> groups;
    // Maps an encoded _id to a position in groups. Positions stay valid when the vector grows,
    // which pointers would not.
    std::unordered_map<std::string, size_t> index;
    for (const auto& d : in) {
        auto idv = eval_expr(id_expr, d.view());
        // A missing _id value becomes null, so documents without the field share a group with
        // those where it is null.
        Val id = idv ? *idv : Val(null_value());
        std::string key = enc(id.get());
        // The current size is the position the new group gets if the key is fresh; an existing key
        // keeps its old position.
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

// Produces one document per array element, with the array replaced by that element. The
// specification is either the path string itself or a document with a path and options.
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
    // Two characters are the least a path can have, the dollar sign and a name. The sign is cut
    // off below, so $items.tags becomes items.tags.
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
                // v points into root, so root must stay unchanged during the loop and each element
                // gets a copy of its own.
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
        // A value that is not an array passes through as a single document. A missing path, a null
        // or an empty array drops the document unless preserveNullAndEmptyArrays is set.
        bool empty = !v || (v->kind == MNode::Array) ||
                     (v->kind == MNode::Scalar && v->scalar.get().value_type == BSON_TYPE_NULL);
        if (empty && !preserve) continue;
        if (!index_field.empty()) {
            // There is no element number for a document that was not unwound, so the index field
            // is set to null.
            root.set_path(split_path(index_field), MNode::from_value(null_value()));
            out.push_back(root.to_doc());
        } else {
            out.push_back(d);
        }
    }
    return out;
}

// Runs one pipeline stage in memory. It takes the documents by value so that stages can move or
// edit them in place, and its result is the input of the next stage.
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
        // Sorts pairs of key and position, so the documents are moved once, after the order is
        // settled. The stable sort leaves equal keys in input order.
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
        // The skip is capped at the number of documents, which keeps the erase within the vector.
        auto n = static_cast<size_t>(std::min<int64_t>(stage_number(s, false), docs.size()));
        docs.erase(docs.begin(), docs.begin() + n);
        return docs;
    }
    if (s.name == "$limit") {
        auto n = stage_number(s, true);
        // The size is compared first because resize would otherwise add empty documents when there
        // are fewer than n.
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
        // Empty input gives no document at all, not a count of 0.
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
                // Expressions read the unchanged document while results collect in root, so fields
                // of one stage do not see each other. For a document with a = 1, setting a to 2
                // and b to $a gives b = 1.
                auto r = eval_expr(value_of(it), d.view());
                // An expression without a value leaves the field as it was.
                if (r) root.set_path(split_path(bson_iter_key(&it)), MNode::from_value(r->get()));
            }
            d = root.to_doc();
        }
        return docs;
    }
    fail(40324, "Location40324", "Unrecognized pipeline stage name: '" + s.name + "'");
}

}  // namespace

// Runs the leading stages as a planned query, the others in memory, and delivers the result
// through a materialized cursor. All result documents exist before the first batch is sent, so
// later batches need no access to the collection.
void Engine::Impl::cmd_aggregate(const std::string& db, const bson_t* cmd, bson_t* reply) {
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
        // A missing cursor option is an error in any case; a request for explain just gets a more
        // fitting message.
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
        // One key per stage is required, and the iterator is left on it so that its name and value
        // can be read.
        if (bson_count_keys(&sd) != 1 || !bson_iter_init(&s, &sd) || !bson_iter_next(&s)) {
            fail(40323, "Location40323",
                 "A pipeline stage specification object must contain exactly one field.");
        }
        stages.push_back(Stage{bson_iter_key(&s), value_of(s)});
    }

    // Leading $match/$sort/$skip/$limit run as a query; the rest runs in memory.
    size_t i = 0;
    BsonBuf empty;
    // Declared outside the branch because filter_doc may point at it until the matcher is built.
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
    // The stages are accepted only in the order in which plan applies them. In a pipeline of
    // $limit then $skip the limit goes into the query and the skip runs in memory, since swapping
    // them would change the result.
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
                // A double is left out because its sum has to be a double, while this shortcut
                // writes integers only.
                simple = simple && a.op == "$sum" && number_as_int64(a.expr, &k) &&
                         a.expr.value_type != BSON_TYPE_DOUBLE;
            }
            if (simple) {
                int64_t n = count(*rs.conn, *c, m, skip, limit);
                // With no matching documents there is no group, so the result stays empty instead
                // of holding a zero.
                if (n > 0) {
                    BsonBuf b;
                    bson_append_value(b.get(), "_id", 3, &id_expr);
                    for (const auto& a : accs) {
                        int64_t k = 0;
                        number_as_int64(a.expr, &k);
                        bson_value_t v = int_value(n * k);
                        // An int64 constant keeps the result int64, as finish does when it has
                        // seen an int64 input.
                        if (a.expr.value_type == BSON_TYPE_INT64) {
                            v.value_type = BSON_TYPE_INT64;
                            v.value.v_int64 = n * k;
                        }
                        bson_append_value(b.get(), a.field.c_str(), -1, &v);
                    }
                    docs.push_back(b.doc());
                }
                // The group stage has been answered here and must not run again in the loop over
                // the remaining stages.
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
                // The cursor is local and ends before m, so the pointer gets a deleter that does
                // nothing; a normal one would delete an object on the stack.
                cur.matcher = std::shared_ptr<Matcher>(&m, [](Matcher*) {});
                cur.covered = p.covered;
                cur.skip = skip;
                cur.limit = limit > 0 ? limit : -1;
            }
            // Each call stops at the byte cap, so it is repeated until all documents are in docs.
            while (!next_batch(*rs.conn, cur, INT64_MAX, docs)) {
            }
        }
    }
    // The read scope has ended by now, so the in-memory stages do not hold it. They also run for a
    // missing collection, with no documents, and so still check their specifications.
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
    // A batchSize of 0 gives an empty first batch and a registered cursor, unless the pipeline
    // produced no documents.
    int64_t id = done ? 0 : register_cursor(cur);
    append_cursor(reply, id, ns, batch, true);
}

void Engine::Impl::cmd_list_indexes(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "listIndexes");
    Impl::ReadScope rs(*this);
    auto c = coll(db, name);
    // Here a missing collection is an error, whereas a find on it gives an empty result.
    if (!c) fail(26, "NamespaceNotFound", "ns does not exist: " + db + "." + name);
    std::vector<Doc> batch;
    for (const auto& ix : c->indexes) batch.push_back(ix->spec);
    // Everything goes into one batch with id 0, so no getMore follows.
    append_cursor(reply, 0, db + "." + name, batch, true);
}

void Engine::Impl::cmd_list_collections(const std::string& db, const bson_t* cmd, bson_t* reply) {
    bson_t filter;
    BsonBuf empty;
    bool has_filter = doc_arg(cmd, "listCollections", "filter", &filter);
    bool name_only = bool_arg(cmd, "listCollections", "nameOnly", false);
    Matcher m(has_filter ? &filter : empty.get());
    Impl::ReadScope rs(*this);
    std::vector<Doc> batch;
    for (const auto& [key, c] : catalog) {
        if (key.first != db) continue;
        BsonBuf d;
        BSON_APPEND_UTF8(d.get(), "name", c->name.c_str());
        BSON_APPEND_UTF8(d.get(), "type", "collection");
        // With nameOnly these fields are not built, so a filter on them sees them as missing.
        if (!name_only) {
            BsonBuf opts, info;
            BSON_APPEND_DOCUMENT(d.get(), "options", opts.get());
            BSON_APPEND_BOOL(info.get(), "readOnly", false);
            BSON_APPEND_DOCUMENT(d.get(), "info", info.get());
        }
        // The filter is applied to the finished description, so it can use any field shown in the
        // reply.
        if (m.matches(&d.b)) batch.push_back(d.doc());
    }
    append_cursor(reply, 0, db + ".$cmd.listCollections", batch, true);
}

}  // namespace dbs

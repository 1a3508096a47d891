// Query planning: which records a filter selects, in which order, and how many.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine_impl.h"

namespace dbs {

namespace {

// Below this many candidates an in-memory sort beats walking the sort field's index.
const size_t kSmallCandidateSet = 300;

// Values an index can look up exactly.
bool indexable(const bson_value_t& v) {
    // A type missing from this list, or a NaN, keeps its condition out of the indexes, so the
    // filter tests it on the documents instead.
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

// One filter condition turned into an index lookup. With eq set, each entry of keys is looked up;
// otherwise lo and hi bound a single range of the key column. When exact is false the index
// returns too many records, and the condition must be tested again on the documents.
struct Pred {
    const IndexInfo* ix = nullptr;
    // Position of the condition in the matcher's conjunct list, used to tick it off in
    // Restriction::covered.
    size_t conj = 0;
    bool eq = false;
    std::vector<std::string> keys;
    std::string lo, hi;
    bool lo_incl = true, hi_incl = false;
    bool exact = false;
};

// Tries a single equality, then a plain $in, then a set of bounds on one type. On false p may be
// half filled, so the caller has to throw it away, as restrict_by_indexes does.
bool classify(const Node& n, const IndexInfo* ix, Pred& p) {
    p.ix = ix;
    const auto& ops = n.ops;
    if (ops.size() == 1 && ops[0].kind == OpKind::Eq && indexable(ops[0].value)) {
        p.eq = true;
        p.keys.push_back(key_string(ops[0].value));
        p.exact = true;
        return true;
    }
    // An $in that is empty or holds regexes falls through to the bounds loop, which refuses it
    // because it is neither a lower nor an upper bound.
    if (ops.size() == 1 && ops[0].kind == OpKind::In && ops[0].regexes.empty() &&
        !ops[0].list.empty()) {
        for (const auto& v : ops[0].list) {
            if (!indexable(v)) return false;
            p.keys.push_back(key_string(v));
        }
        std::sort(p.keys.begin(), p.keys.end());
        // Repeated values collapse, so an $in of 5, 5 and 7 costs two lookups and keys.size() is a
        // fair measure of cost.
        p.keys.erase(std::unique(p.keys.begin(), p.keys.end()), p.keys.end());
        p.eq = true;
        p.exact = true;
        return true;
    }
    // The value -100 means that no bound has been seen yet; a condition without operators leaves
    // it there and is refused after the loop.
    int bracket = -100;
    bool has_lo = false, has_hi = false;
    for (const auto& op : ops) {
        bool lower = op.kind == OpKind::Gt || op.kind == OpKind::Gte;
        bool upper = op.kind == OpKind::Lt || op.kind == OpKind::Lte;
        if ((!lower && !upper) || !indexable(op.value)) return false;
        int b = canonical_type(op.value.value_type);
        // Bounds on different types do not form one stretch of keys, so such a condition is left
        // to the filter.
        if (bracket != -100 && b != bracket) return false;
        bracket = b;
        std::string k = key_string(op.value);
        if (lower) {
            bool incl = op.kind == OpKind::Gte;
            // The tightest bound wins. A $gte 3 beside a $gt 8 keeps 8; a $gte 5 beside a $gt 5
            // has equal keys, and the exclusive one is kept.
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
    // An open side ends at the edge of the type's own keys, which keeps values of other types out.
    // For bracket 5, lo becomes the byte 7 and hi the byte 8, exclusive.
    std::string type_byte(1, static_cast<char>(bracket + 2));
    if (!has_lo) {
        p.lo = type_byte;
        p.lo_incl = true;
    }
    if (!has_hi || (ix->multikey && has_lo)) {
        // An array may satisfy each bound with a different element: keep one side only.
        p.hi = std::string(1, static_cast<char>(bracket + 3));
        p.hi_incl = false;
    }
    // A range of 3 to 5 on a multikey index is read as everything of that type from 3 up, so the
    // dropped upper bound is left for the filter to test.
    p.exact = !(ix->multikey && has_lo && has_hi);
    return true;
}

// The two placeholders are in the order lo, hi, and callers must bind both. Any ORDER BY goes in
// through tail.
std::string range_sql(const std::string& table, bool lo_incl, bool hi_incl, const char* tail) {
    return std::string("SELECT rid FROM ") + table + " WHERE key " + (lo_incl ? ">=" : ">") +
           " ? AND key " + (hi_incl ? "<=" : "<") + " ?" + tail;
}

// The result must be sorted and unique: set_intersection and binary_search depend on the order,
// and count takes the size of the list as the number of documents. A record can turn up under
// several keys of a multikey index.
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

// ---- the keyword index

[[noreturn]] void damaged_postings(const IndexInfo& ix) {
    fail(1, "InternalError", "damaged keyword index block in " + ix.table);
}

// Documents listed under `gram`, in record order.
std::vector<int64_t> gram_rids(Conn& c, const IndexInfo& ix, const std::string& gram) {
    std::vector<int64_t> out;
    // decode_postings appends, so reading the blocks by their first id is what leaves the whole
    // list sorted for the set operations.
    Stmt s(c, "SELECT first, rids FROM " + ix.table + " WHERE key=? ORDER BY first");
    s.bind(1, gram);
    while (s.step()) {
        if (!decode_postings(s.int64(0), s.blob(1), out)) damaged_postings(ix);
    }
    return out;
}

// How many documents a gram lists, counting no further than about `cap`.
int64_t gram_size(Conn& c, const IndexInfo& ix, const std::string& gram, int64_t cap) {
    // Adds up the per-block counts without decoding any ids. The last block may overshoot: with a
    // cap of 1024, blocks of 1000 and 900 give 1900.
    Stmt s(c, "SELECT n FROM " + ix.table + " WHERE key=?");
    s.bind(1, gram);
    int64_t n = 0;
    while (n < cap && s.step()) n += s.int64(0);
    return n;
}

// Keeps the candidates `gram` lists. A list much longer than the candidates is not read
// whole: only the blocks the candidates fall in.
std::vector<int64_t> narrow(Conn& c, const IndexInfo& ix, const std::string& gram, int64_t size,
                            const std::vector<int64_t>& candidates) {
    std::vector<int64_t> kept;
    kept.reserve(candidates.size());
    // A list of 64000 ids gives 2000 here, so 2500 candidates are merged with the whole list,
    // while 500 candidates look up single blocks.
    if (size / 32 <= static_cast<int64_t>(candidates.size())) {
        const auto listed = gram_rids(c, ix, gram);
        std::set_intersection(candidates.begin(), candidates.end(), listed.begin(), listed.end(),
                              std::back_inserter(kept));
        return kept;
    }
    Stmt s(c, "SELECT first, rids FROM " + ix.table +
                  " WHERE key=? AND first<=? ORDER BY first DESC LIMIT 1");
    std::vector<int64_t> block;
    for (int64_t rid : candidates) {
        // Candidates come in ascending order, so one decoded block serves a run of neighbours, and
        // a new one is fetched only when the id lies outside it.
        if (block.empty() || rid < block.front() || rid > block.back()) {
            block.clear();
            s.bind(1, gram).bind(2, rid);
            if (s.step() && !decode_postings(s.int64(0), s.blob(1), block)) damaged_postings(ix);
            s.reset();
            // No block starts at or before this id, so the gram does not list it.
            if (block.empty()) continue;
        }
        if (std::binary_search(block.begin(), block.end(), rid)) kept.push_back(rid);
    }
    return kept;
}

// Records that may contain every gram: the rarest gram's list, then narrowed by the next
// rarest ones while that still removes candidates. The exact check comes later.
std::vector<int64_t> gram_candidates(Conn& c, const IndexInfo& ix,
                                     const std::vector<std::string>& grams) {
    // Sizes found by growing caps, so a gram in nearly every document is never counted whole.
    std::vector<std::pair<int64_t, const std::string*>> sized;
    int64_t cap = 1024;
    // The cap goes 1024, 8192, 65536 and so on until at least one gram is counted in full, because
    // the rarest gram has to be known before its list is read.
    for (;; cap *= 8) {
        sized.clear();
        bool below = false;
        for (const auto& g : grams) {
            int64_t n = gram_size(c, ix, g, cap);
            sized.emplace_back(n, &g);
            if (n < cap) below = true;
            // A gram that no document has rules out every document, whatever the other grams list.
            if (n == 0) return {};
        }
        if (below || cap > (int64_t(1) << 40)) break;
    }
    std::sort(sized.begin(), sized.end());
    std::vector<int64_t> out = gram_rids(c, ix, *sized[0].second);
    for (size_t g = 1; g < sized.size() && !out.empty(); ++g) {
        // A size at the cap is only a lower bound.
        const int64_t size = sized[g].first < cap ? sized[g].first : INT64_MAX;
        std::vector<int64_t> kept = narrow(c, ix, *sized[g].second, size, out);
        // Another round needs a drop of more than a tenth: 1000 candidates cut to 850 go on, 1000
        // cut to 950 stop. The shorter list is kept either way.
        const bool worth_it = kept.size() * 10 < out.size() * 9;
        out = std::move(kept);
        if (!worth_it) break;
    }
    return out;
}

// Records that may satisfy condition `n`, from a keyword index: a literal $regex on an indexed
// field, an $or of them, or an $and holding one. False when no keyword index can answer.
bool text_candidates(Conn& c, const CollInfo& coll, const Node& n, std::vector<int64_t>& out) {
    // The result is a superset of the matching records, so the caller must still test the
    // condition. out is written only when the answer is true.
    switch (n.kind) {
        case Node::Field: {
            if (n.ops.size() != 1 || n.ops[0].kind != OpKind::Regex ||
                n.ops[0].regexes.size() != 1) {
                return false;
            }
            const IndexInfo* ix = coll.text_index_on(n.path);
            if (!ix) return false;
            const Regex& re = *n.ops[0].regexes[0];
            std::string literal;
            if (!regex_literal(re.pattern(), re.options(), &literal)) return false;
            const auto grams = keyword_grams(literal);
            if (grams.empty()) return false;
            out = gram_candidates(c, *ix, grams);
            // Stored regular expressions match an equal pattern, whatever their text.
            auto other = gram_rids(c, *ix, kNgramOtherKey);
            if (!other.empty()) {
                std::vector<int64_t> both;
                std::set_union(out.begin(), out.end(), other.begin(), other.end(),
                               std::back_inserter(both));
                out = std::move(both);
            }
            return true;
        }
        case Node::Or: {
            std::vector<int64_t> all;
            for (const auto& child : n.children) {
                std::vector<int64_t> one, both;
                // One branch without a keyword index sinks the whole $or, since the records
                // matching only that branch would be missing from the union.
                if (!text_candidates(c, coll, child, one)) return false;
                std::set_union(all.begin(), all.end(), one.begin(), one.end(),
                               std::back_inserter(both));
                all = std::move(both);
            }
            out = std::move(all);
            return true;
        }
        case Node::And:
            for (const auto& child : n.children) {
                // One answerable child is enough, because a record matching the $and must be among
                // that child's candidates.
                if (text_candidates(c, coll, child, out)) return true;
            }
            return false;
        default:
            return false;
    }
}

// What the indexes say about a filter. While active is false rids means nothing and the whole
// collection is the candidate set; when active is true, an empty rids means that no record
// matches.
struct Restriction {
    bool active = false;
    std::vector<int64_t> rids;  // sorted
    std::vector<bool> covered;
    // Points into preds, so preds must not grow once this is set. Moving the struct keeps the
    // pointer good, copying it would not.
    const Pred* sort_range = nullptr;
    std::vector<Pred> preds;
};

// Picks the index conditions of the top-level conjunction and intersects their records.
Restriction restrict_by_indexes(Conn& c, const CollInfo& coll, const Matcher& m,
                                const IndexInfo* sort_ix) {
    Restriction r;
    const auto& conj = m.conjuncts();
    r.covered.assign(conj.size(), false);
    // A keyword narrows to few documents; the other conditions are checked on those rather
    // than read from indexes that may list the whole collection (its one group).
    for (const auto& n : conj) {
        if (text_candidates(c, coll, n, r.rids)) {
            r.active = true;
            // Nothing is marked as covered here, so the keyword condition and all the others are
            // tested on each candidate.
            return r;
        }
    }
    for (size_t i = 0; i < conj.size(); ++i) {
        if (conj[i].kind != Node::Field) continue;
        const IndexInfo* ix = coll.index_on(conj[i].path);
        if (!ix) continue;
        Pred p;
        p.conj = i;
        if (classify(conj[i], ix, p)) r.preds.push_back(std::move(p));
    }
    // Pointers are taken only now that preds is complete; adding to it later could move the
    // elements.
    std::vector<const Pred*> use;
    for (const auto& p : r.preds) {
        if (!p.eq) continue;
        use.push_back(&p);
    }
    std::sort(use.begin(), use.end(),
              [](const Pred* a, const Pred* b) { return a->keys.size() < b->keys.size(); });
    // Equalities with the fewest keys go first and at most three are read. Those left out stay
    // uncovered, so the filter checks them.
    if (use.size() > 3) use.resize(3);
    bool range_used = false;
    for (const auto& p : r.preds) {
        if (p.eq) continue;
        // The range on the sort field is put aside as bounds for the index walk in plan, which
        // saves fetching its records as a separate set.
        if (sort_ix && p.ix == sort_ix && !sort_ix->sparse) {
            r.sort_range = &p;
        } else if (!range_used) {
            use.push_back(&p);
            range_used = true;
        }
    }
    for (const Pred* p : use) {
        auto rids = fetch_rids(c, *p);
        if (!r.active) {
            r.rids = std::move(rids);
            r.active = true;
        } else {
            std::vector<int64_t> both;
            std::set_intersection(r.rids.begin(), r.rids.end(), rids.begin(), rids.end(),
                                  std::back_inserter(both));
            r.rids = std::move(both);
        }
        // Only an exact lookup settles its condition; an inexact one still shrinks the candidate
        // list but leaves its flag false.
        if (p->exact) r.covered[p->conj] = true;
    }
    return r;
}

bool any_residual(const std::vector<bool>& covered) {
    return std::find(covered.begin(), covered.end(), false) != covered.end();
}

// A skip beyond the end empties the list, and a limit of 0 means no limit. Ten records with skip 4
// and limit 3 leave the fifth to the seventh.
void apply_skip_limit(std::vector<int64_t>& rids, int64_t skip, int64_t limit) {
    if (skip > 0) {
        rids.erase(rids.begin(), rids.begin() + std::min<int64_t>(skip, rids.size()));
    }
    if (limit > 0 && static_cast<int64_t>(rids.size()) > limit) rids.resize(limit);
}

}  // namespace

// Returns record ids in result order. When residual is false, skip and limit are already applied
// and the ids are final. When it is true, the caller must test the uncovered conditions on each
// record and then apply skip and limit itself, in that order.
Plan Engine::Impl::plan(Conn& c, const CollInfo& coll, const Matcher& m, const SortSpec& sort,
                        int64_t skip, int64_t limit) {
    Plan out;
    const IndexInfo* sort_ix = nullptr;
    if (sort.keys.size() == 1) {
        sort_ix = coll.index_on(sort.keys[0].first);
        // A sparse index may lack entries for some documents, and walking it would drop them from
        // the result.
        if (sort_ix && sort_ix->sparse) sort_ix = nullptr;
    }
    Restriction r = restrict_by_indexes(c, coll, m, sort_ix);
    // The walk is chosen when the sort index exists and the candidates are many or unknown. With
    // 300 candidates or fewer they are loaded and sorted instead.
    bool walk = !sort.empty() && sort_ix && !(r.active && r.rids.size() <= kSmallCandidateSet);
    // The range on the sort field is only applied by the index walk; otherwise the filter tests it.
    if (walk && r.sort_range && r.sort_range->exact) r.covered[r.sort_range->conj] = true;
    out.covered = r.covered;
    bool residual = any_residual(r.covered);
    auto doc_matches = [&](int64_t rid) { return stored_matches(c, coll, rid, m, r.covered); };

    if (walk) {
        // Walk the sort field's index in order, keeping the candidates.
        bool desc = sort.keys[0].second < 0;
        // Without a range on the sort field these bounds take in the whole index.
        std::string lo(1, '\0'), hi(16, '\xff');
        bool lo_incl = true, hi_incl = true;
        if (r.sort_range) {
            lo = r.sort_range->lo;
            hi = r.sort_range->hi;
            lo_incl = r.sort_range->lo_incl;
            hi_incl = r.sort_range->hi_incl;
        }
        // In a unique index a key belongs to one record, so no tie-break on rid is needed.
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
            if (r.active && !std::binary_search(r.rids.begin(), r.rids.end(), rid)) continue;
            // An array has several entries in a multikey index; the first one met gives the
            // document its place and later ones are dropped.
            if (multikey && !seen.insert(rid).second) continue;
            if (residual) {
                if (limit <= 0) {
                    out.rids.push_back(rid);  // the cursor filters as it goes
                    continue;
                }
                // With a limit the filter runs here, so the walk can stop once enough matches are
                // found. Skip counts matches only, which is why it comes after this test.
                if (!doc_matches(rid)) continue;
            }
            if (to_skip > 0) {
                --to_skip;
                continue;
            }
            out.rids.push_back(rid);
            if (limit > 0 && static_cast<int64_t>(out.rids.size()) >= limit) break;
        }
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
        // Cutting the list before the remaining conditions are tested would count records that do
        // not match.
        if (!residual) apply_skip_limit(out.rids, skip, limit);
        return out;
    }
    // In-memory sort over the candidates' sort keys.
    std::vector<std::pair<std::string, int64_t>> keyed;
    Doc d;
    size_t bytes = 0;
    for (int64_t rid : candidates) {
        if (!load(c, coll, rid, d)) continue;
        if (residual && !m.matches_except(d.view(), r.covered)) continue;
        keyed.emplace_back(sort_key(d.view(), sort), rid);
        // Each entry counts as its key plus 48 bytes, so a 20-byte key adds 68. The documents are
        // not counted, as only the key and the rid are kept.
        bytes += keyed.back().first.size() + 48;
        if (bytes > options.blocking_stage_bytes) {
            fail(292, "QueryExceededMemoryLimitNoDiskUseAllowed",
                 "Sort exceeded memory limit of " + std::to_string(options.blocking_stage_bytes) +
                     " bytes; this server does not sort on disk");
        }
    }
    // Equal keys in record order, in the sort's direction: the order the index walk gives, so a
    // query whose plan changes between two pages neither repeats nor skips a document.
    const bool desc = sort.keys[0].second < 0;
    std::sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return desc ? a.second > b.second : a.second < b.second;
    });
    for (auto& [k, rid] : keyed) out.rids.push_back(rid);
    apply_skip_limit(out.rids, skip, limit);
    return out;
}

// Takes the cheapest source that gives an exact number: the table's row count for an empty filter,
// the size of the candidate list when the indexes settle everything, and otherwise a test of each
// document.
int64_t Engine::Impl::count(Conn& c, const CollInfo& coll, const Matcher& m, int64_t skip,
                            int64_t limit) {
    int64_t n = 0;
    if (m.empty()) {
        Stmt s(c, "SELECT count(*) FROM " + coll.table);
        if (s.step()) n = s.int64(0);
    } else {
        Restriction r = restrict_by_indexes(c, coll, m, nullptr);
        bool residual = any_residual(r.covered);
        // When the indexes leave most of the table, one pass over it in storage order costs
        // less than a lookup per document.
        int64_t highest_rid = 0;
        // The highest rid stands in for the table size. With a highest rid of 1000, 600 candidates
        // lead to a scan (1200 >= 1000) and 400 to single lookups.
        if (r.active && residual) {
            Stmt s(c, "SELECT max(rid) FROM " + coll.table);
            if (s.step()) highest_rid = s.int64(0);
        }
        const bool scan_instead =
            r.active && residual && static_cast<int64_t>(r.rids.size()) * 2 >= highest_rid;
        if (r.active && !residual) {
            n = static_cast<int64_t>(r.rids.size());
        } else if (r.active && !scan_instead) {
            for (int64_t rid : r.rids) {
                if (stored_matches(c, coll, rid, m, r.covered)) ++n;
            }
        } else {
            Stmt s(c, "SELECT doc FROM " + coll.table);
            while (s.step()) {
                auto b = s.blob(0);
                bson_t d;
                ++docs_read;
                // A scan uses no index result, so the full filter is applied rather than just the
                // uncovered conditions.
                if (bson_init_static(&d, reinterpret_cast<const uint8_t*>(b.data()), b.size()) &&
                    m.matches(&d)) {
                    ++n;
                }
            }
        }
    }
    // Ten matches with skip 4 and limit 3 give 6, then 3; a skip larger than the count gives 0.
    n = std::max<int64_t>(0, n - std::max<int64_t>(0, skip));
    if (limit > 0) n = std::min(n, limit);
    return n;
}

// Runs an unsorted plan and finishes the filtering that the plan leaves open, so callers get final
// record ids.
std::vector<int64_t> Engine::Impl::matching(Conn& c, const CollInfo& coll, const Matcher& m,
                                            int64_t limit) {
    Plan p = plan(c, coll, m, SortSpec{}, 0, limit);
    if (!p.residual) return p.rids;
    std::vector<int64_t> out;
    for (int64_t rid : p.rids) {
        if (!stored_matches(c, coll, rid, m, p.covered)) continue;
        out.push_back(rid);
        // plan leaves the limit unapplied when conditions remain, so it is counted here on
        // confirmed matches.
        if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    }
    return out;
}

}  // namespace dbs

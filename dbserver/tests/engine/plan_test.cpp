// The planner's choices (index walk, intersections, in-memory sort) must never change results.
#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "fixture.h"

namespace dbs::test {
namespace {

// Adds nothing to EngineTest; it only gives the planner tests a suite name of their own.
class Planner : public EngineTest {};

// Returns an extended JSON date to splice into a command. The milliseconds go in as a quoted
// $numberLong, so a 64-bit time keeps its full value: date(14400000) gives {"$date":
// {"$numberLong": "14400000"}}.
std::string date(int64_t ms) {
    return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})";
}

// The reported case: a range on the sort field plus an equality on another indexed field.
TEST_F(Planner, RangeOnSortFieldWithGroupEquality) {
    // With an index on each of the two filtered fields the planner has a real choice: walk the
    // times, look up the group, or intersect both.
    ok(R"({"createIndexes": "talk", "indexes": [
        {"key": {"create_time": 1}, "name": "create_time_1"},
        {"key": {"group.group_id": 1}, "name": "group.group_id_1"}]})");
    const int64_t hour = 3600 * 1000;
    // k is the hour itself, so an expected list such as {4, 0} reads directly as times. The four
    // documents share group 7, which makes the time range the only thing that tells them apart.
    for (int h : {0, 4, 8, 12}) {
        ok(R"({"insert": "talk", "documents": [{"k": )" + std::to_string(h) +
           R"(, "group": {"group_id": 7}, "create_time": )" + date(h * hour) + "}]}");
    }
    // Both bounds are inclusive and sit exactly on documents, at hours 0 and 4. Hours 8 and 12
    // satisfy the group alone and would show up if a plan lost the range.
    const std::string q = R"({"group.group_id": 7, "create_time": {"$gte": )" + date(0) +
                          R"(, "$lte": )" + date(4 * hour) + "}}";
    EXPECT_EQ(find_ints(R"({"find": "talk", "filter": )" + q + R"(, "sort": {"create_time": -1}})"),
              (std::vector<int64_t>{4, 0}));
    EXPECT_EQ(find_ints(R"({"find": "talk", "filter": )" + q + R"(, "sort": {"create_time": 1}})"),
              (std::vector<int64_t>{0, 4}));
    EXPECT_EQ(ok(R"({"count": "talk", "query": )" + q + "}").num("n"), 2);
    // The same filter through a pipeline. The limit has to apply after the match: the newest
    // document of the group is hour 12, but the newest inside the range is hour 4.
    Reply agg = ok(R"({"aggregate": "talk", "cursor": {}, "pipeline": [{"$match": )" + q +
                   R"(}, {"$sort": {"create_time": -1}}, {"$limit": 1}]})");
    auto docs = agg.docs("cursor.firstBatch");
    // This must be fatal, because the next line reads docs[0].
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(field_int(docs[0].get(), "k"), 4);
}

// A count whose index restriction keeps most of the table reads the table once instead of
// looking each document up; both ways must count the same, deleted documents left out.
TEST_F(Planner, CountAgreesWhetherTheIndexLeavesFewOrMostDocuments) {
    // Only the group is indexed. The text condition has no index, so it has to be tested on the
    // documents themselves, which is what makes the choice between lookups and one full read
    // matter.
    ok(R"({"createIndexes": "talk", "indexes": [
        {"key": {"group.group_id": 1}, "name": "group.group_id_1"}]})");
    // These two arrays mirror what is stored, indexed by k, and expected() counts from them
    // without asking the engine.
    std::vector<int> group(1000);
    std::vector<bool> word(1000);
    std::string docs;
    for (int i = 0; i < 1000; ++i) {
        // Multiples of ten go to group 2, which gives it 100 documents against 900 in group 1. The
        // first is a selective restriction, the second is not.
        group[i] = i % 10 == 0 ? 2 : 1;  // group 1: nine documents in ten
        word[i] = i % 3 == 0;
        if (!docs.empty()) docs += ",";
        // The mixed case of KeyWord makes the match depend on the regex option i, since the query
        // asks for "keyword".
        docs += R"({"k": )" + std::to_string(i) + R"(, "group": {"group_id": )" +
                std::to_string(group[i]) + R"(}, "text": ")" + (word[i] ? "a KeyWord b" : "plain") +
                R"("})";
    }
    ok(R"({"insert": "talk", "documents": [)" + docs + "]}");
    // Counts the rows of group g that carry the word among k below the given bound. The bound
    // stands for the deletion further down, which removes k from 500 upwards.
    const auto expected = [&](int g, int below) {
        int64_t n = 0;
        for (int i = 0; i < below; ++i) n += group[i] == g && word[i];
        return n;
    };
    const auto count = [&](int g) {
        return ok(R"({"count": "talk", "query": {"group.group_id": )" + std::to_string(g) +
                  R"(, "text": {"$regex": "keyword", "$options": "i"}}})")
            .num("n");
    };
    // By the modulo rules group 2 has the word at multiples of 30, so 34 times below 1000; group 1
    // has the other 300 of the 334 multiples of three.
    for (int g : {1, 2}) EXPECT_EQ(count(g), expected(g, 1000)) << g;
    // The newest half gone: the highest record id no longer says how many are left.
    ok(R"({"delete": "talk", "deletes": [{"q": {"k": {"$gte": 500}}, "limit": 0}]})");
    // Below 500 there are 150 matches for group 1 and 17 for group 2. A deleted document that was
    // still counted would raise these numbers.
    for (int g : {1, 2}) EXPECT_EQ(count(g), expected(g, 500)) << g;
}

// The search pages through a group while the capture adds older topics to it; when the group
// passes 300 topics the plan changes from an in-memory sort to a walk of the create_time index.
// Topics with equal times must keep one order across that change.
TEST_F(Planner, PagingAcrossThePlanChangeNeitherRepeatsNorSkips) {
    // Both indexes are needed for the change of plan: the group index finds a small group to sort,
    // and the create_time index can be walked in sort order for a larger one.
    ok(R"({"createIndexes": "talk", "indexes": [
        {"key": {"create_time": 1}, "name": "create_time_1"},
        {"key": {"group.group_id": 1}, "name": "group.group_id_1"}]})");
    // A fixed seed gives the same shuffles on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // Inserts n documents with consecutive k from first_k, in shuffled order. Insertion order then
    // agrees with neither k nor time, so ties broken differently by the two plans become visible.
    auto insert = [&](int64_t first_k, int n, int group, int64_t time_base) {
        std::vector<int64_t> ks(n);
        for (int i = 0; i < n; ++i) ks[i] = first_k + i;
        std::shuffle(ks.begin(), ks.end(), rng);
        std::string docs;
        for (int64_t k : ks) {
            // Thirty distinct times: about ten topics share each.
            docs += (docs.empty() ? "" : ",") + std::string(R"({"k": )") + std::to_string(k) +
                    R"(, "group": {"group_id": )" + std::to_string(group) +
                    R"(}, "create_time": )" + date(time_base + (k % 30) * 60000) + "}";
        }
        ok(R"({"insert": "talk", "documents": [)" + docs + "]}");
    };
    // These share the times of group 7, so a walk of the time index meets foreign documents
    // between the wanted ones and must pass over them.
    insert(100000, 1000, 8, 1700000000000);  // another, larger group
    // Both directions are tried because the order among equal times has to hold whether the index
    // is walked forwards or backwards.
    for (int dir : {-1, 1}) {
        SCOPED_TRACE(dir < 0 ? "newest first" : "oldest first");
        // Empties group 7 so that the second direction also starts below the threshold; without
        // this it would begin with the 305 documents left by the first.
        run(R"({"delete": "talk", "deletes": [{"q": {"group.group_id": 7}, "limit": 0}]})");
        const int64_t base = 1700000000000;
        insert(0, 295, 7, base);  // under 300: sorted in memory
        std::vector<int64_t> seen;
        const int page = 20;
        // Each page is a separate find with a growing skip, so nothing but a consistent order ties
        // the pages together.
        for (int skip = 0;; skip += page) {
            // Works only because 20 divides 100: the condition is met once, after five pages have
            // been read. The additions lie 41 to 50 minutes before the base or 70 to 79 after it,
            // while the paged times span 29 minutes, so no position already read shifts.
            if (skip == 100) {
                // Ten more topics, beyond the end of the order being paged: 305 now.
                insert(1000, 10, 7, dir < 0 ? base - 3600000 : base + 3600000);
            }
            auto got = find_ints(R"({"find": "talk", "filter": {"group.group_id": 7}, "sort": )"
                                 R"({"create_time": )" +
                                 std::to_string(dir) + R"(}, "skip": )" + std::to_string(skip) +
                                 R"(, "limit": )" + std::to_string(page) + "}");
            seen.insert(seen.end(), got.begin(), got.end());
            // A short page marks the end. With 305 documents there are 15 full pages and a last
            // one of 5, at skip 300.
            if (got.size() < static_cast<size_t>(page)) break;
        }
        // A sorted vector rather than a set, so that a k returned twice stays visible as a repeat.
        std::vector<int64_t> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        std::vector<int64_t> want;
        // The expected k are 0 to 294 from the first insert and 1000 to 1009 from the one made
        // while paging.
        for (int64_t k = 0; k < 295; ++k) want.push_back(k);
        for (int64_t k = 1000; k < 1010; ++k) want.push_back(k);
        EXPECT_EQ(sorted, want) << "repeats or gaps while paging";
    }
}

// The test's own copy of a stored document, on which the predicates below compute the expected
// results. k must equal the row's position in the vector, because results are later looked up as
// rows[k].
struct Row {
    int64_t k, group, owner;
    std::optional<int64_t> ct;  // missing in some documents
    std::vector<std::string> tags;
    bool word;
};

// Every filter shape the program sends, against a small group (in-memory sort) and a big one
// (index walk), with results computed by brute force.
TEST_F(Planner, AgreesWithBruteForce) {
    // Each field used for sorting or ranges has its index, and tags gives a multikey one. The text
    // field has none and can only be tested on the document.
    ok(R"({"createIndexes": "t", "indexes": [
        {"key": {"ct": 1}, "name": "ct_1"}, {"key": {"g.id": 1}, "name": "g.id_1"},
        {"key": {"o": 1}, "name": "o_1"}, {"key": {"tags": 1}, "name": "tags_1"}]})");
    std::mt19937 rng(7);
    const int n = 2000;
    // The times are distinct, one second apart, and shuffled so that time order differs from
    // insertion order.
    std::vector<int64_t> times(n);
    for (int i = 0; i < n; ++i) times[i] = int64_t(i) * 1000 + 1700000000000;
    std::shuffle(times.begin(), times.end(), rng);
    std::vector<Row> rows;
    const char* tag_names[] = {"a", "b", "c"};
    for (int i = 0; i < n; ++i) {
        Row r;
        r.k = i;
        int pick = rng() % 100;
        // About 3 in 100 rows fall in group 7 and 47 in group 8; the rest spread over 9 to 18. A
        // pick of 60, for example, gives group 9.
        r.group = pick < 3 ? 7 : pick < 50 ? 8 : 9 + pick % 10;  // 7 small, 8 large
        r.owner = rng() % 10;
        // Roughly one row in forty has no time. Such rows must fail a range on ct, yet still
        // appear when the sort is on ct without a range.
        if (rng() % 40 != 0) r.ct = times[i];
        // Zero to two tags are drawn with repetition, so a row can hold "a" twice. It must still
        // be returned and counted once.
        for (int t = rng() % 3; t > 0; --t) r.tags.push_back(tag_names[rng() % 3]);
        r.word = rng() % 5 == 0;
        rows.push_back(r);
    }
    // Twenty commands of 100 rows. n has to be a multiple of 100, or the last rows would be
    // expected but not stored.
    for (int b = 0; b < n / 100; ++b) {
        BsonPtr cmd(bson_new());
        BSON_APPEND_UTF8(cmd.get(), "insert", "t");
        bson_t arr;
        BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &arr);
        for (int i = b * 100; i < (b + 1) * 100; ++i) {
            const Row& r = rows[i];
            bson_t d, g, tags;
            // BSON arrays use positions as keys, so the key restarts at "0" in each batch while i
            // runs on.
            std::string key = std::to_string(i - b * 100);
            bson_append_document_begin(&arr, key.c_str(), -1, &d);
            BSON_APPEND_INT64(&d, "k", r.k);
            BSON_APPEND_DOCUMENT_BEGIN(&d, "g", &g);
            BSON_APPEND_INT32(&g, "id", static_cast<int32_t>(r.group));
            bson_append_document_end(&d, &g);
            BSON_APPEND_INT64(&d, "o", r.owner);
            if (r.ct) BSON_APPEND_DATE_TIME(&d, "ct", *r.ct);
            BSON_APPEND_ARRAY_BEGIN(&d, "tags", &tags);
            for (size_t t = 0; t < r.tags.size(); ++t) {
                BSON_APPEND_UTF8(&tags, std::to_string(t).c_str(), r.tags[t].c_str());
            }
            // libbson requires an open child to be closed before its parent is appended to again,
            // so tags must end before txt is added.
            bson_append_array_end(&d, &tags);
            BSON_APPEND_UTF8(&d, "txt", r.word ? "with a KeyWord in it" : "nothing here");
            bson_append_document_end(&arr, &d);
        }
        bson_append_array_end(cmd.get(), &arr);
        ASSERT_TRUE(run(cmd.get()).ok());
    }

    const int64_t t0 = 1700000000000;
    // The inclusive range covers the time slots 300 to 1500, which is 1201 of the 2000, less the
    // rows without a time.
    const int64_t lo = t0 + 300 * 1000, hi = t0 + 1500 * 1000;
    auto in_range = [&](const Row& r) { return r.ct && *r.ct >= lo && *r.ct <= hi; };
    const std::string range = R"({"$gte": )" + date(lo) + R"(, "$lte": )" + date(hi) + "}";
    auto has_tag = [](const Row& r, const char* t) {
        return std::find(r.tags.begin(), r.tags.end(), t) != r.tags.end();
    };

    // One query in two forms. The filter text and pred must express the same condition, since pred
    // is the reference for the result. A skip or limit of 0 means none, and with an empty sort
    // field neither is sent.
    struct Case {
        const char* name;
        std::string filter;
        std::function<bool(const Row&)> pred;
        const char* sort_field;  // "ct", "o" or "" for none
        int dir;
        int64_t skip, limit;
    };
    // The predicates capture the local helpers by reference, so this vector must not outlive them.
    const std::vector<Case> cases = {
        {"small group, range on sort field", R"({"g.id": 7, "ct": )" + range + "}",
         [&](const Row& r) { return r.group == 7 && in_range(r); }, "ct", -1, 0, 0},
        {"small group, range on sort field, page", R"({"g.id": 7, "ct": )" + range + "}",
         [&](const Row& r) { return r.group == 7 && in_range(r); }, "ct", 1, 2, 5},
        {"large group, range on sort field", R"({"g.id": 8, "ct": )" + range + "}",
         [&](const Row& r) { return r.group == 8 && in_range(r); }, "ct", -1, 0, 0},
        {"large group, range on sort field, page", R"({"g.id": 8, "ct": )" + range + "}",
         [&](const Row& r) { return r.group == 8 && in_range(r); }, "ct", 1, 30, 10},
        {"range on sort field only", R"({"ct": {"$gt": )" + date(hi) + "}}",
         [&](const Row& r) { return r.ct && *r.ct > hi; }, "ct", -1, 3, 10},
        {"no filter, sort walks whole index", "{}", [](const Row&) { return true; }, "ct", 1, 0,
         60},
        {"$in on group plus range", R"({"g.id": {"$in": [7, 9]}, "ct": )" + range + "}",
         [&](const Row& r) { return (r.group == 7 || r.group == 9) && in_range(r); }, "ct", -1, 0,
         0},
        {"$in on the sort field",
         R"({"ct": {"$in": [)" + date(t0 + 5000) + "," + date(t0 + 9000) + "," +
             date(t0 + 1999000) + "]}}",
         [&](const Row& r) {
             // These are slots 5, 9 and 1999, the last being the largest time there is. Times are
             // distinct, so at most three rows can match.
             return r.ct && (*r.ct == t0 + 5000 || *r.ct == t0 + 9000 || *r.ct == t0 + 1999000);
         },
         "ct", -1, 0, 0},
        {"$or residual in large group",
         R"({"g.id": 8, "$or": [{"txt": {"$regex": "keyword", "$options": "i"}}, {"o": 3}]})",
         [](const Row& r) { return r.group == 8 && (r.word || r.owner == 3); }, "ct", -1, 5, 10},
        {"$or residual, no limit",
         R"({"g.id": 8, "$or": [{"txt": {"$regex": "keyword", "$options": "i"}}, {"o": 3}]})",
         [](const Row& r) { return r.group == 8 && (r.word || r.owner == 3); }, "ct", 1, 7, 0},
        {"$or with range on sort field",
         R"({"$or": [{"g.id": 7}, {"o": 1}], "ct": {"$lte": )" + date(hi) + "}}",
         [&](const Row& r) { return (r.group == 7 || r.owner == 1) && r.ct && *r.ct <= hi; }, "ct",
         -1, 0, 20},
        {"range on another field and on the sort field",
         R"({"o": {"$gte": 2, "$lte": 5}, "ct": {"$lt": )" + date(hi) + "}}",
         [&](const Row& r) { return r.owner >= 2 && r.owner <= 5 && r.ct && *r.ct < hi; }, "ct", 1,
         0, 0},
        {"two ranges in a small group",
         R"({"g.id": 7, "o": {"$gte": 2, "$lte": 5}, "ct": {"$lt": )" + date(hi) + "}}",
         [&](const Row& r) {
             return r.group == 7 && r.owner >= 2 && r.owner <= 5 && r.ct && *r.ct < hi;
         },
         "ct", 1, 0, 0},
        {"multikey equality plus range", R"({"tags": "a", "ct": )" + range + "}",
         [&](const Row& r) { return has_tag(r, "a") && in_range(r); }, "ct", -1, 0, 25},
        {"sort on another field with range", R"({"g.id": 8, "ct": )" + range + "}",
         [&](const Row& r) { return r.group == 8 && in_range(r); }, "o", -1, 0, 0},
        {"$in on the sort field with range",
         R"({"o": {"$in": [1, 2]}, "ct": {"$gte": )" + date(lo) + "}}",
         [&](const Row& r) { return (r.owner == 1 || r.owner == 2) && r.ct && *r.ct >= lo; }, "o",
         1, 4, 15},
        {"range, no sort", R"({"g.id": 8, "ct": )" + range + "}",
         [&](const Row& r) { return r.group == 8 && in_range(r); }, "", 1, 0, 0},
        {"small group range, no sort", R"({"g.id": 7, "ct": )" + range + "}",
         [&](const Row& r) { return r.group == 7 && in_range(r); }, "", 1, 0, 0},
    };

    // Maps a row to the value it sorts by. A missing time becomes INT64_MIN, below the stored
    // times, to imitate its place in BSON order.
    auto sort_value = [](const Row& r, const std::string& f) -> int64_t {
        if (f == "o") return r.owner;
        return r.ct ? *r.ct : INT64_MIN;  // missing sorts first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> want;
        for (const auto& r : rows) {
            if (c.pred(r)) want.push_back(r);
        }
        // Taken before skip and limit shorten the list, because the count command below is sent
        // without them.
        const size_t matched = want.size();
        // An empty expectation would let a plan that returns nothing pass unnoticed.
        ASSERT_GT(matched, 0u) << "the case must select something";
        std::string sort_f = c.sort_field;
        // The batch size exceeds the 2000 stored documents, so it cannot cut a result short.
        std::string cmd = R"({"find": "t", "filter": )" + c.filter + R"(, "batchSize": 5000)";
        if (!sort_f.empty()) {
            // The comparisons are strict, as std::stable_sort needs a strict weak ordering.
            std::stable_sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
                return c.dir < 0 ? sort_value(a, sort_f) > sort_value(b, sort_f)
                                 : sort_value(a, sort_f) < sort_value(b, sort_f);
            });
            cmd += R"(, "sort": {")" + sort_f + R"(": )" + std::to_string(c.dir) + "}";
            if (c.skip) cmd += R"(, "skip": )" + std::to_string(c.skip);
            if (c.limit) cmd += R"(, "limit": )" + std::to_string(c.limit);
            // The skip is clamped to the length, since erasing past the end would be undefined.
            // Skip 30 with limit 10 leaves the matches at positions 30 to 39.
            want.erase(want.begin(), want.begin() + std::min<size_t>(c.skip, want.size()));
            if (c.limit && want.size() > static_cast<size_t>(c.limit)) want.resize(c.limit);
        }
        auto got = find_ints(cmd + "}");
        EXPECT_EQ(got.size(), want.size());
        // The position-by-position comparison below indexes both lists with one counter and so
        // needs equal lengths.
        if (got.size() != want.size()) continue;
        if (!sort_f.empty()) {
            // Ties may come in any order: the sort values must agree position by position.
            std::vector<int64_t> gv, wv;
            for (size_t i = 0; i < got.size(); ++i) {
                gv.push_back(sort_value(rows[got[i]], sort_f));
                wv.push_back(sort_value(want[i], sort_f));
            }
            EXPECT_EQ(gv, wv);
        }
        std::set<int64_t> gs(got.begin(), got.end()), ws;
        for (const auto& r : want) ws.insert(r.k);
        // Under a skip or limit, tied rows at the edge of the page may be chosen differently, so
        // the exact documents are compared only when nothing was cut.
        if (sort_f.empty() || (!c.skip && !c.limit)) {
            EXPECT_EQ(gs, ws);
        }
        Reply cnt = ok(R"({"count": "t", "query": )" + c.filter + "}");
        EXPECT_EQ(cnt.num("n"), static_cast<int64_t>(matched));
    }
}

}  // namespace
}  // namespace dbs::test

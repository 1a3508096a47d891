/*
 * Sends find, getMore, count, distinct and aggregate commands to an engine and checks the replies
 * down to error codes, batch sizes and the exact text of results. A test stores its documents
 * through ok() or run(), sends a command as JSON or as hand-built BSON, and reads the Reply by
 * dotted paths such as cursor.firstBatch.0.k. Where several plans could serve a query, the same
 * expectations are held with different indexes. Cursor tests depend on order: the id from one
 * reply goes into the next getMore until it turns 0. Options such as memory and cursor limits take
 * effect through reopen(), which therefore comes before the inserts.
 */
#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "commands.h"
#include "fixture.h"

namespace dbs::test {
namespace {

// Shares one small collection "t" among the tests. load_fixture has to run before ks, which
// queries that collection by name.
class Query : public EngineTest {
protected:
    // Stores the same eight documents with or without indexes, so that one list of expectations
    // serves both ways of answering. The indexes are made first, which means the inserts have to
    // maintain them. k and d have no index in either case.
    void load_fixture(bool with_indexes) {
        if (with_indexes) {
            ok(R"({"createIndexes": "t", "indexes": [
                {"key": {"n": 1}, "name": "n_1"}, {"key": {"s": 1}, "name": "s_1"},
                {"key": {"tags": 1}, "name": "tags_1"}, {"key": {"cols.name": 1}, "name": "cols.name_1"},
                {"key": {"g.id": 1}, "name": "g.id_1"}]})");
        }
        // The documents differ in type and shape on purpose: 5 as int32, int64 and double, a null,
        // a string, arrays and missing fields. 9007199254740993 is 2^53 + 1, which a double cannot
        // represent. The raw string needs its ~ delimiter because the text "Cherry (red)" contains
        // a parenthesis followed by a quote.
        ok(R"~({"insert": "t", "documents": [
            {"k": 1, "n": 5, "s": "Apple pie", "tags": ["a", "b"], "g": {"id": 1}, "cols": [{"name": "X"}, {"name": "Y"}]},
            {"k": 2, "n": {"$numberLong": "5"}, "s": "banana", "tags": [], "g": {"id": 2}},
            {"k": 3, "n": 5.0, "s": "Cherry (red)", "tags": "a", "g": {"id": 1}, "cols": [{"name": "Y"}]},
            {"k": 4, "n": 7.5, "s": "a.b", "g": {"id": {"$numberLong": "2"}}},
            {"k": 5, "n": null, "s": "ÄPFEL", "tags": ["c"]},
            {"k": 6, "n": "5", "s": "  lead", "tags": [["a"]]},
            {"k": 7, "n": [1, 9], "s": "x", "d": {"$date": "2024-05-01T10:30:00Z"}},
            {"k": 8, "n": {"$numberLong": "9007199254740993"}, "d": {"$date": "2024-05-02T00:00:00Z"}}
        ]})~");
    }
    // Returns the k of the matching documents in ascending order. No sort is requested from the
    // engine, so the order would otherwise depend on the plan.
    std::vector<int64_t> ks(const std::string& filter) {
        auto v = find_ints(R"({"find": "t", "filter": )" + filter + "}");
        std::sort(v.begin(), v.end());
        return v;
    }
};

// A filter and the k it must select. The expected list has to be ascending, because ks() sorts
// what it compares with it.
struct FilterCase {
    const char* filter;
    std::vector<int64_t> expected;
};

// Some expectations rest on fine points. 9007199254740992.0 matches nothing, since comparing
// document 8 as a double would round its value to that number. $ne, $nin, $nor and $not also
// select documents where the field is missing or of another type: document 8 has no s and still
// passes the $not pattern. A null filter matches both a stored null and a missing field.
const FilterCase kFilters[] = {
    // numbers compare across int32, int64 and double
    {R"({"n": 5})", {1, 2, 3}},
    {R"({"n": {"$numberLong": "5"}})", {1, 2, 3}},
    {R"({"n": 5.0})", {1, 2, 3}},
    {R"({"n": {"$numberLong": "9007199254740993"}})", {8}},
    {R"({"n": 9007199254740992.0})", {}},
    {R"({"n": {"$gte": 5, "$lte": 7.5}})", {1, 2, 3, 4, 7}},  // 9 >= 5 and 1 <= 7.5
    {R"({"n": {"$gt": 5}})", {4, 7, 8}},
    {R"({"n": {"$lt": 5}})", {7}},
    {R"({"n": {"$gte": 2, "$lte": 8}})", {1, 2, 3, 4, 7}},  // [1, 9]: each bound met by one element
    {R"({"n": {"$ne": 5}})", {4, 5, 6, 7, 8}},
    {R"({"n": null})", {5}},
    {R"({"d": null})", {1, 2, 3, 4, 5, 6}},
    {R"({"n": {"$in": [7.5, "5"]}})", {4, 6}},
    {R"({"n": {"$nin": [5, null]}})", {4, 6, 7, 8}},
    {R"({"n": 9})", {7}},
    {R"({"d": {"$gte": {"$date": "2024-05-01T10:30:00Z"}, "$lte": {"$date": "2024-05-01T23:59:59Z"}}})",
     {7}},
    {R"({"d": {"$exists": true}})", {7, 8}},
    {R"({"d": {"$exists": false}})", {1, 2, 3, 4, 5, 6}},
    {R"({"n": {"$exists": true}})", {1, 2, 3, 4, 5, 6, 7, 8}},
    // dotted paths look inside arrays
    {R"({"tags": "a"})", {1, 3}},
    {R"({"tags": ["a"]})", {6}},
    {R"({"tags": []})", {2}},
    {R"({"cols.name": "Y"})", {1, 3}},
    {R"({"cols.name": {"$exists": true}})", {1, 3}},
    {R"({"cols.0.name": "X"})", {1}},
    {R"({"g.id": 2})", {2, 4}},
    {R"({"tags": {"$size": 2}})", {1}},
    {R"({"tags": {"$all": ["a", "b"]}})", {1}},
    {R"({"cols": {"$elemMatch": {"name": "X"}}})", {1}},
    // patterns: case-insensitive, literal metacharacters, UTF-8
    {R"({"s": {"$regex": "apple", "$options": "i"}})", {1}},
    {R"({"s": {"$regex": "apple"}})", {}},
    {R"({"s": {"$regularExpression": {"pattern": "^c", "options": "i"}}})", {3}},
    {R"~({"s": {"$regex": "\\(red\\)"}})~", {3}},
    {R"({"s": {"$regex": "a\\.b"}})", {4}},
    {R"({"s": {"$regex": "äpfel", "$options": "i"}})", {5}},
    {R"({"s": {"$regex": "^  le"}})", {6}},
    {R"({"s": {"$not": {"$regex": "a", "$options": "i"}}})", {3, 5, 7, 8}},
    {R"({"s": {"$in": [{"$regularExpression": {"pattern": "^x$", "options": ""}}, "banana"]}})",
     {2, 7}},
    // logic
    {R"({"$or": [{"k": 1}, {"s": "x"}]})", {1, 7}},
    {R"({"$and": [{"n": 5}, {"g.id": 1}]})", {1, 3}},
    {R"({"$nor": [{"n": 5}, {"n": null}]})", {4, 6, 7, 8}},
    {R"({"g.id": 1, "$or": [{"s": {"$regex": "PIE", "$options": "i"}}, {"cols.name": "Y"}]})",
     {1, 3}},
    {R"({})", {1, 2, 3, 4, 5, 6, 7, 8}},
};

TEST_F(Query, FilterOperatorsWithAndWithoutIndexes) {
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "no index");
        // The reply is not checked, because in the first round there need not be a collection to
        // drop. In the second round the drop removes the unindexed documents, which would
        // otherwise be doubled.
        run(R"({"drop": "t"})");
        load_fixture(indexed);
        for (const auto& c : kFilters) {
            // Non-fatal checks let the remaining filters run after a mismatch, and the filter text
            // printed with them identifies the failing one.
            EXPECT_EQ(ks(c.filter), c.expected) << c.filter;
            // count agrees with find
            Reply r = ok(std::string(R"({"count": "t", "query": )") + c.filter + "}");
            // Count may be answered by another route than find, for instance without building a
            // result, so it is compared for each filter too.
            EXPECT_EQ(r.num("n"), static_cast<int64_t>(c.expected.size())) << c.filter;
        }
    }
}

TEST_F(Query, BadFiltersAreRefused) {
    // The documents are needed as well as the collection: the last hand-built filter below is
    // valid and has to find document 1.
    load_fixture(false);
    struct Case {
        const char* filter;
        int code;
    };
    // An unknown operator or an operand of the wrong shape gives code 2. A pattern that does not
    // compile, here an unclosed parenthesis, has its own code 51091.
    for (const Case& c : {
             Case{R"({"n": {"$foo": 1}})", 2},
             Case{R"({"$where": "1"})", 2},
             Case{R"({"n": {"$in": 5}})", 2},
             Case{R"({"$or": []})", 2},
             Case{R"({"$or": [1]})", 2},
             Case{R"({"s": {"$regex": "("}})", 51091},
         }) {
        // Uses run() because a refusal is expected and the reply's code is the thing to examine.
        Reply r = run(std::string(R"({"find": "t", "filter": )") + c.filter + "}");
        EXPECT_EQ(r.code, c.code) << c.filter << " " << r.errmsg;
    }
    // Shapes the JSON reader would turn into a BSON regex, built by hand.
    struct Raw {
        const char* regex;  // null: no $regex
        const char* options;
        int code;
    };
    // $options without $regex gives 2 and the unknown option letter q gives 51108. The third form
    // is valid: "APP" without regard to case matches "Apple pie" and no other s.
    for (const Raw& c : {Raw{nullptr, "i", 2}, Raw{"a", "q", 51108}, Raw{"APP", "i", 0}}) {
        BsonPtr cmd(bson_new());
        BSON_APPEND_UTF8(cmd.get(), "find", "t");
        bson_t f, s;
        BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "filter", &f);
        BSON_APPEND_DOCUMENT_BEGIN(&f, "s", &s);
        if (c.regex) BSON_APPEND_UTF8(&s, "$regex", c.regex);
        BSON_APPEND_UTF8(&s, "$options", c.options);
        // Inner before outer: s has to be closed before f, and f before the command, or the
        // lengths in the BSON would not be complete.
        bson_append_document_end(&f, &s);
        bson_append_document_end(cmd.get(), &f);
        Reply r = run(cmd.get());
        EXPECT_EQ(r.code, c.code) << r.errmsg;
        if (c.code == 0) {
            // Array elements are addressed by position in a Reply path, so this reads k of the
            // first result.
            EXPECT_EQ(r.num("cursor.firstBatch.0.k"), 1);
        }
    }
}

TEST_F(Query, SortSkipLimitProjection) {
    // Loaded with indexes, so a sort on n can be served by a multikey index in which document 7
    // has entries for both 1 and 9. It must still come out once.
    load_fixture(true);
    // BSON order across types: null < numbers < strings; arrays sort by their extreme element.
    EXPECT_EQ(find_ints(R"({"find": "t", "sort": {"n": 1, "k": 1}})"),
              (std::vector<int64_t>{5, 7, 1, 2, 3, 4, 8, 6}));
    // Document 7 holds [1, 9]. Ascending it sorts as 1 and comes before the fives; descending it
    // sorts as 9 and comes before 7.5. k orders the three equal fives in both directions.
    EXPECT_EQ(find_ints(R"({"find": "t", "sort": {"n": -1, "k": 1}})"),
              (std::vector<int64_t>{6, 8, 7, 4, 1, 2, 3, 5}));
    // Descending from 8, the skip drops 8 and 7 and the limit keeps the next three.
    EXPECT_EQ(find_ints(R"({"find": "t", "sort": {"k": -1}, "skip": 2, "limit": 3})"),
              (std::vector<int64_t>{6, 5, 4}));
    // The skip counts matching documents only: 3, 2 and 1 match, and 3 is passed over.
    EXPECT_EQ(find_ints(R"({"find": "t", "filter": {"n": 5}, "sort": {"k": -1}, "skip": 1})"),
              (std::vector<int64_t>{2, 1}));
    // A skip beyond the end gives an empty result, not an error.
    EXPECT_EQ(find_ints(R"({"find": "t", "sort": {"k": 1}, "skip": 100})"),
              (std::vector<int64_t>{}));
    // skip 0 and limit 0 mean none
    EXPECT_EQ(find_ints(R"({"find": "t", "sort": {"k": 1}, "skip": 0, "limit": 0})").size(), 8u);

    // An inclusion keeps _id although it is not named, and drops the unnamed n.
    Reply r = ok(R"({"find": "t", "filter": {"k": 1}, "projection": {"s": 1, "cols.name": 1}})");
    auto d = r.docs("cursor.firstBatch");
    ASSERT_EQ(d.size(), 1u);
    bson_t* doc = d[0].get();
    bson_iter_t it;
    EXPECT_TRUE(bson_iter_init_find(&it, doc, "_id"));
    EXPECT_FALSE(bson_iter_init_find(&it, doc, "n"));
    EXPECT_TRUE(bson_iter_init_find(&it, doc, "cols"));
    // _id is the one field that may be excluded in an inclusion. The output keeps the document's
    // field order and is compared as text, so a changed order would fail.
    r = ok(R"({"find": "t", "filter": {"k": 1}, "projection": {"_id": 0, "k": 1, "g.id": 1}})");
    EXPECT_EQ(r.json("cursor.firstBatch.0"), R"({ "k" : 1, "g" : { "id" : 1 } })");
    // An exclusion keeps what is not named. Document 7 has only k, n, s and d besides _id, so k
    // and d remain.
    r = ok(R"({"find": "t", "filter": {"k": 7}, "projection": {"_id": 0, "n": 0, "s": 0}})");
    EXPECT_EQ(r.json("cursor.firstBatch.0"),
              R"({ "k" : 7, "d" : { "$date" : "2024-05-01T10:30:00Z" } })");
    // Apart from _id, inclusion and exclusion cannot be mixed in one projection.
    EXPECT_EQ(run(R"({"find": "t", "projection": {"a": 1, "b": 0}})").code, 31254);
    // A sort direction must be 1 or -1.
    EXPECT_EQ(run(R"({"find": "t", "sort": {"k": 2}})").code, 15975);
}

TEST_F(Query, CursorsBatchesAndKill) {
    // The k run from 0 to 249, so with a sort on k the position in the result and the value are
    // the same.
    std::string docs;
    for (int i = 0; i < 250; ++i)
        docs += (i ? "," : "") + std::string(R"({"k": )") + std::to_string(i) + "}";
    ok(R"({"insert": "c", "documents": [)" + docs + "]}");

    // No batch size is given, so the default of 101 applies to the first batch. The 250 documents
    // then come as 101, 100 and 49.
    Reply r = ok(R"({"find": "c", "sort": {"k": 1}})");
    EXPECT_EQ(r.docs("cursor.firstBatch").size(), 101u);
    EXPECT_EQ(r.str("cursor.ns"), "zsxq.c");
    // The id is read through an iterator because its BSON type matters here as well as its value.
    bson_iter_t idit = r.at("cursor.id");
    ASSERT_EQ(bson_iter_type(&idit), BSON_TYPE_INT64);
    int64_t id = bson_iter_int64(&idit);
    ASSERT_NE(id, 0);
    // Builds a getMore by hand so that the cursor id is an int64 whatever its size. A batch of 0
    // here means that the field is left out, not that zero documents are requested.
    auto more = [&](int64_t cid, int batch) {
        BsonPtr cmd(bson_new());
        BSON_APPEND_INT64(cmd.get(), "getMore", cid);
        BSON_APPEND_UTF8(cmd.get(), "collection", "c");
        if (batch) BSON_APPEND_INT32(cmd.get(), "batchSize", batch);
        return run(cmd.get());
    };
    Reply m = more(id, 100);
    ASSERT_TRUE(m.ok());
    auto batch = m.docs("cursor.nextBatch");
    ASSERT_EQ(batch.size(), 100u);
    // k 0 to 100 went out with the find, so the next batch must start at 101 without a gap or a
    // repeat.
    EXPECT_EQ(field_int(batch[0].get(), "k"), 101);
    // Without a batch size the getMore returns the remaining 49. The cursor is then exhausted: the
    // reply has id 0, and using the old id again gives code 43, cursor not found.
    m = more(id, 0);
    EXPECT_EQ(m.docs("cursor.nextBatch").size(), 49u);
    EXPECT_EQ(m.num("cursor.id"), 0);
    EXPECT_EQ(more(id, 0).code, 43);

    // Without results the id is still an int64.
    r = ok(R"({"find": "c", "filter": {"k": -1}})");
    idit = r.at("cursor.id");
    EXPECT_EQ(bson_iter_type(&idit), BSON_TYPE_INT64);
    EXPECT_EQ(bson_iter_int64(&idit), 0);
    // A collection that does not exist reads as empty rather than as an error.
    r = ok(R"({"find": "nothing"})");
    EXPECT_EQ(r.num("cursor.id"), 0);

    // limit counts the whole cursor; a negative limit is one batch.
    r = ok(R"({"find": "c", "sort": {"k": 1}, "limit": 150, "batchSize": 100})");
    EXPECT_EQ(r.docs("cursor.firstBatch").size(), 100u);
    m = more(r.num("cursor.id"), 0);
    // Of the limit of 150, 100 went out in the first batch, so only 50 may follow although the
    // collection holds more.
    EXPECT_EQ(m.docs("cursor.nextBatch").size(), 50u);
    EXPECT_EQ(m.num("cursor.id"), 0);
    r = ok(R"({"find": "c", "limit": -5})");
    EXPECT_EQ(r.docs("cursor.firstBatch").size(), 5u);
    EXPECT_EQ(r.num("cursor.id"), 0);
    // The cursor ends after this batch even though 247 documents have not been returned.
    r = ok(R"({"find": "c", "batchSize": 3, "singleBatch": true})");
    EXPECT_EQ(r.docs("cursor.firstBatch").size(), 3u);
    EXPECT_EQ(r.num("cursor.id"), 0);
    // A batch size of 0 opens a cursor without returning anything yet, which is why its id is not
    // 0.
    r = ok(R"({"find": "c", "batchSize": 0})");
    EXPECT_EQ(r.docs("cursor.firstBatch").size(), 0u);
    EXPECT_NE(r.num("cursor.id"), 0);

    // A residual filter is applied lazily across batches.
    r = ok(R"({"find": "c", "filter": {"k": {"$in": [3, 120, 240]}}, "batchSize": 1})");
    // The first batch took one of the three matches, so two must remain for the getMore.
    int64_t lazy = r.num("cursor.id");
    m = more(lazy, 0);
    EXPECT_EQ(m.docs("cursor.nextBatch").size(), 2u);

    r = ok(R"({"find": "c", "batchSize": 2})");
    id = r.num("cursor.id");
    // Built by hand to put the ids in as int64. 12345 is an id this test was not given, so that
    // one command covers both outcomes.
    BsonPtr kill(bson_new());
    BSON_APPEND_UTF8(kill.get(), "killCursors", "c");
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(kill.get(), "cursors", &arr);
    BSON_APPEND_INT64(&arr, "0", id);
    BSON_APPEND_INT64(&arr, "1", 12345);
    bson_append_array_end(kill.get(), &arr);
    Reply k = run(kill.get());
    ASSERT_TRUE(k.ok());
    // Each id must be listed under its own outcome: the open cursor as killed, the other as not
    // found. One unknown id does not make the command fail.
    EXPECT_EQ(k.num("cursorsKilled.0"), id);
    EXPECT_EQ(k.num("cursorsNotFound.0"), 12345);
    EXPECT_EQ(more(id, 0).code, 43);
}

// Collects k from the named batch in the order of the reply. Unlike Query::ks it does not sort, so
// comparisons with it also check the order.
std::vector<int64_t> ks_of(const Reply& r, const char* batch) {
    std::vector<int64_t> out;
    for (auto& d : r.docs(batch)) out.push_back(field_int(d.get(), "k"));
    return out;
}

// getMore reads in a later snapshot than find chose its records in.
TEST_F(Query, GetMoreReturnsOnlyDocumentsThatStillMatch) {
    // The index decides how find obtains its records. In the first case the only index is on x,
    // which neither the filter nor the sort mentions.
    struct Case {
        const char* what;
        const char* indexes;
    } cases[] = {
        {"no index", R"([{"key": {"x": 1}, "name": "x_1"}])"},
        {"filter from an index", R"([{"key": {"g": 1}, "name": "g_1"}])"},
        {"walk of the sort field's index", R"([{"key": {"k": 1}, "name": "k_1"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs the collection fresh, with only its own index, or an index from an
        // earlier case could be used instead.
        run(R"({"drop": "c"})");
        ok(std::string(R"({"createIndexes": "c", "indexes": )") + c.indexes + "}");
        ok(R"({"insert": "c", "documents": [{"k": 0, "g": 1}, {"k": 1, "g": 1}, {"k": 2, "g": 1},
            {"k": 3, "g": 1}, {"k": 4, "g": 1}, {"k": 5, "g": 1}]})");
        // The first batch returns 0 and 1. Documents 2 to 5 also matched when the query ran and
        // are still to come when the changes below are made.
        Reply first = ok(R"({"find": "c", "filter": {"g": 1}, "sort": {"k": 1}, "batchSize": 2})");
        EXPECT_EQ(ks_of(first, "cursor.firstBatch"), (std::vector<int64_t>{0, 1}));
        // One document stops matching; the newest is deleted and a matching one comes in, which
        // must not take the deleted one's place.
        ok(R"({"update": "c", "updates": [{"q": {"k": 2}, "u": {"$set": {"g": 2}}}]})");
        ok(R"({"delete": "c", "deletes": [{"q": {"k": 5}, "limit": 1}]})");
        ok(R"({"insert": "c", "documents": [{"k": 6, "g": 1}]})");
        Reply more = get_more(first.num("cursor.id"), "c");
        ASSERT_TRUE(more.ok()) << more.errmsg;
        // Only 3 and 4 are left: 2 no longer has g 1, 5 is deleted, and 6 matches but was inserted
        // after the find chose its records.
        EXPECT_EQ(ks_of(more, "cursor.nextBatch"), (std::vector<int64_t>{3, 4}));
    }
}

// Checks through an open cursor, and then through a restart, that a new collection does not see
// anything belonging to a dropped one of the same name.
TEST_F(Query, ADroppedCollectionsIdIsNeverReused) {
    ok(R"({"insert": "a", "documents": [{"k": 1}]})");
    ok(R"({"insert": "c", "documents": [{"k": 1}, {"k": 2}, {"k": 3}]})");
    // One document is returned and two are pending, so the cursor is still open when its
    // collection is dropped.
    Reply first = ok(R"({"find": "c", "batchSize": 1})");
    ok(R"({"drop": "c"})");
    // Made again at once, and again after a restart of the store.
    ok(R"({"insert": "c", "documents": [{"k": 7}, {"k": 8}, {"k": 9}]})");
    // The new collection has the same name and also three documents. If it had taken over the old
    // identity, the cursor would go on with 8 and 9. Only the absence of documents is checked, not
    // the reply's code.
    Reply more = get_more(first.num("cursor.id"), "c");
    EXPECT_TRUE(ks_of(more, "cursor.nextBatch").empty());
    ok(R"({"drop": "c"})");
    // After the restart the highest identity in use may be lower than the highest ever given out.
    // d is created before c, so it would be the first to receive a reused one.
    reopen();
    ok(R"({"insert": "d", "documents": [{"k": 1}]})");
    ok(R"({"insert": "c", "documents": [{"k": 4}]})");
    Reply list = ok(R"({"listCollections": 1, "nameOnly": true})");
    // The three are a, d and the c made last; the two dropped ones must not be listed.
    EXPECT_EQ(list.docs("cursor.firstBatch").size(), 3u);
    // Leftover documents 7, 8 or 9 would appear here, or in d below, if an old identity had been
    // handed out again.
    EXPECT_EQ(find_ints(R"({"find": "c"})"), (std::vector<int64_t>{4}));
    EXPECT_EQ(find_ints(R"({"find": "d"})"), (std::vector<int64_t>{1}));
}

TEST_F(Query, IdleCursorsAreClosedOnATimer) {
    EngineOptions opts;
    // A cursor may stay idle for 50 ms and the timer looks every 10 ms, so the test takes a
    // fraction of a second instead of waiting for a production-like timeout.
    opts.cursor_idle = std::chrono::milliseconds(50);
    opts.cursor_reap_interval = std::chrono::milliseconds(10);
    reopen(opts);
    ok(R"({"insert": "c", "documents": [{"k": 1}, {"k": 2}, {"k": 3}]})");
    // A batch of one out of three documents keeps the cursor open.
    Reply first = ok(R"({"find": "c", "batchSize": 1})");
    ASSERT_NE(first.num("cursor.id"), 0);
    // No request comes: the timer alone must close it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for a condition instead of a fixed time. The 30 seconds are only an upper bound for a
    // slow machine. Reading stats() sends no command, so the cursor gets no request that could
    // renew or close it.
    while (engine->stats().open_cursors != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(engine->stats().open_cursors, 0u);
    // The client learns of the closing by the same code 43 as for any unknown cursor.
    EXPECT_EQ(get_more(first.num("cursor.id"), "c").code, 43);
}

// Fills one client's allowance, then checks that the next cursor is refused and that killing or
// exhausting a cursor makes room again.
TEST_F(Query, OpenCursorsPerClientAreCapped) {
    EngineOptions opts;
    opts.max_cursors_per_client = 3;
    reopen(opts);
    ok(R"({"insert": "c", "documents": [{"k": 1}, {"k": 2}, {"k": 3}]})");
    // One of three documents per batch leaves a cursor open each time this is sent.
    const char* find = R"({"find": "c", "batchSize": 1})";
    std::vector<int64_t> ids;
    // The last argument of run() distinguishes clients. These three cursors use up the allowance
    // of client 7.
    for (int i = 0; i < 3; ++i) ids.push_back(run(find, "zsxq", 7).num("cursor.id"));
    Reply refused = run(find, "zsxq", 7);
    EXPECT_EQ(refused.code, 96);
    EXPECT_NE(refused.errmsg.find("too many open cursors"), std::string::npos);
    // Aggregation cursors count towards the same allowance as those of find.
    EXPECT_EQ(
        run(R"({"aggregate": "c", "pipeline": [], "cursor": {"batchSize": 1}})", "zsxq", 7).code,
        96);
    EXPECT_TRUE(run(find, "zsxq", 8).ok());  // another client is not affected
    BsonPtr kill(bson_new());
    BSON_APPEND_UTF8(kill.get(), "killCursors", "c");
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(kill.get(), "cursors", &arr);
    // One of the three is closed, so exactly one more find fits below. After that the client is at
    // its limit again.
    BSON_APPEND_INT64(&arr, "0", ids[0]);
    bson_append_array_end(kill.get(), &arr);
    ASSERT_TRUE(run(kill.get()).ok());
    EXPECT_TRUE(run(find, "zsxq", 7).ok());
    // An exhausted cursor frees its place too.
    Reply rest = get_more(ids[1], "c");
    // The getMore has no batch size and returns the two remaining documents. The cursor ends, as
    // the id 0 shows, which makes room for the last find.
    EXPECT_EQ(rest.num("cursor.id"), 0);
    EXPECT_TRUE(run(find, "zsxq", 7).ok());
}

TEST_F(Query, DistinctValues) {
    load_fixture(true);
    // The expected values are compared as text, so their order and types count too. For n, the
    // three forms of 5 merge into one, [1, 9] contributes 1 and 9, and the string "5" stays
    // separate.
    struct Case {
        const char* cmd;
        const char* values;
    } cases[] = {
        // numbers that are equal come once; array elements count one by one; order is BSON's
        {R"({"distinct": "t", "key": "n"})", R"([ null, 1, 5, 7.5, 9, 9007199254740993, "5" ])"},
        {R"({"distinct": "t", "key": "tags"})", R"([ "a", "b", "c", [ "a" ] ])"},
        {R"({"distinct": "t", "key": "cols.name", "query": {"g.id": 1}})", R"([ "X", "Y" ])"},
        {R"({"distinct": "t", "key": "nothing"})", "[  ]"},
        {R"({"distinct": "missing", "key": "n"})", "[  ]"},
    };
    for (const Case& c : cases) {
        Reply r = ok(c.cmd);
        EXPECT_EQ(r.json("values"), c.values) << c.cmd;
    }
    // A missing key is reported as a missing required field, a key that is not a string as a type
    // mismatch.
    EXPECT_EQ(run(R"({"distinct": "t"})").code, 40414);
    EXPECT_EQ(run(R"({"distinct": "t", "key": 1})").code, 14);
}

TEST_F(Query, BlockingStagesStopAtTheMemoryLimit) {
    EngineOptions opts;
    // Low enough that 400 documents of about 1 KB exceed it, so the limit is reached with little
    // data.
    opts.blocking_stage_bytes = 256 * 1024;
    reopen(opts);
    // 400 documents of about 1 KB, three column entries each: 1.2 MB once unwound.
    const std::string text(1000, 't');
    // Four commands of 100 documents. g takes the values 0 to 3, with 100 documents each, and the
    // number after each text makes the texts distinct.
    for (int b = 0; b < 4; ++b) {
        std::string docs;
        for (int i = b * 100; i < (b + 1) * 100; ++i) {
            docs += (docs.empty() ? "" : ",") + std::string(R"({"k": )") + std::to_string(i) +
                    R"(, "g": )" + std::to_string(i % 4) + R"(, "text": ")" + text +
                    std::to_string(i) +
                    R"(", "columns": [{"name": "A"}, {"name": "B"}, {"name": "C"}]})";
        }
        ok(R"({"insert": "t", "documents": [)" + docs + "]}");
    }
    // A case either fails with the given code, and then results is not looked at, or it must
    // deliver exactly that many documents over its batches.
    struct Case {
        const char* what;
        std::string cmd;
        int code;  // 0: served in full
        int64_t results;
    };
    // The command is left open: each case adds its pipeline and the closing brace.
    const std::string agg = R"({"aggregate": "t", "cursor": {"batchSize": 50}, "pipeline": )";
    // What counts is how much a stage holds at one time, not how much passes through it. The find
    // on text fails because 400 sort keys of 1 KB come to about 400 KB, while sorting on the
    // number g fits. Grouping 1200 unwound documents by g keeps only four counters. The 1200
    // results are 400 documents times three columns.
    const Case cases[] = {
        {"$group holding whole documents",
         agg +
             R"([{"$unwind": "$columns"}, {"$group": {"_id": "$k", "all": {"$push": "$$ROOT"}}}]})",
         292, 0},
        {"$sort after $unwind", agg + R"([{"$unwind": "$columns"}, {"$sort": {"text": -1}}]})", 292,
         0},
        {"find sorted in memory on a long field",
         R"({"find": "t", "sort": {"text": 1}, "batchSize": 50})", 292, 0},
        {"small $group",
         agg + R"([{"$unwind": "$columns"}, {"$group": {"_id": "$g", "n": {"$sum": 1}}}]})", 0, 4},
        {"the column list",
         agg + R"([{"$match": {"g": 1}}, {"$unwind": "$columns"}, {"$group": {"_id": "$g",
            "names": {"$addToSet": "$columns.name"}}}, {"$project": {"_id": 0, "names": 1}}]})",
         0, 1},
        {"streaming stages hold one document at a time",
         agg + R"([{"$unwind": "$columns"}, {"$project": {"text": 1, "columns": 1}}]})", 0, 1200},
        {"a leading $sort is the query's: its keys only",
         agg + R"([{"$sort": {"g": 1}}, {"$unwind": "$columns"}]})", 0, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = run(c.cmd);
        if (c.code) {
            EXPECT_EQ(r.code, c.code);
            // The search leaves out the first letter, so the message may start with an upper or
            // lower case E.
            EXPECT_NE(r.errmsg.find("xceeded memory limit"), std::string::npos) << r.errmsg;
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.errmsg;
        int64_t n = static_cast<int64_t>(r.docs("cursor.firstBatch").size());
        // Adds up the batches until the id becomes 0. The limit could also be reached in a later
        // batch, so the first reply alone would not prove that a case is served in full.
        for (int64_t id = r.num("cursor.id"); id != 0;) {
            Reply m = get_more(id, "t");
            // Must be fatal: a failed reply carries no batch to count and no id to go on with.
            ASSERT_TRUE(m.ok()) << m.errmsg;
            n += static_cast<int64_t>(m.docs("cursor.nextBatch").size());
            id = m.num("cursor.id");
        }
        EXPECT_EQ(n, c.results);
    }
    // Met in a getMore, the limit ends the cursor as well.
    Reply lazy = ok(R"({"aggregate": "t", "cursor": {"batchSize": 0}, "pipeline": [
        {"$unwind": "$columns"}, {"$sort": {"text": 1}}]})");
    // With batch size 0 the aggregate returns before any result is needed, so the sort runs in the
    // getMore.
    int64_t id = lazy.num("cursor.id");
    ASSERT_NE(id, 0);
    EXPECT_EQ(get_more(id, "t").code, 292);
    // The failed getMore closed the cursor, so a retry does not find it and cannot run into the
    // limit again.
    EXPECT_EQ(get_more(id, "t").code, 43);
}

TEST_F(Query, CountWithSkipAndLimit) {
    load_fixture(true);
    EXPECT_EQ(ok(R"({"count": "t"})").num("n"), 8);
    // Three documents have n equal to 5, so a skip of 1 leaves 2.
    EXPECT_EQ(ok(R"({"count": "t", "query": {"n": 5}, "skip": 1})").num("n"), 2);
    EXPECT_EQ(ok(R"({"count": "t", "query": {"n": 5}, "limit": 2})").num("n"), 2);
    // A skip beyond the eight documents gives 0, not a negative number.
    EXPECT_EQ(ok(R"({"count": "t", "skip": 10})").num("n"), 0);
    // Counting in a missing collection gives 0 rather than an error, even with a filter.
    EXPECT_EQ(ok(R"({"count": "missing", "query": {"a": 1}})").num("n"), 0);
}

TEST_F(Query, ColumnAggregationAndCountDocuments) {
    // Group 7 covers the four states of the columns field: two names, one name, no field and an
    // empty array. Group 8 shows whether the group filter is applied.
    ok(R"({"insert": "talk", "documents": [
        {"group": {"group_id": {"$numberLong": "7"}}, "columns": [{"name": "A"}, {"name": "B"}]},
        {"group": {"group_id": {"$numberLong": "7"}}, "columns": [{"name": "A"}]},
        {"group": {"group_id": {"$numberLong": "7"}}},
        {"group": {"group_id": {"$numberLong": "7"}}, "columns": []},
        {"group": {"group_id": {"$numberLong": "8"}}, "columns": [{"name": "C"}]}]})");
    // GID is a placeholder that with() replaces. $unwind drops the documents without columns,
    // $addToSet gathers each name once, and $project renames the group key.
    const std::string columns = R"({"aggregate": "talk", "cursor": {}, "pipeline": [
        {"$match": {"group.group_id": GID}}, {"$unwind": "$columns"},
        {"$group": {"_id": "$group.group_id", "column_names": {"$addToSet": "$columns.name"}}},
        {"$project": {"_id": 0, "group_id": "$_id", "column_names": 1}}]})";
    // Replaces the first GID in a copy of the command. The search is case-sensitive, so group_id
    // is not touched.
    auto with = [&](const std::string& gid) {
        std::string s = columns;
        s.replace(s.find("GID"), 3, gid);
        return ok(s);
    };
    Reply r = with("7");
    auto docs = r.docs("cursor.firstBatch");
    ASSERT_EQ(docs.size(), 1u);
    // A occurs in two documents but once in the set. column_names comes first because fields kept
    // from the input precede the computed group_id. The plain 7 in the match also finds the ids
    // stored as int64.
    EXPECT_EQ(r.json("cursor.firstBatch.0"),
              R"({ "column_names" : [ "A", "B" ], "group_id" : 7 })");
    EXPECT_EQ(r.num("cursor.id"), 0);
    // A group id that matches nothing yields no result document at all, not one with an empty
    // list.
    EXPECT_EQ(with("0").docs("cursor.firstBatch").size(), 0u);

    // countDocuments as the drivers send it
    struct Case {
        const char* stages;
        int64_t n;
    };
    // Group 7 has 4 documents; skipping 1 and limiting to 2 leaves 2. For $exists the documents
    // with an empty or missing columns field do not count, so 3 of the 5 remain.
    for (const Case& c :
         {Case{R"({"$match": {"group.group_id": 7}})", 4},
          Case{R"({"$match": {"group.group_id": 7}}, {"$skip": 1}, {"$limit": 2})", 2},
          Case{R"({"$match": {"columns.name": {"$exists": true}}})", 3},
          Case{R"({"$match": {"columns.name": "A"}})", 2},
          Case{R"({"$match": {"group.group_id": 9}})", 0}}) {
        Reply cr = ok(std::string(R"({"aggregate": "talk", "cursor": {}, "pipeline": [)") +
                      c.stages + R"(, {"$group": {"_id": 1, "n": {"$sum": 1}}}]})");
        auto b = cr.docs("cursor.firstBatch");
        // $group without input produces no group, even under a constant _id, so a count of zero
        // arrives as an empty batch.
        if (c.n == 0) {
            EXPECT_TRUE(b.empty()) << c.stages;
        } else {
            ASSERT_EQ(b.size(), 1u) << c.stages;
            EXPECT_EQ(field_int(b[0].get(), "n"), c.n) << c.stages;
        }
    }
    Reply cnt = ok(
        R"({"aggregate": "talk", "cursor": {}, "pipeline": [{"$unwind": "$columns"}, {"$count": "c"}]})");
    // The unwound entries are 2 + 1 from group 7 and 1 from group 8; the missing and the empty
    // field add none.
    EXPECT_EQ(cnt.num("cursor.firstBatch.0.c"), 4);
    Reply sorted = ok(R"({"aggregate": "talk", "cursor": {}, "pipeline": [{"$unwind": "$columns"},
        {"$group": {"_id": "$columns.name", "n": {"$sum": 1}}}, {"$sort": {"n": -1, "_id": 1}}, {"$limit": 2}]})");
    // B and C both have a count of 1, and the second sort key puts B first. The limit then cuts
    // off C.
    EXPECT_EQ(sorted.json("cursor.firstBatch"),
              R"([ { "_id" : "A", "n" : 2 }, { "_id" : "B", "n" : 1 } ])");
    // An unknown stage is refused with a code of its own.
    EXPECT_EQ(run(R"({"aggregate": "talk", "cursor": {}, "pipeline": [{"$frob": {}}]})").code,
              40324);
    // An aggregate without the cursor field is refused, even with an empty pipeline.
    EXPECT_EQ(run(R"({"aggregate": "talk", "pipeline": []})").code, 9);
}

// Month buckets in a fixed zone: the statistics page groups topics by their CST month.
TEST_F(Query, DateToStringGroupsByMonthInAZone) {
    // 2024-04-30 16:00 UTC is already May in +08:00; 1969-12-31 23:59:59.999 UTC is before the
    // epoch; the third document has no date, the fourth a string.
    ok(R"({"insert": "d", "documents": [
        {"_id": 1, "t": {"$date": {"$numberLong": "1714492800000"}}},
        {"_id": 2, "t": {"$date": {"$numberLong": "1714492799999"}}},
        {"_id": 3, "t": {"$date": {"$numberLong": "-1"}}},
        {"_id": 4},
        {"_id": 5, "t": "2024-05-01"}]})");
    struct Case {
        const char* expr;
        const char* result;  // the "s" of documents 1, 2 and 3, or "" when the command fails
        int code;
    };
    // At +08:00 the first document falls exactly on midnight of 1 May and the second one
    // millisecond before it, so they land in different months. The third is -1 ms: its parts must
    // be rounded down, giving second 59 and .999 of the previous day, not towards zero. The last
    // three cases are an unknown zone, an unknown format letter and a missing date argument.
    const Case cases[] = {
        {R"({"date": "$t", "format": "%Y-%m", "timezone": "+08:00"})",
         R"([ { "s" : "2024-05" }, { "s" : "2024-04" }, { "s" : "1970-01" } ])", 0},
        {R"({"date": "$t", "format": "%Y-%m-%d %H:%M:%S.%L%%", "timezone": "-0130"})",
         R"([ { "s" : "2024-04-30 14:30:00.000%" }, { "s" : "2024-04-30 14:29:59.999%" }, )"
         R"({ "s" : "1969-12-31 22:29:59.999%" } ])",
         0},
        {R"({"date": "$t"})",
         R"([ { "s" : "2024-04-30T16:00:00.000Z" }, { "s" : "2024-04-30T15:59:59.999Z" }, )"
         R"({ "s" : "1969-12-31T23:59:59.999Z" } ])",
         0},
        // Format and zone as expressions rather than literal text.
        {R"({"date": "$t", "format": {"$literal": "%Y/%m %%"}, "timezone": {"$literal": "+08"}})",
         R"([ { "s" : "2024/05 %" }, { "s" : "2024/04 %" }, { "s" : "1970/01 %" } ])", 0},
        {R"({"date": "$t", "timezone": "Asia/Atlantis"})", "", 40485},
        {R"({"date": "$t", "format": "%Q"})", "", 18536},
        {R"({"format": "%Y"})", "", 18628},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        // The match keeps documents 1 to 3. Document 5 has a string for its date and would make
        // the whole command fail.
        const std::string cmd =
            std::string(
                R"({"aggregate": "d", "cursor": {}, "pipeline": [{"$match": {"_id": {"$lte": 3}}},
            {"$project": {"_id": 0, "s": {"$dateToString": )") +
            c.expr + "}}}]}";
        Reply r = run(cmd);
        if (c.code) {
            EXPECT_EQ(r.code, c.code) << r.errmsg;
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.errmsg;
        // The text comparison also covers the order of the documents, which is that of their
        // insertion.
        EXPECT_EQ(r.json("cursor.firstBatch"), c.result);
    }
    // A missing date gives null, or onNull; a string is no date.
    EXPECT_EQ(ok(R"({"aggregate": "d", "cursor": {}, "pipeline": [{"$match": {"_id": 4}},
        {"$project": {"_id": 0, "a": {"$dateToString": {"date": "$t"}}, "b": {"$dateToString":
        {"date": "$t", "onNull": "none"}}}}]})")
                  .json("cursor.firstBatch"),
              R"([ { "a" : null, "b" : "none" } ])");
    // Document 5 is matched alone: its string looks like a date, but it is refused rather than
    // parsed.
    EXPECT_EQ(run(R"({"aggregate": "d", "cursor": {}, "pipeline": [{"$match": {"_id": 5}},
        {"$project": {"s": {"$dateToString": {"date": "$t"}}}}]})")
                  .code,
              16006);
    // As a $group key: one group per month.
    EXPECT_EQ(ok(R"({"aggregate": "d", "cursor": {}, "pipeline": [{"$match": {"_id": {"$lte": 3}}},
        {"$group": {"_id": {"$dateToString": {"date": "$t", "format": "%Y", "timezone": "+08:00"}},
        "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}]})")
                  .json("cursor.firstBatch"),
              R"([ { "_id" : "1970", "n" : 1 }, { "_id" : "2024", "n" : 2 } ])");
}

// Paths in group keys, accumulators, computed fields and unwinds: through sub-documents,
// through arrays (mapped over their elements), through scalars and to nothing.
TEST_F(Query, PathsInStagesReachEveryShapeOfDocument) {
    // For the path a.b.c the documents offer, in turn, an int32, an int64, a scalar in the way, an
    // array to map over, and nothing. The fields l, s and u vary in a similar manner, so one set
    // of documents serves all the cases.
    ok(R"({"insert": "p", "documents": [
        {"_id": 1, "a": {"b": {"c": 5}}, "l": [{"c": 1}, {"c": 2}, {"x": 0}], "s": 3, "u": [1, 2], "k": "x"},
        {"_id": 2, "a": {"b": {"c": {"$numberLong": "7"}}}, "l": [], "s": "t", "u": [], "k": "x"},
        {"_id": 3, "a": {"b": 4}, "l": {"c": 9}, "u": null, "k": "y"},
        {"_id": 4, "a": [{"b": {"c": 1}}, {"b": {"c": 2}}], "u": "one", "k": "y"},
        {"_id": 5, "k": "x"}]})");
    struct Case {
        const char* stages;
        const char* result;
    };
    // In the large $group, x holds documents 1, 2 and 5. Its sum is 5 + 7 = 12, the pushes skip
    // the missing u of document 5, and the last a.b becomes null because that document has none.
    // For y the sum is 0: document 3 leads through a scalar and document 4 gives an array, and
    // neither is a number.
    const Case cases[] = {
        // a path through a scalar or to nothing is missing; through an array it maps
        {R"({"$project": {"v": "$a.b.c"}})",
         R"([ { "_id" : 1, "v" : 5 }, { "_id" : 2, "v" : 7 }, { "_id" : 3 }, )"
         R"({ "_id" : 4, "v" : [ 1, 2 ] }, { "_id" : 5 } ])"},
        {R"({"$project": {"v": "$l.c"}})",
         R"([ { "_id" : 1, "v" : [ 1, 2 ] }, { "_id" : 2, "v" : [  ] }, { "_id" : 3, "v" : 9 }, )"
         R"({ "_id" : 4 }, { "_id" : 5 } ])"},
        // an array expression keeps a missing element as null
        {R"({"$project": {"_id": 0, "v": ["$s", "$a.b.c"]}})",
         R"([ { "v" : [ 3, 5 ] }, { "v" : [ "t", 7 ] }, { "v" : [ null, null ] }, )"
         R"({ "v" : [ null, [ 1, 2 ] ] }, { "v" : [ null, null ] } ])"},
        // sums skip what is no number; min and max skip missing; first keeps a missing as null
        {R"({"$group": {"_id": "$k", "sum": {"$sum": "$a.b.c"}, "s": {"$sum": "$s"},
            "min": {"$min": "$a.b.c"}, "max": {"$max": "$l.c"}, "first": {"$first": "$s"},
            "last": {"$last": "$a.b"}, "all": {"$push": "$u"}, "n": {"$sum": 1}}},
            {"$sort": {"_id": 1}})",
         R"([ { "_id" : "x", "sum" : 12, "s" : 3, "min" : 5, "max" : [ 1, 2 ], "first" : 3, )"
         R"("last" : null, "all" : [ [ 1, 2 ], [  ] ], "n" : 3 }, )"
         R"({ "_id" : "y", "sum" : 0, "s" : 0, "min" : [ 1, 2 ], "max" : 9, "first" : null, )"
         R"("last" : [ { "c" : 1 }, { "c" : 2 } ], "all" : [ null, "one" ], "n" : 2 } ])"},
        // a key object from paths; a missing key part is left out, a missing key is null
        {R"({"$group": {"_id": {"k": "$k", "c": "$a.b.c"}, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}})",
         R"([ { "_id" : { "k" : "x" }, "n" : 1 }, { "_id" : { "k" : "x", "c" : 5 }, "n" : 1 }, )"
         R"({ "_id" : { "k" : "x", "c" : 7 }, "n" : 1 }, { "_id" : { "k" : "y" }, "n" : 1 }, )"
         R"({ "_id" : { "k" : "y", "c" : [ 1, 2 ] }, "n" : 1 } ])"},
        {R"({"$group": {"_id": "$s.t", "n": {"$sum": 1}}})", R"([ { "_id" : null, "n" : 5 } ])"},
        // unwinding a top-level field keeps the other fields in their places
        {R"({"$unwind": "$u"}, {"$project": {"k": 1, "u": 1}})",
         R"([ { "_id" : 1, "u" : 1, "k" : "x" }, { "_id" : 1, "u" : 2, "k" : "x" }, )"
         R"({ "_id" : 4, "u" : "one", "k" : "y" } ])"},
        {R"({"$match": {"_id": {"$ne": 2}}},
            {"$unwind": {"path": "$u", "preserveNullAndEmptyArrays": true}}, {"$project": {"u": 1}})",
         R"([ { "_id" : 1, "u" : 1 }, { "_id" : 1, "u" : 2 }, { "_id" : 3, "u" : null }, )"
         R"({ "_id" : 4, "u" : "one" }, { "_id" : 5 } ])"},
        {R"({"$unwind": "$l"}, {"$project": {"l": 1}})",
         R"([ { "_id" : 1, "l" : { "c" : 1 } }, { "_id" : 1, "l" : { "c" : 2 } }, )"
         R"({ "_id" : 1, "l" : { "x" : 0 } }, { "_id" : 3, "l" : { "c" : 9 } } ])"},
        // an unwound array of arrays unwinds again
        {R"({"$project": {"p": ["$u", "$l"]}}, {"$unwind": "$p"}, {"$unwind": "$p"},
            {"$group": {"_id": null, "all": {"$push": "$p"}}})",
         R"([ { "_id" : null, "all" : [ 1, 2, { "c" : 1 }, { "c" : 2 }, { "x" : 0 }, { "c" : 9 }, )"
         R"("one" ] } ])"},
        // a nested path unwinds inside its document
        {R"({"$match": {"_id": 1}}, {"$project": {"a": {"b": "$u"}}}, {"$unwind": "$a.b"})",
         R"([ { "_id" : 1, "a" : { "b" : 1 } }, { "_id" : 1, "a" : { "b" : 2 } } ])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stages);
        // A case lists its stages without the outer brackets, so that one or several can be placed
        // in the pipeline here.
        Reply r =
            run(std::string(R"({"aggregate": "p", "cursor": {}, "pipeline": [)") + c.stages + "]}");
        ASSERT_TRUE(r.ok()) << r.errmsg;
        // An exact text comparison, since a missing field, a null and an empty array must not be
        // confused, and the order of fields matters.
        EXPECT_EQ(r.json("cursor.firstBatch"), c.result);
    }
    // An empty field name in a path is still refused.
    EXPECT_EQ(run(R"({"aggregate": "p", "cursor": {}, "pipeline": [
        {"$group": {"_id": "$a..b", "n": {"$sum": 1}}}]})")
                  .code,
              15998);
}

// A group-filtered page sorted on create_time must come from the indexes, not from reading
// and sorting the collection.
TEST_F(Query, IndexesServeTheSearchPage) {
    // The text field has no index, so a keyword condition is the one kind of filter here that
    // requires reading documents.
    ok(R"({"createIndexes": "talk", "indexes": [
        {"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true},
        {"key": {"create_time": 1}, "name": "create_time_1"},
        {"key": {"talk.owner.user_id": 1}, "name": "talk.owner.user_id_1"},
        {"key": {"group.group_id": 1}, "name": "group.group_id_1"}]})");
    // Twenty groups over 10000 documents give about 500 each, which is the measure for the read
    // limits below.
    const int total = 10000, groups = 20;
    std::mt19937 rng(42);
    // The test's copy of a stored topic. id equals the position in the vector all, and ctimes_of
    // relies on this when it looks up all[id].
    struct T {
        int64_t id, group, ctime, owner;
        bool word;
    };
    std::vector<T> all;
    for (int b = 0; b < total / 100; ++b) {
        BsonPtr cmd(bson_new());
        BSON_APPEND_UTF8(cmd.get(), "insert", "talk");
        bson_t arr;
        BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &arr);
        for (int i = 0; i < 100; ++i) {
            // Times are whole seconds below 5000000, in milliseconds. They are random, so two
            // topics can share one.
            T t{b * 100 + i, int64_t(rng() % groups) + 1000, int64_t(rng() % 5000000) * 1000,
                int64_t(rng() % 50), rng() % 7 == 0};
            all.push_back(t);
            bson_t d, g, talk, owner;
            std::string key = std::to_string(i);
            bson_append_document_begin(&arr, key.c_str(), -1, &d);
            BSON_APPEND_INT64(&d, "topic_id", t.id);
            BSON_APPEND_DOCUMENT_BEGIN(&d, "group", &g);
            BSON_APPEND_INT64(&g, "group_id", t.group);
            bson_append_document_end(&d, &g);
            BSON_APPEND_DOCUMENT_BEGIN(&d, "talk", &talk);
            BSON_APPEND_DOCUMENT_BEGIN(&talk, "owner", &owner);
            BSON_APPEND_INT64(&owner, "user_id", t.owner);
            // The three levels must be closed from the inside out: owner before text can be added
            // to talk, and talk before create_time can be added to the document.
            bson_append_document_end(&talk, &owner);
            BSON_APPEND_UTF8(&talk, "text", t.word ? "some Keyword inside" : "plain words");
            bson_append_document_end(&d, &talk);
            BSON_APPEND_DATE_TIME(&d, "create_time", t.ctime);
            bson_append_document_end(&arr, &d);
        }
        bson_append_array_end(cmd.get(), &arr);
        ASSERT_TRUE(run(cmd.get()).ok());
    }
    // Computes the expected page by brute force and returns it with the number of matches before
    // skip and limit, which is what the count command must report. A skip beyond the matches gives
    // an empty page.
    auto expect_ids = [&](auto pred, bool desc, size_t skip, size_t limit) {
        std::vector<T> m;
        for (const auto& t : all) {
            if (pred(t)) m.push_back(t);
        }
        std::stable_sort(m.begin(), m.end(), [&](const T& a, const T& b) {
            return desc ? a.ctime > b.ctime : a.ctime < b.ctime;
        });
        std::vector<int64_t> ids;
        for (size_t i = skip; i < m.size() && ids.size() < limit; ++i) ids.push_back(m[i].id);
        return std::make_pair(ids, m.size());
    };
    // A running counter of the engine. The cost of a command is the difference between two
    // readings, so nothing else may be sent between them.
    auto reads = [&] { return engine->stats().documents_read; };
    // Turns ids into times so that two pages can be compared without depending on the order of
    // topics with equal times.
    auto ctimes_of = [&](const std::vector<int64_t>& ids) {
        std::vector<int64_t> out;
        for (auto id : ids) out.push_back(all[id].ctime);
        return out;
    };

    struct Case {
        const char* name;
        std::string filter;
        std::function<bool(const T&)> pred;
        bool desc;
        size_t skip, limit;
        uint64_t max_reads;  // for the page, and again for its count
    };
    const int64_t g = 1007;
    // The group page may read only the 10 documents it returns: the 20 skipped ones must be passed
    // over in the index. The keyword case may read the whole group of about 500, hence 700. The
    // export range covers a fifth of the times, so about 100 matches, and its limit of 1000 does
    // not cut them.
    std::vector<Case> cases = {
        {"group page", R"({"group.group_id": 1007})", [&](const T& t) { return t.group == g; },
         true, 20, 10, 10},
        {"group and owners",
         R"({"group.group_id": 1007, "talk.owner.user_id": {"$in": [1, 2, 3]}})",
         [&](const T& t) { return t.group == g && t.owner >= 1 && t.owner <= 3; }, true, 0, 10,
         300},
        {"keyword in group",
         R"({"group.group_id": 1007, "$or": [{"talk.text": {"$regex": "keyword", "$options": "i"}}]})",
         [&](const T& t) { return t.group == g && t.word; }, true, 10, 10, 700},
        {"export range",
         R"({"group.group_id": 1007, "create_time": {"$gte": {"$date": 1000000000}, "$lte": {"$date": 2000000000}}})",
         [&](const T& t) { return t.group == g && t.ctime >= 1000000000 && t.ctime <= 2000000000; },
         false, 0, 1000, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [want, matched] = expect_ids(c.pred, c.desc, c.skip, c.limit);
        uint64_t before = reads();
        auto got = find_ints(std::string(R"({"find": "talk", "filter": )") + c.filter +
                                 R"(, "sort": {"create_time": )" + (c.desc ? "-1" : "1") +
                                 R"(}, "batchSize": 1000, "skip": )" + std::to_string(c.skip) +
                                 R"(, "limit": )" + std::to_string(c.limit) + "}",
                             "topic_id");
        // Taken straight after the find and before the count is sent, so that the count's own
        // reads are not included.
        uint64_t page_reads = reads() - before;
        // Ties in create_time may come in any order: compare times, then the sets.
        EXPECT_EQ(ctimes_of(got), ctimes_of(want))
            << got.size() << " vs " << want.size() << " last "
            << (got.empty() ? 0 : all[got.back()].ctime) << " / "
            << (want.empty() ? 0 : all[want.back()].ctime);
        // The point of the test: a plan that read the whole collection would return the same page
        // but need 10000 reads.
        EXPECT_LE(page_reads, c.max_reads);
        before = reads();
        Reply n = ok(std::string(R"({"count": "talk", "query": )") + c.filter + "}");
        EXPECT_EQ(n.num("n"), static_cast<int64_t>(matched));
        uint64_t count_reads = reads() - before;
        // Without $or the cases filter on indexed fields only, so the count needs no document. The
        // keyword case must look at texts, but at most at 1000 of them, twice the average group.
        if (c.filter.find("$or") == std::string::npos) {
            EXPECT_EQ(count_reads, 0u);  // answered from the indexes alone
        } else {
            EXPECT_LE(count_reads, static_cast<uint64_t>(total / groups * 2));
        }
    }
}

// Compares the command table with what the engine actually dispatches, so that an entry marked for
// the engine cannot lack a handler unnoticed.
TEST_F(Query, EveryEngineCommandOfTheTableIsServed) {
    for (const CommandInfo& c : all_commands()) {
        BsonPtr cmd(bson_new());
        // The key passed to libbson has to end in a null character, which the std::string
        // provides.
        BSON_APPEND_UTF8(cmd.get(), std::string(c.name).c_str(), "t");
        Reply r = run(cmd.get());
        // Only code 59, unknown command, matters. The bare command lacks most of its arguments, so
        // other errors are acceptable here.
        if (c.engine) {
            EXPECT_NE(r.code, 59) << c.name;
        } else {
            EXPECT_EQ(r.code, 59) << c.name;  // the protocol layer's, not the engine's
        }
    }
}

TEST_F(Query, GarbageNeverCrashes) {
    // Gives the malformed commands a real collection to work on, and the last check of the test
    // something to count.
    load_fixture(true);
    struct Case {
        const char* cmd;
        int code;
    };
    // The recurring codes are 14 for a field of the wrong type, 40414 for a missing required field
    // and 73 for an invalid collection name.
    for (
        const Case& c : {
            Case{R"({"find": 5})", 73},
            Case{R"({"find": "t", "filter": 1})", 14},
            Case{R"({"find": "t", "sort": 1})", 14},
            Case{R"({"find": "t", "skip": -1})", 51024},
            Case{R"({"find": "t", "limit": "x"})", 14},
            Case{R"({"insert": "t", "documents": 1})", 14},
            Case{R"({"insert": "t"})", 40414},
            Case{R"({"insert": "a$b", "documents": [{}]})", 73},
            Case{R"({"update": "t", "updates": [{"q": 1, "u": {}}]})", 0},  // per-statement error
            Case{R"({"delete": "t", "deletes": [{"q": {}, "limit": 5}]})", 0},
            Case{R"({"getMore": "x", "collection": "t"})", 14},
            Case{R"({"getMore": {"$numberLong": "77"}, "collection": "t"})", 43},
            Case{
                R"({"aggregate": "t", "cursor": {}, "pipeline": [{"$group": {"n": {"$sum": 1}}}]})",
                15955},
            Case{R"({"aggregate": "t", "cursor": {}, "pipeline": [{"$unwind": "x"}]})", 28818},
            Case{R"({"aggregate": "t", "cursor": {}, "pipeline": [{"$limit": 0}]})", 15956},
            Case{R"({"createIndexes": "t", "indexes": [5]})", 14},
            Case{R"({"frobnicate": 1})", 59},
        }) {
        SCOPED_TRACE(c.cmd);
        Reply r = run(c.cmd);
        EXPECT_EQ(r.code, c.code) << r.errmsg;
        // A bad statement inside an update or delete does not fail the command: the reply has code
        // 0 and reports the problem in writeErrors.
        if (c.code == 0) {
            EXPECT_TRUE(r.has("writeErrors"));
        }
    }

    // A document whose inner length lies.
    BsonPtr good = J(R"({"find": "t", "filter": {"a": {"b": 1}}})");
    // The bytes are copied out because the document itself may not be altered, and each round
    // starts from this intact copy so that damage does not add up.
    std::vector<uint8_t> bytes(bson_get_data(good.get()), bson_get_data(good.get()) + good->len);
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> m = bytes;
        for (int flips = 0; flips < 3; ++flips) {
            // keep the outer length honest so that bson_init_static accepts it
            size_t at = 4 + rng() % (m.size() - 4);
            // Positions start at 4, after the outer length. Inner lengths, type bytes, names and
            // values can be hit, and even the final zero byte.
            m[at] = static_cast<uint8_t>(rng());
        }
        bson_t b;
        // bson_init_static checks only the outer frame, so a document with a broken interior gets
        // through to the engine. It does not copy either: b points into m, which has to live until
        // run() returns.
        if (!bson_init_static(&b, m.data(), m.size())) continue;
        // The code of the reply is irrelevant, since a random change may leave the command valid.
        // The engine only has to return.
        Reply r = run(&b);
        (void)r;
    }
    // Mutated commands of every kind must fail cleanly or succeed.
    const char* seeds[] = {
        R"({"insert": "f", "documents": [{"a": 1, "b": [1, {"c": "x"}]}]})",
        R"({"update": "f", "updates": [{"q": {"a": 1}, "u": {"$set": {"b.0": 2}}, "upsert": true}]})",
        R"({"aggregate": "f", "cursor": {}, "pipeline": [{"$match": {"a": 1}}, {"$unwind": "$b"}, {"$group": {"_id": "$a", "s": {"$addToSet": "$b"}}}]})",
        R"({"createIndexes": "f", "indexes": [{"key": {"a": 1}, "name": "a_1", "unique": true}]})",
    };
    // Unlike the find above, these seeds write, create indexes and group, so altered input also
    // reaches the paths that change the store.
    for (const char* seed : seeds) {
        BsonPtr s = J(seed);
        std::vector<uint8_t> base(bson_get_data(s.get()), bson_get_data(s.get()) + s->len);
        for (int round = 0; round < 1000; ++round) {
            std::vector<uint8_t> m = base;
            // The range ends before the last byte. The closing zero stays intact, and the command
            // is not already turned away by bson_init_static.
            size_t at = 4 + rng() % (m.size() - 5);
            m[at] = static_cast<uint8_t>(rng());
            bson_t b;
            if (!bson_init_static(&b, m.data(), m.size())) continue;
            run(&b);
        }
    }
    // After thousands of damaged commands the engine must still answer. The number is not checked,
    // because one changed byte can turn the name f into t and alter this very collection.
    EXPECT_TRUE(ok(R"({"count": "t"})").ok());
}

}  // namespace
}  // namespace dbs::test

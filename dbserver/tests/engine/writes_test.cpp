/*
 * Drives inserts, updates, deletes, index creation and user records through an engine on disk,
 * then checks both the reply and what the store holds afterwards. A refused statement appears in
 * writeErrors inside a reply that is otherwise a success, while a damaged store, an over-deep
 * command or a bad index spec fails the command as a whole; the tests keep the two apart. Most use
 * the fixture's engine as it is. The sync and kill tests first shut it down, work on the same
 * directory by other means, and put a fresh engine back before they end.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fixture.h"

namespace dbs::test {
namespace {

class Writes : public EngineTest {};

TEST_F(Writes, InsertCountsDuplicatesOrderedAndUnordered) {
    struct Case {
        bool ordered;
        int n;
        // Zero-based positions in the documents array, not topic_ids.
        std::vector<int> error_indexes;
    };
    // topic_ids 1, 2, 2, 3, 1: two duplicates
    for (const Case& c : {Case{false, 3, {2, 4}}, Case{true, 2, {2}}}) {
        SCOPED_TRACE(c.ordered ? "ordered" : "unordered");
        // Sent through run with the reply ignored, since in the first round this test has not yet
        // created talk. The drop takes the index with it, so the next line makes it anew.
        run(R"({"drop": "talk"})");
        ok(R"({"createIndexes": "talk", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true}]})");
        Reply r =
            ok(std::string(R"({"insert": "talk", "ordered": )") + (c.ordered ? "true" : "false") +
               R"(, "documents": [{"topic_id": 1}, {"topic_id": 2}, {"topic_id": 2},
                        {"topic_id": 3}, {"topic_id": 1}]})");
        // Unordered, the batch skips positions 2 and 4 and stores topic_ids 1, 2 and 3, so n is 3.
        // Ordered, it stops at position 2 with 1 and 2 stored, so n is 2 and the second 1 is never
        // tried.
        EXPECT_EQ(r.num("n"), c.n);
        auto errors = r.docs("writeErrors");
        // This has to be an ASSERT: the loop below uses the same i for both lists, and a longer
        // reply would read past the end of error_indexes.
        ASSERT_EQ(errors.size(), c.error_indexes.size());
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(field_int(errors[i].get(), "index"), c.error_indexes[i]);
            EXPECT_EQ(field_int(errors[i].get(), "code"), 11000);
        }
        EXPECT_EQ(r.str("writeErrors.0.errmsg"),
                  "E11000 duplicate key error collection: zsxq.talk index: topic_id_1 dup key: { "
                  "topic_id: 2 }");
        EXPECT_EQ(r.json("writeErrors.0.keyPattern"), R"({ "topic_id" : 1 })");
        EXPECT_EQ(r.json("writeErrors.0.keyValue"), R"({ "topic_id" : 2 })");
        // What the reply claims must match what the collection holds.
        EXPECT_EQ(ok(R"({"count": "talk"})").num("n"), c.n);
    }
}

// Updates and deletes: a failing statement is a write error; an ordered batch ends there, an
// unordered one goes on with the rest.
TEST_F(Writes, UpdateAndDeleteBatchesOrderedAndUnordered) {
    struct Case {
        const char* what;
        const char* command;  // the batch, without "ordered"
        bool ordered;
        // Expected n: matched documents plus upserts for an update, removed documents for a
        // delete.
        int n;
        int modified;  // -1: a delete
        std::vector<int> error_indexes;
        std::vector<int> upserted_indexes;
        std::vector<int64_t> left;  // _ids in the collection afterwards
    };
    // Position 0 succeeds; 1 collides with the name "a" of _id 1; 2 has an unknown operator; 3
    // matches nothing and upserts _id 9; 4 is no document at all; 5 succeeds. Unordered, that
    // makes n 3 (two matches and one upsert), nModified 2 and errors at 1, 2 and 4.
    const char* updates = R"("update": "w", "updates": [
        {"q": {"_id": 1}, "u": {"$set": {"t": 1}}},
        {"q": {"_id": 2}, "u": {"$set": {"name": "a"}}},
        {"q": {"_id": 3}, "u": {"$frob": {"t": 1}}},
        {"q": {"_id": 9}, "u": {"$set": {"t": 1}}, "upsert": true},
        5,
        {"q": {"_id": 3}, "u": {"$set": {"t": 1}}}])";
    // A limit may be 0 for all matches or 1 for the first, so the 5 at position 1 is refused, as
    // is the string at 2. Unordered, _ids 1 and 3 go and 2 stays; ordered, the batch ends at
    // position 1 with 2 and 3 left.
    const char* deletes = R"("delete": "w", "deletes": [
        {"q": {"_id": 1}, "limit": 1},
        {"q": {"_id": 2}, "limit": 5},
        "x",
        {"q": {"_id": 3}, "limit": 0}])";
    const Case cases[] = {
        {"update ordered", updates, true, 1, 1, {1}, {}, {1, 2, 3}},
        {"update unordered", updates, false, 3, 2, {1, 2, 4}, {3}, {1, 2, 3, 9}},
        {"delete ordered", deletes, true, 1, -1, {1}, {}, {2, 3}},
        {"delete unordered", deletes, false, 2, -1, {1, 2}, {}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same three documents and the unique name index, so the
        // expected _ids do not depend on the case before.
        run(R"({"drop": "w"})");
        ok(R"({"createIndexes": "w", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true}]})");
        ok(R"({"insert": "w", "documents": [{"_id": 1, "name": "a"}, {"_id": 2, "name": "b"},
                                             {"_id": 3, "name": "c"}]})");
        Reply r = ok(std::string("{") + c.command + R"(, "ordered": )" +
                     (c.ordered ? "true" : "false") + "}");
        EXPECT_EQ(r.num("n"), c.n) << to_json(r.doc.get());
        if (c.modified >= 0) {
            EXPECT_EQ(r.num("nModified"), c.modified);
        }
        // A reply without one of these fields leaves its vector empty, which is what the table
        // expects when there were no errors or no upserts.
        std::vector<int> errors, upserted;
        if (r.has("writeErrors")) {
            for (const auto& e : r.docs("writeErrors"))
                errors.push_back(field_int(e.get(), "index"));
        }
        if (r.has("upserted")) {
            for (const auto& u : r.docs("upserted"))
                upserted.push_back(field_int(u.get(), "index"));
        }
        EXPECT_EQ(errors, c.error_indexes);
        EXPECT_EQ(upserted, c.upserted_indexes);
        std::vector<int64_t> left = find_ints(R"({"find": "w", "sort": {"_id": 1}})", "_id");
        EXPECT_EQ(left, c.left);
    }
}

// The quote inside the value is printed bare, not escaped as JSON would have it: the value a"b
// shows up as "a"b" in the message.
TEST_F(Writes, DuplicateMessageShowsTheValueAsMongodDoes) {
    ok(R"({"createIndexes": "links", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true}]})");
    ok(R"({"insert": "links", "documents": [{"name": "a\"b"}]})");
    Reply r = ok(R"({"insert": "links", "documents": [{"name": "a\"b"}]})");
    EXPECT_EQ(r.str("writeErrors.0.errmsg"),
              "E11000 duplicate key error collection: zsxq.links index: name_1 dup key: { name: "
              "\"a\"b\" }");
    // The _id index is unique too.
    r = ok(
        R"({"insert": "links", "documents": [{"_id": 7, "name": "x"}, {"_id": 7, "name": "y"}]})");
    // The first document with _id 7 is stored and the second refused. No index was asked for on
    // _id, yet the message names it as _id_.
    EXPECT_EQ(r.num("n"), 1);
    EXPECT_EQ(r.str("writeErrors.0.errmsg"),
              "E11000 duplicate key error collection: zsxq.links index: _id_ dup key: { _id: 7 }");
}

// Uniqueness holds within one collection: both have an index of the same name and key, and
// topic_id 5 goes into each without an error.
TEST_F(Writes, SameTopicIdMayLiveInTwoCollections) {
    for (const char* coll : {"talk", "qa"}) {
        ok(std::string(R"({"createIndexes": ")") + coll +
           R"(", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true}]})");
        EXPECT_EQ(
            ok(std::string(R"({"insert": ")") + coll + R"(", "documents": [{"topic_id": 5}]})")
                .num("n"),
            1);
    }
}

// The stored document has _id as its first field in both cases: a generated ObjectId when the
// client sent none, and the client's own value moved to the front when it came later in the
// document.
TEST_F(Writes, InsertAddsObjectIdFirst) {
    ok(R"({"insert": "c", "documents": [{"a": 1}, {"a": 2, "_id": "mine"}]})");
    // Sorting by a fixes which document is which: docs[0] had no _id, docs[1] brought "mine".
    Reply r = ok(R"({"find": "c", "sort": {"a": 1}})");
    auto docs = r.docs("cursor.firstBatch");
    ASSERT_EQ(docs.size(), 2u);
    bson_iter_t it;
    bson_iter_init(&it, docs[0].get());
    // One step from the start lands on the first field, so this tests the position of _id and not
    // merely its presence.
    ASSERT_TRUE(bson_iter_next(&it));
    EXPECT_STREQ(bson_iter_key(&it), "_id");
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
    bson_iter_init(&it, docs[1].get());
    ASSERT_TRUE(bson_iter_next(&it));
    EXPECT_STREQ(bson_iter_key(&it), "_id");
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "mine");
}

TEST_F(Writes, CreateIndexesRepliesAndConflicts) {
    Reply r = ok(R"({"createIndexes": "talk", "indexes": [
        {"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true},
        {"key": {"create_time": 1}, "name": "create_time_1"}]})");
    // The collection is created by this very command, and its _id index already counts as 1 before
    // the two new ones bring it to 3.
    EXPECT_EQ(r.num("numIndexesBefore"), 1);
    EXPECT_EQ(r.num("numIndexesAfter"), 3);
    bson_iter_t it = r.at("createdCollectionAutomatically");
    EXPECT_TRUE(bson_iter_as_bool(&it));
    EXPECT_FALSE(r.has("note"));

    // Asking again for an index with the same key, name and options is no error. Nothing is added,
    // and the reply says so in note.
    r = ok(
        R"({"createIndexes": "talk", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true}]})");
    EXPECT_EQ(r.num("numIndexesBefore"), 3);
    EXPECT_EQ(r.num("numIndexesAfter"), 3);
    EXPECT_EQ(r.str("note"), "all indexes already exist");
    it = r.at("createdCollectionAutomatically");
    EXPECT_FALSE(bson_iter_as_bool(&it));

    struct Case {
        const char* spec;
        int code;
    };
    for (const Case& c : {
             // The first case leaves out unique, so it clashes with the existing topic_id_1
             // although key and name agree. A taken name with another key gives 86; a known key
             // under another name or with other options gives 85; an unsupported index type or an
             // empty key gives 67.
             Case{R"({"key": {"topic_id": 1}, "name": "topic_id_1"})", 85},  // other options
             Case{R"({"key": {"group_id": 1}, "name": "topic_id_1"})", 86},  // other key
             Case{R"({"key": {"topic_id": 1}, "name": "other", "unique": true})",
                  85},  // other name
             Case{R"({"key": {"x": "2dsphere"}, "name": "x_2dsphere"})", 67},
             Case{R"({"key": {}, "name": "empty"})", 67},
         }) {
        SCOPED_TRACE(c.spec);
        // These errors belong to the whole command, so the code is read from the reply itself and
        // not from writeErrors.
        Reply e = run(std::string(R"({"createIndexes": "talk", "indexes": [)") + c.spec + "]}");
        EXPECT_EQ(e.code, c.code) << e.errmsg;
    }
    // None of the five refused specs left an index behind: _id_, topic_id_1 and create_time_1
    // remain.
    EXPECT_EQ(ok(R"({"listIndexes": "talk"})").docs("cursor.firstBatch").size(), 3u);
}

// The index has to be filled from documents already stored, and the second k of 1 breaks
// uniqueness on the way. The command then fails as a whole, with its index definition undone too.
TEST_F(Writes, UniqueIndexOverExistingDuplicatesIsRefusedAndLeavesNothing) {
    ok(R"({"insert": "t", "documents": [{"k": 1}, {"k": 1}]})");
    Reply e = run(
        R"({"createIndexes": "t", "indexes": [{"key": {"k": 1}, "name": "k_1", "unique": true}]})");
    EXPECT_EQ(e.code, 11000);
    // Just the _id index is listed. A leftover k_1 would also make the next createIndexes clash,
    // as it asks for the same name without unique.
    EXPECT_EQ(ok(R"({"listIndexes": "t"})").docs("cursor.firstBatch").size(), 1u);
    // A non-unique index on the same key can still be made afterwards.
    ok(R"({"createIndexes": "t", "indexes": [{"key": {"k": 1}, "name": "k_1"}]})");
}

TEST_F(Writes, UpdateReplacementSetAndUpsert) {
    ok(R"({"insert": "account", "documents": [{"_id": 1, "user_id": 10, "name": "a", "owner": false}]})");
    // Replacement keeps _id.
    Reply r = ok(R"({"update": "account", "updates": [{"q": {"user_id": 10},
        "u": {"user_id": 10, "name": "b", "owner": true}, "upsert": true}]})");
    // The upsert flag has no effect when something matches: the document is replaced, counted in n
    // and nModified, and no upserted field appears.
    EXPECT_EQ(r.num("n"), 1);
    EXPECT_EQ(r.num("nModified"), 1);
    EXPECT_FALSE(r.has("upserted"));
    Reply f = ok(R"({"find": "account", "filter": {"user_id": 10}})");
    EXPECT_EQ(f.json("cursor.firstBatch.0"),
              R"({ "_id" : 1, "user_id" : 10, "name" : "b", "owner" : true })");

    // Upsert builds from the query's equalities.
    r = ok(
        R"({"update": "account", "updates": [{"q": {"user_id": 11, "x.y": {"$eq": 3}, "n": {"$gt": 1}},
        "u": {"$set": {"name": "c"}}, "upsert": true}]})");
    // An upsert counts in n but not in nModified; its place in the batch is given in upserted.
    EXPECT_EQ(r.num("n"), 1);
    EXPECT_EQ(r.num("nModified"), 0);
    EXPECT_EQ(r.num("upserted.0.index"), 0);
    // The generated _id cannot be predicted, so the projection drops it. The dotted x.y has become
    // a nested document, and n is missing because $gt names no single value to store.
    f = ok(R"({"find": "account", "filter": {"user_id": 11}, "projection": {"_id": 0}})");
    EXPECT_EQ(f.json("cursor.firstBatch.0"),
              R"({ "user_id" : 11, "x" : { "y" : 3 }, "name" : "c" })");

    // A replacement upsert takes the replacement only.
    r = ok(
        R"({"update": "account", "updates": [{"q": {"user_id": 12}, "u": {"user_id": 12, "name": "d"}, "upsert": true}]})");
    f = ok(R"({"find": "account", "filter": {"user_id": 12}, "projection": {"_id": 0}})");
    EXPECT_EQ(f.json("cursor.firstBatch.0"), R"({ "user_id" : 12, "name" : "d" })");

    // $set of the same value matches but modifies nothing; nested paths are created.
    r = ok(
        R"({"update": "account", "updates": [{"q": {"user_id": 12}, "u": {"$set": {"name": "d"}}}]})");
    // The document is matched, so n is 1, but writing "d" over "d" changes nothing and nModified
    // stays 0.
    EXPECT_EQ(r.num("n"), 1);
    EXPECT_EQ(r.num("nModified"), 0);
    // One update both builds the missing documents a and b on the way to c and removes name.
    ok(R"({"update": "account", "updates": [{"q": {"user_id": 12}, "u": {"$set": {"a.b.c": 1}, "$unset": {"name": ""}}}]})");
    f = ok(R"({"find": "account", "filter": {"user_id": 12}, "projection": {"_id": 0}})");
    EXPECT_EQ(f.json("cursor.firstBatch.0"), R"({ "user_id" : 12, "a" : { "b" : { "c" : 1 } } })");

    // No match, no upsert: nothing happens.
    r = ok(
        R"({"update": "account", "updates": [{"q": {"user_id": 99}, "u": {"$set": {"name": "z"}}}]})");
    EXPECT_EQ(r.num("n"), 0);
    // The first document plus the two upserts make 3; the update for user_id 99 added none.
    EXPECT_EQ(ok(R"({"count": "account"})").num("n"), 3);
}

TEST_F(Writes, UpdateFirstOrAllAndItsErrors) {
    ok(R"({"createIndexes": "links", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true}]})");
    ok(R"({"insert": "links", "documents": [{"_id": 1, "name": "a", "g": 1}, {"_id": 2, "name": "b", "g": 1}]})");
    // Without multi the update stops after one of the two documents with g 1, which the count of t
    // 5 confirms.
    Reply r = ok(R"({"update": "links", "updates": [{"q": {"g": 1}, "u": {"$set": {"t": 5}}}]})");
    EXPECT_EQ(r.num("nModified"), 1);
    EXPECT_EQ(ok(R"({"count": "links", "query": {"t": 5}})").num("n"), 1);
    r = ok(
        R"({"update": "links", "updates": [{"q": {"g": 1}, "u": {"$set": {"t": 6}}, "multi": true}]})");
    // Both documents change: one goes from t 5 to 6, the other gets t for the first time.
    EXPECT_EQ(r.num("nModified"), 2);

    struct Case {
        const char* update;
        int code;
    };
    for (const Case& c : {
             // The cases aim at _id 2, and each breaks one rule: a name already taken (11000), a
             // changed _id by $set or by replacement (66), an unknown operator (9), two paths
             // where one contains the other (40), $inc on a string (14), and a path that runs
             // through a string (28).
             Case{R"({"q": {"_id": 2}, "u": {"$set": {"name": "a"}}})", 11000},
             Case{R"({"q": {"_id": 2}, "u": {"$set": {"_id": 3}}})", 66},
             Case{R"({"q": {"_id": 2}, "u": {"_id": 3, "name": "q"}})", 66},
             Case{R"({"q": {"_id": 2}, "u": {"$frob": {"a": 1}}})", 9},
             Case{R"({"q": {"_id": 2}, "u": {"$set": {"a": 1, "a.b": 2}}})", 40},
             Case{R"({"q": {"_id": 2}, "u": {"$inc": {"name": 1}}})", 14},
             Case{R"({"q": {"_id": 2}, "u": {"$set": {"name.x": 1}}})", 28},
         }) {
        SCOPED_TRACE(c.update);
        // The command succeeds even though its one statement fails, hence ok here and the code
        // under writeErrors.
        r = ok(std::string(R"({"update": "links", "updates": [)") + c.update + "]}");
        EXPECT_EQ(r.num("writeErrors.0.code"), c.code) << to_json(r.doc.get());
        EXPECT_EQ(r.num("nModified"), 0);
    }
    // After seven refused updates the document still has the values from the multi update, t 6
    // included, so none was applied in part.
    Reply f = ok(R"({"find": "links", "filter": {"_id": 2}})");
    EXPECT_EQ(f.json("cursor.firstBatch.0"), R"({ "_id" : 2, "name" : "b", "g" : 1, "t" : 6 })");
}

// A refused update counts as neither matched nor modified; an upsert obeys the size limit too.
TEST_F(Writes, SizeLimitsOnEveryPathAndCountsOfWhatWasWritten) {
    // 16 MiB is 16,777,216 bytes, the BSON size limit for a stored document. The string alone uses
    // all of it, so the length, field names and _id push the document over.
    const std::string over(16 * 1024 * 1024, 'x');  // with the rest of a document: too large
    // {update: "big", updates: [{q: {_id}, u: {$set: {b: over}}, upsert}]}
    auto set_b = [&](int id, bool upsert) {
        // Built by hand with libbson to avoid passing 16 MiB through JSON. The nested documents
        // grow inside the parent's buffer, so they must be ended from the innermost outwards
        // before the parent takes another field.
        BsonPtr cmd = J(R"({"update": "big"})");
        bson_t arr, st, q, u, set;
        BSON_APPEND_ARRAY_BEGIN(cmd.get(), "updates", &arr);
        BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &st);
        BSON_APPEND_DOCUMENT_BEGIN(&st, "q", &q);
        BSON_APPEND_INT32(&q, "_id", id);
        bson_append_document_end(&st, &q);
        BSON_APPEND_DOCUMENT_BEGIN(&st, "u", &u);
        BSON_APPEND_DOCUMENT_BEGIN(&u, "$set", &set);
        bson_append_utf8(&set, "b", 1, over.data(), static_cast<int>(over.size()));
        bson_append_document_end(&u, &set);
        bson_append_document_end(&st, &u);
        BSON_APPEND_BOOL(&st, "upsert", upsert);
        bson_append_document_end(&arr, &st);
        bson_append_array_end(cmd.get(), &arr);
        return run(cmd.get());
    };
    ok(R"({"insert": "big", "documents": [{"_id": 1, "a": "small"}]})");
    struct Case {
        const char* what;
        int id;
        bool upsert;
        // The codes differ by path: 17419 when an existing document would grow too large, 17420
        // when an upsert would create one that is. Only _id 1 exists, so the case with _id 2 takes
        // the upsert path.
        int code;
    } cases[] = {{"update", 1, false, 17419}, {"upsert", 2, true, 17420}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = set_b(c.id, c.upsert);
        // The oversized string is carried in the command itself, which must still be accepted; the
        // refusal is expected from the statement.
        ASSERT_TRUE(r.ok()) << r.errmsg;
        EXPECT_EQ(r.num("writeErrors.0.code"), c.code);
        EXPECT_EQ(r.num("n"), 0);
        EXPECT_EQ(r.num("nModified"), 0);
        EXPECT_FALSE(r.has("upserted"));
    }
    // The small document is unchanged, and no _id 2 was added.
    Reply f = ok(R"({"find": "big"})");
    EXPECT_EQ(f.json("cursor.firstBatch"), R"([ { "_id" : 1, "a" : "small" } ])");
}

// A write that meets a damaged store keeps nothing of the command, not half a document.
TEST_F(Writes, StorageFailureMidDocumentKeepsNothing) {
    // The index on k gives each write below something to touch besides the document itself.
    ok(R"({"createIndexes": "c", "indexes": [{"key": {"k": 1}, "name": "k_1"}]})");
    ok(R"({"insert": "c", "documents": [{"_id": 1, "k": 1}]})");
    {
        // A second, plain SQLite connection damages the file behind the engine's back while the
        // engine still has it open.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "collections.sqlite3").c_str(), &db), SQLITE_OK);
        // Waits up to 10 seconds for a lock held by another connection instead of failing at once
        // with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT id FROM indexes WHERE name='k_1'", -1, &s, nullptr);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        // An index keeps its entries in a table named x followed by its id in indexes, so id 2
        // would be table x2. The id is looked up because the test does not know it beforehand.
        std::string table = "x" + std::to_string(sqlite3_column_int64(s, 0));
        // SQLite refuses to drop a table while a SELECT is still open on the same connection, so
        // the statement has to be finalized first.
        sqlite3_finalize(s);
        ASSERT_EQ(sqlite3_exec(db, ("DROP TABLE " + table).c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    struct Case {
        const char* what;
        const char* cmd;
    } cases[] = {
        {"insert", R"({"insert": "c", "ordered": false, "documents": [{"_id": 2, "k": 2}]})"},
        {"update", R"({"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$set": {"k": 5}}}]})"},
        {"delete", R"({"delete": "c", "deletes": [{"q": {"_id": 1}, "limit": 1}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = run(c.cmd);
        EXPECT_FALSE(r.ok());
        // A storage failure is not the fault of one statement. It fails the command even when the
        // batch is unordered, and is not listed as a write error.
        EXPECT_FALSE(r.has("writeErrors"));
    }
    // The one document is as it was, found through the _id index.
    Reply f = ok(R"({"find": "c", "filter": {"_id": {"$gte": 0}}})");
    EXPECT_EQ(f.json("cursor.firstBatch"), R"([ { "_id" : 1, "k" : 1 } ])");
}

TEST_F(Writes, DeleteOneOrAll) {
    ok(R"({"insert": "c", "documents": [{"g": 1}, {"g": 1}, {"g": 1}, {"g": 2}]})");
    // Limit 1 takes one of the three documents with g 1; limit 0 below takes the remaining two.
    EXPECT_EQ(ok(R"({"delete": "c", "deletes": [{"q": {"g": 1}, "limit": 1}]})").num("n"), 1);
    EXPECT_EQ(ok(R"({"count": "c", "query": {"g": 1}})").num("n"), 2);
    EXPECT_EQ(ok(R"({"delete": "c", "deletes": [{"q": {"g": 1}, "limit": 0}]})").num("n"), 2);
    EXPECT_EQ(ok(R"({"delete": "c", "deletes": [{"q": {"g": 7}, "limit": 1}]})").num("n"), 0);
    // Deleting from a collection that does not exist succeeds with n 0.
    EXPECT_EQ(ok(R"({"delete": "missing", "deletes": [{"q": {}, "limit": 0}]})").num("n"), 0);
    EXPECT_EQ(ok(R"({"count": "c"})").num("n"), 1);
}

TEST_F(Writes, DeletedAndUpdatedDocumentsLeaveTheirIndexes) {
    // The unique index makes leftovers visible: a stale entry for k 1 or k 2 would turn the later
    // insert into a duplicate error.
    ok(R"({"createIndexes": "c", "indexes": [{"key": {"k": 1}, "name": "k_1", "unique": true}]})");
    ok(R"({"insert": "c", "documents": [{"_id": 1, "k": 1}, {"_id": 2, "k": 2}]})");
    ok(R"({"delete": "c", "deletes": [{"q": {"k": 1}, "limit": 1}]})");
    ok(R"({"update": "c", "updates": [{"q": {"k": 2}, "u": {"$set": {"k": 3}}}]})");
    // Both old keys are free again; the new one is taken.
    Reply r = ok(R"({"insert": "c", "documents": [{"k": 1}, {"k": 2}, {"k": 3}]})");
    // k 1 was freed by the delete and k 2 by the update, so both go in. k 3 now belongs to _id 2,
    // so position 2 is refused.
    EXPECT_EQ(r.num("n"), 2);
    EXPECT_EQ(r.num("writeErrors.0.index"), 2);
    EXPECT_EQ(find_ints(R"({"find": "c", "filter": {"k": {"$gte": 1}}, "sort": {"k": 1}})"),
              (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(Writes, SurviveReopen) {
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true}]})");
    ok(R"({"insert": "talk", "documents": [{"topic_id": 1, "text": "一"}, {"topic_id": 2}]})");
    ok(R"({"update": "talk", "updates": [{"q": {"topic_id": 2}, "u": {"$set": {"text": "二"}}}]})");
    UserRecord u;
    u.db = "zsxq";
    u.user = "zsxq";
    u.roles = {{"readWrite", "zsxq"}};
    u.sha256 = ScramKeys{15000, "salt", "stored", "server"};
    engine->create_user(u);
    // From here on the answers have to come from the files on disk: the updated text, the unique
    // index and the user.
    reopen();
    Reply r = ok(R"({"find": "talk", "filter": {"topic_id": 2}, "projection": {"_id": 0}})");
    EXPECT_EQ(r.json("cursor.firstBatch.0"), R"({ "topic_id" : 2, "text" : "二" })");
    EXPECT_EQ(ok(R"({"insert": "talk", "documents": [{"topic_id": 1}]})").num("writeErrors.0.code"),
              11000);
    auto back = engine->find_user("zsxq", "zsxq");
    ASSERT_TRUE(back.has_value());
    // No sha1 keys were set, and they must come back as absent rather than as empty keys.
    EXPECT_FALSE(back->sha1.has_value());
    ASSERT_TRUE(back->sha256.has_value());
    EXPECT_EQ(back->sha256->iteration_count, 15000);
    EXPECT_EQ(back->sha256->stored_key, "stored");
    EXPECT_EQ(back->roles,
              (std::vector<std::pair<std::string, std::string>>{{"readWrite", "zsxq"}}));
}

// A pass-through VFS that counts the syncs of write-ahead logs: what a power cut would keep.
struct SyncCounter {
    // SQLite allocates szOsFile bytes per open file and passes them as sqlite3_file. base must
    // stay the first member, so that the pointer can be cast to File; the inner VFS's own file
    // object follows directly after this struct.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool wal;
    };
    // Static, like the counter and the method table, because SQLite calls plain C function
    // pointers that carry no object.
    static inline sqlite3_vfs* inner = nullptr;
    static inline std::atomic<int> wal_syncs{0};
    static inline sqlite3_io_methods methods{};
    sqlite3_vfs vfs{};

    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags,
                      int* out_flags) {
        auto* w = reinterpret_cast<File*>(f);
        w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
        // The WAL flag is given at open and nowhere later, so it is kept for xSync to look at.
        w->wal = (flags & SQLITE_OPEN_WAL) != 0;
        int rc = inner->xOpen(inner, name, w->real, flags, out_flags);
        if (rc != SQLITE_OK || !w->real->pMethods) {
            // A null pMethods tells SQLite that the file is not open, so it will not call xClose
            // on the wrapper.
            f->pMethods = nullptr;
            return rc;
        }
        // iVersion is 0 until the first successful open, so the table is filled once and then
        // shared. Copying the inner table keeps its version number, which tells SQLite which of
        // the later methods it may call.
        if (methods.iVersion == 0) {
            methods = *w->real->pMethods;
            // This and the forwarders below pass on the real file, never the wrapper, as the inner
            // VFS would misread the wrapper's fields. The lambdas capture nothing; otherwise they
            // would not convert to C function pointers.
            methods.xClose = [](sqlite3_file* x) { return real(x)->pMethods->xClose(real(x)); };
            methods.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) {
                return real(x)->pMethods->xRead(real(x), b, n, o);
            };
            methods.xWrite = [](sqlite3_file* x, const void* b, int n, sqlite3_int64 o) {
                return real(x)->pMethods->xWrite(real(x), b, n, o);
            };
            methods.xTruncate = [](sqlite3_file* x, sqlite3_int64 n) {
                return real(x)->pMethods->xTruncate(real(x), n);
            };
            methods.xSync = [](sqlite3_file* x, int fl) {
                // Syncs of the database file, as at a checkpoint, are left out. The counter is
                // atomic because connections may sync from different threads.
                if (reinterpret_cast<File*>(x)->wal) ++wal_syncs;
                return real(x)->pMethods->xSync(real(x), fl);
            };
            methods.xFileSize = [](sqlite3_file* x, sqlite3_int64* n) {
                return real(x)->pMethods->xFileSize(real(x), n);
            };
            methods.xLock = [](sqlite3_file* x, int l) {
                return real(x)->pMethods->xLock(real(x), l);
            };
            methods.xUnlock = [](sqlite3_file* x, int l) {
                return real(x)->pMethods->xUnlock(real(x), l);
            };
            methods.xCheckReservedLock = [](sqlite3_file* x, int* r) {
                return real(x)->pMethods->xCheckReservedLock(real(x), r);
            };
            methods.xFileControl = [](sqlite3_file* x, int op, void* a) {
                return real(x)->pMethods->xFileControl(real(x), op, a);
            };
            methods.xSectorSize = [](sqlite3_file* x) {
                return real(x)->pMethods->xSectorSize(real(x));
            };
            methods.xDeviceCharacteristics = [](sqlite3_file* x) {
                return real(x)->pMethods->xDeviceCharacteristics(real(x));
            };
            // WAL mode shares its index between connections through the xShm calls, so they must
            // reach the real file like the reads and writes do.
            methods.xShmMap = [](sqlite3_file* x, int pg, int sz, int ext, void volatile** p) {
                return real(x)->pMethods->xShmMap(real(x), pg, sz, ext, p);
            };
            methods.xShmLock = [](sqlite3_file* x, int o, int n, int fl) {
                return real(x)->pMethods->xShmLock(real(x), o, n, fl);
            };
            methods.xShmBarrier = [](sqlite3_file* x) { real(x)->pMethods->xShmBarrier(real(x)); };
            methods.xShmUnmap = [](sqlite3_file* x, int del) {
                return real(x)->pMethods->xShmUnmap(real(x), del);
            };
            methods.xFetch = [](sqlite3_file* x, sqlite3_int64 o, int n, void** p) {
                return real(x)->pMethods->xFetch(real(x), o, n, p);
            };
            methods.xUnfetch = [](sqlite3_file* x, sqlite3_int64 o, void* p) {
                return real(x)->pMethods->xUnfetch(real(x), o, p);
            };
        }
        f->pMethods = &methods;
        return rc;
    }

    SyncCounter() {
        inner = sqlite3_vfs_find(nullptr);
        // The copy brings the inner VFS's remaining callbacks, such as delete and access, so those
        // go straight there; just the name, the file size and xOpen are changed.
        vfs = *inner;
        vfs.zName = "count-syncs";
        // Room for the wrapper and the inner file behind it. With less, x_open would place the
        // real file beyond the memory SQLite allocated.
        vfs.szOsFile = static_cast<int>(sizeof(File)) + inner->szOsFile;
        vfs.xOpen = x_open;
        sqlite3_vfs_register(&vfs, 1);  // the default for every connection opened from now on
    }
    // SQLite's list holds a pointer to the vfs member, so it must be taken out before the object
    // goes, and connections opened through it must be closed by then.
    ~SyncCounter() { sqlite3_vfs_unregister(&vfs); }
};

TEST_F(Writes, EveryAcknowledgedWriteIsSyncedToDisk) {
    for (bool durable : {true, false}) {
        SCOPED_TRACE(durable ? "durable" : "old setting");
        // The engine must be closed before its directory is removed.
        engine.reset();
        std::filesystem::remove_all(dir);
        // Registered before the engine is made, since a connection keeps the VFS it was opened
        // with.
        SyncCounter counter;
        EngineOptions opts;
        opts.durable = durable;
        engine = std::make_unique<Engine>(dir, opts);
        ok(R"({"createIndexes": "talk", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1"}]})");
        // Read after the index is created, so the syncs of the set-up do not count.
        int before = SyncCounter::wal_syncs.load();
        const int writes = 12;
        // Four rounds of insert, update and delete make the 12 acknowledged writes.
        for (int i = 0; i < writes / 3; ++i) {
            std::string id = std::to_string(i);
            ok(R"({"insert": "talk", "documents": [{"topic_id": )" + id + "}]}");
            ok(R"({"update": "talk", "updates": [{"q": {"topic_id": )" + id +
               R"(}, "u": {"$set": {"x": 1}}}]})");
            ok(R"({"delete": "talk", "deletes": [{"q": {"topic_id": )" + id +
               R"(}, "limit": 1}]})");
        }
        int syncs = SyncCounter::wal_syncs.load() - before;
        if (durable) {
            // A lower bound and not an exact number: one commit may sync the log more than once,
            // but fewer than 12 syncs would mean some write was acknowledged without its own.
            EXPECT_GE(syncs, writes);
        } else {
            EXPECT_LT(syncs, writes);  // the counter tells the two settings apart
        }
        // Must come before the end of the loop body, where counter is destroyed and its VFS
        // unregistered under any connection still open.
        engine.reset();
    }
    // Gives the fixture a live engine again, opened with the default options and through SQLite's
    // usual VFS.
    engine = std::make_unique<Engine>(dir);
}

// Every acknowledged write is still there after the process is killed without warning.
TEST_F(Writes, AcknowledgedWritesSurviveKill) {
    // An SQLite connection must not be carried across fork, so the engine is gone before the child
    // exists, and the child opens its own.
    engine->close();
    engine.reset();
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ack[0]);
        Engine e(dir);
        for (int b = 0; b < 50; ++b) {
            std::string docs;
            for (int i = 0; i < 20; ++i) {
                // Batch b holds topic_ids b * 20 to b * 20 + 19: batch 2 has 40 to 59, and the
                // fifty batches together cover 0 to 999 without a gap.
                docs += (i ? "," : "") + std::string(R"({"topic_id": )") +
                        std::to_string(b * 20 + i) + "}";
            }
            BsonPtr cmd = J(R"({"insert": "talk", "documents": [)" + docs + "]}");
            bson_t reply = BSON_INITIALIZER;
            e.run_command("zsxq", *cmd, &reply);
            bson_destroy(&reply);
            // Sent after run_command has returned, so the parent hears of a batch no earlier than
            // a client would get its reply.
            int32_t acked = (b + 1) * 20;
            // _exit skips the destructors and exit handlers the child inherited from the test
            // process; code 3 shows up in the parent's status check.
            if (write(ack[1], &acked, sizeof acked) != sizeof acked) _exit(3);
        }
        BsonPtr upd = J(
            R"({"update": "talk", "updates": [{"q": {"topic_id": 3}, "u": {"$set": {"x": 1}}}]})");
        bson_t reply = BSON_INITIALIZER;
        e.run_command("zsxq", *upd, &reply);
        // The batch counts run from 20 to 1000, so a negative number can stand for the update
        // without being mistaken for one.
        int32_t done = -1;
        if (write(ack[1], &done, sizeof done) != sizeof done) _exit(3);
        // SIGKILL cannot be caught, so the engine gets no chance to close or flush. The _exit
        // after it is reached only if raise fails.
        raise(SIGKILL);
        _exit(4);
    }
    // While the parent still holds a write end, read would wait for more after the child's death
    // instead of reporting the end of the pipe.
    close(ack[1]);
    int32_t last = 0, v = 0;
    bool updated = false;
    while (read(ack[0], &v, sizeof v) == sizeof v) {
        if (v < 0) {
            updated = true;
        } else {
            last = v;
        }
    }
    close(ack[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by SIGKILL proves that the child got through all its writes; an early _exit or a crash
    // would show another status.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // 50 batches of 20. Together with updated it makes sure the checks below cover the full run.
    ASSERT_EQ(last, 1000);
    ASSERT_TRUE(updated);
    // Opening the directory again makes SQLite recover what the killed process left in its log.
    engine = std::make_unique<Engine>(dir);
    EXPECT_EQ(ok(R"({"count": "talk"})").num("n"), last);
    EXPECT_EQ(ok(R"({"count": "talk", "query": {"topic_id": 3, "x": 1}})").num("n"), 1);
}

// {"a": {"a": ... {}}} with `levels` documents inside the outer one, as raw bytes.
std::string nested(int levels) {
    std::string d;
    for (int k = levels; k > 0; --k) {
        // An empty document takes 5 bytes, and each level around it adds 8: 4 for the length, 1
        // for the type, 2 for the key "a" with its NUL and 1 for the closing NUL. With two levels
        // the lengths from the outside in are 21, 13 and 5.
        int32_t len = 5 + 8 * k;
        d.append(reinterpret_cast<const char*>(&len), 4);
        // The literal is split because "\x03a" would be read as one hex escape, the a being a hex
        // digit.
        d += std::string(
                 "\x03"
                 "a",
                 2) +
             '\0';
    }
    // The innermost empty document, then one closing NUL per level. The explicit size of 5 is
    // needed because the literal holds NUL bytes.
    return d + std::string("\x05\0\0\0\0", 5) + std::string(levels, '\0');
}

// `json` with the document `raw` appended as `field`.
BsonPtr with_doc(const std::string& json, const char* field, const std::string& raw) {
    BsonPtr out = J(json);
    bson_t inner;
    // inner only points into raw; the append below copies the bytes into out, so raw need not
    // outlive the call.
    EXPECT_TRUE(bson_init_static(&inner, reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    BSON_APPEND_DOCUMENT(out.get(), field, &inner);
    return out;
}

TEST_F(Writes, NestingIsBoundedForCommandsAndStoredDocuments) {
    // A command nested far too deep is refused whole, before anything walks it.
    EXPECT_EQ(run(with_doc(R"({"find": "t"})", "filter", nested(20000)).get()).code, 15);

    auto insert = [&](int levels) {
        BsonPtr cmd = J(R"({"insert": "n"})");
        std::string d = nested(levels);
        bson_t doc, arr;
        // doc reads straight from d, which therefore has to live until the document has been
        // appended to the command.
        bson_init_static(&doc, reinterpret_cast<const uint8_t*>(d.data()), d.size());
        BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &arr);
        BSON_APPEND_DOCUMENT(&arr, "0", &doc);
        bson_append_array_end(cmd.get(), &arr);
        return run(cmd.get());
    };
    auto set_b = [&](const char* q, bool upsert, int levels) {
        // {update: "n", updates: [{q, u: {$set: {b: <nested>}}, upsert}]}
        std::string d = nested(levels);
        // Same order as in any nested libbson build: innermost ended first, and upsert is appended
        // to stmt only once u is closed.
        bson_t doc, arr, stmt, u, set;
        bson_init_static(&doc, reinterpret_cast<const uint8_t*>(d.data()), d.size());
        BsonPtr cmd = J(R"({"update": "n"})");
        BSON_APPEND_ARRAY_BEGIN(cmd.get(), "updates", &arr);
        BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &stmt);
        BsonPtr qd = J(q);
        BSON_APPEND_DOCUMENT(&stmt, "q", qd.get());
        BSON_APPEND_DOCUMENT_BEGIN(&stmt, "u", &u);
        BSON_APPEND_DOCUMENT_BEGIN(&u, "$set", &set);
        BSON_APPEND_DOCUMENT(&set, "b", &doc);
        bson_append_document_end(&u, &set);
        bson_append_document_end(&stmt, &u);
        BSON_APPEND_BOOL(&stmt, "upsert", upsert);
        bson_append_document_end(&arr, &stmt);
        bson_append_array_end(cmd.get(), &arr);
        return run(cmd.get());
    };
    struct Case {
        const char* what;
        // A function, so that a write happens when its turn comes in the loop and not while the
        // table is built. The updates need the document stored by the first case.
        std::function<Reply()> write;
        int write_error;  // 0: stored
    };
    // Setting b puts the nested value one level down, so 100 levels become 101 and are refused,
    // for the upsert as well, since no document has k 7. With 98 the stored document reaches 99,
    // within the limit of 100.
    const Case cases[] = {
        {"insert at the limit", [&] { return insert(100); }, 0},
        {"insert one level deeper", [&] { return insert(101); }, 15},
        {"update that deepens a document", [&] { return set_b("{}", false, 100); }, 15},
        {"upsert that would store too deep", [&] { return set_b(R"({"k": 7})", true, 100); }, 15},
        {"update within the limit", [&] { return set_b("{}", false, 98); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = c.write();
        // Even the refused cases are accepted as commands; the depth of a stored document is
        // judged per statement.
        ASSERT_TRUE(r.ok()) << r.errmsg;
        if (c.write_error) {
            EXPECT_EQ(r.num("writeErrors.0.code"), c.write_error);
            EXPECT_EQ(r.num("n"), 0);
        } else {
            EXPECT_FALSE(r.has("writeErrors"));
            EXPECT_EQ(r.num("n"), 1);
        }
    }
    // The first insert is the one document stored; the deeper insert and the refused upsert added
    // none.
    EXPECT_EQ(ok(R"({"count": "n"})").num("n"), 1);
    // A field path may not reach deeper than a document can nest.
    std::string path = "a";
    // Makes a path of 201 names, well over the 100 levels a stored document may have.
    for (int i = 0; i < 200; ++i) path += ".a";
    // A find with such a path fails as a command, while the update below reports the same code for
    // its statement.
    EXPECT_EQ(run(R"({"find": "n", "filter": {")" + path + R"(": 1}})").code, 15);
    EXPECT_EQ(
        run(R"({"update": "n", "updates": [{"q": {}, "u": {"$set": {")" + path + R"(": 1}}}]})")
            .num("writeErrors.0.code"),
        15);
}

TEST_F(Writes, Users) {
    EXPECT_FALSE(engine->has_any_user());
    EXPECT_FALSE(engine->find_user("zsxq", "zsxq").has_value());
    UserRecord u;
    u.db = "zsxq";
    u.user = "zsxq";
    // The salt has a NUL in the middle, so the length 3 is passed explicitly. It must come back
    // whole and not cut off after the s.
    u.sha1 = ScramKeys{10000, std::string("s\0t", 3), "k1", "k2"};
    engine->create_user(u);
    EXPECT_TRUE(engine->has_any_user());
    EXPECT_EQ(engine->find_user("zsxq", "zsxq")->sha1->salt, std::string("s\0t", 3));
    // A user belongs to its database: the same name under admin is not found.
    EXPECT_FALSE(engine->find_user("admin", "zsxq").has_value());
    try {
        engine->create_user(u);
        FAIL() << "second create_user accepted";
    } catch (const CommandError& e) {
        EXPECT_EQ(e.code, 51003);
        // The message gives the name as user@db, both of which are zsxq here.
        EXPECT_STREQ(e.what(), "User \"zsxq@zsxq\" already exists");
    }
}

TEST_F(Writes, ConcurrentInsertsKeepUniqueIndex) {
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true}]})");
    // 30 batches of 20 give 600 different topic_ids, and the six threads offer each of them once,
    // 3600 inserts in all.
    const int threads = 6, batches = 30, per_batch = 20;
    // Shared by the threads and checked after the join. A failed command is counted apart from
    // duplicates, since contention between writers must not surface as an error.
    std::atomic<int> inserted{0}, duplicates{0}, failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is by reference and stays alive until the join.
        ts.emplace_back([&, t] {
            for (int b = 0; b < batches; ++b) {
                // Every thread offers the same ids, so most inserts collide.
                std::string docs;
                for (int i = 0; i < per_batch; ++i) {
                    if (!docs.empty()) docs += ",";
                    docs += R"({"topic_id": )" + std::to_string(b * per_batch + i) + R"(, "by": )" +
                            std::to_string(t) + "}";
                }
                Reply r =
                    run(R"({"insert": "talk", "ordered": false, "documents": [)" + docs + "]}");
                // A failed reply has no counts to add, so the batch is noted and skipped.
                if (!r.ok()) {
                    ++failures;
                    continue;
                }
                inserted += static_cast<int>(r.num("n"));
                if (r.has("writeErrors"))
                    duplicates += static_cast<int>(r.docs("writeErrors").size());
                // Readers run alongside the writers.
                run(R"({"count": "talk", "query": {"topic_id": {"$gte": 0}}})");
            }
        });
    }
    // Must come before the checks: the counters are final only when the threads are done, and a
    // std::thread destroyed without a join ends the process.
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    // For each topic_id one thread wins, whichever it is, so 600 are stored.
    EXPECT_EQ(inserted.load(), batches * per_batch);
    // The other five threads are refused for each id: 5 times 600 is 3000, which with the 600
    // stored accounts for all 3600 offers.
    EXPECT_EQ(duplicates.load(), (threads - 1) * batches * per_batch);
    EXPECT_EQ(ok(R"({"count": "talk"})").num("n"), batches * per_batch);
}

}  // namespace
}  // namespace dbs::test

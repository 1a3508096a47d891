// What one command may cost: time limits and interruptions, the regular expression engine's
// limit, the write batch size and the open cursors of the whole server.
#include <atomic>
#include <chrono>
#include <string>

#include "fixture.h"

namespace dbs::test {
namespace {

class Limits : public EngineTest {
protected:
    // `n` documents {k, s} in "c", in one insert.
    void fill(int n, const std::string& s = "x") {
        BsonPtr cmd(bson_new());
        BSON_APPEND_UTF8(cmd.get(), "insert", "c");
        bson_t arr;
        BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &arr);
        for (int i = 0; i < n; ++i) {
            std::string key = std::to_string(i);
            bson_t d;
            bson_append_document_begin(&arr, key.c_str(), -1, &d);
            BSON_APPEND_INT32(&d, "k", i);
            BSON_APPEND_UTF8(&d, "s", s.c_str());
            bson_append_document_end(&arr, &d);
        }
        bson_append_array_end(cmd.get(), &arr);
        Reply r = run(cmd.get());
        ASSERT_TRUE(r.ok()) << r.errmsg;
    }
    Reply run_op(const std::string& json, const OpContext& op) {
        Reply r;
        try {
            engine->run_command("zsxq", *J(json), r.doc.get(), op);
        } catch (const CommandError& e) {
            r.code = e.code;
            r.code_name = e.code_name;
            r.errmsg = e.what();
        }
        return r;
    }
    // A write command with `n` statements built by `one`.
    BsonPtr batch(const char* command, const char* field, int n, const char* one) {
        BsonPtr cmd(bson_new());
        BSON_APPEND_UTF8(cmd.get(), command, "c");
        bson_t arr;
        BSON_APPEND_ARRAY_BEGIN(cmd.get(), field, &arr);
        BsonPtr stmt = J(one);
        for (int i = 0; i < n; ++i) {
            std::string key = std::to_string(i);
            BSON_APPEND_DOCUMENT(&arr, key.c_str(), stmt.get());
        }
        bson_append_array_end(cmd.get(), &arr);
        return cmd;
    }
};

TEST_F(Limits, RegexThatGivesUpIsAnErrorNotAMiss) {
    ok(R"({"insert": "c", "documents": [{"k": 1, "s": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"},
                                        {"k": 2, "s": "aaaab"}]})");
    struct Case {
        const char* filter;
        int code;
    } cases[] = {
        {R"({"s": {"$regex": "(a+)+c|b"}})", 51156},
        {R"({"s": {"$in": [{"$regularExpression": {"pattern": "(a+)+c|b", "options": ""}}]}})",
         51156},
        {R"({"k": 2, "s": {"$regex": "(a+)+c|b"}})", 0},  // short enough to finish: it matches
        {R"({"s": {"$regex": "a+b$"}})", 0},
    };
    for (const Case& c : cases) {
        Reply r = run(std::string(R"({"find": "c", "filter": )") + c.filter + "}");
        EXPECT_EQ(r.code, c.code) << c.filter << " " << r.errmsg;
        if (c.code == 51156) {
            EXPECT_EQ(r.code_name, "Location51156");
            EXPECT_NE(r.errmsg.find("match limit"), std::string::npos) << r.errmsg;
        } else {
            EXPECT_FALSE(r.docs("cursor.firstBatch").empty()) << c.filter;
        }
    }
    // The same through the pipeline and a count.
    Reply agg = run(R"({"aggregate": "c", "pipeline": [{"$match": {"s": {"$regex": "(a+)+c|b"}}},
                                                      {"$group": {"_id": 1, "n": {"$sum": 1}}}],
                        "cursor": {}})");
    EXPECT_EQ(agg.code, 51156);
    EXPECT_EQ(run(R"({"count": "c", "query": {"s": {"$regex": "(a+)+c|b"}}})").code, 51156);
}

TEST_F(Limits, WriteBatchesOverTheAdvertisedSizeAreRefused) {
    ok(R"({"insert": "c", "documents": [{"k": 1}]})");
    struct Case {
        const char* command;
        const char* field;
        const char* statement;
    } cases[] = {{"insert", "documents", R"({"k": 2})"},
                 {"update", "updates", R"({"q": {"k": 1}, "u": {"$set": {"z": 1}}})"},
                 {"delete", "deletes", R"({"q": {"k": 1}, "limit": 1})"}};
    for (const Case& c : cases) {
        Reply r = run(batch(c.command, c.field, 100001, c.statement).get());
        EXPECT_EQ(r.code, 16) << c.command;
        EXPECT_EQ(r.code_name, "InvalidLength") << c.command;
        EXPECT_EQ(r.errmsg,
                  "Write batch sizes must be between 1 and 100000. Got 100001 operations.");
    }
    // Nothing of the refused batches was applied.
    EXPECT_EQ(find_ints(R"({"find": "c", "filter": {}})"), std::vector<int64_t>({1}));
    EXPECT_EQ(find_ints(R"({"find": "c", "filter": {"z": 1}})").size(), 0u);
}

TEST_F(Limits, RunningCommandsStopWhenTheyHaveTo) {
    fill(3000);
    const auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    std::atomic<int> probes{0};
    struct Case {
        const char* why;
        int code;
        const char* code_name;
    } whys[] = {{"deadline", 50, "MaxTimeMSExpired"},
                {"client", 279, "ClientDisconnect"},
                {"shutdown", 11600, "InterruptedAtShutdown"}};
    const char* commands[] = {
        R"({"find": "c", "filter": {"s": "nothing"}})",
        R"({"find": "c", "filter": {}, "sort": {"s": 1}})",
        R"({"count": "c", "query": {"s": {"$regex": "y"}}})",
        R"({"aggregate": "c", "pipeline": [{"$group": {"_id": "$k"}}], "cursor": {}})",
        R"({"update": "c", "updates": [{"q": {}, "u": {"$set": {"t": 1}}, "multi": true}]})",
        R"({"delete": "c", "deletes": [{"q": {}, "limit": 0}]})",
    };
    for (const Case& why : whys) {
        if (std::string(why.why) == "shutdown") engine->interrupt_all();
        for (const char* cmd : commands) {
            OpContext op;
            if (std::string(why.why) == "deadline") op.deadline = past;
            if (std::string(why.why) == "client")
                op.client_gone = [&probes] {
                    ++probes;
                    return true;
                };
            Reply r = run_op(cmd, op);
            EXPECT_EQ(r.code, why.code) << why.why << " " << cmd << " " << r.errmsg;
            EXPECT_EQ(r.code_name, why.code_name) << why.why << " " << cmd;
        }
    }
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(run(R"({"find": "c", "filter": {}})").code, 11600);
    reopen();
    // A stopped write is rolled back whole: no statement of it is left half done.
    Reply n = ok(R"({"count": "c", "query": {}})");
    EXPECT_EQ(n.num("n"), 3000);
    EXPECT_EQ(ok(R"({"count": "c", "query": {"t": 1}})").num("n"), 0);
    // A time limit still far off changes nothing.
    OpContext later;
    later.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_TRUE(run_op(R"({"find": "c", "filter": {"s": "nothing"}})", later).ok());
}

TEST_F(Limits, OpenCursorsAreBoundedForTheWholeServer) {
    EngineOptions opts;
    opts.max_cursors = 5;
    reopen(opts);
    fill(10);
    const char* find = R"({"find": "c", "batchSize": 1})";
    // Five clients one cursor each, then nobody gets a sixth, whoever asks.
    for (uint64_t client = 1; client <= 5; ++client) ASSERT_TRUE(run(find, "zsxq", client).ok());
    for (uint64_t client : {1u, 6u, 0u}) {
        Reply refused = run(find, "zsxq", client);
        EXPECT_EQ(refused.code, 96) << client;
        EXPECT_NE(refused.errmsg.find("too many open cursors on this server"), std::string::npos);
    }
    EXPECT_EQ(engine->stats().open_cursors, 5u);
    // A connection that goes away takes its cursors with it and frees their places.
    engine->connection_closed(3);
    EXPECT_EQ(engine->stats().open_cursors, 4u);
    EXPECT_TRUE(run(find, "zsxq", 6).ok());
}

TEST_F(Limits, MemoryHeldByOpenCursorsIsBounded) {
    EngineOptions opts;
    opts.cursor_bytes = 80 * 1024;
    reopen(opts);
    fill(3000);
    // Each cursor keeps 3000 record ids (24 to 32 KB as the vector grew): two fit, three do not.
    const char* find = R"({"find": "c", "filter": {}, "batchSize": 1})";
    Reply a = run(find, "zsxq", 1), b = run(find, "zsxq", 2);
    ASSERT_TRUE(a.ok() && b.ok()) << a.errmsg << b.errmsg;
    Reply refused = run(find, "zsxq", 3);
    EXPECT_EQ(refused.code, 146);
    EXPECT_EQ(refused.code_name, "ExceededMemoryLimit");
    // A sorting pipeline holds its documents: counted too.
    EXPECT_EQ(run(R"({"aggregate": "c", "pipeline": [{"$sort": {"k": -1}}],
                     "cursor": {"batchSize": 1}})",
                  "zsxq", 3)
                  .code,
              146);
    EXPECT_LE(engine->stats().cursor_bytes, opts.cursor_bytes);
    // Reading a cursor to its end gives its memory back.
    ASSERT_EQ(get_more(a.num("cursor.id"), "c").num("cursor.id"), 0);
    EXPECT_TRUE(run(find, "zsxq", 3).ok());
}

TEST_F(Limits, CursorsOfASessionOutliveTheirConnection) {
    fill(10);
    OpContext plain, in_session;
    plain.connection = in_session.connection = 4;
    in_session.session = true;
    Reply a = run_op(R"({"find": "c", "batchSize": 1})", plain);
    Reply b = run_op(R"({"find": "c", "batchSize": 1})", in_session);
    ASSERT_TRUE(a.ok() && b.ok());
    engine->connection_closed(4);
    EXPECT_EQ(get_more(a.num("cursor.id"), "c").code, 43);
    EXPECT_TRUE(get_more(b.num("cursor.id"), "c").ok());
}

}  // namespace
}  // namespace dbs::test

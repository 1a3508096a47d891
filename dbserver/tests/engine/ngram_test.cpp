// The keyword index answers a literal $regex exactly as the scan does.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "fixture.h"
#include "ngram.h"

namespace dbs::test {
namespace {

// What the search page sends: punctuation escaped, everything else as is.
std::string escape(const std::string& keyword) {
    std::string out;
    for (char ch : keyword) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && !std::isalnum(c)) out += '\\';
        out += ch;
    }
    return out;
}

// {field: {$regex: pattern, $options: "i"}}, or an $or of it over several fields.
BsonPtr regex_filter(const std::vector<std::string>& fields, const std::string& pattern) {
    BsonPtr f(bson_new());
    auto one = [&](bson_t* into, const std::string& field) {
        bson_t op;
        bson_append_document_begin(into, field.c_str(), -1, &op);
        bson_append_utf8(&op, "$regex", -1, pattern.data(), static_cast<int>(pattern.size()));
        BSON_APPEND_UTF8(&op, "$options", "i");
        bson_append_document_end(into, &op);
    };
    if (fields.size() == 1) {
        one(f.get(), fields[0]);
        return f;
    }
    bson_t any;
    BSON_APPEND_ARRAY_BEGIN(f.get(), "$or", &any);
    for (size_t i = 0; i < fields.size(); ++i) {
        bson_t alt;
        BSON_APPEND_DOCUMENT_BEGIN(&any, std::to_string(i).c_str(), &alt);
        one(&alt, fields[i]);
        bson_append_document_end(&any, &alt);
    }
    bson_append_array_end(f.get(), &any);
    return f;
}

class Ngram : public EngineTest {
protected:
    // The `k` of every document the filter finds, sorted.
    std::vector<int64_t> found(const char* coll, const bson_t* filter) {
        BsonPtr cmd(bson_new());
        BSON_APPEND_UTF8(cmd.get(), "find", coll);
        BSON_APPEND_DOCUMENT(cmd.get(), "filter", filter);
        BSON_APPEND_INT32(cmd.get(), "batchSize", 100000);
        Reply r = run(cmd.get());
        EXPECT_TRUE(r.ok()) << r.errmsg;
        std::vector<int64_t> out;
        if (!r.ok()) return out;
        for (auto& d : r.docs("cursor.firstBatch")) out.push_back(field_int(d.get(), "k"));
        std::sort(out.begin(), out.end());
        return out;
    }
    int64_t counted(const char* coll, const bson_t* filter) {
        BsonPtr cmd(bson_new());
        BSON_APPEND_UTF8(cmd.get(), "count", coll);
        BSON_APPEND_DOCUMENT(cmd.get(), "query", filter);
        Reply r = run(cmd.get());
        EXPECT_TRUE(r.ok()) << r.errmsg;
        return r.ok() ? r.num("n") : -1;
    }
    // The literal keyword through the index, against the same keyword in a group the index
    // does not read, which the scan answers. Returns what the index found.
    std::vector<int64_t> same_as_scan(const char* coll, const std::vector<std::string>& fields,
                                      const std::string& keyword) {
        const std::string literal = escape(keyword);
        auto indexed = regex_filter(fields, literal);
        auto scanned = regex_filter(fields, "(?:" + literal + ")");
        auto got = found(coll, indexed.get());
        EXPECT_EQ(got, found(coll, scanned.get())) << "keyword " << keyword;
        EXPECT_EQ(counted(coll, indexed.get()), static_cast<int64_t>(got.size()))
            << "keyword " << keyword;
        return got;
    }
    uint64_t reads() { return engine->stats().documents_read; }
};

TEST(NgramParts, OnlyLiteralPatternsCountAsKeywords) {
    struct Case {
        std::string pattern, options;
        bool literal;
        std::string text;
    } cases[] = {
        {"keyword\\(1\\)", "i", true, "keyword(1)"},
        {"读书\\ 笔记", "i", true, "读书 笔记"},
        {"a\\.b\\*c", "", true, "a.b*c"},
        {"a.b", "i", false, ""},
        {"(?:ab)", "i", false, ""},
        {"\\d\\d", "i", false, ""},
        {"\\x00a", "i", false, ""},
        {"ab", "x", false, ""},
        {"^ab", "i", false, ""},
        {"ab|cd", "i", false, ""},
        {"ab\\", "i", false, ""},
        {"\xe4\xbd", "i", false, ""},  // cut UTF-8
    };
    for (const auto& c : cases) {
        std::string got;
        EXPECT_EQ(regex_literal(c.pattern, c.options, &got), c.literal) << c.pattern;
        if (c.literal) {
            EXPECT_EQ(got, c.text) << c.pattern;
        }
    }
    // One character has no bigram: the scan answers it.
    EXPECT_TRUE(keyword_grams("今").empty());
    EXPECT_EQ(keyword_grams("ABab"), (std::vector<std::string>{"ab", "ba"}));
}

TEST(NgramParts, PostingBlocksRoundTrip) {
    const std::vector<std::vector<int64_t>> cases = {
        {7},
        {1, 2, 3, 4},
        {5, 133, 134, 20000, 20001, 4000000000, int64_t(1) << 62},
    };
    for (const auto& rids : cases) {
        std::vector<int64_t> back;
        EXPECT_TRUE(decode_postings(rids[0], encode_postings(rids.data(), rids.size()), back));
        EXPECT_EQ(back, rids);
    }
    // A cut gap or a zero gap is a damaged block, never a list with a made-up id.
    std::vector<int64_t> out;
    EXPECT_FALSE(decode_postings(1, std::string("\x81"), out));
    out.clear();
    EXPECT_FALSE(decode_postings(1, std::string(1, '\0'), out));
}

TEST_F(Ngram, KeywordsFindWhatTheScanFinds) {
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"talk.text": "text"},
           "name": "talk.text_text"}]})");
    const std::vector<std::string> texts = {
        "今天读书笔记：投资的方法",
        "Market Analysis 市场分析 2024",
        "KEYWORD(1) 在这里",
        "emoji 😀🎉 测试",
        "a.b*c+d? [x] (y) {z} ^$ | \\ 结束",
        "空格　全角　空白",
        "\xe2\x84\xaa"
        "ey ſTAR",  // Kelvin sign, long s
        "ΣΊΣΥΦΟΣ 神话",
        "ＡＢＣ 全角字母",
        "keyword(2) 不是那个",
        "今",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        BsonPtr doc(bson_new());
        BSON_APPEND_INT64(doc.get(), "k", static_cast<int64_t>(i));
        bson_t talk;
        BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "talk", &talk);
        BSON_APPEND_UTF8(&talk, "text", texts[i].c_str());
        bson_append_document_end(doc.get(), &talk);
        BsonPtr cmd(bson_new());
        BSON_APPEND_UTF8(cmd.get(), "insert", "talk");
        bson_t docs;
        BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &docs);
        BSON_APPEND_DOCUMENT(&docs, "0", doc.get());
        bson_append_array_end(cmd.get(), &docs);
        ASSERT_TRUE(run(cmd.get()).ok());
    }
    // Text in an array, numbers and nothing at all.
    ok(R"({"insert": "talk", "documents": [
        {"k": 100, "talk": {"text": ["第一 元素", "second 元素"]}},
        {"k": 102, "talk": {"text": 12345}},
        {"k": 103, "talk": {}}]})");
    struct Case {
        std::string keyword;
        std::vector<int64_t> expected;
    } cases[] = {
        {"今天", {0}},
        {"读书笔记", {0}},
        {"投资的", {0}},
        {"market analysis", {1}},
        {"MARKET", {1}},
        {"KeyWord(1)", {2}},
        {"keyword(", {2, 9}},
        {"😀🎉", {3}},
        {"🎉 测", {3}},
        {"a.b*c+d?", {4}},
        {"[x] (y) {z} ^$ | \\", {4}},
        {"　全", {5}},
        {"key", {2, 6, 9}},
        {"STAR", {6}},
        {"σίσυφος", {7}},
        {"ａｂｃ", {8}},
        {"元素", {100}},
        {"t 元", {}},
        {"d 元", {100}},
        {"这是一个比任何一篇文本都长得多的关键词，不会命中任何文档，无论它们写了什么", {}},
        {"今", {0, 10}},
        {"x", {4}},
        {"zz", {}},
        {"Σ", {7}},
        {"(y", {4}},
        {"345", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_as_scan("talk", {"talk.text"}, c.keyword), c.expected) << c.keyword;
    }
    // A stored pattern matches the same pattern, whatever its text: a rewritten pattern cannot
    // stand for the scan here.
    ok(R"({"insert": "talk", "documents": [
        {"k": 101, "talk": {"text": {"$regularExpression": {"pattern": "今天", "options": "i"}}}}]})");
    EXPECT_EQ(found("talk", regex_filter({"talk.text"}, "今天").get()),
              (std::vector<int64_t>{0, 101}));
    // Equality on the indexed field is not mistaken for a keyword lookup.
    EXPECT_EQ(find_ints(R"({"find": "talk", "filter": {"talk.text": "今"}})"),
              std::vector<int64_t>{10});
}

TEST_F(Ngram, KeywordReadsOnlyItsCandidates) {
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"talk.text": "text"},
           "name": "talk.text_text"}]})");
    std::string docs;
    for (int i = 0; i < 300; ++i) {
        docs += (i ? "," : "") + std::string(R"({"k": )") + std::to_string(i) +
                R"(, "group": {"group_id": 2}, "talk": {"text": "普通的一天 )" +
                (i % 100 == 7 ? "罕见词" : "常见") + R"("}})";
    }
    ok(R"({"insert": "talk", "documents": [)" + docs + "]}");
    auto filter = regex_filter({"talk.text"}, "罕见");
    bson_append_int64(filter.get(), "group.group_id", -1, 2);
    const uint64_t before = reads();
    EXPECT_EQ(counted("talk", filter.get()), 3);
    EXPECT_EQ(found("talk", filter.get()), (std::vector<int64_t>{7, 107, 207}));
    EXPECT_LE(reads() - before, 6u) << "the keyword index was not used";
}

TEST_F(Ngram, OneIndexServesAnOrOverItsFields) {
    // Before the index: what is there already is indexed when it is built.
    ok(R"({"insert": "qa", "documents": [
        {"k": 1, "question": {"text": "怎么读书"}, "answer": {"text": "慢慢读"}},
        {"k": 2, "question": {"text": "如何投资"}, "answer": {"text": "先读书，再投资"}},
        {"k": 3, "question": {"text": "无关"}}]})");
    Reply r = ok(R"({"createIndexes": "qa", "indexes": [{"key": {"question.text": "text",
                     "answer.text": "text"}}]})");
    EXPECT_EQ(r.num("numIndexesAfter"), 2);
    EXPECT_NE(to_json(ok(R"({"listIndexes": "qa"})").doc.get())
                  .find("question.text_text_answer.text_text"),
              std::string::npos);
    for (const char* kw : {"读书", "投资", "慢慢读", "无关", "关于"}) {
        same_as_scan("qa", {"question.text", "answer.text"}, kw);
    }
    EXPECT_EQ(same_as_scan("qa", {"question.text", "answer.text"}, "读书"),
              (std::vector<int64_t>{1, 2}));
    // The index outlives a restart.
    reopen();
    const uint64_t before = reads();
    EXPECT_EQ(same_as_scan("qa", {"question.text", "answer.text"}, "慢慢读"),
              std::vector<int64_t>{1});
    EXPECT_LT(reads() - before, 6u);
}

TEST_F(Ngram, TextIndexSpecsAreChecked) {
    struct Case {
        const char* spec;
        int code;
    } cases[] = {
        {R"({"key": {"talk.text": "text", "create_time": 1}})", 67},
        {R"({"key": {"talk.text": "text"}, "unique": true})", 67},
        {R"({"key": {"talk.text": "txt"}})", 67},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            run(R"({"createIndexes": "talk", "indexes": [)" + std::string(c.spec) + "]}").code,
            c.code)
            << c.spec;
    }
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"talk.text": "text"}}]})");
    EXPECT_EQ(
        ok(R"({"createIndexes": "talk", "indexes": [{"key": {"talk.text": "text"}}]})").str("note"),
        "all indexes already exist");
}

// Posting lists longer than a block: ids removed at a block's start, middle and end, and
// ids put back into full blocks, leave the lists as the scan sees them.
TEST_F(Ngram, ListsAcrossBlocksStayExact) {
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"talk.text": "text"}}]})");
    const int n = 3000;
    for (int from = 0; from < n; from += 700) {
        std::string docs;
        for (int k = from; k < std::min(n, from + 700); ++k) {
            docs += (k > from ? "," : "") + std::string(R"({"k": )") + std::to_string(k) +
                    R"(, "talk": {"text": "共同的话 )" + (k % 3 == 0 ? "三的倍数" : "其他") +
                    R"("}})";
        }
        ok(R"({"insert": "talk", "documents": [)" + docs + "]}");
    }
    // Whole runs near where blocks of 1024 ids end and begin, and scattered ids.
    ok(R"({"delete": "talk", "deletes": [
        {"q": {"k": {"$gte": 1020, "$lte": 1030}}, "limit": 0},
        {"q": {"k": {"$gte": 2045, "$lte": 2050}}, "limit": 0},
        {"q": {"k": {"$in": [0, 1, 511, 1500, 2999]}}, "limit": 0}]})");
    // Grams leave documents and come back to the same record ids, inside full blocks.
    ok(R"({"update": "talk", "updates": [
        {"q": {"k": {"$gte": 100, "$lt": 160}}, "u": {"$set": {"talk.text": "换了 其他"}},
         "multi": true},
        {"q": {"k": {"$gte": 130, "$lt": 140}}, "u": {"$set": {"talk.text": "共同的话 三的倍数"}},
         "multi": true},
        {"q": {"k": {"$in": [1031, 2051, 2998]}}, "u": {"$set": {"talk.text": "换了"}},
         "multi": true}]})");
    struct Case {
        const char* keyword;
        size_t expected;
    } cases[] = {
        {"共同", 3000 - 22 - 60 + 10 - 3},
        {"三的倍数", 1000 - 8 - 20 + 10},
        {"换了", 50 + 3},
        {"的话 其", 2000 - 14 - 40 - 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_as_scan("talk", {"talk.text"}, c.keyword).size(), c.expected) << c.keyword;
    }
    // Everything removed through the index itself.
    ok(R"({"delete": "talk", "deletes": [{"q": {"talk.text": {"$regex": "共同",
           "$options": "i"}}, "limit": 0}]})");
    EXPECT_TRUE(same_as_scan("talk", {"talk.text"}, "共同").empty());
    EXPECT_EQ(same_as_scan("talk", {"talk.text"}, "换了").size(), 50u + 3);
}

// An archive whose keyword index has one row per gram and document, as older versions wrote
// it, gets the index built anew when it opens; stale rows of the old table count for nothing.
TEST_F(Ngram, OldIndexLayoutIsRebuiltOnOpen) {
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"talk.text": "text"},
           "name": "talk.text_text"}]})");
    ok(R"({"insert": "talk", "documents": [
        {"k": 1, "talk": {"text": "读书笔记"}},
        {"k": 2, "talk": {"text": "投资方法"}},
        {"k": 3, "talk": {"text": "读书方法"}}]})");
    engine->close();
    engine.reset();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "collections.sqlite3").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM indexes WHERE name='talk.text_text'", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const std::string table = "x" + std::to_string(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        // The old layout, listing only one of the three documents under the wrong gram.
        const std::string sql = "DROP TABLE " + table + "; CREATE TABLE " + table +
                                "(key BLOB NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY(key, "
                                "rid)) WITHOUT ROWID; INSERT INTO " +
                                table + " VALUES(x'e8afbbe4b9a6', 2);";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    engine = std::make_unique<Engine>(dir);
    EXPECT_EQ(same_as_scan("talk", {"talk.text"}, "读书"), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(same_as_scan("talk", {"talk.text"}, "方法"), (std::vector<int64_t>{2, 3}));
    // Answered from the new index, not by a scan that would hide a missing one.
    const uint64_t before = reads();
    EXPECT_EQ(counted("talk", regex_filter({"talk.text"}, "笔记").get()), 1);
    EXPECT_EQ(reads() - before, 1u);
    // New writes keep it up after the rebuild, and the rebuild happens once.
    ok(R"({"insert": "talk", "documents": [{"k": 4, "talk": {"text": "又一篇读书"}}]})");
    reopen();
    EXPECT_EQ(same_as_scan("talk", {"talk.text"}, "读书"), (std::vector<int64_t>{1, 3, 4}));
}

// Random writes of every kind; after each batch the index still answers as the scan does.
TEST_F(Ngram, WritesKeepTheIndexExact) {
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"talk.text": "text"}}]})");
    const std::vector<std::string> words = {"读书", "笔记", "Market", "投资", "星球",
                                            "KEY",  "😀",    "方法",   "a.b",  "　"};
    const std::vector<std::string> keywords = {"读书笔记", "market投资", "星球", "key😀",
                                               "a.b　",    "书笔",       "资星"};
    std::mt19937 rng(7);
    auto text = [&] {
        std::string t;
        for (int i = 0, n = 1 + rng() % 6; i < n; ++i) t += words[rng() % words.size()];
        return t;
    };
    auto quoted = [](const std::string& s) {
        BsonPtr b(bson_new());
        BSON_APPEND_UTF8(b.get(), "v", s.c_str());
        std::string j = to_json(b.get());  // { "v" : "..." }
        return j.substr(8, j.size() - 10);
    };
    for (int round = 0; round < 12; ++round) {
        std::string docs;
        for (int i = 0; i < 20; ++i) {
            docs += (i ? "," : "") + std::string(R"({"k": )") + std::to_string(round * 20 + i) +
                    R"(, "talk": {"text": )" + quoted(text()) + "}}";
        }
        ok(R"({"insert": "talk", "documents": [)" + docs + "]}");
        for (int i = 0; i < 5; ++i) {
            const int k = static_cast<int>(rng() % ((round + 1) * 20));
            switch (rng() % 4) {
                case 0:
                    ok(R"({"update": "talk", "updates": [{"q": {"k": )" + std::to_string(k) +
                       R"(}, "u": {"$set": {"talk.text": )" + quoted(text()) + "}}}]}");
                    break;
                case 1:
                    ok(R"({"update": "talk", "updates": [{"q": {"k": )" + std::to_string(k) +
                       R"(}, "u": {"k": )" + std::to_string(k) + R"(, "talk": {"text": )" +
                       quoted(text()) + "}}}]}");
                    break;
                case 2:
                    ok(R"({"delete": "talk", "deletes": [{"q": {"k": )" + std::to_string(k) +
                       R"(}, "limit": 1}]})");
                    break;
                default:
                    // Through the index itself: every document with the keyword changes.
                    ok(R"({"update": "talk", "updates": [{"q": {"talk.text": {"$regex": "星球",
                       "$options": "i"}}, "u": {"$set": {"talk.text": )" +
                       quoted(text()) + R"(}}, "multi": true}]})");
                    break;
            }
        }
        ok(R"({"delete": "talk", "deletes": [{"q": {"talk.text": {"$regex": "KEY方法",
               "$options": "i"}}, "limit": 0}]})");
        for (const auto& kw : keywords) same_as_scan("talk", {"talk.text"}, kw);
    }
    EXPECT_FALSE(same_as_scan("talk", {"talk.text"}, "读书").empty());
    // Nothing left under a deleted keyword's grams: not one document is read for it.
    const uint64_t before = reads();
    EXPECT_EQ(counted("talk", regex_filter({"talk.text"}, "KEY方法").get()), 0);
    EXPECT_EQ(reads() - before, 0u);
}

// A kill at any moment of a batch leaves the index and the documents in agreement.
TEST_F(Ngram, KillMidBatchLeavesIndexAndDocumentsInAgreement) {
    ok(R"({"createIndexes": "talk", "indexes": [{"key": {"talk.text": "text"}}]})");
    engine->close();
    engine.reset();
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ack[0]);
        Engine e(dir);
        auto run_json = [&](const std::string& json) {
            BsonPtr cmd = J(json);
            bson_t reply = BSON_INITIALIZER;
            e.run_command("zsxq", *cmd, &reply);
            bson_destroy(&reply);
        };
        for (int32_t b = 0;; ++b) {
            std::string docs;
            for (int i = 0; i < 200; ++i) {
                const int k = b * 200 + i;
                docs += (i ? "," : "") + std::string(R"({"k": )") + std::to_string(k) +
                        R"(, "talk": {"text": "第)" + std::to_string(k % 13) + "篇 读书笔记 " +
                        (k % 3 ? "投资" : "星球") + R"("}})";
            }
            run_json(R"({"insert": "talk", "documents": [)" + docs + "]}");
            run_json(R"({"update": "talk", "updates": [{"q": {"talk.text": {"$regex": "第)" +
                     std::to_string(b % 13) +
                     R"(篇", "$options": "i"}}, "u": {"$set": {"talk.text": "改过 星球"}},
                     "multi": true}]})");
            run_json(R"({"delete": "talk", "deletes": [{"q": {"talk.text": {"$regex": "投资",
                     "$options": "i"}, "k": {"$lt": )" +
                     std::to_string(b * 100) + R"(}}, "limit": 0}]})");
            if (write(ack[1], &b, sizeof b) != sizeof b) _exit(3);
        }
    }
    close(ack[1]);
    // Killed while it writes: after a few batches it is always inside the next one.
    int32_t last = -1, v = 0;
    while (last < 4 && read(ack[0], &v, sizeof v) == sizeof v) last = v;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    close(ack[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_GE(last, 4);
    engine = std::make_unique<Engine>(dir);
    EXPECT_GE(ok(R"({"count": "talk"})").num("n"), 5 * 200 - 5 * 100);
    for (const char* kw : {"读书笔记", "星球", "投资", "改过", "第1篇", "第12篇", "书笔"}) {
        same_as_scan("talk", {"talk.text"}, kw);
    }
    EXPECT_FALSE(same_as_scan("talk", {"talk.text"}, "改过 星球").empty());
}

}  // namespace
}  // namespace dbs::test

// Server benchmark: every figure is printed next to its baseline from the same run.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <pcre2.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_util.h"
#include "engine.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"  // bson_t's alignment attribute

namespace {

using bench::ms_since;

using bench::Clock;
// The plain values behind one document. append_topic turns them into BSON, raw_insert takes its
// index keys from them and raw_page scans them in memory. ctime is in milliseconds, as a BSON date
// expects.
struct Topic {
    int64_t id, group, ctime, owner;
    std::string text;
};

// Group ids run from 51000000 to 51000019.
const int kGroups = 20;
// Used as the pattern of both the server's $regex and the in-memory PCRE2 scan, so the two search
// for the same thing.
const char* kKeyword = "keyword";

// Every random value comes from the caller's generator, so a fixed seed gives the same topics each
// run. Adding or reordering a draw changes all the topics that follow.
Topic make_topic(int64_t id, std::mt19937_64& rng) {
    static const char* words[] = {"星球", "读书",   "笔记", "market", "analysis", "今天",
                                  "分享", "growth", "投资", "方法",   "problem",  "思考"};
    // Braces evaluate their items from left to right, which fixes the order of the draws for
    // group, time and owner.
    Topic t{id,
            51000000 + int64_t(rng() % kGroups),
            1704067200000 + int64_t(rng() % 31536000) * 1000,
            int64_t(rng() % 500),
            {}};
    // size() counts bytes, not characters. The longest word plus its space is 9 bytes, so the loop
    // ends with 900 to 908 bytes.
    while (t.text.size() < 900) {
        t.text += words[rng() % 12];
        t.text += ' ';
    }
    // About one topic in ten gets the keyword, in one of two spellings, so only a case-insensitive
    // search finds them all. None of the twelve words contains it, so hits come from here alone.
    if (rng() % 10 == 0) t.text += rng() % 2 ? "KeyWord " : "keyword ";
    return t;
}

// A talk shaped like the web app's topic objects, about 2 KB.
void append_topic(bson_t* out, const char* key, const Topic& t) {
    // Left uninitialized because each begin call sets up its child. Children are written straight
    // into the parent's buffer: until the matching end call the parent must not be appended to, so
    // they close from the inside out.
    bson_t d, g, talk, owner, imgs, img, thumb, likes, like, comments, comment, cols, col, us;
    bson_append_document_begin(out, key, -1, &d);
    // The collection has a unique index on this field, so no two topics may share an id.
    BSON_APPEND_INT64(&d, "topic_id", t.id);
    BSON_APPEND_DOCUMENT_BEGIN(&d, "group", &g);
    BSON_APPEND_INT64(&g, "group_id", t.group);
    BSON_APPEND_UTF8(&g, "name", "一个星球的名字");
    BSON_APPEND_UTF8(&g, "type", "pay");
    bson_append_document_end(&d, &g);
    BSON_APPEND_UTF8(&d, "type", "talk");
    BSON_APPEND_DOCUMENT_BEGIN(&d, "talk", &talk);
    BSON_APPEND_DOCUMENT_BEGIN(&talk, "owner", &owner);
    BSON_APPEND_INT64(&owner, "user_id", t.owner);
    BSON_APPEND_UTF8(&owner, "name", "作者");
    BSON_APPEND_UTF8(&owner, "avatar_url",
                     "https://images.example.invalid/avatar/0123456789abcdef.jpg");
    BSON_APPEND_UTF8(&owner, "location", "上海");
    bson_append_document_end(&talk, &owner);
    BSON_APPEND_UTF8(&talk, "text", t.text.c_str());
    // A BSON array is stored as a document whose keys are the positions "0", "1" and so on, hence
    // the key of its single element.
    BSON_APPEND_ARRAY_BEGIN(&talk, "images", &imgs);
    BSON_APPEND_DOCUMENT_BEGIN(&imgs, "0", &img);
    BSON_APPEND_INT64(&img, "image_id", t.id * 10);
    BSON_APPEND_UTF8(&img, "type", "jpg");
    BSON_APPEND_DOCUMENT_BEGIN(&img, "thumbnail", &thumb);
    BSON_APPEND_UTF8(&thumb, "url",
                     "https://images.example.invalid/thumb/0123456789abcdef0123.jpg");
    BSON_APPEND_INT32(&thumb, "width", 300);
    BSON_APPEND_INT32(&thumb, "height", 200);
    bson_append_document_end(&img, &thumb);
    bson_append_document_end(&imgs, &img);
    bson_append_array_end(&talk, &imgs);
    bson_append_document_end(&d, &talk);
    BSON_APPEND_ARRAY_BEGIN(&d, "latest_likes", &likes);
    BSON_APPEND_DOCUMENT_BEGIN(&likes, "0", &like);
    BSON_APPEND_DATE_TIME(&like, "create_time", t.ctime + 60000);
    BSON_APPEND_UTF8(&like, "owner", "某人");
    bson_append_document_end(&likes, &like);
    bson_append_array_end(&d, &likes);
    BSON_APPEND_ARRAY_BEGIN(&d, "show_comments", &comments);
    BSON_APPEND_DOCUMENT_BEGIN(&comments, "0", &comment);
    BSON_APPEND_UTF8(&comment, "text", "很好的分享，谢谢！Thanks for sharing this with the group.");
    bson_append_document_end(&comments, &comment);
    bson_append_array_end(&d, &comments);
    BSON_APPEND_INT32(&d, "likes_count", 3);
    BSON_APPEND_INT32(&d, "rewards_count", 0);
    BSON_APPEND_INT32(&d, "comments_count", 1);
    BSON_APPEND_INT32(&d, "reading_count", 120);
    BSON_APPEND_INT32(&d, "readers_count", 80);
    BSON_APPEND_BOOL(&d, "digested", false);
    BSON_APPEND_BOOL(&d, "sticky", false);
    // Stored as a date; the search page sorts on this field and it has an index.
    BSON_APPEND_DATE_TIME(&d, "create_time", t.ctime);
    BSON_APPEND_DOCUMENT_BEGIN(&d, "user_specific", &us);
    BSON_APPEND_BOOL(&us, "liked", false);
    bson_append_document_end(&d, &us);
    BSON_APPEND_ARRAY_BEGIN(&d, "columns", &cols);
    BSON_APPEND_DOCUMENT_BEGIN(&cols, "0", &col);
    BSON_APPEND_UTF8(&col, "name", "专栏");
    bson_append_document_end(&cols, &col);
    bson_append_array_end(&d, &cols);
    bson_append_document_end(out, &d);
}

// append_topic can only add a named child to a parent, so the topic is built inside a wrapper and
// its bytes are then copied out as a document of its own. The caller owns the result and must
// destroy it.
bson_t* topic_doc(const Topic& t) {
    bson_t wrap = BSON_INITIALIZER;
    append_topic(&wrap, "t", t);
    bson_iter_t it;
    bson_iter_init_find(&it, &wrap, "t");
    uint32_t len;
    const uint8_t* data;
    bson_iter_document(&it, &len, &data);
    // data points into the wrapper's buffer, so the copy has to be made before the wrapper is
    // destroyed.
    bson_t* d = bson_new_from_data(data, len);
    bson_destroy(&wrap);
    return d;
}

// Needs at least one sample, as an empty list has no middle element. For the 15 rounds below it
// returns the eighth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// User + system CPU time of a process, in milliseconds.
double cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or a ')', so fields are
    // counted from the last ')'.
    auto close = all.rfind(')');
    // Also the result when the process is gone and the file can't be read.
    if (close == std::string::npos) return -1;
    // Skips ") ", so the next word read is field 3.
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks. At 100 ticks a second, 250
    // ticks come out as 2500 ms.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Peak resident memory in kB, or -1 if there is no such line. strtol starts after the 6 characters
// of "VmHWM:", skips the blanks and stops at the unit.
long peak_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Hands ok back so that a call can be wrapped inside a condition. The error is taken by reference
// because the call that fills it is evaluated in the same argument list; a copy could be made too
// early.
bool check(bool ok, const bson_error_t& e, const char* what) {
    if (!ok) std::fprintf(stderr, "%s: %s\n", what, e.message);
    return ok;
}

}  // namespace

// Starts a server on an empty directory, times the inserts, repeats them against SQLite and the
// in-process engine, then fills the collection to 100,000 topics and times the search page against
// a scan in memory.
int main(int argc, char** argv) {
    // --inserts-only: stop after the insert figures (for profiling the server)
    const bool inserts_only = argc > 1 && std::string(argv[1]) == "--inserts-only";
    // Must run before any other libmongoc call; its counterpart mongoc_cleanup is the last step of
    // stop_server.
    mongoc_init();
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qb-bench-dbserver-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::filesystem::path dir = tmpl;
    std::filesystem::create_directories(dir / "db");
    int port = free_loopback_port();
    std::string port_s = std::to_string(port), dbpath = (dir / "db").string(),
                logpath = (dir / "server.log").string();
    std::vector<std::string> args = {DBS_MONGOD,  "--dbpath",  dbpath,   "--logpath", logpath,
                                     "--bind_ip", "127.0.0.1", "--port", port_s};
    // posix_spawn takes a null-terminated array of non-const pointers. They point into the strings
    // of args, which must not change before the spawn.
    std::vector<char*> sargv;
    for (auto& a : args) sargv.push_back(a.data());
    sargv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, sargv[0], nullptr, nullptr, sargv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", DBS_MONGOD);
        return 1;
    }
    // directConnection makes the driver use this one address without looking for a replica set.
    std::string uri_s = "mongodb://127.0.0.1:" + port_s + "/?directConnection=true";
    mongoc_client_t* client = mongoc_client_new(uri_s.c_str());
    bson_error_t err;
    bool up = false;
    // Creating the client doesn't prove that the server is listening, so it is pinged until it
    // answers. The pauses alone allow it about 10 seconds.
    for (int i = 0; i < 100 && !up; ++i) {
        bson_t ping = BSON_INITIALIZER;
        BSON_APPEND_INT32(&ping, "ping", 1);
        up = mongoc_client_command_simple(client, "admin", &ping, nullptr, nullptr, &err);
        bson_destroy(&ping);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
        std::fprintf(stderr, "server did not come up: %s\n", err.message);
        kill(pid, SIGTERM);
        return 1;
    }
    mongoc_collection_t* talk = mongoc_client_get_collection(client, "zsxq", "talk");
    {
        // Created while the collection is empty, so each timed insert also pays for these four
        // indexes besides the one on _id.
        bson_t* cmd = BCON_NEW(
            "createIndexes", "talk", "indexes", "[", "{", "key", "{", "topic_id", BCON_INT32(1),
            "}", "name", "topic_id_1", "unique", BCON_BOOL(true), "}", "{", "key", "{",
            "create_time", BCON_INT32(1), "}", "name", "create_time_1", "}", "{", "key", "{",
            "talk.owner.user_id", BCON_INT32(1), "}", "name", "talk.owner.user_id_1", "}", "{",
            "key", "{", "group.group_id", BCON_INT32(1), "}", "name", "group.group_id_1", "}", "]");
        check(mongoc_collection_write_command_with_opts(talk, cmd, nullptr, nullptr, &err), err,
              "createIndexes");
        bson_destroy(cmd);
    }

    // A fixed seed makes runs comparable, since each one inserts and searches the same data.
    std::mt19937_64 rng(20240501);
    // The loops take whole batches from docs, so kInsert must be a multiple of kBatch, and kTotal
    // - kInsert a multiple of the 1000 used for the later fill.
    const int kInsert = 20000, kBatch = 20, kTotal = 100000;
    std::vector<Topic> topics;
    std::vector<bson_t*> docs;
    // The documents are all built before any clock starts. Only the search part needs more than
    // the first 20,000.
    for (int i = 0; i < (inserts_only ? kInsert : kTotal); ++i) {
        topics.push_back(make_topic(7000000000000 + i, rng));
        // topics[i] and docs[i] must stay the same topic: raw_insert stores the document from one
        // and takes its index keys from the other.
        docs.push_back(topic_doc(topics.back()));
    }
    size_t bytes = 0;
    for (int i = 0; i < kInsert; ++i) bytes += docs[i]->len;

    // 1. inserts as the capture engine sends them
    double cpu0 = cpu_ms(pid), self0 = cpu_ms(getpid());
    auto t0 = Clock::now();
    for (int i = 0; i < kInsert; i += kBatch) {
        bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false));
        // The vector's elements are contiguous, so the address of docs[i] serves as an array of
        // kBatch document pointers.
        if (!check(mongoc_collection_insert_many(talk, const_cast<const bson_t**>(&docs[i]), kBatch,
                                                 opts, nullptr, &err),
                   err, "insert"))
            return 1;
        bson_destroy(opts);
    }
    // Taken before the CPU times are read again, so reading /proc isn't part of the wall time.
    double server_ms = ms_since(t0);
    double server_cpu = cpu_ms(pid) - cpu0, client_cpu = cpu_ms(getpid()) - self0;

    // The same blobs straight into SQLite, in the same batches and transactions, with the
    // server's durability (an fsync per commit) or the old setting (none before a checkpoint);
    // once alone and once with rows for the same five indexes (_id and the four above), which is
    // the floor for any design that keeps its indexes in SQLite.
    auto raw_insert = [&](bool with_index_rows, bool durable) {
        sqlite3* db;
        // Each combination gets its own file, such as raw-ix-full.sqlite3, so no run starts with
        // another run's rows.
        auto file = dir / ((with_index_rows ? "raw-ix" : "raw") +
                           std::string(durable ? "-full" : "-normal") + ".sqlite3");
        sqlite3_open(file.c_str(), &db);
        std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                            (durable ? "FULL" : "NORMAL") +
                            "; CREATE TABLE d(rid INTEGER PRIMARY KEY, doc BLOB NOT NULL)";
        sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt* ins;
        sqlite3_prepare_v2(db, "INSERT INTO d(doc) VALUES(?)", -1, &ins, nullptr);
        std::vector<sqlite3_stmt*> ix_ins;
        // Without index rows the loop ends at once and ix_ins stays empty. A WITHOUT ROWID table
        // is a b-tree ordered by its primary key, much like an index; having rid in that key lets
        // topics with the same owner or group coexist.
        for (int k = 0; with_index_rows && k < 5; ++k) {
            std::string t = "i" + std::to_string(k);
            sqlite3_exec(db,
                         ("CREATE TABLE " + t +
                          "(key BLOB NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY(key, rid)) "
                          "WITHOUT ROWID")
                             .c_str(),
                         nullptr, nullptr, nullptr);
            sqlite3_stmt* st;
            sqlite3_prepare_v2(db, ("INSERT INTO " + t + " VALUES(?, ?)").c_str(), -1, &st,
                               nullptr);
            ix_ins.push_back(st);
        }
        // Creating the tables and preparing the statements stays outside the measured time.
        auto t1 = Clock::now();
        for (int i = 0; i < kInsert; i += kBatch) {
            // One explicit transaction per batch of 20. Otherwise SQLite would commit, and in the
            // durable setting sync, after every single row.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int j = i; j < i + kBatch; ++j) {
                // SQLITE_STATIC lets SQLite read the document in place, which is allowed because
                // docs outlives the statement's use of it.
                sqlite3_bind_blob(ins, 1, bson_get_data(docs[j]), docs[j]->len, SQLITE_STATIC);
                sqlite3_step(ins);
                sqlite3_reset(ins);
                if (!with_index_rows) continue;
                int64_t rid = sqlite3_last_insert_rowid(db);
                const Topic& tp = topics[j];
                // The row id stands in for _id; the others match the four indexes on topic id,
                // time, owner and group.
                const int64_t keys[5] = {rid, tp.id, tp.ctime, tp.owner, tp.group};
                for (int k = 0; k < 5; ++k) {
                    // Sets the first byte to 1 and the rest to 0; the eight bytes after the first
                    // receive the number.
                    unsigned char key[9] = {1};
                    // The highest byte goes first, so comparing keys byte by byte orders these
                    // non-negative numbers by value. Owner 258 becomes 1 0 0 0 0 0 0 1 2.
                    for (int b = 0; b < 8; ++b) key[1 + b] = (keys[k] >> (56 - 8 * b)) & 0xff;
                    // SQLITE_TRANSIENT makes SQLite take a copy, since key goes out of scope while
                    // still bound.
                    sqlite3_bind_blob(ix_ins[k], 1, key, sizeof key, SQLITE_TRANSIENT);
                    sqlite3_bind_int64(ix_ins[k], 2, rid);
                    sqlite3_step(ix_ins[k]);
                    sqlite3_reset(ix_ins[k]);
                }
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        double ms = ms_since(t1);
        // Statements are finalized first because sqlite3_close refuses to close a connection that
        // still has open ones.
        for (auto* st : ix_ins) sqlite3_finalize(st);
        sqlite3_finalize(ins);
        sqlite3_close(db);
        return ms;
    };
    // The storage engine in-process, without the network: the durable setting and the old one.
    auto engine_insert = [&](bool durable) {
        auto path = dir / (durable ? "engine-full" : "engine-normal");
        dbs::EngineOptions opts;
        opts.durable = durable;
        dbs::Engine engine(path, opts);
        // The same index definitions as on the server, so both do the same work per topic.
        bson_t* ix = BCON_NEW(
            "createIndexes", "talk", "indexes", "[", "{", "key", "{", "topic_id", BCON_INT32(1),
            "}", "name", "topic_id_1", "unique", BCON_BOOL(true), "}", "{", "key", "{",
            "create_time", BCON_INT32(1), "}", "name", "create_time_1", "}", "{", "key", "{",
            "talk.owner.user_id", BCON_INT32(1), "}", "name", "talk.owner.user_id_1", "}", "{",
            "key", "{", "group.group_id", BCON_INT32(1), "}", "name", "group.group_id_1", "}", "]");
        bson_t reply = BSON_INITIALIZER;
        engine.run_command("zsxq", *ix, &reply);
        bson_destroy(&reply);
        bson_destroy(ix);
        // All commands are built up front, so the timed loop holds little more than the engine's
        // own work.
        std::vector<bson_t*> cmds;
        for (int i = 0; i < kInsert; i += kBatch) {
            bson_t* cmd = BCON_NEW("insert", "talk", "ordered", BCON_BOOL(false));
            bson_t arr;
            BSON_APPEND_ARRAY_BEGIN(cmd, "documents", &arr);
            for (int j = 0; j < kBatch; ++j) {
                std::string k = std::to_string(j);
                // Appending copies the document's bytes into the command, so destroying the
                // command later leaves docs intact.
                BSON_APPEND_DOCUMENT(&arr, k.c_str(), docs[i + j]);
            }
            bson_append_array_end(cmd, &arr);
            cmds.push_back(cmd);
        }
        auto t1 = Clock::now();
        for (bson_t* cmd : cmds) {
            bson_t r = BSON_INITIALIZER;
            engine.run_command("zsxq", *cmd, &r);
            bson_destroy(&r);
        }
        double ms = ms_since(t1);
        for (bson_t* cmd : cmds) bson_destroy(cmd);
        // The engine is destroyed only on return, after the time was taken, so closing it isn't
        // counted.
        return ms;
    };
    // Topics per second: 4000 ms for the 20,000 topics gives 5000.
    auto rate = [&](double ms) { return kInsert / (ms / 1000); };
    double server_rate = rate(server_ms);
    double engine_full = rate(engine_insert(true)), engine_normal = rate(engine_insert(false));
    double raw_full = rate(raw_insert(false, true)), raw_normal = rate(raw_insert(false, false));
    double raw_ix_full = rate(raw_insert(true, true)),
           raw_ix_normal = rate(raw_insert(true, false));
    std::printf("insert %d topics (avg %zu B) in batches of %d via libmongoc: %.0f topics/s\n",
                kInsert, bytes / kInsert, kBatch, server_rate);
    std::printf("  topics/s                          durable (fsync per commit)   old setting\n");
    std::printf("  storage engine, in-process        %10.0f                 %10.0f\n", engine_full,
                engine_normal);
    std::printf("  raw SQLite, same BSON             %10.0f                 %10.0f\n", raw_full,
                raw_normal);
    std::printf("  raw SQLite + rows for 5 indexes   %10.0f                 %10.0f\n", raw_ix_full,
                raw_ix_normal);
    std::printf("  ratio server/raw (both durable): %.2f (goal >= 0.50); server/raw+indexes %.2f\n",
                server_rate / raw_full, server_rate / raw_ix_full);
    std::printf("  CPU during the server inserts: server %.0f ms, client %.0f ms, of %.0f ms\n",
                server_cpu, client_cpu, server_ms);

    // The order matters: the collection goes before the client it came from, the process is waited
    // for before its directory is removed, and libmongoc is shut down last. Afterwards docs, talk
    // and client must not be used again.
    auto stop_server = [&] {
        for (auto* d : docs) bson_destroy(d);
        mongoc_collection_destroy(talk);
        mongoc_client_destroy(client);
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        std::filesystem::remove_all(dir);
        mongoc_cleanup();
    };
    if (inserts_only) {
        stop_server();
        return 0;
    }

    // 2. the search page over 100,000 talks in 20 groups
    for (int i = kInsert; i < kTotal; i += 1000) {
        // Adds the remaining 80,000 topics in 80 untimed batches.
        bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false));
        if (!check(mongoc_collection_insert_many(talk, const_cast<const bson_t**>(&docs[i]), 1000,
                                                 opts, nullptr, &err),
                   err, "insert"))
            return 1;
        bson_destroy(opts);
    }
    // Taken from an existing topic, so the group is never empty. With 20 groups it holds roughly
    // 5,000 of the 100,000 talks.
    const int64_t group = topics[0].group;
    // Does what one view of the search page needs, a total count and the newest ten talks, and
    // returns the time, the count and the number of talks read.
    auto page = [&](bool keyword) {
        bson_t* filter =
            keyword ? BCON_NEW("group.group_id", BCON_INT64(group), "$or", "[", "{", "talk.text",
                               "{", "$regex", BCON_UTF8(kKeyword), "$options", "i", "}", "}", "]")
                    : BCON_NEW("group.group_id", BCON_INT64(group));
        // The clock covers both requests and reading the results; the cursor must be read because
        // find itself only prepares the query.
        auto t = Clock::now();
        int64_t n =
            mongoc_collection_count_documents(talk, filter, nullptr, nullptr, nullptr, &err);
        bson_t* opts = BCON_NEW("sort", "{", "create_time", BCON_INT32(-1), "}", "skip",
                                BCON_INT64(0), "limit", BCON_INT64(10));
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(talk, filter, opts, nullptr);
        const bson_t* d;
        int got = 0;
        while (mongoc_cursor_next(cur, &d)) ++got;
        double ms = ms_since(t);
        mongoc_cursor_destroy(cur);
        bson_destroy(opts);
        bson_destroy(filter);
        return std::make_tuple(ms, n, got);
    };
    // raw: the same texts in memory, the same PCRE2 matching, count and the newest 10
    int perr;
    PCRE2_SIZE poff;
    // Caseless matching corresponds to the "i" option of the server query, and the UTF flags let
    // texts with Chinese characters be matched even where bytes are not valid UTF-8.
    pcre2_code* re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kKeyword), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_CASELESS, &perr, &poff, nullptr);
    // pcre2_match then uses the compiled machine code by itself where JIT is available, and
    // otherwise falls back to interpreting the pattern.
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    auto raw_page = [&](bool keyword) {
        auto t = Clock::now();
        // The time comes first in the pair, so sorting the pairs orders by time and uses the
        // position only to break ties.
        std::vector<std::pair<int64_t, size_t>> hits;
        for (size_t i = 0; i < topics.size(); ++i) {
            const Topic& tp = topics[i];
            if (tp.group != group) continue;
            // A negative result means no match. The group is compared beforehand, so the pattern
            // runs only on that group's texts.
            if (keyword && pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(tp.text.data()),
                                       tp.text.size(), 0, 0, md, nullptr) < 0)
                continue;
            hits.emplace_back(tp.ctime, i);
        }
        // Keeps the sort range inside the vector when there are fewer than ten hits.
        size_t k = std::min<size_t>(10, hits.size());
        // Orders just the newest ten and leaves the rest unsorted, as the page needs no more.
        std::partial_sort(hits.begin(), hits.begin() + k, hits.end(), std::greater<>());
        double ms = ms_since(t);
        return std::make_pair(ms, static_cast<int64_t>(hits.size()));
    };
    for (bool keyword : {false, true}) {
        std::vector<double> srv, raw;
        int64_t n = 0, rn = 0;
        int got = 0;
        // Server and scan take turns within each round, so a change in the machine's load affects
        // both sides alike. The counts kept are those of the last round.
        for (int r = 0; r < 15; ++r) {
            auto [ms, cnt, g] = page(keyword);
            srv.push_back(ms);
            n = cnt;
            got = g;
            auto [rms, rcnt] = raw_page(keyword);
            raw.push_back(rms);
            rn = rcnt;
        }
        std::printf(
            "%s, one group of %d (%d talks): count %lld + first page of %d: median %.2f ms\n",
            keyword ? "keyword search" : "no keyword", kGroups, kTotal, static_cast<long long>(n),
            got, median(srv));
        std::printf("  raw in-memory scan (count %lld): median %.2f ms; ratio %.1fx%s\n",
                    static_cast<long long>(rn), median(raw), median(srv) / median(raw),
                    keyword ? " (goal <= 3x)" : "");
        if (!keyword) std::printf("  goal: first page without keyword under 20 ms\n");
    }
    // Must be read before stop_server, because the /proc entry disappears with the process. The
    // peak covers the server's whole run, inserts included.
    std::printf("server peak memory (VmHWM): %ld kB\n", peak_kb(pid));

    pcre2_match_data_free(md);
    pcre2_code_free(re);
    stop_server();
    return 0;
}

// The real server binary on a loopback port, driven by libmongoc and by raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "server_fixture.h"

using namespace dbs_test;

namespace {

// The driver must be initialised before its first use and cleaned up after its last. A
// namespace-scope object does the first before main and the second at exit.
struct MongocInit {
    MongocInit() { mongoc_init(); }
    ~MongocInit() { mongoc_cleanup(); }
} mongoc_once;

// Owns one bson_t. Copying is deleted because two owners would destroy the same document twice.
struct Doc {
    explicit Doc(bson_t* b) : b(b) {}
    explicit Doc(const char* json) {
        bson_error_t err;
        // The length -1 tells the parser that the text ends at its NUL. Bad JSON is recorded as a
        // test failure and leaves b null.
        b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
        if (!b) ADD_FAILURE() << err.message << ": " << json;
    }
    Doc() : b(bson_new()) {}
    ~Doc() { bson_destroy(b); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    bson_t* b;
    std::string json() const {
        char* s = bson_as_relaxed_extended_json(b, nullptr);
        std::string out = s;
        bson_free(s);
        return out;
    }
};

// One driver connection with a handle on zsxq.talk. The handle belongs to the client, so the
// destructor releases the collection first.
struct Client {
    explicit Client(const std::string& uri) {
        bson_error_t err;
        mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
        EXPECT_NE(u, nullptr) << err.message;
        c = mongoc_client_new_from_uri(u);
        // The client keeps its own copy of the URI, so this one can go right away.
        mongoc_uri_destroy(u);
        coll = mongoc_client_get_collection(c, "zsxq", "talk");
    }
    ~Client() {
        mongoc_collection_destroy(coll);
        mongoc_client_destroy(c);
    }
    // Runs a command on zsxq; returns the error code (0 on success).
    int command(const char* json, std::string* reply_json = nullptr, const char* db = "zsxq") {
        Doc cmd(json);
        bson_t reply;
        bson_error_t err;
        bool ok = mongoc_client_command_simple(c, db, cmd.b, nullptr, &reply, &err);
        if (reply_json) {
            char* s = bson_as_relaxed_extended_json(&reply, nullptr);
            *reply_json = s;
            bson_free(s);
        }
        // The driver initialises reply on failure as well as on success, so it is destroyed on
        // both paths.
        bson_destroy(&reply);
        last_error = ok ? "" : err.message;
        // The code may come from the server, such as 13 for a refused command, or from the driver
        // itself, such as MONGOC_ERROR_CLIENT_AUTHENTICATE when the login fails. Tests compare
        // against both kinds.
        return ok ? 0 : static_cast<int>(err.code);
    }
    int64_t count(const char* filter = "{}") {
        Doc f(filter);
        bson_error_t err;
        // The driver returns -1 on error, which the check below turns into a test failure.
        int64_t n = mongoc_collection_count_documents(coll, f.b, nullptr, nullptr, nullptr, &err);
        EXPECT_GE(n, 0) << err.message;
        return n;
    }
    std::vector<std::string> find(const char* filter, const char* opts) {
        Doc f(filter), o(opts);
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, f.b, o.b, nullptr);
        std::vector<std::string> out;
        const bson_t* d;
        // The document belongs to the cursor and is valid only until the next step, so its text is
        // copied out here.
        while (mongoc_cursor_next(cur, &d)) {
            char* s = bson_as_relaxed_extended_json(d, nullptr);
            out.push_back(s);
            bson_free(s);
        }
        bson_error_t err;
        // mongoc_cursor_next returns false both at the end and on an error. Without this check a
        // failed query would look like a short result.
        EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
        mongoc_cursor_destroy(cur);
        return out;
    }
    mongoc_client_t* c;
    mongoc_collection_t* coll;
    std::string last_error;
};

// Gives each test a freshly provisioned directory and a running server that demands
// authentication. Members are destroyed in reverse order, so the server ends before dir removes
// the files under it.
class Provisioned : public ::testing::Test {
protected:
    void SetUp() override {
        // Provisioning runs to its end before the server is started on the same directory.
        password = provision(dir.path);
        port = free_port();
        server = std::make_unique<ServerProcess>(dir.path, port, true);
    }
    std::string uri() const { return uri_for(port, "zsxq", password); }
    TempDir dir;
    std::string password;
    int port = 0;
    std::unique_ptr<ServerProcess> server;
};

// Builds one topic as JSON, with fields derived from the id so that tests can predict counts.
// Topic 7 gets user_id 7 % 3 = 1 and column "C1". create_time is in milliseconds, and text goes in
// unescaped, so it must not hold quotes or backslashes.
std::string topic(int topic_id, int group, int64_t create_time, const char* text) {
    return "{\"topic_id\": " + std::to_string(topic_id) +
           ", \"group\": {\"group_id\": " + std::to_string(group) +
           "}, \"create_time\": {\"$date\": {\"$numberLong\": \"" + std::to_string(create_time) +
           "\"}}, \"talk\": {\"text\": \"" + text +
           "\", \"owner\": {\"user_id\": " + std::to_string(topic_id % 3) +
           "}}, \"columns\": [{\"name\": \"C" + std::to_string(topic_id % 2) + "\"}]}";
}

// Inserts documents unordered; returns nInserted and the write error codes.
std::pair<int64_t, std::vector<int>> insert_many(Client& cl, const std::vector<std::string>& docs) {
    // The driver takes an array of bson_t pointers. The Doc objects behind them must live until
    // the insert has returned, and they are held by pointer because Doc cannot be copied.
    std::vector<Doc*> owned;
    auto** ptrs = static_cast<const bson_t**>(bson_malloc(sizeof(bson_t*) * docs.size()));
    for (std::size_t i = 0; i < docs.size(); ++i) {
        owned.push_back(new Doc(docs[i].c_str()));
        ptrs[i] = owned.back()->b;
    }
    // Unordered makes the server go on after a failed document, so one call reports each duplicate
    // and still stores the rest.
    Doc opts(R"({"ordered": false})");
    bson_t reply;
    bson_error_t err;
    mongoc_collection_insert_many(cl.coll, ptrs, docs.size(), opts.b, &reply, &err);
    bson_free(ptrs);
    std::pair<int64_t, std::vector<int>> out;
    bson_iter_t it, e;
    // The call's own result is not needed: the reply carries the counts even when some documents
    // fail. If the field is absent, the count stays 0.
    if (bson_iter_init_find(&it, &reply, "insertedCount")) out.first = bson_iter_as_int64(&it);
    // writeErrors is an array of documents, hence two levels of recursion: one over the elements,
    // one into each to find its code.
    if (bson_iter_init_find(&it, &reply, "writeErrors") && bson_iter_recurse(&it, &e)) {
        while (bson_iter_next(&e)) {
            bson_iter_t f;
            if (bson_iter_recurse(&e, &f) && bson_iter_find(&f, "code"))
                out.second.push_back(bson_iter_int32(&f));
        }
    }
    bson_destroy(&reply);
    for (Doc* d : owned) delete d;
    return out;
}

// Sends raw bytes on a fresh socket; true when the server closed it without answering.
bool closed_without_reply(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection counts as false, so a server that has died cannot pass for one that
    // closed only this connection.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    // With a five-second receive limit, a server that keeps the connection open in silence makes
    // recv fail and the result false, instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    // Zero is an orderly close. A reset also counts, since closing a socket with unread input can
    // send one. Any reply byte makes n positive and the result false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Integers in the wire protocol are little-endian, so the lowest byte goes first: 48,000,001 is
// 0x02DC6C01 and becomes 01 6C DC 02.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

}  // namespace

TEST(ServerCommandLine, HelpVersionAndBadOptions) {
    RunResult r = run_program({DBS_MONGOD, "--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("version"), std::string::npos);
    r = run_program({DBS_MONGOD, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("--dbpath"), std::string::npos);
    // Three kinds of bad command line: an option the server must refuse, one that lacks its value,
    // and one whose value is not a number. Each must give exit code 2 and the same message prefix
    // on stderr.
    for (std::vector<std::string> bad : {std::vector<std::string>{DBS_MONGOD, "--fork"},
                                         {DBS_MONGOD, "--port"},
                                         {DBS_MONGOD, "--port", "notaport"}}) {
        r = run_program(bad);
        EXPECT_EQ(r.exit_code, 2) << bad[1];
        EXPECT_NE(r.err.find("Error parsing command line"), std::string::npos) << r.err;
    }
    TempDir d;
    r = run_program({DBS_MONGOD, "--dbpath", (d.path / "missing").string(), "--port",
                     std::to_string(free_port())});
    EXPECT_NE(r.exit_code, 0);
}

TEST(ServerLifecycle, SigtermExitsCleanlyAndQuicklyWithClientsConnected) {
    TempDir d;
    int port = free_port();
    ServerProcess s(d.path, port, false);
    Client cl(uri_for(port, "", ""));
    // Creating a client opens no connection. The ping forces one, so the server really has a
    // driver client when the signal arrives.
    ASSERT_EQ(cl.command(R"({"ping": 1})"), 0);
    // An idle raw connection must not hold the shutdown either.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Both connections stay open until the server has ended: one that waited for them
    // would never end by itself.
    EXPECT_EQ(s.terminate(60000), 0);
    ::close(fd);
    // The process has been reaped by now, so the log is complete when it is read.
    std::string log = read_text(s.log_path());
    EXPECT_NE(log.find("now exiting"), std::string::npos);
}

TEST(ServerLifecycle, BindsOnlyTheGivenAddressAndAppendsTheLog) {
    TempDir d;
    int port = free_port();
    {
        // The inner scope ends this server before the log is measured, so nothing more is written
        // to it between the two sizes.
        ServerProcess s(d.path, port, false);
        // 127.0.0.2 is loopback too, but not the address we bound.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(0x7f000002);
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    std::size_t first = read_text(d.path / "server.log").size();
    ASSERT_GT(first, 0u);
    { ServerProcess s(d.path, port, false); }
    // The second run must leave the file longer than the first did. A log that was truncated on
    // start would lose the first run's lines.
    EXPECT_GT(read_text(d.path / "server.log").size(), first);
}

TEST(ServerProtocol, MalformedFramesCloseTheConnectionOnly) {
    TempDir d;
    int port = free_port();
    ServerProcess s(d.path, port, false);
    // The rest of a 16-byte message header after the length: request id 1, response-to 0, and
    // opcode 2013, which is OP_MSG.
    std::string hdr_rest = le32(1) + le32(0) + le32(2013);
    // The first three frames are only headers whose length cannot be right: above 48,000,000
    // bytes, negative as a signed integer, or smaller than the header itself. The others declare
    // their true size, 26 bytes, so only the contents are at fault. For example, 16 header + 4
    // flags + 1 section kind + 5 body bytes make 26, while the document inside claims 100.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"oversized length", le32(48'000'001) + hdr_rest},
        {"negative length", le32(0x80000000u) + hdr_rest},
        {"tiny length", le32(8) + hdr_rest},
        {"unknown opcode", le32(26) + le32(1) + le32(0) + le32(9999) + std::string(10, '\0')},
        {"section runs past frame",
         le32(26) + hdr_rest + le32(0) + '\0' + le32(100) + std::string(1, '\0')},
        {"unknown required flag", le32(26) + hdr_rest + le32(4) + '\0' + le32(5) + '\0'},
    };
    for (const Case& c : cases) EXPECT_TRUE(closed_without_reply(port, c.bytes)) << c.what;
    // After all the bad frames, a normal client must still be served. An unknown command is
    // answered with error 59, CommandNotFound, rather than by closing the connection.
    Client cl(uri_for(port, "", ""));
    std::string reply;
    EXPECT_EQ(cl.command(R"({"ping": 1})"), 0);
    EXPECT_EQ(cl.command(R"({"noSuchThing": 1})", &reply), 59);
}

TEST_F(Provisioned, CredentialFileAndIdempotence) {
    fs::path cred = dir.path / "zsxq.credential";
    struct stat st {};
    ASSERT_EQ(::stat(cred.c_str(), &st), 0);
    // Masking with 0777 drops the file type bits, so only the permissions are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(password.size(), 16u);
    for (char c : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_FALSE(fs::exists(dir.path / "zsxq.credential.tmp"));

    // The second provisioning run starts on the same directory, so the running server is stopped
    // first.
    server->terminate();
    // The content alone would not reveal a file rewritten with the same password. An unchanged
    // modification time does show that it was left alone.
    auto before = fs::last_write_time(cred);
    RunResult again =
        run_program({DBS_PROVISION, "--mongod", DBS_MONGOD, "--dbpath", dir.path.string()});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_NE(again.out.find("already provisioned"), std::string::npos);
    // The file ends with a newline that provision() strips from the password, so it is added back
    // here.
    EXPECT_EQ(read_text(cred), password + "\n");
    EXPECT_EQ(fs::last_write_time(cred), before);
    // The password is in the credential file and nowhere else in the directory's text files.
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        if (entry.path() == cred || !entry.is_regular_file()) continue;
        std::string ext = entry.path().extension();
        // Covers the server's own log and the captured stdout and stderr, which the fixture places
        // in the data directory.
        if (ext == ".log" || ext == ".out" || ext == ".err") {
            EXPECT_EQ(read_text(entry.path()).find(password), std::string::npos) << entry.path();
        }
    }
    EXPECT_EQ(again.out.find(password), std::string::npos);
}

TEST_F(Provisioned, AuthenticationIsRequiredAndChecked) {
    Client good(uri());
    EXPECT_EQ(good.command(R"({"ping": 1})"), 0);
    EXPECT_EQ(good.command(R"({"insert": "talk", "documents": [{"a": 1}]})"), 0);

    // Without credentials the connection itself works and ping is answered, but reading or writing
    // gives 13, Unauthorized.
    Client nobody(uri_for(port, "", ""));
    std::string reply;
    EXPECT_EQ(nobody.command(R"({"insert": "talk", "documents": [{"a": 1}]})", &reply), 13);
    EXPECT_EQ(nobody.command(R"({"find": "talk"})"), 13);
    EXPECT_EQ(nobody.command(R"({"ping": 1})"), 0);

    // The URI already has a query part, so the mechanism is appended with "&". Forcing each one in
    // turn tests both, whichever the driver would choose by itself.
    for (const char* mech : {"SCRAM-SHA-1", "SCRAM-SHA-256"}) {
        Client wrong(uri_for(port, "zsxq", "not-the-password") + "&authMechanism=" + mech);
        // Even ping fails here, because a client with credentials logs in before it sends its
        // first command. The code is therefore the driver's, while the text comes from the server.
        EXPECT_EQ(wrong.command(R"({"ping": 1})"), MONGOC_ERROR_CLIENT_AUTHENTICATE) << mech;
        EXPECT_NE(wrong.last_error.find("Authentication failed."), std::string::npos)
            << wrong.last_error;
        Client right(uri() + "&authMechanism=" + mech);
        EXPECT_EQ(right.command(R"({"find": "talk"})"), 0) << mech;
    }
    // An unknown user with a valid password must fail with the same code as a known user with a
    // wrong one.
    Client stranger(uri_for(port, "stranger", password));
    EXPECT_EQ(stranger.command(R"({"ping": 1})"), MONGOC_ERROR_CLIENT_AUTHENTICATE);
    // The exception for the first user is gone once a user exists.
    EXPECT_EQ(nobody.command(R"({"createUser": "x", "pwd": "y", "roles": []})"), 13);
}

TEST_F(Provisioned, DataCommandsThroughTheDriver) {
    Client cl(uri());
    const char* indexes = R"({"createIndexes": "talk", "indexes": [
        {"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true},
        {"key": {"group.group_id": 1}, "name": "group.group_id_1"},
        {"key": {"create_time": 1}, "name": "create_time_1"}]})";
    std::string reply;
    ASSERT_EQ(cl.command(indexes, &reply), 0) << cl.last_error;
    // Asking again for indexes that already exist must succeed, so a caller may send the command
    // at each start.
    ASSERT_EQ(cl.command(indexes, &reply), 0) << cl.last_error;

    std::vector<std::string> docs;
    // Odd ids go to group 1 and even ids to group 2. The six multiples of 5 up to 30 carry
    // "Keyword here", the others "hello". The counts below follow from this.
    for (int i = 1; i <= 30; ++i)
        docs.push_back(topic(i, i % 2 ? 1 : 2, 1000 * i, i % 5 ? "hello" : "Keyword here"));
    docs.push_back(topic(3, 1, 1, "dup"));
    docs.push_back(topic(7, 1, 1, "dup"));
    // Of the 32 documents, the second copies of topics 3 and 7 break the unique index. Each gives
    // code 11000 and the other 30 are stored.
    auto [inserted, codes] = insert_many(cl, docs);
    EXPECT_EQ(inserted, 30);
    EXPECT_EQ(codes, (std::vector<int>{11000, 11000}));
    EXPECT_EQ(cl.count(), 30);

    // Group 1, newest first, second page of 4, only topic_id.
    auto page = cl.find(R"({"group.group_id": 1})",
                        R"({"sort": {"create_time": -1}, "skip": 4, "limit": 4,
                            "projection": {"topic_id": 1, "_id": 0}})");
    // Group 1 sorted by falling time is 29, 27, 25, 23, 21 and so on. Skipping four leaves 21, 19,
    // 17, 15.
    EXPECT_EQ(page, (std::vector<std::string>{R"({ "topic_id" : 21 })", R"({ "topic_id" : 19 })",
                                              R"({ "topic_id" : 17 })", R"({ "topic_id" : 15 })"}));
    // The expected numbers come from the id rules: user_id 0 means a multiple of 3, so 10 of 30,
    // and "C1" means an odd id, so 15. The regex finds the six keyword topics only with the "i"
    // option, since the stored word has a capital K.
    struct CountCase {
        const char* filter;
        int64_t n;
    } counts[] = {
        {R"({"talk.text": {"$regex": "keyword", "$options": "i"}})", 6},
        {R"({"talk.text": {"$regex": "keyword"}})", 0},
        {R"({"$or": [{"topic_id": 1}, {"topic_id": 2}]})", 2},
        {R"({"topic_id": {"$in": [1, 2, 99]}})", 2},
        {R"({"topic_id": {"$gte": 10, "$lte": 12}})", 3},
        {R"({"talk.owner.user_id": 0})", 10},
        {R"({"columns.name": "C1"})", 15},
        {R"({"missing": {"$exists": false}})", 30},
        {R"({"talk": {"$exists": true}, "group.group_id": 2})", 15},
    };
    for (const auto& c : counts) EXPECT_EQ(cl.count(c.filter), c.n) << c.filter;

    // The column aggregation: distinct column names of a group.
    Doc pipeline(R"({"pipeline": [{"$match": {"group.group_id": 1}}, {"$unwind": "$columns"},
        {"$group": {"_id": null, "names": {"$addToSet": "$columns.name"}}},
        {"$project": {"_id": 0, "names": 1}}]})");
    // $unwind makes one document per array element, so $addToSet collects single names rather than
    // whole arrays. The 15 topics of group 1 then reduce to one name.
    mongoc_cursor_t* cur =
        mongoc_collection_aggregate(cl.coll, MONGOC_QUERY_NONE, pipeline.b, nullptr, nullptr);
    const bson_t* d;
    ASSERT_TRUE(mongoc_cursor_next(cur, &d));
    char* s = bson_as_relaxed_extended_json(d, nullptr);
    std::string agg = s;
    bson_free(s);
    EXPECT_TRUE(agg == R"({ "names" : [ "C1" ] })") << agg;  // group 1 holds odd topic ids
    mongoc_cursor_destroy(cur);

    // Replace with upsert (new and existing), update with $set, delete one.
    bson_error_t err;
    Doc q1(R"({"topic_id": 500})"), r1(topic(500, 3, 5, "new").c_str());
    // With upsert the first replace inserts topic 500, as none exists, and the second must
    // overwrite that same document. The count of 1 shows that no second copy was made.
    Doc upsert(R"({"upsert": true})");
    ASSERT_TRUE(mongoc_collection_replace_one(cl.coll, q1.b, r1.b, upsert.b, nullptr, &err))
        << err.message;
    Doc r2(topic(500, 3, 5, "changed").c_str());
    ASSERT_TRUE(mongoc_collection_replace_one(cl.coll, q1.b, r2.b, upsert.b, nullptr, &err));
    EXPECT_EQ(cl.count(R"({"topic_id": 500, "talk.text": "changed"})"), 1);
    Doc set(R"({"$set": {"talk.text": "set"}})");
    ASSERT_TRUE(mongoc_collection_update_one(cl.coll, q1.b, set.b, nullptr, nullptr, &err));
    // group_id is still 3, so $set on the nested text left the other fields in place.
    EXPECT_EQ(cl.count(R"({"topic_id": 500, "talk.text": "set", "group.group_id": 3})"), 1);
    ASSERT_TRUE(mongoc_collection_delete_one(cl.coll, q1.b, nullptr, nullptr, &err));
    EXPECT_EQ(cl.count(R"({"topic_id": 500})"), 0);
    EXPECT_EQ(cl.count(), 30);

    // A single duplicate insert is a distinct duplicate-key failure.
    Doc dup(topic(1, 1, 1, "again").c_str());
    EXPECT_FALSE(mongoc_collection_insert_one(cl.coll, dup.b, nullptr, nullptr, &err));
    EXPECT_EQ(err.code, 11000u);
    EXPECT_NE(std::string(err.message).find("E11000 duplicate key error"), std::string::npos);
}

TEST_F(Provisioned, UniqueIndexHoldsUnderConcurrentInserts) {
    {
        // The unique index must exist before the threads start, because it is what makes their
        // inserts collide.
        Client cl(uri());
        ASSERT_EQ(cl.command(R"({"createIndexes": "talk", "indexes": [
            {"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true}]})"),
                  0);
    }
    std::atomic<int64_t> inserted{0};
    std::vector<std::thread> threads;
    // All four threads insert the same ids, 0 to 99, in five batches of 20. That makes 400
    // attempts, of which exactly one per id may succeed.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // A mongoc client must not be shared between threads, so each thread opens its own.
            Client cl(uri());
            for (int batch = 0; batch < 5; ++batch) {
                std::vector<std::string> docs;
                for (int i = 0; i < 20; ++i) docs.push_back(topic(batch * 20 + i, 1, i, "x"));
                inserted += insert_many(cl, docs).first;
            }
        });
    }
    for (auto& t : threads) t.join();
    Client cl(uri());
    // The two checks complement each other: the sum of acknowledged inserts would exceed 100 if an
    // id were accepted twice, and the stored count must agree with it.
    EXPECT_EQ(inserted.load(), 100);
    EXPECT_EQ(cl.count(), 100);
}

TEST_F(Provisioned, AcknowledgedWritesSurviveKill9AndRestartKeepsUsers) {
    {
        Client cl(uri());
        std::vector<std::string> docs;
        for (int i = 0; i < 50; ++i) docs.push_back(topic(i, 1, i, "durable"));
        ASSERT_EQ(insert_many(cl, docs).first, 50);
        Doc q(R"({"topic_id": 7})"), set(R"({"$set": {"talk.text": "updated"}})");
        bson_error_t err;
        ASSERT_TRUE(mongoc_collection_update_one(cl.coll, q.b, set.b, nullptr, nullptr, &err));
        // SIGKILL gives the server no chance to finish anything, so what the restart finds must
        // already have been written when each call was acknowledged.
        server->kill9();
    }
    // start() uses the same directory and port again, so uri() stays valid.
    server->start();
    {
        Client cl(uri());
        EXPECT_EQ(cl.count(), 50);
        EXPECT_EQ(cl.count(R"({"talk.text": "updated"})"), 1);
        Doc q(R"({"topic_id": 8})");
        bson_error_t err;
        ASSERT_TRUE(mongoc_collection_delete_one(cl.coll, q.b, nullptr, nullptr, &err));
    }
    EXPECT_EQ(server->terminate(), 0);
    server->start();
    Client cl(uri());
    // 50 inserted less the one deleted before the clean restart. The delete must hold as well as
    // the inserts.
    EXPECT_EQ(cl.count(), 49);
    // Restarting must not loosen the login: a wrong password is still refused.
    Client wrong(uri_for(port, "zsxq", "wrong-password"));
    EXPECT_EQ(wrong.command(R"({"ping": 1})"), MONGOC_ERROR_CLIENT_AUTHENTICATE);
}

TEST_F(Provisioned, PooledClientReconnectsAfterRestartOnTheSamePort) {
    mongoc_uri_t* u = mongoc_uri_new(uri().c_str());
    mongoc_client_pool_t* pool = mongoc_client_pool_new(u);
    mongoc_uri_destroy(u);
    // Runs count instead of ping because count needs a logged-in user, so success also proves that
    // authentication was repeated. The client goes back to the pool after each call, so a later
    // call can meet its old socket.
    auto ping = [&] {
        mongoc_client_t* c = mongoc_client_pool_pop(pool);
        Doc cmd(R"({"count": "talk"})");
        bson_error_t err;
        bool ok = mongoc_client_command_simple(c, "zsxq", cmd.b, nullptr, nullptr, &err);
        mongoc_client_pool_push(pool, c);
        return ok;
    };
    EXPECT_TRUE(ping());
    EXPECT_EQ(server->terminate(), 0);
    server->start();
    bool ok = false;
    // Stops at the first success and allows three tries in all.
    for (int i = 0; i < 3 && !ok; ++i) ok = ping();  // the first try may meet the dead socket
    EXPECT_TRUE(ok);
    mongoc_client_pool_destroy(pool);
}

TEST_F(Provisioned, LostCredentialIsNotSilentlyReplaced) {
    server->terminate();
    // The user still exists in the database, but its password is no longer on disk.
    fs::remove(dir.path / "zsxq.credential");
    RunResult r =
        run_program({DBS_PROVISION, "--mongod", DBS_MONGOD, "--dbpath", dir.path.string()});
    // The run must refuse with exit code 1 and leave no credential behind, not even the temporary
    // one. A new file here would hold a password that does not match the existing user.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path / "zsxq.credential"));
    EXPECT_FALSE(fs::exists(dir.path / "zsxq.credential.tmp"));
    // The user and its password are untouched.
    server->start();
    // uri() uses the password the fixture has held in memory since SetUp.
    Client cl(uri());
    EXPECT_EQ(cl.command(R"({"ping": 1})"), 0);
}

TEST(ServerAuth, FirstUserOverLoopbackWithoutAuthentication) {
    TempDir d;
    int port = free_port();
    ServerProcess s(d.path, port, true);
    Client anon(uri_for(port, "", ""));
    // Even before any user exists, a loopback client may not read data. The exception covers only
    // creating the first user.
    EXPECT_EQ(anon.command(R"({"find": "talk"})"), 13);
    EXPECT_EQ(anon.command(R"({"createUser": "zsxq", "pwd": "Secret123",
                                "roles": [{"role": "readWrite", "db": "zsxq"}]})"),
              0)
        << anon.last_error;
    // The same connection that made the first user has now lost that right.
    EXPECT_EQ(anon.command(R"({"createUser": "second", "pwd": "x", "roles": []})"), 13);
    Client cl(uri_for(port, "zsxq", "Secret123"));
    EXPECT_EQ(cl.command(R"({"insert": "talk", "documents": [{"a": 1}]})"), 0) << cl.last_error;
    // The role was granted on zsxq alone, so the same user gets 13 on the admin database.
    EXPECT_EQ(cl.command(R"({"find": "talk"})", nullptr, "admin"), 13);
}

TEST(Provisioning, ServerNeverRunsOpenAndTheDataStayPrivate) {
    TempDir d;
    // A directory as an older version or another tool left it: readable by everyone.
    fs::path dbpath = d.path / "mongo";
    fs::create_directories(dbpath);
    fs::permissions(dbpath, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // Stands in for the server and notes how it was started.
    fs::path args = d.path / "args", wrapper = d.path / "mongod";
    {
        std::ofstream w(wrapper);
        // The script writes each argument on its own line and then uses exec, so the real server
        // takes over the same process and receives signals meant for it.
        w << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << args.string() << "'\nexec '" << DBS_MONGOD
          << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    // Children inherit the umask. With 022, a file created with mode 0666 would end up 0644, so
    // the 0600 expected below must come from the programs themselves.
    mode_t old_mask = ::umask(022);
    RunResult r =
        run_program({DBS_PROVISION, "--mongod", wrapper.string(), "--dbpath", dbpath.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string started = read_text(args);
    // As each argument stands on its own line, the newline in the pattern makes sure the argument
    // ends there.
    EXPECT_NE(started.find("--auth\n"), std::string::npos) << started;
    EXPECT_NE(started.find("127.0.0.1\n"), std::string::npos) << started;
    {
        int port = free_port();
        ServerProcess s(dbpath, port, true);  // inherits the loose umask too
        // The password has 16 characters, so substr drops the newline at the end of the file.
        Client cl(uri_for(port, "zsxq", read_text(dbpath / "zsxq.credential").substr(0, 16)));
        EXPECT_EQ(cl.command(R"({"insert": "talk", "documents": [{"a": 1}]})"), 0) << cl.last_error;
    }
    ::umask(old_mask);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    // The directory began as 0755, so 0700 shows that its mode was tightened.
    EXPECT_EQ(mode(dbpath), 0700u);
    int files = 0;
    for (const auto& e : fs::directory_iterator(dbpath)) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    }
    // Without a minimum, the mode checks would also pass on a directory with no files.
    EXPECT_GE(files, 4);  // data, log, lock, credential
}

TEST_F(Provisioned, InterruptedRunIsCompletedWithItsOwnPassword) {
    // As if the last run created the user but stopped before keeping the credential.
    server->terminate();
    // Puts the password back into its pending state: the user is in the database, but only the
    // temporary file holds the password.
    fs::rename(dir.path / "zsxq.credential", dir.path / "zsxq.credential.tmp");
    RunResult r =
        run_program({DBS_PROVISION, "--mongod", DBS_MONGOD, "--dbpath", dir.path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The pending password must become the credential. A newly made one would not match the user
    // already stored.
    EXPECT_EQ(read_text(dir.path / "zsxq.credential"), password + "\n");
    EXPECT_FALSE(fs::exists(dir.path / "zsxq.credential.tmp"));
}

// The protocol layer in-process, against a fake storage backend: framing, handshake, SCRAM,
// access control and error replies.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "scram.h"
#include "session.h"
#include "wire.h"

using namespace dbs;

namespace {

class FakeBackend : public Backend {
public:
    void run_command(const std::string& db, const bson_t& command, bson_t* reply,
                     const OpContext&) override {
        last_db = db;
        last_command = BsonPtr(bson_copy(&command));
        BSON_APPEND_INT32(reply, "n", 1);
    }
    std::optional<UserRecord> find_user(const std::string& db,
                                        const std::string& user) const override {
        std::lock_guard lock(mutex);
        auto it = users.find(db + "." + user);
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    void create_user(const UserRecord& u) override {
        std::lock_guard lock(mutex);
        if (!users.emplace(u.db + "." + u.user, u).second)
            throw CommandError(51003, "Location51003",
                               "User \"" + u.user + "@" + u.db + "\" already exists");
    }
    bool has_any_user() const override {
        std::lock_guard lock(mutex);
        return !users.empty();
    }

    mutable std::mutex mutex;
    std::map<std::string, UserRecord> users;
    std::string last_db;
    BsonPtr last_command;
};

// --- message building, independent of the server's own code ---

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t get32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
    return v;
}
std::string raw(const bson_t* b) {
    return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}
std::string frame(int32_t op, int32_t request_id, const std::string& body) {
    std::string m;
    put32(m, static_cast<uint32_t>(16 + body.size()));
    put32(m, static_cast<uint32_t>(request_id));
    put32(m, 0);
    put32(m, static_cast<uint32_t>(op));
    return m + body;
}
std::string op_msg(const bson_t* body, uint32_t flags = 0, int32_t request_id = 7,
                   const std::string& extra_sections = {}) {
    std::string b;
    put32(b, flags);
    b.push_back('\0');
    b += raw(body);
    b += extra_sections;
    return frame(2013, request_id, b);
}
std::string kind1(const std::string& id, std::initializer_list<std::string> docs) {
    std::string payload = id + '\0';
    for (const std::string& d : docs) payload += d;
    std::string s(1, '\1');
    put32(s, static_cast<uint32_t>(4 + payload.size()));
    return s + payload;
}
std::string op_query(const std::string& ns, const bson_t* cmd, int32_t request_id = 9) {
    std::string b;
    put32(b, 0);
    b += ns + '\0';
    put32(b, 0);
    put32(b, static_cast<uint32_t>(-1));
    b += raw(cmd);
    return frame(2004, request_id, b);
}
BsonPtr doc(const char* json) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
    EXPECT_NE(b, nullptr) << err.message << " in " << json;
    return BsonPtr(b);
}

// {"a": {"a": ... {}}}: `levels` documents inside the outer one, built from the inside out.
std::string nested(int levels) {
    std::string d;
    for (int k = levels; k > 0; --k) {
        put32(d, static_cast<uint32_t>(5 + 8 * k));
        d += std::string(
                 "\x03"
                 "a",
                 2) +
             '\0';
    }
    put32(d, 5);
    d.push_back('\0');
    return d + std::string(levels, '\0');
}

// {<name>: "t", <field>: <raw document>, $db: "zsxq"}
std::string command_with(const char* name, const char* field, const std::string& raw_doc) {
    BsonPtr head = bson_make();
    BSON_APPEND_UTF8(head.get(), name, "t");
    BSON_APPEND_UTF8(head.get(), "$db", "zsxq");
    std::string body = raw(head.get()).substr(4);
    body.pop_back();  // reopen the document
    body += std::string("\x03") + field + '\0' + raw_doc + '\0';
    std::string out;
    put32(out, static_cast<uint32_t>(4 + body.size()));
    return out + body;
}

// Reply document of an OP_MSG (opcode 2013) or OP_REPLY (opcode 1) reply.
BsonPtr reply_doc(const std::string& reply, int32_t* op = nullptr) {
    EXPECT_GE(reply.size(), 21u);
    EXPECT_EQ(get32(reply, 0), reply.size());
    int32_t code = static_cast<int32_t>(get32(reply, 12));
    if (op) *op = code;
    std::size_t at = code == 1 ? 16 + 20 : 16 + 5;
    return BsonPtr(
        bson_new_from_data(reinterpret_cast<const uint8_t*>(reply.data()) + at, reply.size() - at));
}

std::string str(const bson_t& d, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &d, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "<missing>";
    return bson_iter_utf8(&it, nullptr);
}
int32_t code_of(const bson_t& d) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &d, "code") ? bson_iter_as_int64(&it) : 0;
}
double ok_of(const bson_t& d) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &d, "ok") ? bson_iter_as_double(&it) : -1;
}
bool has(const bson_t& d, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &d, key);
}
std::string payload_of(const bson_t& d) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &d, "payload") || !BSON_ITER_HOLDS_BINARY(&it)) return {};
    bson_subtype_t sub;
    uint32_t len;
    const uint8_t* data;
    bson_iter_binary(&it, &sub, &len, &data);
    return std::string(reinterpret_cast<const char*>(data), len);
}

struct Harness {
    explicit Harness(bool auth, bool loopback = true)
        : state(backend, nullptr, auth), session(state, 1, loopback) {}
    Session::Outcome send(const std::string& msg) {
        return session.handle_message(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    }
    BsonPtr call(const std::string& db, const char* json) {
        BsonPtr cmd = doc(json);
        BSON_APPEND_UTF8(cmd.get(), "$db", db.c_str());
        Session::Outcome out = send(op_msg(cmd.get()));
        EXPECT_EQ(out.action, Session::Action::reply);
        return reply_doc(out.bytes);
    }
    FakeBackend backend;
    ServerState state;
    Session session;
};

// --- an independent SCRAM client ---

std::string b64(const std::string& s) { return scram::base64_encode(s); }

std::string md_hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}
std::string md_hash(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
    return o;
}

struct ClientResult {
    BsonPtr final_reply;
    bool server_signature_ok = false;
    bool start_refused = false;  // failed at saslStart, before any proof was sent
};

// Runs saslStart/saslContinue(s) the way the drivers do.
ClientResult authenticate(Harness& h, const std::string& mech, const std::string& db,
                          const std::string& user, const std::string& password,
                          bool skip_empty = true) {
    bool sha1 = mech == "SCRAM-SHA-1";
    const EVP_MD* md = sha1 ? EVP_sha1() : EVP_sha256();
    std::string nonce = "clientNONCE0123456789";
    std::string first_bare = "n=" + user + ",r=" + nonce;
    std::string first = "n,," + first_bare;
    BsonPtr start = bson_make();
    BSON_APPEND_INT32(start.get(), "saslStart", 1);
    BSON_APPEND_UTF8(start.get(), "mechanism", mech.c_str());
    bson_append_binary(start.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(first.data()), first.size());
    bson_t opts;
    BSON_APPEND_DOCUMENT_BEGIN(start.get(), "options", &opts);
    BSON_APPEND_BOOL(&opts, "skipEmptyExchange", skip_empty);
    bson_append_document_end(start.get(), &opts);
    BSON_APPEND_UTF8(start.get(), "$db", db.c_str());
    BsonPtr r1 = reply_doc(h.send(op_msg(start.get())).bytes);
    ClientResult res;
    if (ok_of(*r1) != 1.0) {
        res.final_reply = std::move(r1);
        res.start_refused = true;
        return res;
    }
    std::string server_first = payload_of(*r1);
    std::string r = server_first.substr(2, server_first.find(',') - 2);
    std::size_t s_at = server_first.find(",s=") + 3;
    std::string salt =
        *scram::base64_decode(server_first.substr(s_at, server_first.find(",i=") - s_at));
    int iterations = std::stoi(server_first.substr(server_first.find(",i=") + 3));

    std::string secret = sha1 ? hex(md_hash(EVP_md5(), user + ":mongo:" + password)) : password;
    std::string salted(sha1 ? 20 : 32, '\0');
    PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, md,
                      static_cast<int>(salted.size()),
                      reinterpret_cast<unsigned char*>(salted.data()));
    std::string client_key = md_hmac(md, salted, "Client Key");
    std::string without_proof = "c=biws,r=" + r;
    std::string auth_message = first_bare + "," + server_first + "," + without_proof;
    std::string sig = md_hmac(md, md_hash(md, client_key), auth_message);
    std::string proof = client_key;
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= sig[i];
    std::string final_msg = without_proof + ",p=" + b64(proof);
    std::string expect_v = "v=" + b64(md_hmac(md, md_hmac(md, salted, "Server Key"), auth_message));

    auto cont = [&](const std::string& payload) {
        BsonPtr c = bson_make();
        BSON_APPEND_INT32(c.get(), "saslContinue", 1);
        BSON_APPEND_INT32(c.get(), "conversationId", 1);
        bson_append_binary(c.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                           reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        BSON_APPEND_UTF8(c.get(), "$db", db.c_str());
        return reply_doc(h.send(op_msg(c.get())).bytes);
    };
    BsonPtr r2 = cont(final_msg);
    res.server_signature_ok = payload_of(*r2) == expect_v;
    bson_iter_t it;
    if (ok_of(*r2) == 1.0 && bson_iter_init_find(&it, r2.get(), "done") &&
        !bson_iter_as_bool(&it)) {
        EXPECT_FALSE(skip_empty);
        r2 = cont("");
    }
    res.final_reply = std::move(r2);
    return res;
}

void add_user(Harness& h, const std::string& db, const std::string& user,
              const std::string& password, const std::string& role_db) {
    UserRecord u;
    u.db = db;
    u.user = user;
    u.roles = {{"readWrite", role_db}};
    u.sha1 = scram::make_keys(scram::Mechanism::sha1, user, password);
    u.sha256 = scram::make_keys(scram::Mechanism::sha256, user, password);
    h.backend.create_user(u);
}

}  // namespace

// --- SCRAM against published vectors ---

TEST(Scram, Sha256MatchesRfc7677Vector) {
    std::string salt = *scram::base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
    ScramKeys keys = scram::derive_keys(scram::Mechanism::sha256, "user", "pencil", salt, 4096);
    scram::ServerConversation conv(scram::Mechanism::sha256);
    ASSERT_TRUE(conv.parse_client_first("n,,n=user,r=rOprNGfwEbeRWgbNEkqO"));
    EXPECT_EQ(conv.server_first(keys, "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0"),
              "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,"
              "i=4096");
    auto v = conv.verify_client_final(
        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
        "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

TEST(Scram, RejectsMalformedConversations) {
    ScramKeys keys = scram::derive_keys(scram::Mechanism::sha256, "u", "p", "saltsalt", 4096);
    const char* bad_first[] = {"",
                               "n,,",
                               "p=tls,,n=u,r=abc",
                               "n,a=x,n=u,r=abc",
                               "n,,r=abc,n=u",
                               "n,,n=u",
                               "n,,n=a=zz,r=abc",
                               "n,,n=u,r=abc,m=ext",
                               "x,,n=u,r=a"};
    for (const char* m : bad_first) {
        scram::ServerConversation c(scram::Mechanism::sha256);
        EXPECT_FALSE(c.parse_client_first(m)) << m;
    }
    scram::ServerConversation esc(scram::Mechanism::sha256);
    ASSERT_TRUE(esc.parse_client_first("n,,n=a=2Cb=3Dc,r=abc"));
    EXPECT_EQ(esc.user(), "a,b=c");

    // Wrong nonce, wrong channel binding, short proof, garbage: all refused.
    const char* bad_final[] = {"c=biws,r=WRONG,p=AAAA", "c=eSws,r=abcSRV,p=AAAA",
                               "c=biws,r=abcSRV,p=AAAA", "c=biws,r=abcSRV", "garbage"};
    for (const char* m : bad_final) {
        scram::ServerConversation c(scram::Mechanism::sha256);
        ASSERT_TRUE(c.parse_client_first("n,,n=u,r=abc"));
        c.server_first(keys, "SRV");
        EXPECT_FALSE(c.verify_client_final(m).has_value()) << m;
    }
}

TEST(Scram, Base64RoundTripAndStrictDecode) {
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
        EXPECT_EQ(scram::base64_decode(scram::base64_encode(s)), s);
    EXPECT_EQ(scram::base64_encode("foobar"), "Zm9vYmFy");
    for (const char* bad : {"Zm9", "Zm9v!mFy", "Z===", "Zg==Zg=="})
        EXPECT_FALSE(scram::base64_decode(bad).has_value()) << bad;
}

TEST(Scram, SaslprepRefusesWhatItCannotNormalise) {
    EXPECT_EQ(scram::saslprep("Abc123xyz"), "Abc123xyz");
    EXPECT_FALSE(scram::saslprep("tab\there").has_value());
    EXPECT_FALSE(scram::saslprep("I\xC2\xADX").has_value());  // soft hyphen maps to nothing
}

// --- framing ---

TEST(Framing, HeaderLengthBounds) {
    struct Case {
        int32_t length;
        bool ok;
    } cases[] = {{0, false}, {-1, false},        {16, false},
                 {26, true}, {48'000'000, true}, {48'000'001, false}};
    for (const Case& c : cases) {
        std::string h;
        put32(h, static_cast<uint32_t>(c.length));
        put32(h, 1);
        put32(h, 0);
        put32(h, 2013);
        EXPECT_EQ(wire::parse_header(reinterpret_cast<const uint8_t*>(h.data())).has_value(), c.ok)
            << c.length;
    }
}

TEST(Framing, BrokenFramesClose) {
    Harness h(false);
    BsonPtr ping = doc(R"({"ping": 1, "$db": "admin"})");
    std::string good = op_msg(ping.get());
    std::vector<std::pair<const char*, std::string>> cases;
    {
        std::string t = good.substr(0, good.size() - 2);
        std::string len;
        put32(len, static_cast<uint32_t>(t.size()));
        t.replace(0, 4, len);
        cases.emplace_back("document runs past the frame", t);
    }
    cases.emplace_back("unknown required flag bit", op_msg(ping.get(), 1u << 2));
    cases.emplace_back("checksum flag without a valid checksum", op_msg(ping.get(), 1u));
    cases.emplace_back("two body sections",
                       op_msg(ping.get(), 0, 7, std::string(1, '\0') + raw(ping.get())));
    cases.emplace_back("unknown section kind", op_msg(ping.get(), 0, 7, std::string("\x02")));
    cases.emplace_back("unsupported opcode", frame(2012, 1, std::string(10, '\0')));
    {
        std::string bad_seq = kind1("documents", {raw(ping.get())});
        bad_seq[1] = 100;  // section size beyond the frame
        cases.emplace_back("sequence size beyond the frame", op_msg(ping.get(), 0, 7, bad_seq));
    }
    {
        std::string q = op_query("admin.$cmd", ping.get());
        cases.emplace_back("query without its document", q.substr(0, 16 + 4 + 11 + 8 + 2));
    }
    for (auto& [what, msg] : cases) {
        if (msg.size() >= 4 && get32(msg, 0) != msg.size()) {
            std::string len;
            put32(len, static_cast<uint32_t>(msg.size()));
            msg.replace(0, 4, len);
        }
        EXPECT_EQ(h.send(msg).action, Session::Action::close) << what;
    }
    // The session still serves a good request afterwards.
    EXPECT_EQ(h.send(good).action, Session::Action::reply);
}

TEST(Framing, ChecksumIsVerifiedWhenPresent) {
    Harness h(false);
    BsonPtr ping = doc(R"({"ping": 1, "$db": "admin"})");
    std::string body = op_msg(ping.get(), 1u);
    std::string len;
    put32(len, static_cast<uint32_t>(body.size() + 4));
    body.replace(0, 4, len);
    std::string good = body;
    put32(good, wire::crc32c(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    EXPECT_EQ(h.send(good).action, Session::Action::reply);
    std::string bad = good;
    bad.back() ^= 1;
    EXPECT_EQ(h.send(bad).action, Session::Action::close);
    // Known CRC-32C check value.
    EXPECT_EQ(wire::crc32c(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xE3069283u);
}

TEST(Framing, BadBsonGetsAnErrorReplyAndKeepsTheConnection) {
    Harness h(false);
    BsonPtr ping = doc(R"({"ping": 1, "$db": "admin"})");
    std::string msg = op_msg(ping.get());
    // An element of unknown type: the document's structure breaks inside a well-formed frame.
    std::string broken = raw(doc(R"({"ping": "x", "$db": "admin"})").get());
    broken[4] = '\x55';
    std::string bad = frame(2013, 7, std::string(4, '\0') + '\0' + broken);
    Session::Outcome out = h.send(bad);
    ASSERT_EQ(out.action, Session::Action::reply);
    BsonPtr r = reply_doc(out.bytes);
    EXPECT_EQ(ok_of(*r), 0.0);
    EXPECT_EQ(code_of(*r), 22);
    EXPECT_EQ(h.send(msg).action, Session::Action::reply);
}

TEST(Framing, MoreToComeGetsNoReply) {
    Harness h(false);
    BsonPtr end = doc(R"({"endSessions": [], "$db": "admin"})");
    EXPECT_EQ(h.send(op_msg(end.get(), 2u)).action, Session::Action::none);
}

TEST(Framing, DocumentSequencesBecomeArrays) {
    Harness h(false);
    BsonPtr cmd = doc(R"({"insert": "talk", "ordered": false, "$db": "zsxq", "lsid": {"id": 1}})");
    BsonPtr a = doc(R"({"topic_id": 1})"), b = doc(R"({"topic_id": 2})");
    Session::Outcome out =
        h.send(op_msg(cmd.get(), 0, 11, kind1("documents", {raw(a.get()), raw(b.get())})));
    ASSERT_EQ(out.action, Session::Action::reply);
    EXPECT_EQ(get32(out.bytes, 8), 11u);  // responseTo
    EXPECT_NE(get32(out.bytes, 4), 11u);  // a fresh requestID
    EXPECT_EQ(h.backend.last_db, "zsxq");
    char* json = bson_as_relaxed_extended_json(h.backend.last_command.get(), nullptr);
    EXPECT_STREQ(
        json,
        R"({ "insert" : "talk", "ordered" : false, "documents" : [ { "topic_id" : 1 }, { "topic_id" : 2 } ] })");
    bson_free(json);

    // The same identifier twice, or clashing with a body field, is refused.
    BsonPtr r = reply_doc(
        h.send(op_msg(cmd.get(), 0, 12,
                      kind1("documents", {raw(a.get())}) + kind1("documents", {raw(b.get())})))
            .bytes);
    EXPECT_EQ(ok_of(*r), 0.0);
    BsonPtr clash = doc(R"({"insert": "talk", "documents": [], "$db": "zsxq"})");
    r = reply_doc(h.send(op_msg(clash.get(), 0, 13, kind1("documents", {raw(a.get())}))).bytes);
    EXPECT_EQ(ok_of(*r), 0.0);
}

TEST(Framing, MsgWithoutDbIsRefused) {
    Harness h(false);
    BsonPtr ping = doc(R"({"ping": 1})");
    BsonPtr r = reply_doc(h.send(op_msg(ping.get())).bytes);
    EXPECT_EQ(code_of(*r), 40571);
}

TEST(Framing, DeepNestingIsRefusedBeforeAnyRecursiveWalk) {
    auto msg_of = [](const std::string& body_doc, const std::string& sections = {}) {
        std::string b;
        put32(b, 0);
        b.push_back('\0');
        return frame(2013, 7, b + body_doc + sections);
    };
    auto query_of = [](const std::string& cmd) {
        std::string b;
        put32(b, 0);
        b += std::string("zsxq.$cmd") + '\0';
        put32(b, 0);
        put32(b, static_cast<uint32_t>(-1));
        return frame(2004, 9, b + cmd);
    };
    BsonPtr insert = doc(R"({"insert": "t", "$db": "zsxq"})");
    struct Case {
        const char* what;
        std::string msg;
        bool refused;
    } cases[] = {
        {"filter of 20,000 levels", msg_of(command_with("find", "filter", nested(20000))), true},
        {"deepest accepted command", msg_of(command_with("find", "filter", nested(119))), false},
        {"one level more", msg_of(command_with("find", "filter", nested(120))), true},
        {"document sequence", msg_of(raw(insert.get()), kind1("documents", {nested(20000)})), true},
        {"legacy query", query_of(command_with("find", "filter", nested(20000))), true},
    };
    for (const Case& c : cases) {
        Harness h(false);
        Session::Outcome out = h.send(c.msg);
        ASSERT_EQ(out.action, Session::Action::reply) << c.what;
        BsonPtr r = reply_doc(out.bytes);
        if (c.refused) {
            EXPECT_EQ(code_of(*r), 15) << c.what;
            EXPECT_EQ(str(*r, "codeName"), "Overflow") << c.what;
            EXPECT_EQ(h.backend.last_command.get(), nullptr) << c.what;
        } else {
            EXPECT_EQ(ok_of(*r), 1.0) << c.what << " " << str(*r, "errmsg");
        }
        // The connection goes on.
        EXPECT_EQ(ok_of(*h.call("admin", R"({"ping": 1})")), 1.0) << c.what;
    }
}

// --- handshake and built-in commands ---

TEST(Handshake, LegacyIsMasterOverOpQuery) {
    Harness h(true);
    BsonPtr q = doc(R"({"isMaster": 1, "helloOk": true, "client": {}, "compression": []})");
    Session::Outcome out = h.send(op_query("admin.$cmd", q.get(), 42));
    ASSERT_EQ(out.action, Session::Action::reply);
    int32_t op = 0;
    BsonPtr r = reply_doc(out.bytes, &op);
    EXPECT_EQ(op, 1);
    EXPECT_EQ(get32(out.bytes, 8), 42u);
    EXPECT_EQ(get32(out.bytes, 16 + 16), 1u);  // numberReturned
    EXPECT_EQ(ok_of(*r), 1.0);
    EXPECT_TRUE(has(*r, "ismaster"));
    EXPECT_TRUE(has(*r, "helloOk"));
    EXPECT_FALSE(has(*r, "isWritablePrimary"));
    for (const char* absent :
         {"topologyVersion", "setName", "compression", "msg", "saslSupportedMechs"})
        EXPECT_FALSE(has(*r, absent)) << absent;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, r.get(), "maxWireVersion"));
    EXPECT_EQ(bson_iter_int32(&it), 17);
    ASSERT_TRUE(bson_iter_init_find(&it, r.get(), "localTime"));
    EXPECT_TRUE(BSON_ITER_HOLDS_DATE_TIME(&it));
}

TEST(Handshake, HelloNamesAndSaslMechanisms) {
    Harness h(true);
    add_user(h, "zsxq", "zsxq", "secret", "zsxq");
    BsonPtr r = h.call("admin", R"({"hello": 1, "saslSupportedMechs": "zsxq.zsxq"})");
    EXPECT_TRUE(has(*r, "isWritablePrimary"));
    EXPECT_FALSE(has(*r, "helloOk"));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, r.get(), "saslSupportedMechs"));
    EXPECT_TRUE(BSON_ITER_HOLDS_ARRAY(&it));
    // An unknown name gets the same answer: the hello does not tell who exists.
    BsonPtr unknown = h.call("admin", R"({"ismaster": 1, "saslSupportedMechs": "zsxq.nobody"})");
    bson_iter_t known_it, unknown_it;
    ASSERT_TRUE(bson_iter_init_find(&known_it, r.get(), "saslSupportedMechs"));
    ASSERT_TRUE(bson_iter_init_find(&unknown_it, unknown.get(), "saslSupportedMechs"));
    uint32_t known_len = 0, unknown_len = 0;
    const uint8_t *known_data = nullptr, *unknown_data = nullptr;
    bson_iter_array(&known_it, &known_len, &known_data);
    bson_iter_array(&unknown_it, &unknown_len, &unknown_data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(known_data), known_len),
              std::string(reinterpret_cast<const char*>(unknown_data), unknown_len));
}

TEST(Commands, BuiltinsAndUnknown) {
    Harness h(true);
    struct Case {
        const char* cmd;
        int code;
    } cases[] = {{R"({"ping": 1})", 0},        {R"({"buildInfo": 1})", 0},
                 {R"({"buildinfo": 1})", 0},   {R"({"endSessions": []})", 0},
                 {R"({"frobnicate": 1})", 59}, {R"({})", 59}};
    for (const Case& c : cases) {
        BsonPtr r = h.call("admin", c.cmd);
        EXPECT_EQ(code_of(*r), c.code) << c.cmd;
        EXPECT_EQ(ok_of(*r), c.code == 0 ? 1.0 : 0.0) << c.cmd;
    }
    BsonPtr r = h.call("admin", R"({"frobnicate": 1})");
    EXPECT_EQ(str(*r, "errmsg"), "no such command: 'frobnicate'");
    EXPECT_EQ(str(*r, "codeName"), "CommandNotFound");
}

TEST(Commands, ListCommandsShowsEveryDispatchedCommand) {
    Harness h(true);
    BsonPtr r = h.call("admin", R"({"listCommands": 1})");
    ASSERT_EQ(ok_of(*r), 1.0);
    bson_iter_t it, cmds;
    ASSERT_TRUE(bson_iter_init_find(&it, r.get(), "commands") && bson_iter_recurse(&it, &cmds));
    std::map<std::string, bool> listed;
    while (bson_iter_next(&cmds)) {
        bson_iter_t f;
        ASSERT_TRUE(bson_iter_recurse(&cmds, &f) && bson_iter_find(&f, "requiresAuth"));
        listed[bson_iter_key(&cmds)] = bson_iter_as_bool(&f);
    }
    for (const char* open : {"hello", "isMaster", "ping", "saslStart", "listCommands"})
        EXPECT_EQ(listed.count(open) ? listed[open] : true, false) << open;
    for (const char* closed : {"find", "insert", "createUser", "dropDatabase"})
        EXPECT_EQ(listed.count(closed) ? listed[closed] : false, true) << closed;
    // Whatever is listed is dispatched: an authenticated session never hears "no such command".
    Harness authed(false);
    for (const auto& [name, requires_auth] : listed) {
        BsonPtr cmd = bson_make();
        BSON_APPEND_INT32(cmd.get(), name.c_str(), 1);
        BSON_APPEND_UTF8(cmd.get(), "$db", "zsxq");
        BsonPtr reply = reply_doc(authed.send(op_msg(cmd.get())).bytes);
        EXPECT_NE(code_of(*reply), 59) << name;
    }
}

// --- authentication and access control ---

TEST(Auth, UnauthenticatedCommandsAreRefused) {
    Harness h(true);
    add_user(h, "zsxq", "zsxq", "secret", "zsxq");
    BsonPtr r = h.call("zsxq", R"({"insert": "talk", "documents": [{}]})");
    EXPECT_EQ(code_of(*r), 13);
    EXPECT_EQ(str(*r, "errmsg"), "command insert requires authentication");
    EXPECT_EQ(str(*r, "codeName"), "Unauthorized");
    EXPECT_EQ(h.backend.last_command.get(), nullptr);
}

TEST(Auth, WithoutAuthEverythingRuns) {
    Harness h(false);
    BsonPtr r = h.call("zsxq", R"({"find": "talk"})");
    EXPECT_EQ(ok_of(*r), 1.0);
}

TEST(Auth, ScramBothMechanismsBothExchangeStyles) {
    for (const char* mech : {"SCRAM-SHA-1", "SCRAM-SHA-256"}) {
        for (bool skip : {true, false}) {
            Harness h(true);
            add_user(h, "zsxq", "zsxq", "Pa55word0123abcd", "zsxq");
            ClientResult res = authenticate(h, mech, "zsxq", "zsxq", "Pa55word0123abcd", skip);
            ASSERT_EQ(ok_of(*res.final_reply), 1.0) << mech << skip;
            EXPECT_TRUE(res.server_signature_ok) << mech << skip;
            EXPECT_TRUE(h.session.authenticated());
            BsonPtr r = h.call("zsxq", R"({"insert": "talk", "documents": [{}]})");
            EXPECT_EQ(ok_of(*r), 1.0) << mech;
            // A later hello does not drop the authentication.
            h.call("admin", R"({"hello": 1})");
            r = h.call("zsxq", R"({"find": "talk"})");
            EXPECT_EQ(ok_of(*r), 1.0);
            // Other databases stay closed to a readWrite user of zsxq.
            r = h.call("other", R"({"find": "talk"})");
            EXPECT_EQ(code_of(*r), 13);
        }
    }
}

TEST(Auth, WrongPasswordOrUnknownUserFails) {
    struct Case {
        const char* mech;
        const char* db;
        const char* user;
        const char* password;
    } cases[] = {{"SCRAM-SHA-256", "zsxq", "zsxq", "wrong"},
                 {"SCRAM-SHA-1", "zsxq", "zsxq", "wrong"},
                 {"SCRAM-SHA-256", "zsxq", "nobody", "right"},
                 {"SCRAM-SHA-256", "admin", "zsxq", "right"}};
    for (const Case& c : cases) {
        Harness h(true);
        add_user(h, "zsxq", "zsxq", "right", "zsxq");
        ClientResult res = authenticate(h, c.mech, c.db, c.user, c.password);
        EXPECT_EQ(code_of(*res.final_reply), 18) << c.user << c.password;
        EXPECT_EQ(str(*res.final_reply, "errmsg"), "Authentication failed.");
        EXPECT_FALSE(h.session.authenticated());
        // Every one fails at the proof, never earlier: an unknown user looks like a known one.
        EXPECT_FALSE(res.start_refused) << c.user << c.password;
        EXPECT_TRUE(h.session.take_login_failure()) << c.user << c.password;
        EXPECT_EQ(h.session.failed_logins(), 1);
    }
    Harness h(true);
    BsonPtr r = h.call("zsxq", R"({"saslStart": 1, "mechanism": "PLAIN", "payload": ""})");
    EXPECT_EQ(code_of(*r), 334);
    r = h.call("zsxq", R"({"saslContinue": 1, "conversationId": 1, "payload": ""})");
    EXPECT_EQ(ok_of(*r), 0.0);
}

TEST(Auth, RolesDecideWhatRuns) {
    struct Case {
        const char* cmd;
        bool allowed;
    };
    const std::map<std::string, std::vector<Case>> by_role = {
        {"readWrite",
         {{R"({"find": "t"})", true},
          {R"({"insert": "t", "documents": [{}]})", true},
          {R"({"drop": "t"})", true},
          {R"({"dropDatabase": 1})", false},
          {R"({"createUser": "x", "pwd": "y", "roles": []})", false}}},
        {"read",
         {{R"({"find": "t"})", true},
          {R"({"distinct": "t", "key": "a"})", true},
          {R"({"insert": "t", "documents": [{}]})", false}}},
        {"dbAdmin", {{R"({"dropDatabase": 1})", true}}},
        {"dbOwner", {{R"({"dropDatabase": 1})", true}}},
    };
    for (const auto& [role, cases] : by_role) {
        Harness h(true);
        UserRecord u;
        u.db = "zsxq";
        u.user = "u";
        u.roles = {{role, "zsxq"}};
        u.sha256 = scram::derive_keys(scram::Mechanism::sha256, "u", "pw", "salt-of-u", 4096);
        h.backend.create_user(u);
        ASSERT_EQ(ok_of(*authenticate(h, "SCRAM-SHA-256", "zsxq", "u", "pw").final_reply), 1.0);
        for (const Case& c : cases) {
            BsonPtr r = h.call("zsxq", c.cmd);
            EXPECT_EQ(code_of(*r) != 13, c.allowed) << role << " " << c.cmd;
        }
    }
}

TEST(Auth, LocalhostExceptionCoversOnlyTheFirstUser) {
    const char* create =
        R"({"createUser": "zsxq", "pwd": "abc123", "roles": [{"role": "readWrite", "db": "zsxq"}]})";
    Harness remote(true, false);
    EXPECT_EQ(code_of(*remote.call("zsxq", create)), 13);
    EXPECT_FALSE(remote.backend.has_any_user());

    Harness h(true, true);
    BsonPtr r = h.call("zsxq", create);
    ASSERT_EQ(ok_of(*r), 1.0) << str(*r, "errmsg");
    auto user = h.backend.find_user("zsxq", "zsxq");
    ASSERT_TRUE(user.has_value());
    ASSERT_TRUE(user->sha1 && user->sha256);
    EXPECT_EQ(user->sha256->iteration_count, 15000);
    EXPECT_EQ(user->sha1->iteration_count, 10000);
    EXPECT_EQ(user->roles,
              (std::vector<std::pair<std::string, std::string>>{{"readWrite", "zsxq"}}));
    // The exception has ended: the same connection, still unauthenticated, is refused.
    r = h.call("zsxq", R"({"createUser": "other", "pwd": "x", "roles": []})");
    EXPECT_EQ(code_of(*r), 13);
    // The stored keys authenticate with the password given to createUser.
    EXPECT_EQ(ok_of(*authenticate(h, "SCRAM-SHA-256", "zsxq", "zsxq", "abc123").final_reply), 1.0);
    // A readWrite user may not create users.
    EXPECT_EQ(code_of(*h.call("zsxq", R"({"createUser": "x", "pwd": "y", "roles": []})")), 13);
}

TEST(Auth, CreateUserValidation) {
    struct Case {
        const char* cmd;
        int code;
    } cases[] = {
        {R"({"createUser": "u", "pwd": "p", "roles": ["readWrite"]})", 0},
        {R"({"createUser": "u", "pwd": "p", "roles": []})", 51003},
        {R"({"createUser": "v", "roles": []})", 2},
        {R"({"createUser": "v", "pwd": "", "roles": []})", 2},
        {R"({"createUser": "v", "pwd": "p"})", 2},
        {R"({"createUser": "v", "pwd": "p", "roles": ["superhero"]})", 31},
        {R"({"createUser": "v", "pwd": "p", "roles": [{"role": "root", "db": "zsxq"}]})", 31},
        {R"({"createUser": "v", "pwd": "p\u00e9", "roles": []})", 2},
        {R"({"createUser": "w", "pwd": "p\u00e9", "roles": [], "mechanisms": ["SCRAM-SHA-1"]})", 0},
        {R"({"createUser": "", "pwd": "p", "roles": []})", 2},
    };
    Harness h(false);
    for (const Case& c : cases) {
        BsonPtr r = h.call("zsxq", c.cmd);
        EXPECT_EQ(code_of(*r), c.code) << c.cmd << " " << str(*r, "errmsg");
    }
    auto w = h.backend.find_user("zsxq", "w");
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->sha1.has_value());
    EXPECT_FALSE(w->sha256.has_value());
}

// --- command line ---

TEST(CommandLine, Parsing) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    } cases[] = {
        {{"--dbpath", "/d", "--logpath", "/l", "--bind_ip", "127.0.0.1", "--port", "27018",
          "--auth", "--logappend"},
         true},
        {{"--dbpath=/d", "--port=1234", "--auth"}, true},
        {{"--port", "70000"}, false},
        {{"--port", "12x"}, false},
        {{"--dbpath"}, false},
        {{"--fork"}, false},
        {{"-v"}, false},
        {{"--auth=yes"}, false},
    };
    for (const Case& c : cases) {
        OptionsResult r = parse_options(c.args);
        EXPECT_EQ(r.options.has_value(), c.ok) << c.args[0];
        if (!c.ok) {
            EXPECT_FALSE(r.error.empty());
        }
    }
    OptionsResult r = parse_options(cases[0].args);
    ASSERT_TRUE(r.options);
    EXPECT_EQ(r.options->dbpath, "/d");
    EXPECT_EQ(r.options->logpath, "/l");
    EXPECT_EQ(r.options->port, 27018);
    EXPECT_TRUE(r.options->auth && r.options->logappend);
    r = parse_options(cases[1].args);
    ASSERT_TRUE(r.options);
    EXPECT_EQ(r.options->dbpath, "/d");
    EXPECT_EQ(r.options->port, 1234);
}

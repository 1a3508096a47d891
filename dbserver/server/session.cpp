#include "session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <string_view>

#include "wire.h"

namespace dbs {
namespace {

constexpr std::array<std::string_view, 9> kGenericFields = {
    "$db",         "lsid",      "$readPreference", "$clusterTime", "writeConcern",
    "readConcern", "maxTimeMS", "comment",         "autoAuthorize"};

bool is_generic_field(std::string_view key) {
    return std::find(kGenericFields.begin(), kGenericFields.end(), key) != kGenericFields.end();
}

BsonPtr ok_reply() {
    BsonPtr r = bson_make();
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
}

CommandError auth_failed() {
    return CommandError(18, "AuthenticationFailed", "Authentication failed.");
}

bool truthy(const bson_t& doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &doc, key) && bson_iter_as_bool(&it);
}

std::optional<std::string> get_string(const bson_t& doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return std::string(s, len);
}

// A SASL payload comes as BinData (drivers) or, tolerated, as a string.
std::optional<std::string> get_payload(const bson_t& doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &doc, "payload")) return std::nullopt;
    if (BSON_ITER_HOLDS_BINARY(&it)) {
        bson_subtype_t sub;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &sub, &len, &data);
        return std::string(reinterpret_cast<const char*>(data), len);
    }
    if (BSON_ITER_HOLDS_UTF8(&it)) {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        return std::string(s, len);
    }
    return std::nullopt;
}

void append_payload(bson_t* b, std::string_view payload) {
    bson_append_binary(b, "payload", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(payload.data()),
                       static_cast<uint32_t>(payload.size()));
}

bool has_role(const std::vector<std::pair<std::string, std::string>>& roles,
              std::initializer_list<std::string_view> names, const std::string& db) {
    for (const auto& [role, role_db] : roles)
        if (role_db == db && std::find(names.begin(), names.end(), role) != names.end())
            return true;
    return false;
}

bool known_role(std::string_view role, std::string_view db) {
    static constexpr std::array<std::string_view, 5> any_db = {"read", "readWrite", "dbAdmin",
                                                               "dbOwner", "userAdmin"};
    static constexpr std::array<std::string_view, 5> admin_only = {
        "root", "readAnyDatabase", "readWriteAnyDatabase", "userAdminAnyDatabase",
        "dbAdminAnyDatabase"};
    if (std::find(any_db.begin(), any_db.end(), role) != any_db.end()) return true;
    return db == "admin" &&
           std::find(admin_only.begin(), admin_only.end(), role) != admin_only.end();
}

}  // namespace

struct Session::Conversation {
    explicit Conversation(scram::Mechanism m) : scram(m) {}
    scram::ServerConversation scram;
    std::string db;
    std::vector<std::pair<std::string, std::string>> roles;
    bool skip_empty_exchange = false;
    bool awaiting_empty = false;
    bool decoy = false;  // the user does not exist
};

Session::Session(ServerState& state, int32_t connection_id, bool loopback_peer)
    : _state(state), _id(connection_id), _loopback(loopback_peer) {}

Session::~Session() = default;

CommandError Session::login_failed(const std::string& user, const std::string& db,
                                   const char* why) {
    _conversation.reset();
    _login_failed = true;
    ++_failed_logins;
    log('W', "authentication of " + printable(user, kLoggedNameBytes) + "@" +
                 printable(db, kLoggedNameBytes) + " failed: " + why);
    return auth_failed();
}

void Session::log(char severity, const std::string& message) const {
    if (_state.log)
        _state.log->write(severity, "COMMAND", "[conn" + std::to_string(_id) + "] " + message);
}

Session::Outcome Session::handle_message(const uint8_t* msg, std::size_t len) {
    std::optional<wire::Request> req = wire::parse_message(msg, len);
    if (!req) return {Action::close, {}};
    BsonPtr reply = req->error_code != 0
                        ? error_reply(req->error_code, req->error_name, req->error_message)
                        : run_command(req->db, *req->command);
    if (req->more_to_come) return {Action::none, {}};
    int32_t id = _state.next_request_id.fetch_add(1, std::memory_order_relaxed);
    Outcome out;
    out.action = Action::reply;
    out.bytes = req->legacy ? wire::build_legacy_reply(id, req->header.request_id, *reply)
                            : wire::build_msg_reply(id, req->header.request_id, *reply);
    return out;
}

BsonPtr Session::run_command(const std::string& db, const bson_t& command) {
    std::string name = first_key(command);
    try {
        return dispatch(name, db, command);
    } catch (const CommandError& e) {
        // Failed logins log their own line; a refusal is worth one line per connection, not
        // one per message of a client that keeps trying.
        if (e.code == 13 && !std::exchange(_refusal_logged, true))
            log('W', printable(name) + " refused: " + e.what());
        if (e.code == 279) log('I', printable(name) + " stopped: the client disconnected");
        return error_reply(e.code, e.code_name, e.what());
    } catch (const std::bad_alloc&) {
        log('E', printable(name) + " ran out of memory");
        return error_reply(146, "ExceededMemoryLimit", "out of memory");
    } catch (const std::exception& e) {
        log('E', printable(name) + " failed: " + e.what());
        return error_reply(1, "InternalError", e.what());
    }
}

BsonPtr Session::dispatch(const std::string& name, const std::string& db, const bson_t& command) {
    const CommandInfo* info = name.empty() ? nullptr : find_command(name);
    if (!info) throw CommandError(59, "CommandNotFound", "no such command: '" + name + "'");
    if (info->engine && (db.empty() || db.find('\0') != std::string::npos))
        throw CommandError(73, "InvalidNamespace", "Invalid database name: '" + db + "'");
    check_access(*info, db);
    switch (info->id) {
        case CommandId::hello:
            return hello(name, command);
        case CommandId::ping:
        case CommandId::end_sessions:
            return ok_reply();
        case CommandId::build_info:
            return build_info();
        case CommandId::sasl_start:
            return sasl_start(db, command);
        case CommandId::sasl_continue:
            return sasl_continue(command);
        case CommandId::create_user:
            return create_user(db, command);
        case CommandId::list_commands:
            return list_commands();
        default:
            break;
    }

    OpContext op;
    op.connection = static_cast<uint64_t>(_id);
    op.client_gone = _client_gone;
    bson_iter_t it;
    op.session = bson_iter_init_find(&it, &command, "lsid");
    if (bson_iter_init_find(&it, &command, "maxTimeMS")) {
        if (!BSON_ITER_HOLDS_NUMBER(&it))
            throw CommandError(2, "BadValue", "maxTimeMS must be a number");
        const double ms = bson_iter_as_double(&it);
        if (!(ms >= 0 && ms <= INT32_MAX))
            throw CommandError(2, "BadValue", "maxTimeMS value is out of range [0, 2147483647]");
        // 0 means no limit, as in mongod.
        if (ms >= 1)
            op.deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(ms));
    }

    BsonPtr clean = bson_make();
    if (!bson_iter_init(&it, &command)) throw CommandError(22, "InvalidBSON", "invalid command");
    while (bson_iter_next(&it)) {
        uint32_t key_len = bson_iter_key_len(&it);
        if (is_generic_field(std::string_view(bson_iter_key(&it), key_len))) continue;
        bson_append_iter(clean.get(), bson_iter_key(&it), static_cast<int>(key_len), &it);
    }
    BsonPtr reply = bson_make();
    _state.backend.run_command(db, *clean, reply.get(), op);
    BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
    return reply;
}

void Session::check_access(const CommandInfo& info, const std::string& db) const {
    if (!_state.auth || info.access == Access::open) return;
    if (!authenticated()) {
        if (info.access == Access::user_admin && _loopback && !_state.backend.has_any_user())
            return;
        throw CommandError(13, "Unauthorized",
                           "command " + std::string(info.name) + " requires authentication");
    }
    bool allowed = false;
    switch (info.access) {
        case Access::read:
            allowed =
                has_role(_roles, {"read", "readWrite", "dbOwner"}, db) ||
                has_role(_roles, {"root", "readAnyDatabase", "readWriteAnyDatabase"}, "admin");
            break;
        case Access::write:
            allowed = has_role(_roles, {"readWrite", "dbOwner"}, db) ||
                      has_role(_roles, {"root", "readWriteAnyDatabase"}, "admin");
            break;
        case Access::db_admin:
            allowed = has_role(_roles, {"dbAdmin", "dbOwner"}, db) ||
                      has_role(_roles, {"root", "dbAdminAnyDatabase"}, "admin");
            break;
        case Access::user_admin:
            allowed = has_role(_roles, {"userAdmin", "dbOwner"}, db) ||
                      has_role(_roles, {"root", "userAdminAnyDatabase"}, "admin");
            break;
        case Access::open:
            allowed = true;
            break;
    }
    if (!allowed)
        throw CommandError(13, "Unauthorized",
                           "not authorized on " + db + " to execute command { " +
                               std::string(info.name) + ": ... }");
}

BsonPtr Session::build_info() const {
    BsonPtr r = bson_make();
    BSON_APPEND_UTF8(r.get(), "version", "6.0.0");
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(r.get(), "versionArray", &arr);
    for (const char* k : {"0", "1", "2", "3"}) {
        BSON_APPEND_INT32(&arr, k, k[0] == '0' ? 6 : 0);
    }
    bson_append_array_end(r.get(), &arr);
    BSON_APPEND_INT32(r.get(), "bits", 64);
    BSON_APPEND_INT32(r.get(), "maxBsonObjectSize", wire::kMaxBsonObjectSize);
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
}

BsonPtr Session::list_commands() const {
    BsonPtr r = bson_make();
    bson_t cmds;
    BSON_APPEND_DOCUMENT_BEGIN(r.get(), "commands", &cmds);
    for (const CommandInfo& c : all_commands()) {
        bson_t one;
        bson_append_document_begin(&cmds, c.name.data(), static_cast<int>(c.name.size()), &one);
        append_utf8(&one, "help", c.help);
        BSON_APPEND_BOOL(&one, "requiresAuth", c.access != Access::open);
        BSON_APPEND_BOOL(&one, "adminOnly", false);
        bson_append_document_end(&cmds, &one);
    }
    bson_append_document_end(r.get(), &cmds);
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
}

BsonPtr Session::hello(const std::string& name, const bson_t& command) {
    BsonPtr r = bson_make();
    if (truthy(command, "helloOk")) BSON_APPEND_BOOL(r.get(), "helloOk", true);
    BSON_APPEND_BOOL(r.get(), name == "hello" ? "isWritablePrimary" : "ismaster", true);
    BSON_APPEND_INT32(r.get(), "maxBsonObjectSize", wire::kMaxBsonObjectSize);
    BSON_APPEND_INT32(r.get(), "maxMessageSizeBytes", wire::kMaxMessageBytes);
    BSON_APPEND_INT32(r.get(), "maxWriteBatchSize", 100000);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    BSON_APPEND_DATE_TIME(r.get(), "localTime", now.count());
    BSON_APPEND_INT32(r.get(), "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(r.get(), "connectionId", _id);
    BSON_APPEND_INT32(r.get(), "minWireVersion", 0);
    BSON_APPEND_INT32(r.get(), "maxWireVersion", 17);
    BSON_APPEND_BOOL(r.get(), "readOnly", false);
    if (std::optional<std::string> who = get_string(command, "saslSupportedMechs")) {
        std::size_t dot = who->find('.');
        std::optional<UserRecord> user;
        if (dot != std::string::npos) {
            user = _state.backend.find_user(who->substr(0, dot), who->substr(dot + 1));
            // An unknown name is answered as a user with the default mechanisms would be.
            if (!user) {
                user.emplace();
                user->sha1 = ScramKeys{};
                user->sha256 = ScramKeys{};
            }
        }
        if (user) {
            bson_t arr;
            BSON_APPEND_ARRAY_BEGIN(r.get(), "saslSupportedMechs", &arr);
            const char* key = "0";
            if (user->sha1) {
                BSON_APPEND_UTF8(&arr, key, "SCRAM-SHA-1");
                key = "1";
            }
            if (user->sha256) BSON_APPEND_UTF8(&arr, key, "SCRAM-SHA-256");
            bson_append_array_end(r.get(), &arr);
        }
    }
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
}

BsonPtr Session::sasl_start(const std::string& db, const bson_t& command) {
    _conversation.reset();
    std::optional<std::string> mech_name = get_string(command, "mechanism");
    if (!mech_name) throw CommandError(2, "BadValue", "saslStart requires a mechanism");
    std::optional<scram::Mechanism> mech = scram::mechanism_from_name(*mech_name);
    if (!mech)
        throw CommandError(
            334, "MechanismUnavailable",
            "Received authentication for mechanism " + *mech_name + " which is not enabled");
    std::optional<std::string> payload = get_payload(command);
    if (!payload) throw CommandError(2, "BadValue", "saslStart requires a payload");

    auto conv = std::make_unique<Conversation>(*mech);
    conv->db = db;
    if (!conv->scram.parse_client_first(*payload))
        throw login_failed("", db, "malformed first message");
    std::optional<UserRecord> user = _state.backend.find_user(db, conv->scram.user());
    const std::optional<ScramKeys>* keys = nullptr;
    if (user) keys = *mech == scram::Mechanism::sha1 ? &user->sha1 : &user->sha256;
    // An unknown user goes on with made-up keys and fails at the proof, where a wrong
    // password fails: the client cannot tell which names exist.
    ScramKeys decoy;
    if (!keys || !*keys) {
        conv->decoy = true;
        decoy = scram::decoy_keys(*mech, db, conv->scram.user());
    } else {
        conv->roles = user->roles;
    }
    bson_iter_t it, child;
    if (bson_iter_init_find(&it, &command, "options") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
        bson_iter_recurse(&it, &child) && bson_iter_find(&child, "skipEmptyExchange"))
        conv->skip_empty_exchange = bson_iter_as_bool(&child);
    std::string server_first = conv->scram.server_first(conv->decoy ? decoy : **keys);
    _conversation = std::move(conv);

    BsonPtr r = bson_make();
    BSON_APPEND_INT32(r.get(), "conversationId", 1);
    BSON_APPEND_BOOL(r.get(), "done", false);
    append_payload(r.get(), server_first);
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
}

BsonPtr Session::sasl_continue(const bson_t& command) {
    bson_iter_t it;
    if (!_conversation || !bson_iter_init_find(&it, &command, "conversationId") ||
        !BSON_ITER_HOLDS_NUMBER(&it) || bson_iter_as_int64(&it) != 1)
        throw CommandError(17, "ProtocolError", "No SASL session state found");
    std::optional<std::string> payload = get_payload(command);
    if (!payload) {
        _conversation.reset();
        throw CommandError(2, "BadValue", "saslContinue requires a payload");
    }
    std::unique_ptr<Conversation> conv = std::move(_conversation);
    std::string reply_payload;
    const std::string& user = conv->scram.user();
    if (conv->awaiting_empty) {
        if (!payload->empty()) throw login_failed(user, conv->db, "unexpected final message");
    } else {
        std::optional<std::string> final = conv->scram.verify_client_final(*payload);
        if (conv->decoy) throw login_failed(user, conv->db, "no such user");
        if (!final) throw login_failed(user, conv->db, "wrong password");
        reply_payload = *final;
        if (!conv->skip_empty_exchange) {
            conv->awaiting_empty = true;
            _conversation = std::move(conv);
            BsonPtr r = bson_make();
            BSON_APPEND_INT32(r.get(), "conversationId", 1);
            BSON_APPEND_BOOL(r.get(), "done", false);
            append_payload(r.get(), reply_payload);
            BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
            return r;
        }
    }
    _auth_db = conv->db;
    _auth_user = conv->scram.user();
    _roles = conv->roles;
    _failed_logins = 0;
    log('I', "authenticated as " + printable(_auth_user, kLoggedNameBytes) + "@" +
                 printable(_auth_db, kLoggedNameBytes));
    BsonPtr r = bson_make();
    BSON_APPEND_INT32(r.get(), "conversationId", 1);
    BSON_APPEND_BOOL(r.get(), "done", true);
    append_payload(r.get(), reply_payload);
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
}

BsonPtr Session::create_user(const std::string& db, const bson_t& command) {
    std::optional<std::string> name = get_string(command, "createUser");
    if (!name || name->empty())
        throw CommandError(2, "BadValue", "User name must be a non-empty string");
    if (db.empty() || db == "$external" || db.find('\0') != std::string::npos)
        throw CommandError(2, "BadValue", "Cannot create a user in database '" + db + "'");
    std::optional<std::string> pwd = get_string(command, "pwd");
    if (!pwd)
        throw CommandError(2, "BadValue",
                           "Must provide a 'pwd' field for all user documents, except those with "
                           "'$external' as the user's source db");
    if (pwd->empty()) throw CommandError(2, "BadValue", "User passwords must not be empty");
    bson_iter_t it;
    if (bson_iter_init_find(&it, &command, "digestPassword") && !bson_iter_as_bool(&it))
        throw CommandError(2, "BadValue", "digestPassword must be true");

    UserRecord user;
    user.db = db;
    user.user = *name;
    if (!bson_iter_init_find(&it, &command, "roles") || !BSON_ITER_HOLDS_ARRAY(&it))
        throw CommandError(2, "BadValue", "\"createUser\" command requires a \"roles\" array");
    bson_iter_t role_it;
    bson_iter_recurse(&it, &role_it);
    while (bson_iter_next(&role_it)) {
        std::string role, role_db = db;
        if (BSON_ITER_HOLDS_UTF8(&role_it)) {
            role = bson_iter_utf8(&role_it, nullptr);
        } else if (BSON_ITER_HOLDS_DOCUMENT(&role_it)) {
            bson_t doc;
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            bson_iter_document(&role_it, &len, &data);
            if (!bson_init_static(&doc, data, len))
                throw CommandError(2, "BadValue", "invalid role document");
            std::optional<std::string> r = get_string(doc, "role");
            std::optional<std::string> d = get_string(doc, "db");
            if (!r || !d)
                throw CommandError(2, "BadValue", "Role documents need string 'role' and 'db'");
            role = *r;
            role_db = *d;
        } else {
            throw CommandError(2, "BadValue", "Role names must be strings or documents");
        }
        if (!known_role(role, role_db))
            throw CommandError(31, "RoleNotFound", "Could not find role: " + role + "@" + role_db);
        user.roles.emplace_back(role, role_db);
    }

    bool sha1 = true, sha256 = true;
    if (bson_iter_init_find(&it, &command, "mechanisms")) {
        if (!BSON_ITER_HOLDS_ARRAY(&it))
            throw CommandError(2, "BadValue", "mechanisms field must be an array");
        sha1 = sha256 = false;
        bson_iter_t m;
        bson_iter_recurse(&it, &m);
        while (bson_iter_next(&m)) {
            std::optional<scram::Mechanism> mech;
            if (BSON_ITER_HOLDS_UTF8(&m))
                mech = scram::mechanism_from_name(bson_iter_utf8(&m, nullptr));
            if (!mech) throw CommandError(2, "BadValue", "Unknown auth mechanism");
            (*mech == scram::Mechanism::sha1 ? sha1 : sha256) = true;
        }
        if (!sha1 && !sha256)
            throw CommandError(2, "BadValue", "mechanisms field must not be empty");
    }
    if (sha1) user.sha1 = scram::make_keys(scram::Mechanism::sha1, *name, *pwd);
    if (sha256) user.sha256 = scram::make_keys(scram::Mechanism::sha256, *name, *pwd);

    {
        std::lock_guard lock(_state.user_mutex);
        // The localhost exception covers only the very first user; re-check under the lock.
        if (_state.auth && !authenticated() && _state.backend.has_any_user())
            throw CommandError(13, "Unauthorized", "command createUser requires authentication");
        _state.backend.create_user(user);
    }
    log('I', "created user " + printable(*name, kLoggedNameBytes) + "@" +
                 printable(db, kLoggedNameBytes));
    return ok_reply();
}

}  // namespace dbs

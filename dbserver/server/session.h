#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "bsonutil.h"
#include "commands.h"
#include "log.h"
#include "scram.h"

namespace dbs {

// What all connections of one server share.
struct ServerState {
    ServerState(Backend& b, Logger* l, bool a) : backend(b), log(l), auth(a) {}
    Backend& backend;
    Logger* log;  // may be null
    bool auth;
    std::mutex user_mutex;  // makes the localhost exception's check-and-create one step
    std::atomic<int32_t> next_request_id{1};
};

// One client connection's protocol state: its SCRAM conversation and who it authenticated as.
class Session {
public:
    Session(ServerState& state, int32_t connection_id, bool loopback_peer);
    ~Session();

    enum class Action { reply, none, close };
    struct Outcome {
        Action action = Action::none;
        std::string bytes;
    };
    // One whole message (header included) in, the bytes to send back out.
    Outcome handle_message(const uint8_t* msg, std::size_t len);

    // Runs one command; always returns a reply document with "ok".
    BsonPtr run_command(const std::string& db, const bson_t& command);

    bool authenticated() const { return !_auth_user.empty(); }

    // Asked while a command runs: true once the peer has gone, so the command can stop.
    void set_client_probe(std::function<bool()> probe) { _client_gone = std::move(probe); }
    // True once after each failed login; failed_logins() counts them on this connection.
    bool take_login_failure() { return std::exchange(_login_failed, false); }
    int failed_logins() const { return _failed_logins; }

private:
    struct Conversation;

    BsonPtr dispatch(const std::string& name, const std::string& db, const bson_t& command);
    BsonPtr hello(const std::string& name, const bson_t& command);
    BsonPtr sasl_start(const std::string& db, const bson_t& command);
    BsonPtr sasl_continue(const bson_t& command);
    BsonPtr create_user(const std::string& db, const bson_t& command);
    BsonPtr build_info() const;
    BsonPtr list_commands() const;
    void check_access(const CommandInfo& info, const std::string& db) const;
    void log(char severity, const std::string& message) const;
    CommandError login_failed(const std::string& user, const std::string& db, const char* why);

    ServerState& _state;
    int32_t _id;
    bool _loopback;
    std::unique_ptr<Conversation> _conversation;
    std::string _auth_db;
    std::string _auth_user;
    std::vector<std::pair<std::string, std::string>> _roles;
    std::function<bool()> _client_gone;
    bool _login_failed = false;
    int _failed_logins = 0;
    bool _refusal_logged = false;
};

}  // namespace dbs

#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine.h"

namespace dbs {

// What the protocol layer needs from storage; the engine in production, a fake in tests. It is
// given the commands that commands.h marks as the engine's.
class Backend {
public:
    virtual ~Backend() = default;
    // `op` names the connection the command came on and what may stop it early.
    virtual void run_command(const std::string& db, const bson_t& command, bson_t* reply,
                             const OpContext& op) = 0;
    virtual std::optional<UserRecord> find_user(const std::string& db,
                                                const std::string& user) const = 0;
    virtual void create_user(const UserRecord& user) = 0;
    virtual bool has_any_user() const = 0;
    // The server is stopping: running commands should end now.
    virtual void interrupt_all() {}
    virtual void connection_closed(uint64_t /*connection*/) {}
};

class EngineBackend final : public Backend {
public:
    explicit EngineBackend(Engine& engine) : _engine(engine) {}
    void run_command(const std::string& db, const bson_t& command, bson_t* reply,
                     const OpContext& op) override {
        _engine.run_command(db, command, reply, op);
    }
    std::optional<UserRecord> find_user(const std::string& db,
                                        const std::string& user) const override {
        return _engine.find_user(db, user);
    }
    void create_user(const UserRecord& user) override { _engine.create_user(user); }
    bool has_any_user() const override { return _engine.has_any_user(); }
    void interrupt_all() override { _engine.interrupt_all(); }
    void connection_closed(uint64_t connection) override { _engine.connection_closed(connection); }

private:
    Engine& _engine;
};

}  // namespace dbs

#include "commands.h"

#include <array>

namespace dbs {
namespace {

constexpr bool kProtocol = false;
constexpr bool kEngine = true;

constexpr std::array kCommands = {
    CommandInfo{"hello", CommandId::hello, Access::open, kProtocol, "server status and limits"},
    CommandInfo{"isMaster", CommandId::hello, Access::open, kProtocol, "legacy name of hello"},
    CommandInfo{"ismaster", CommandId::hello, Access::open, kProtocol, "legacy name of hello"},
    CommandInfo{"ping", CommandId::ping, Access::open, kProtocol, "liveness check"},
    CommandInfo{"buildInfo", CommandId::build_info, Access::open, kProtocol, "server version"},
    CommandInfo{"buildinfo", CommandId::build_info, Access::open, kProtocol, "server version"},
    CommandInfo{"endSessions", CommandId::end_sessions, Access::open, kProtocol,
                "ends logical sessions"},
    CommandInfo{"saslStart", CommandId::sasl_start, Access::open, kProtocol,
                "begins a SCRAM login"},
    CommandInfo{"saslContinue", CommandId::sasl_continue, Access::open, kProtocol,
                "continues a SCRAM login"},
    CommandInfo{"listCommands", CommandId::list_commands, Access::open, kProtocol,
                "lists the commands of this server"},
    CommandInfo{"createUser", CommandId::create_user, Access::user_admin, kProtocol,
                "creates a user with salted SCRAM keys"},
    CommandInfo{"find", CommandId::find, Access::read, kEngine, "queries a collection"},
    CommandInfo{"getMore", CommandId::get_more, Access::read, kEngine, "next batch of a cursor"},
    CommandInfo{"killCursors", CommandId::kill_cursors, Access::read, kEngine, "closes cursors"},
    CommandInfo{"count", CommandId::count, Access::read, kEngine, "counts matching documents"},
    CommandInfo{"distinct", CommandId::distinct, Access::read, kEngine,
                "distinct values of a field"},
    CommandInfo{"aggregate", CommandId::aggregate, Access::read, kEngine,
                "runs an aggregation pipeline"},
    CommandInfo{"listIndexes", CommandId::list_indexes, Access::read, kEngine,
                "indexes of a collection"},
    CommandInfo{"listCollections", CommandId::list_collections, Access::read, kEngine,
                "collections of a database"},
    CommandInfo{"createIndexes", CommandId::create_indexes, Access::write, kEngine,
                "creates indexes"},
    CommandInfo{"insert", CommandId::insert, Access::write, kEngine, "inserts documents"},
    CommandInfo{"update", CommandId::update, Access::write, kEngine, "updates documents"},
    CommandInfo{"delete", CommandId::remove, Access::write, kEngine, "deletes documents"},
    CommandInfo{"drop", CommandId::drop, Access::write, kEngine, "drops a collection"},
    // As in mongod, readWrite may drop a collection but not the database.
    CommandInfo{"dropDatabase", CommandId::drop_database, Access::db_admin, kEngine,
                "drops every collection of a database"},
};

}  // namespace

const CommandInfo* find_command(std::string_view name) {
    for (const CommandInfo& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

std::span<const CommandInfo> all_commands() { return kCommands; }

}  // namespace dbs

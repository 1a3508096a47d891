#pragma once

#include <span>
#include <string_view>

namespace dbs {

// What a user must hold to run a command.
enum class Access {
    open,        // also before authentication: handshake, login, liveness
    read,        // read or readWrite on the database
    write,       // readWrite on the database
    db_admin,    // dbAdmin or dbOwner on the database
    user_admin,  // userAdmin or dbOwner; the very first user also over loopback
};

enum class CommandId {
    // served by the protocol layer
    hello,
    ping,
    build_info,
    end_sessions,
    sasl_start,
    sasl_continue,
    create_user,
    list_commands,
    // served by the storage engine
    find,
    get_more,
    kill_cursors,
    count,
    distinct,
    aggregate,
    list_indexes,
    list_collections,
    create_indexes,
    insert,
    update,
    remove,
    drop,
    drop_database,
};

struct CommandInfo {
    std::string_view name;
    CommandId id;
    Access access;
    bool engine;  // served by the storage engine rather than the protocol layer
    std::string_view help;
};

// The one list of the commands this server serves: dispatch, access control and listCommands
// all read it. nullptr for any other name.
const CommandInfo* find_command(std::string_view name);
std::span<const CommandInfo> all_commands();

}  // namespace dbs

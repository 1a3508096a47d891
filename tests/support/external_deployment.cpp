/*
 * Sets up a second database server that plays a deployment with its own account, and builds the
 * connection string for it. Starting runs the server on an unprovisioned directory, then creates
 * the user over an unauthenticated connection, which works only while the server has no users.
 */
#include "external_deployment.h"

#include <mongoc/mongoc.h>

namespace fs = std::filesystem;

std::string uri_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 127 non-negative, as `isalnum` and the table index need.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: '@' is 0x40, giving "%40".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string ExternalDeployment::start(const fs::path& root) {
    dbpath = root / "deployment-db";
    fs::create_directories(dbpath);
    std::string reason = server.start(dbpath, root / "deployment-log" / "mongod.log");
    if (!reason.empty()) return reason;
    mongoc_init();
    const std::string address = "mongodb://127.0.0.1:" + std::to_string(server.port()) + "/";
    mongoc_client_t* client = mongoc_client_new(address.c_str());
    if (!client) return "cannot make a client";
    bson_t* command =
        BCON_NEW("createUser", BCON_UTF8(kUser), "pwd", BCON_UTF8(kPassword), "roles", "[", "{",
                 "role", BCON_UTF8("readWrite"), "db", BCON_UTF8("zsxq"), "}", "]");
    bson_error_t error;
    const bool ok =
        mongoc_client_command_simple(client, "admin", command, nullptr, nullptr, &error);
    bson_destroy(command);
    mongoc_client_destroy(client);
    // `error` is a local struct holding its own text, so it stays readable after the client is
    // destroyed.
    return ok ? std::string() : std::string("createUser failed: ") + error.message;
}

std::string ExternalDeployment::uri(const std::string& password) const {
    // The user was created in "admin", so authSource must name that database.
    return "mongodb://" + std::string(kUser) + ":" + uri_encode(password) + "@" + hosts() +
           "/?authSource=admin&retryWrites=true&connectTimeoutMS=4000&appname=qb-test";
}

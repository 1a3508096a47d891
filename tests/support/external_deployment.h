#pragma once

#include <filesystem>
#include <string>

#include "dbserver_fixture.h"

// The bundled server standing in for a deployment the user runs: its own port, an empty
// database directory, and its own user "archivist" in "admin" with readWrite on "zsxq",
// made through the server's first-user exception.
class ExternalDeployment {
public:
    static constexpr const char* kUser = "archivist";
    // Reserved URI characters on purpose: the password must travel percent-encoded.
    static constexpr const char* kPassword = "Ext:Pa55@w/rd#1";

    // Empty string on success, the reason otherwise.
    std::string start(const std::filesystem::path& root);
    // A connection string with options, as a user would write it.
    std::string uri(const std::string& password = kPassword) const;
    std::string hosts() const { return "127.0.0.1:" + std::to_string(server.port()); }

    BundledDbServer server;
    std::filesystem::path dbpath;
};

// Percent-encodes a password for a connection string.
std::string uri_encode(const std::string& text);

#pragma once

#include "core/ports.h"  // free_loopback_port, loopback_port_open for its users

#include <filesystem>
#include <string>

// The bundled database server, started by a test on 127.0.0.1 and a free port with a
// provisioned temporary database directory, and stopped again.
class BundledDbServer {
public:
    BundledDbServer() = default;
    ~BundledDbServer();
    BundledDbServer(const BundledDbServer&) = delete;
    BundledDbServer& operator=(const BundledDbServer&) = delete;

    static std::filesystem::path mongod_path();     // app/bin/mongod.bundled of this build
    static std::filesystem::path provision_path();  // app/bin/qb-provision of this build
    // Why the server cannot run here ("" when both programs are built).
    static std::string unavailable_reason();

    // Creates the user "zsxq" in dbpath (password in dbpath/zsxq.credential). Provisioning
    // runs once per test program; later calls copy that directory. Empty string on success.
    static std::string provision(const std::filesystem::path& dbpath);

    // Starts the server on dbpath with access control, waiting until it answers. The server's
    // own log goes to logpath. Empty string on success, the reason otherwise.
    std::string start(const std::filesystem::path& dbpath, const std::filesystem::path& logpath,
                      int port = 0);
    // Terminates it (kills after 5 s) and waits.
    void stop();
    // Kills it without warning, as something outside the program would.
    void kill();

    int port() const { return _port; }
    long long pid() const { return _pid; }
    bool running() const { return _pid > 0; }

private:
    int _port = 0;
    long long _pid = -1;
};

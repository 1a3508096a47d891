// qb-provision: creates the database user "zsxq" of a workspace's database directory and keeps
// its random password in DIR/zsxq.credential (owner-only). A client of the server, so it works
// the same with the bundled server and with a real mongod. The server runs with access control
// from the start: only the very first user may be created without logging in, and only over
// loopback, so no other local process can slip a user of its own in while we work.
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ports.h"
#include "core/secret_file.h"
#include "core/subprocess.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "zsxq";
constexpr const char* kDatabase = "zsxq";
constexpr const char* kCredentialName = "zsxq.credential";
constexpr std::size_t kPasswordLength = 16;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool valid_password(const std::string& s) {
    if (s.size() != kPasswordLength) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string new_password() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlphabet = sizeof alphabet - 1;
    std::string out;
    while (out.size() < kPasswordLength) {
        unsigned char buf[32];
        if (RAND_bytes(buf, sizeof buf) != 1) throw Failure("random number generator failed");
        for (unsigned char b : buf) {
            // Rejection keeps every character equally likely.
            if (b >= 256 - 256 % kAlphabet) continue;
            out.push_back(alphabet[b % kAlphabet]);
            if (out.size() == kPasswordLength) break;
        }
    }
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

void fsync_path(const fs::path& p, int flags) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Owner-only from the first byte, replaced whole.
void write_secret(const fs::path& p, const std::string& password) {
    try {
        write_secret_file(p, password + "\n");
    } catch (const std::system_error& e) {
        throw Failure("cannot write " + p.string() + ": " + e.code().message());
    }
}

int free_port() {
    const int port = free_loopback_port();
    if (port == 0) throw Failure("no free port on 127.0.0.1");
    return port;
}

// The server we started; stopped with SIGTERM (SIGKILL as the last resort) when it goes.
class ServerProcess {
public:
    ServerProcess(const fs::path& mongod, const fs::path& dbpath, int port) {
        ChildSpec spec;
        spec.program = mongod;
        spec.args = {"--dbpath",  dbpath.string(), "--logpath", (dbpath / "provision.log").string(),
                     "--bind_ip", "127.0.0.1",     "--port",    std::to_string(port),
                     "--auth"};
        spec.stderr_fd = STDERR_FILENO;
        // A child of ours never outlives us, however we end: a server without its user yet
        // would hold the data directory, and anyone could create a user in it.
        try {
            _pid = spawn_child(spec);
        } catch (const std::system_error& e) {
            throw Failure("cannot start " + mongod.string() + ": " + e.code().message());
        }
    }
    ~ServerProcess() { stop(); }

    bool running() {
        if (_pid <= 0) return false;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {  // 15 s
            if (!running()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::cerr << "qb-provision: the database server did not stop; killing it\n";
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
};

struct ClientDeleter {
    void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;

Client make_client(int port, const std::string* password) {
    mongoc_uri_t* uri = mongoc_uri_new_for_host_port("127.0.0.1", static_cast<uint16_t>(port));
    if (!uri) throw Failure("bad server address");
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 5000);
    if (password) {
        mongoc_uri_set_username(uri, kUser);
        mongoc_uri_set_password(uri, password->c_str());
        mongoc_uri_set_auth_source(uri, kDatabase);
    }
    Client c(mongoc_client_new_from_uri(uri));
    mongoc_uri_destroy(uri);
    if (!c) throw Failure("cannot make a database client");
    mongoc_client_set_appname(c.get(), "qb-provision");
    return c;
}

bool command(mongoc_client_t* c, const char* db, const bson_t* cmd, bson_error_t* err) {
    bson_t reply;
    bool ok = mongoc_client_command_simple(c, db, cmd, nullptr, &reply, err);
    bson_destroy(&reply);
    return ok;
}

// Waits until the server answers a ping; false when it exits or 60 s pass.
bool wait_ready(ServerProcess& server, int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!server.running()) return false;
        if (loopback_port_open(port)) {
            Client c = make_client(port, nullptr);
            bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
            bson_error_t err;
            bool ok = command(c.get(), "admin", ping, &err);
            bson_destroy(ping);
            if (ok) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// `pending` holds the password until it is known to be the user's; it goes when it cannot be.
void create_user(int port, const std::string& password, const fs::path& pending) {
    Client c = make_client(port, nullptr);
    bson_t* cmd =
        BCON_NEW("createUser", BCON_UTF8(kUser), "pwd", BCON_UTF8(password.c_str()), "roles", "[",
                 "{", "role", BCON_UTF8("readWrite"), "db", BCON_UTF8(kDatabase), "}", "]");
    bson_error_t err;
    bool ok = command(c.get(), kDatabase, cmd, &err);
    bson_destroy(cmd);
    if (ok) return;
    bool server_said_no = err.domain == MONGOC_ERROR_SERVER || err.domain == MONGOC_ERROR_QUERY;
    // 13: some user exists already, so the exception for the first one is over; 51003: it is
    // ours by name. Anything else is a plain failure.
    if (!server_said_no || (err.code != 13 && err.code != 51003)) {
        if (server_said_no) {
            std::error_code ec;
            fs::remove(pending, ec);
        }
        throw Failure(std::string("createUser failed: ") + err.message);
    }
    // Created by an earlier run that stopped before keeping the password: adopt it only if
    // this password really is the user's.
    Client authed = make_client(port, &password);
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    ok = command(authed.get(), kDatabase, ping, &err);
    bson_destroy(ping);
    if (!ok) {
        std::error_code ec;
        fs::remove(pending, ec);
        throw Failure(
            "a database user already exists in this database directory, but the password of "
            "zsxq is not known here (the credential file is missing)");
    }
}

int usage(const char* program, int code) {
    (code == 0 ? std::cout : std::cerr)
        << "Usage: " << program << " --mongod PATH --dbpath DIR\n"
        << "Creates the database user zsxq in DIR and stores its password in DIR/"
        << kCredentialName << ".\n";
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> mongod, dbpath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::optional<fs::path>& target, std::size_t prefix) -> bool {
            if (a.size() > prefix && a[prefix] == '=') {
                target = a.substr(prefix + 1);
                return true;
            }
            if (a.size() == prefix && i + 1 < argc) {
                target = argv[++i];
                return true;
            }
            return false;
        };
        if (a == "--help") return usage(argv[0], 0);
        if (a.rfind("--mongod", 0) == 0 && value(mongod, 8)) continue;
        if (a.rfind("--dbpath", 0) == 0 && value(dbpath, 8)) continue;
        std::cerr << "qb-provision: unrecognised or incomplete option '" << a << "'\n";
        return usage(argv[0], 2);
    }
    if (!mongod || !dbpath || mongod->empty() || dbpath->empty()) return usage(argv[0], 2);

    fs::path credential = *dbpath / kCredentialName;
    fs::path pending = *dbpath / (std::string(kCredentialName) + ".tmp");
    std::error_code ec;
    if (fs::exists(credential, ec) && fs::file_size(credential, ec) > 0 && !ec) {
        std::cout << "qb-provision: " << dbpath->string() << " is already provisioned\n";
        return 0;
    }

    ::umask(077);  // the data directory and everything in it are the user's alone
    mongoc_init();
    int status = 0;
    try {
        fs::create_directories(*dbpath);
        fs::permissions(*dbpath, fs::perms::group_all | fs::perms::others_all,
                        fs::perm_options::remove);
        // A password left by an interrupted run may already belong to the user: reuse it.
        std::string password = read_file(pending);
        if (!valid_password(password)) {
            password = new_password();
            write_secret(pending, password);
        }
        bool done = false;
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            int port = free_port();
            ServerProcess server(*mongod, *dbpath, port);
            if (!wait_ready(server, port)) continue;  // another process may have taken the port
            create_user(port, password, pending);
            server.stop();
            done = true;
        }
        if (!done)
            throw Failure("the database server did not start; see " +
                          (*dbpath / "provision.log").string());
        fs::rename(pending, credential);
        fsync_path(*dbpath, O_RDONLY | O_DIRECTORY);
        std::cout << "qb-provision: created the database user zsxq in " << dbpath->string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "qb-provision: " << e.what() << "\n";
        status = 1;
    }
    mongoc_cleanup();
    return status;
}

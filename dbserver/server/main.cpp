// The bundled database server: mongod's command line, the wire protocol on top of the engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "backend.h"
#include "engine.h"
#include "log.h"
#include "options.h"
#include "server.h"

namespace {

// mongod's exit codes.
constexpr int kExitBadOptions = 2;
constexpr int kExitNetError = 48;
constexpr int kExitStorage = 100;

// A data directory made by an older version, or by someone else's tool, may be readable by
// others: take group and other access away from it and from the files directly inside.
void restrict_to_owner(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto others = fs::perms::group_all | fs::perms::others_all;
    fs::permissions(dir, others, fs::perm_options::remove, ec);
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file(ec)) fs::permissions(e.path(), others, fs::perm_options::remove, ec);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "mongod";
    dbs::OptionsResult parsed = dbs::parse_options(args);
    if (!parsed.options) {
        std::cerr << "Error parsing command line: " << parsed.error << "\n"
                  << "try '" << program << " --help' for more information\n";
        return kExitBadOptions;
    }
    const dbs::Options& opt = *parsed.options;
    if (opt.help) {
        std::cout << dbs::usage_text(program);
        return 0;
    }
    if (opt.version) {
        std::cout << dbs::version_text();
        return 0;
    }

    // Whatever the server creates (data, lock, log) is the user's alone.
    ::umask(077);

    // Signals are taken by one thread with sigwait; every other thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    dbs::Logger log;
    if (!opt.logpath.empty()) {
        try {
            log.open(opt.logpath, opt.logappend);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    log.info("CONTROL", "starting: dbpath=" + opt.dbpath + " port=" + std::to_string(opt.port) +
                            (opt.auth ? " auth" : ""));

    std::error_code ec;
    if (!std::filesystem::is_directory(opt.dbpath, ec)) {
        std::string msg = "NonExistentPath: Data directory " + opt.dbpath + " not found";
        log.error("STORAGE", msg);
        std::cerr << msg << "\n";
        return kExitStorage;
    }
    restrict_to_owner(opt.dbpath);
    // One server per data directory; the kernel drops the lock if we die.
    std::string lock_path = (std::filesystem::path(opt.dbpath) / "mongod.lock").string();
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        std::string msg = "DBPathInUse: Unable to lock the lock file: " + lock_path;
        log.error("STORAGE", msg);
        std::cerr << msg << "\n";
        return kExitStorage;
    }

    std::unique_ptr<dbs::Engine> engine;
    try {
        engine = std::make_unique<dbs::Engine>(opt.dbpath);
    } catch (const std::exception& e) {
        log.error("STORAGE", std::string("cannot open storage: ") + e.what());
        std::cerr << "cannot open storage: " << e.what() << "\n";
        return kExitStorage;
    }
    dbs::EngineBackend backend(*engine);
    dbs::Server server(backend, &log, opt.auth);
    try {
        server.bind(opt.bind_ip, opt.port);
    } catch (const std::exception& e) {
        log.error("NETWORK", e.what());
        std::cerr << e.what() << "\n";
        engine->close();
        return kExitNetError;
    }

    std::thread([&server, &log, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        log.info("CONTROL", std::string("received signal ") +
                                (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", shutting down");
        server.stop();
    }).detach();

    server.run();
    try {
        engine->close();
    } catch (const std::exception& e) {
        log.error("STORAGE", std::string("closing storage failed: ") + e.what());
        return 1;
    }
    log.info("CONTROL", "now exiting");
    ::close(lock_fd);
    std::fflush(stdout);
    // The signal thread may still wait; leave without running static destructors under it.
    std::_Exit(0);
}

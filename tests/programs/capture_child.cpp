// A stand-in for the program in the middle of a capture, for a test that kills it with
// SIGKILL: it runs the database server manager and a capture session against the fake web
// app, prints "READY <server pid> <driver pid> <browser pid>" once topics are being stored,
// and then waits to be killed. It does nothing to clean up after itself.
//
// Usage: qb_capture_child HOME MONGOD DB_PORT API_URL WEB_URL GROUP_URL [BROWSER_ARG...]
#include <QCoreApplication>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capture/spider.h"
#include "core/config.h"
#include "store/dbms.h"
#include "store/repository.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s HOME MONGOD DB_PORT API_URL WEB_URL GROUP_URL [ARG...]\n",
                     argv[0]);
        return 2;
    }
    ConfigOptions options;
    options.home_dir = argv[1];
    options.app_dir = options.home_dir / "app";
    options.db_port = std::stoi(argv[3]);
    options.api_url = argv[4];
    options.web_base_url = argv[5];
    Config& c = new_config(options);
    c.update_setting([](Setting& s) {
        s.time_login_wait = 1;
        s.time_wait_scratch = 1;
        s.skip_download_files = true;
    });
    MongoManager manager(c.db_dir(), c.db_log_file(), c.db_host, c.db_port, argv[2]);
    manager.start();

    Spider spider;
    spider.set_extra_browser_args(std::vector<std::string>(argv + 7, argv + argc));
    const std::string url = argv[6];
    // From a worker thread that ends, as the download page starts its sessions.
    std::thread([&] { spider.start(url, c.download_dir() / "capture"); }).detach();

    for (;;) {
        auto driver = std::dynamic_pointer_cast<WebDriver>(spider.browser());
        if (driver && count_talk("") > 0) {
            std::printf("READY %lld %d %d\n", manager.process_id(), int(driver->driver_pid()),
                        int(driver->browser_pid()));
            std::fflush(stdout);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (;;) ::pause();
}

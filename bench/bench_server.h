// The bundled server for a benchmark: provisioned in the configuration's workspace and started
// on its port, so the archive's own client can be used as the program uses it.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_util.h"
#include "core/config.h"

namespace bench {

// The server's pid, or -1 when provisioning failed.
inline pid_t start_bundled_server(const Config& c) {
    const std::filesystem::path bin = std::filesystem::path(QB_APP_DIR) / "bin";
    std::filesystem::create_directories(c.db_dir());
    int status = 0;
    waitpid(run({(bin / "qb-provision").string(), "--mongod", (bin / "mongod.bundled").string(),
                 "--dbpath", c.db_dir().string()}),
            &status, 0);
    if (status != 0) return -1;
    const pid_t server = run({(bin / "mongod.bundled").string(), "--dbpath", c.db_dir().string(),
                              "--logpath", (c.db_dir() / "db.log").string(), "--bind_ip",
                              "127.0.0.1", "--port", std::to_string(c.db_port), "--auth"});
    while (!loopback_port_open(c.db_port))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server;
}

}  // namespace bench

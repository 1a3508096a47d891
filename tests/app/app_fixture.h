#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>

#include "dbserver_fixture.h"

namespace app_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A home directory with nothing in it, and an application directory laid out as the install
// step does: bin/mongod (the bundled server), bin/qb-provision, bin/chromedriver, resource/.
class AppDirs {
public:
    AppDirs() {
        root = fs::path(_tmp.path().toStdString());
        home = root / "home";
        app = root / "app";
        fs::create_directories(home);
        fs::create_directories(app / "bin");
        fs::create_symlink(BundledDbServer::mongod_path(), app / "bin" / "mongod");
        fs::create_symlink(BundledDbServer::provision_path(), app / "bin" / "qb-provision");
        fs::create_symlink("/usr/bin/chromedriver", app / "bin" / "chromedriver");
        fs::create_directory_symlink(fs::path(QB_APP_DIR) / "resource", app / "resource");
    }

    fs::path workspace() const { return home / "quillbrook"; }
    fs::path db_dir() const { return workspace() / "data" / "mongo"; }
    fs::path app_log() const { return workspace() / "log" / "app.log"; }

    fs::path root, home, app;

private:
    QTemporaryDir _tmp;
};

}  // namespace app_test

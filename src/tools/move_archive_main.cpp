// qb-move-archive: copies the archive between the bundled database server of the workspace and
// the external deployment named on the settings page, in either direction. Only what the
// target lacks is added, nothing is deleted from the source, and the counts are checked at the
// end, so a second run adds nothing. The program itself must not be running: the bundled
// server is started here on the workspace's database.
//   qb-move-archive --to-external | --to-bundled [--home DIR] [--app-dir DIR] [--db-port N]
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "store/dbms.h"
#include "store/provision.h"
#include "store/repository.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "用法: qb-move-archive --to-external | --to-bundled [--home 目录] "
                 "[--app-dir 目录] [--db-port 端口]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int qt_argc = 1;
    QCoreApplication qt(qt_argc, argv);  // the first start's provisioning runs a child process
    ConfigOptions options;
    int direction = 0;  // 1: into the external deployment, -1: into the bundled server
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--to-external") {
            direction = 1;
        } else if (a == "--to-bundled") {
            direction = -1;
        } else if (a == "--home" && has_value) {
            options.home_dir = argv[++i];
        } else if (a == "--app-dir" && has_value) {
            options.app_dir = argv[++i];
        } else if (a == "--db-port" && has_value) {
            options.db_port = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    if (direction == 0) return usage();
    // The tool lives in the application directory's bin/, beside the server it starts.
    if (options.app_dir.empty())
        options.app_dir =
            std::filesystem::path(QCoreApplication::applicationDirPath().toStdU16String())
                .parent_path();

    set_config_warning_hook(
        [](auto, const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    try {
        Config& c = new_config(options);
        setup_logging();
        auto logger = get_logger("move_archive");
        if (!c.external_archive()) {
            std::fprintf(stderr, "尚未设置外部数据库: 请先在设置页面中填写连接地址\n");
            return 1;
        }
        const std::string hosts = archive_hosts(c.setting().archive_uri);
        if (direction > 0 && !database_has_data(c.db_dir())) {
            std::fprintf(stderr, "工作目录 %s 中没有内置数据库的数据\n", c.workspace().c_str());
            return 1;
        }
        if (direction < 0)
            ensure_database_user(c.app_dir() / "bin" / "qb-provision", c.mongod_binary(),
                                 c.db_dir());

        // The process's client addresses the bundled server, which the manager prepares.
        init_client(c.bundled_db_uri(), false);
        MongoManager bundled(c.db_dir(), c.db_log_file(), c.db_host, c.db_port, "mongod");
        bundled.start();

        const ArchiveEndpoint inside{c.bundled_db_uri(), false};
        const ArchiveEndpoint outside{c.external_archive_uri(), true};
        const char* target_name = direction > 0 ? "外部数据库" : "内置数据库";
        std::printf("正在把%s的数据复制到%s (%s)\n", direction > 0 ? "内置数据库" : "外部数据库",
                    target_name, hosts.c_str());
        logger->info("正在复制数据: {} -> {}", direction > 0 ? "内置数据库" : hosts,
                     direction > 0 ? hosts : "内置数据库");
        bool short_count = false;
        const auto copies = copy_archive(
            direction > 0 ? inside : outside, direction > 0 ? outside : inside,
            [&](const CollectionCopy& copy) {
                std::printf("%-8s 源: %lld  目标原有: %lld  新增: %lld  目标现有: %lld\n",
                            copy.collection.c_str(), static_cast<long long>(copy.source),
                            static_cast<long long>(copy.target_before),
                            static_cast<long long>(copy.added),
                            static_cast<long long>(copy.target_after));
                std::fflush(stdout);
                if (copy.target_after < copy.source) short_count = true;
            });
        close_client();
        bundled.stop();
        long long added = 0;
        for (const auto& copy : copies) added += copy.added;
        if (short_count) {
            std::fprintf(stderr, "核对失败: %s中的文档少于源数据库，源数据未做任何删除\n",
                         target_name);
            logger->error("复制后核对失败");
            return 1;
        }
        std::printf("完成: 共新增 %lld 条文档，数量核对无误，源数据库未做任何删除\n", added);
        logger->info("复制完成, 新增 {} 条文档", added);
        return 0;
    } catch (const MongoError& e) {
        // The driver's text names hosts and reasons, never the password.
        std::fprintf(stderr, "%s: %s\n", login_refused(e) ? "数据库拒绝登录" : "数据库操作失败",
                     e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "复制失败: %s\n", e.what());
    }
    return 1;
}

#include "ui/startup.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/log.h"
#include "store/dbms.h"
#include "store/provision.h"
#include "store/repository.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/relocation.h"
#include "ui/frame/setting_frame.h"
#include "ui/messagebox/messagebox.h"
#include "ui/theme.h"

namespace fs = std::filesystem;

namespace {

// Capture threads still winding down after the window has gone get this long before the
// server stops under them.
constexpr std::chrono::seconds kWorkerGrace{10};

void stop_database_at_exit() {
    try {
        dbm().stop();
    } catch (...) {
        // Already logged by the manager; nothing more can be done while the process ends.
    }
}

void remove_if_present(const fs::path& file) {
    if (fs::is_regular_file(fs::symlink_status(file)) || fs::is_symlink(fs::symlink_status(file)))
        fs::remove(file);
}

// The settings page on its own, so that an archive that cannot be reached can be mended
// without the rest of the program, which needs the archive. Returns when it is closed.
void show_settings_window(const AppOptions& options) {
    auto* window = new QWidget;
    window->setObjectName(QStringLiteral("settings_window"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QString::fromStdString(config().app_name) + QStringLiteral(" - 设置"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new SettingFrame(window);
    page->setStyleSheet(QStringLiteral("SettingFrame { background: %1; }").arg(css(gray(95))));
    layout->addWidget(page);
    window->resize(640, 600);
    QPointer<QWidget> alive(window);
    QEventLoop loop;
    QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
    window->show();
    if (options.on_settings_window) options.on_settings_window(*window);
    if (alive) loop.exec();
}

}  // namespace

void migrate() {
    const Config& c = config();
    fs::create_directories(c.setting_dir());
    if (!fs::exists(c.setting_file()) && fs::exists(c.old_setting_file()))
        fs::rename(c.old_setting_file(), c.setting_file());
    remove_if_present(c.workspace() / ".log");
    remove_if_present(c.workspace() / ".db.log");
}

int run_app(const AppOptions& options) {
    Config& c = new_config(options.config);
    // Before anything opens the workspace: a move cut short must not leave an empty archive.
    if (!settle_unfinished_relocation()) return 1;
    try {
        init_client();
    } catch (const MongoError&) {
        // A connection string the driver refuses: the start below says so, over the settings.
        if (!c.external_archive()) throw;
    }
    MongoManager& manager = dbm();
    setup_logging();
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(stop_database_at_exit); });

    auto logger = get_logger("main");
    // The main window's own destruction ends the loop, not the last closed window.
    QApplication::setQuitOnLastWindowClosed(false);
    QPointer<App> app;
    std::unique_ptr<HiddenApp> hidden;
    int status = 0;
    try {
        const fs::path provisioner = c.app_dir() / "bin" / "qb-provision";
        // The client read the password when it was made; a first start has just written it.
        if (!manager.external() && ensure_database_user(provisioner, c.mongod_binary(), c.db_dir()))
            init_client();
        manager.start();
        app = new App;
        app->download_frame->spider.set_extra_browser_args(options.extra_browser_args);
        migrate();
        if (options.on_window && app) options.on_window(*app);
        if (app) {
            QEventLoop loop;
            QObject::connect(app.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
            loop.exec();
        }
    } catch (const DatabaseError& e) {
        log_exception(*logger, "数据库错误");
        QWidget* owner = app.data();
        if (!owner) {
            hidden = std::make_unique<HiddenApp>();
            owner = hidden.get();
        }
        if (manager.external()) {
            showerror(owner, QStringLiteral("错误"),
                      QStringLiteral("外部数据库错误: ") + QString::fromUtf8(e.what()) +
                          QStringLiteral("\n请在接下来打开的设置页面中修改外部数据库的连接地址，"
                                         "或改用内置数据库，然后重启软件。"));
            if (app) app->on_quit();
            delete app.data();
            show_settings_window(options);
        } else {
            showerror(owner, QStringLiteral("错误"),
                      QStringLiteral("数据库错误: ") + QString::fromUtf8(e.what()) +
                          QStringLiteral(", 请重启电脑或关闭mongod进程后重试。"));
            if (app) app->on_quit();
        }
        status = 1;
    } catch (...) {
        if (app) app->on_quit();
        log_exception(*logger, "启动失败");
        status = 1;
    }
    delete app.data();
    hidden.reset();
    if (!DownloadFrame::wait_for_workers(kWorkerGrace)) logger->warn("下载线程未能及时结束");
    try {
        manager.stop();
    } catch (...) {
        // The manager has logged it; the process ends either way.
    }
    return status;
}

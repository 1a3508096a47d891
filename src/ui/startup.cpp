#include "ui/startup.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/workers.h"
#include "jobs/relocation.h"
#include "store/dbms.h"
#include "store/provision.h"
#include "store/repository.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/setting_frame.h"
#include "ui/instance_link.h"
#include "ui/messagebox/messagebox.h"
#include "ui/single_instance.h"
#include "ui/theme.h"
#include "ui/window_service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Capture threads still winding down after the window has gone get this long before the
// server stops under them.
constexpr std::chrono::seconds kWorkerGrace{10};
// A start that waits for an earlier run to end says so after this long, and asks whether to
// go on waiting after the longer one.
constexpr std::chrono::seconds kWaitNotice{3};
constexpr std::chrono::seconds kWaitQuestion{60};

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

void process_pending() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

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

// Why a step of the start failed, as the user reads it.
std::string failure_text(const std::exception& e) {
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        const std::string reason = system_error_text(fe->code());
        return fe->path1().empty() ? reason : "无法使用 " + fe->path1().string() + ": " + reason;
    }
    std::string text = e.what();
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
        // The system's own (English) reason gives way to the user's words.
        const std::string own = ": " + se->code().message();
        if (text.size() >= own.size() &&
            text.compare(text.size() - own.size(), own.size(), own) == 0)
            text = text.substr(0, text.size() - own.size()) + ": " + system_error_text(se->code());
    }
    return text;
}

// A start that cannot go on: the reason in a box over an invisible window (and on the
// terminal, for whoever started the program from one). Returns the exit status.
int fail_to_start(const std::string& reason) {
    std::fprintf(stderr, "墨舟 无法启动: %s\n", reason.c_str());
    HiddenApp hidden;
    showerror(&hidden, QStringLiteral("错误"),
              QStringLiteral("启动失败: ") + QString::fromStdString(reason));
    return 1;
}

// Why the log file cannot be opened, in the user's words where the system says why.
std::string log_failure_text(const std::exception& e) {
    const fs::path file = config().log_file();
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        return "无法打开日志文件 " + file.string() + ": " + e.what();
    }
    return "无法打开日志文件 " + file.string() + ": " +
           system_error_text(std::error_code(errno, std::generic_category()));
}

// Another run of the program holds this settings directory. It is asked to show its window
// (then this start ends: returns false); while it is still starting or shutting down, this
// start waits with its splash up until the other has ended (returns true).
bool wait_for_other_run(SingleInstance& instance, SplashScreen& splash) {
    const auto started = Clock::now();
    auto next_ask = started;
    auto next_question = started + kWaitQuestion;
    bool told = false;
    // A command that runs without a window holds the archive: named at once, as it may run long.
    QString command;
    while (!instance.try_lock()) {
        const auto now = Clock::now();
        if (now >= next_ask) {
            std::string answer;
            if (instance.ask_to_show(300, &answer)) return false;
            const auto [kind, name] = instance_line::split(instance_line::split(answer).second);
            if (kind == instance_line::kBusyCommand && QString::fromStdString(name) != command) {
                command = QString::fromStdString(name);
                splash.set_text(
                    QStringLiteral("命令 quillbrook %1 正在运行，结束后将打开窗口，请稍候...")
                        .arg(command));
                told = true;
            }
            next_ask = Clock::now() + std::chrono::seconds(1);
        }
        if (!told && now - started >= kWaitNotice) {
            splash.set_text(QStringLiteral("上一次打开的墨舟正在退出，请稍候..."));
            told = true;
        }
        if (now >= next_question) {
            const QString holder = command.isEmpty()
                                       ? QStringLiteral("上一次打开的墨舟仍未退出")
                                       : QStringLiteral("命令 quillbrook %1 仍在运行").arg(command);
            const Answer answer =
                askokcancel(&splash, QStringLiteral("提示"),
                            holder + QStringLiteral("，数据库还在被它使用。\n"
                                                    "按 OK 继续等待，按 Cancel 放弃本次启动。"));
            if (answer != Answer::OK) return false;
            next_question = Clock::now() + kWaitQuestion;
        }
        QEventLoop pause;
        QTimer::singleShot(50, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return true;
}

// While the server start has the keyword indexes made, the splash says so: an archive of an
// earlier version has them built then, which takes a while on a big one.
class KeywordIndexNotice {
public:
    KeywordIndexNotice(MongoManager& manager, SplashScreen& splash) : _manager(manager) {
        manager.set_on_keyword_indexes([this, &splash] {
            splash.set_text(QStringLiteral("正在建立关键词索引..."));
            // Painted now: the call that follows holds this thread until it is done.
            splash.repaint();
            process_pending();
            _splash = &splash;
        });
    }
    ~KeywordIndexNotice() {
        _manager.set_on_keyword_indexes({});
        if (_splash) _splash->set_text(QStringLiteral("正在启动..."));
    }
    KeywordIndexNotice(const KeywordIndexNotice&) = delete;
    KeywordIndexNotice& operator=(const KeywordIndexNotice&) = delete;

private:
    MongoManager& _manager;
    QPointer<SplashScreen> _splash;
};

bool show_running_window(const QPointer<App>& app) {
    if (!app || !app->isVisible()) return false;
    app->setWindowState((app->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    app->show();
    app->raise();
    app->activateWindow();
    get_logger("main")->info("已切换到正在运行的窗口");
    return true;
}

// At start, before the database server: settles a move that an earlier run left unfinished.
// A move whose folders all arrived is finished; one that moved nothing is forgotten; one that
// left folders in both places is finished or undone as the user chooses. Returns false when
// the program must not start (no choice made, or the repair failed); the user has then been
// told where the data is. UI thread.
bool settle_unfinished_relocation() {
    std::optional<UnfinishedRelocation> move;
    try {
        move = read_relocation_journal();
    } catch (const std::exception& e) {
        showerror(nullptr, QStringLiteral("错误"),
                  QStringLiteral("%1\n上次移动工作目录的记录无法读取，为免在数据不全的目录中启动，"
                                 "软件不会启动。请找到 data 文件夹所在的目录，确认设置文件中的"
                                 "工作目录是它之后删除此记录文件，再启动软件。")
                      .arg(QString::fromStdString(e.what())));
        return false;
    }
    if (!move) return true;
    // Where each folder stands, as the journal says now.
    const auto where = [](const UnfinishedRelocation& m) {
        const auto names = [](const std::vector<std::string>& list) {
            QStringList out;
            for (const std::string& n : list) out << QString::fromStdString(n);
            return out.isEmpty() ? QStringLiteral("无") : out.join(QStringLiteral(", "));
        };
        return QStringLiteral("已移到 %1: %2\n仍在 %3: %4")
            .arg(path_to_qstring(m.to), names(m.moved), path_to_qstring(m.from), names(m.unmoved));
    };
    const auto where_now = [&] {
        try {
            if (auto now = read_relocation_journal()) return where(*now);
        } catch (...) {
        }
        return where(*move);
    };
    const auto failed = [&](const QString& what, const std::exception& e) {
        log_exception(*get_logger("relocation"), what.toStdString());
        showerror(nullptr, QStringLiteral("错误"),
                  QStringLiteral("%1: %2\n%3\n软件不会启动，以免在数据不全的目录中建立空的数据库。")
                      .arg(what, QString::fromStdString(e.what()), where_now()));
        return false;
    };

    try {
        if (move->moved.empty()) {
            // Nothing left the old workspace: the move simply did not happen.
            undo_relocation();
            return true;
        }
        if (move->unmoved.empty()) {
            finish_relocation();
            showinfo(nullptr, QStringLiteral("提示"),
                     QStringLiteral("上次移动工作目录时所有文件夹均已移到 %1，现已改用该工作目录。")
                         .arg(path_to_qstring(move->to)));
            return true;
        }
    } catch (const std::exception& e) {
        return failed(QStringLiteral("处理上次未完成的工作目录移动失败"), e);
    }

    const QString to = path_to_qstring(move->to);
    const QString from = path_to_qstring(move->from);
    const Answer answer = askyesno(
        nullptr, QStringLiteral("注意"),
        QStringLiteral("上次移动工作目录未完成，数据现分在两处:\n%1\n选择“是”完成移动（其余文件夹"
                       "移到 %2），选择“否”撤销移动（已移动的文件夹移回 %3）。")
            .arg(where(*move), to, from));
    if (answer != Answer::YES && answer != Answer::NO) {
        showinfo(
            nullptr, QStringLiteral("提示"),
            QStringLiteral("未作选择，软件不会启动，数据未做任何改动。\n%1").arg(where(*move)));
        return false;
    }
    try {
        if (answer == Answer::YES)
            finish_relocation();
        else
            undo_relocation();
    } catch (const std::exception& e) {
        return failed(
            answer == Answer::YES ? QStringLiteral("完成移动失败") : QStringLiteral("撤销移动失败"),
            e);
    }
    return true;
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
    Config* made = nullptr;
    try {
        made = &new_config(options.config);
    } catch (const fs::filesystem_error& e) {
        return fail_to_start("无法创建日志目录 " + e.path1().string() + ": " +
                             system_error_text(e.code()));
    } catch (const std::exception& e) {
        return fail_to_start(failure_text(e));
    }
    Config& c = *made;

    // One run per settings directory: a second start shows the first one's window, or waits
    // until it has ended, and never opens the database beside it.
    SingleInstance instance(c.setting_dir());
    const bool first = instance.try_lock();
    if (!first && !options.first_page.empty()) {
        // The running window shows the page asked for.
        InstanceLink link = InstanceLink::connect_to(c.setting_dir());
        if (link.send("show-page " + options.first_page) &&
            link.read_line(500) == std::string(instance_line::kShown))
            return 0;
    }
    if (!first && instance.ask_to_show(500)) return 0;
    // On screen at once, before anything slow.
    auto splash = std::make_unique<SplashScreen>(nullptr, QStringLiteral("正在启动..."));
    splash->show();
    process_pending();
    if (!first && !wait_for_other_run(instance, *splash)) return 0;
    // Before anything opens the workspace: a move cut short must not leave an empty archive.
    if (!settle_unfinished_relocation()) return 1;

    try {
        init_client();
    } catch (const MongoError&) {
        // A connection string the driver refuses: the start below says so, over the settings.
        if (!c.external_archive()) throw;
    }
    MongoManager& manager = dbm();
    try {
        setup_logging();
    } catch (const std::exception& e) {
        splash.reset();
        return fail_to_start(log_failure_text(e));
    }
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(stop_database_at_exit); });

    auto logger = get_logger("main");
    // The main window's own destruction ends the loop, not the last closed window.
    QApplication::setQuitOnLastWindowClosed(false);
    QPointer<App> app;
    instance.listen([&app] { return show_running_window(app); });
    std::unique_ptr<HiddenApp> hidden;
    std::unique_ptr<WindowService> service;
    int status = 0;
    try {
        // A server that a dead run left on this workspace would hold the data directory that
        // provisioning and the start below need.
        manager.stop_leftover();
        const fs::path provisioner = c.app_dir() / "bin" / "qb-provision";
        // The client read the password when it was made; a first start has just written it.
        if (!manager.external() && ensure_database_user(provisioner, c.mongod_binary(), c.db_dir()))
            init_client();
        {
            KeywordIndexNotice notice(manager, *splash);
            manager.start();
        }
        app = new App(splash.get());
        splash.reset();
        app->download_frame->spider.set_extra_browser_args(options.extra_browser_args);
        // From now on commands may use the archive and hand their updates to the window.
        service = std::make_unique<WindowService>(instance, *app, options.update_capture);
        migrate();
        const std::string problem = c.setting_load_problem();
        if (!problem.empty() && app)
            showinfo(app, QStringLiteral("提示"),
                     QString::fromStdString(problem) +
                         QStringLiteral("，本次已使用默认设置启动。该文件未被改动；"
                                        "在设置页面保存后将以新的设置替换它。"));
        if (!options.first_page.empty() && app) service->show_page(options.first_page);
        if (options.on_window && app) options.on_window(*app);
        if (app) {
            QEventLoop loop;
            QObject::connect(app.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
            loop.exec();
        }
    } catch (const DatabaseError& e) {
        splash.reset();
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
    } catch (const std::exception& e) {
        splash.reset();
        if (app) app->on_quit();
        log_exception(*logger, "启动失败");
        hidden = std::make_unique<HiddenApp>();
        showerror(hidden.get(), QStringLiteral("错误"),
                  QStringLiteral("启动失败: ") + QString::fromStdString(failure_text(e)));
        status = 1;
    } catch (...) {
        splash.reset();
        if (app) app->on_quit();
        log_exception(*logger, "启动失败");
        status = 1;
    }
    delete app.data();
    hidden.reset();
    if (!wait_for_workers(kWorkerGrace)) logger->warn("后台线程未能及时结束");
    // Commands that use this run's archive finish first.
    if (service) service->finish();
    service.reset();
    try {
        manager.stop();
    } catch (...) {
        // The manager has logged it; the process ends either way.
    }
    // Held until the server has stopped: a start that waited for this one may now open it.
    instance.release();
    return status;
}

#include "ui/frame/download_frame.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"
#include "core/workers.h"
#include "ui/frame/planet_links_frame.h"
#include "ui/messagebox/messagebox.h"
#include "ui/widget/button.h"

namespace fs = std::filesystem;

namespace {

// Every capture and stopping thread of the process, so start-up can let them finish before
// the program's own objects go away.
const ButtonLook bar_button{.min_width = 50};

}  // namespace

// What the page knows of its sessions: how many capture threads run, and whether the newest
// was asked to stop (a session that is still starting has no browser handle yet).
struct DownloadFrame::Sessions {
    std::atomic<int> running{0};
    std::atomic<bool> stop_requested{false};
};

namespace {

// A session whose thread had not yet reached the engine when the first stop came begins
// after it; it is stopped in turn. Repeated stops of one session log nothing more.
void stop_every_session(Spider& engine, const std::atomic<int>& running) {
    while (running > 0) {
        engine.stop(true);
        for (int i = 0; i < 20 && running > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

DownloadFrame::DownloadFrame(QWidget* parent)
    : QFrame(parent),
      _log_queue(std::make_shared<LogQueue>()),
      _log_handler(std::make_shared<QueueHandler>(_log_queue)),
      _spider(std::make_shared<Spider>(_log_handler)),
      _sessions(std::make_shared<Sessions>()),
      spider(*_spider) {
    setObjectName(QStringLiteral("download"));
    // A program killed with its browser open left the browser's temporary files behind.
    try {
        remove_stale_browser_temp();
    } catch (const std::exception&) {
        log_exception(*get_logger("download_frame"), "无法清理浏览器的临时文件");
    }

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(2, 1);

    _links_bar = new PlanetLinksFrame(this);
    grid->addWidget(_links_bar, 0, 0);

    auto* button_bar = new QFrame(this);
    button_bar->setObjectName(QStringLiteral("button_bar"));
    auto* buttons = new QHBoxLayout(button_bar);
    buttons->setContentsMargins(0, 10, 0, 10);
    buttons->setSpacing(0);
    auto* open = make_button(button_bar, QStringLiteral("open_planet"), QStringLiteral("打开星球"),
                             bar_button);
    auto* start = make_button(button_bar, QStringLiteral("start_download"),
                              QStringLiteral("开始下载"), bar_button);
    auto* pause = make_button(button_bar, QStringLiteral("pause_download"),
                              QStringLiteral("暂停下载"), bar_button);
    auto* stop = make_button(button_bar, QStringLiteral("stop_download"),
                             QStringLiteral("退出下载"), bar_button);
    buttons->addSpacing(20);
    buttons->addWidget(open);
    buttons->addSpacing(10);
    for (QPushButton* b : {start, pause, stop}) {
        buttons->addSpacing(10);
        buttons->addWidget(b);
        buttons->addSpacing(10);
    }
    buttons->addStretch(1);
    grid->addWidget(button_bar, 1, 0);

    QFont font(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    font.setPixelSize(13);
    _log_box = new CTkLogBox(this, font);
    _log_box->setObjectName(QStringLiteral("log_box"));
    _log_box->setAccessibleName(QStringLiteral("下载日志"));
    grid->addWidget(_log_box, 2, 0);

    auto* footer = new QFrame(this);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setFixedHeight(50);
    auto* footer_row = new QHBoxLayout(footer);
    footer_row->setContentsMargins(20, 10, 10, 10);
    auto* clear =
        make_button(footer, QStringLiteral("clear_log"), QStringLiteral("清除日志"), bar_button);
    clear->setMinimumWidth(20);
    footer_row->addWidget(clear);
    footer_row->addStretch(1);
    grid->addWidget(footer, 3, 0);

    connect(open, &QPushButton::clicked, this, &DownloadFrame::_open_planet);
    connect(start, &QPushButton::clicked, this, &DownloadFrame::_start_download);
    connect(pause, &QPushButton::clicked, this, &DownloadFrame::_pause_download);
    connect(stop, &QPushButton::clicked, this, &DownloadFrame::_stop_download);
    connect(clear, &QPushButton::clicked, this, &DownloadFrame::_clear_log);

    // Re-armed after each run, so a slow run never queues up others behind it.
    _poll_timer.setSingleShot(true);
    _poll_timer.setInterval(100);
    connect(&_poll_timer, &QTimer::timeout, this, &DownloadFrame::_poll_log_queue);
    _poll_timer.start();
}

DownloadFrame::~DownloadFrame() {
    _poll_timer.stop();
    // A session nobody stopped would go on without its page: stop it off the UI thread.
    if (_sessions->running > 0 && !_sessions->stop_requested) {
        _sessions->stop_requested = true;
        try {
            _launch("spider-stop", [sessions = _sessions](Spider& engine) {
                stop_every_session(engine, sessions->running);
            });
        } catch (const std::exception&) {
            log_exception(*get_logger("download_frame"), "无法停止下载");
        }
    }
}

void DownloadFrame::_launch(const char* name, std::function<void(Spider&)> work) {
    start_worker([engine = _spider, name, work = std::move(work)] {
        name_this_thread(name);
        try {
            work(*engine);
        } catch (...) {
            log_exception(*get_logger("download_frame"), "下载线程失败");
        }
    });
}

void DownloadFrame::_info(const QString& message) {
    showinfo(window(), QStringLiteral("提示"), message);
}

void DownloadFrame::_open_planet() {
    if (spider.browser()) {
        _info(QStringLiteral("浏览器已打开, 无需重复点击"));
        return;
    }
    // A session whose browser is still starting counts as open: one session at a time.
    if (_sessions->running > 0 && !_sessions->stop_requested) {
        _info(_session_busy_text.isEmpty() ? QStringLiteral("浏览器已打开, 无需重复点击")
                                           : _session_busy_text);
        return;
    }
    const auto link = _links_bar->selected_link();
    if (!link) {
        _info(QStringLiteral("请先添加一个星球链接"));
        return;
    }
    const fs::path dir = fs::absolute(config().download_dir() / link->group_id());
    _session_busy_text.clear();
    _sessions->stop_requested = false;
    ++_sessions->running;
    try {
        // A session queued behind one that is winding down waits for it inside start().
        _launch("spider", [url = link->link, dir, sessions = _sessions](Spider& engine) {
            struct Done {
                Sessions& s;
                ~Done() { --s.running; }
            } done{*sessions};
            // The program may have begun to quit before this thread got here.
            if (!sessions->stop_requested) engine.start(url, dir);
        });
    } catch (const std::exception& e) {
        --_sessions->running;
        log_exception(*get_logger("download_frame"), "无法启动下载线程");
        showerror(window(), QStringLiteral("错误"),
                  QStringLiteral("操作失败: ") + QString::fromUtf8(e.what()));
    }
}

bool DownloadFrame::run_session(const char* name, const QString& busy_text,
                                std::function<void(Spider&, const std::atomic<bool>&)> work) {
    if (capture_running()) return false;
    _session_busy_text = busy_text;
    _sessions->stop_requested = false;
    ++_sessions->running;
    try {
        _launch(name, [sessions = _sessions, work = std::move(work)](Spider& engine) {
            struct Done {
                Sessions& s;
                ~Done() { --s.running; }
            } done{*sessions};
            if (!sessions->stop_requested) work(engine, sessions->stop_requested);
        });
    } catch (...) {
        --_sessions->running;
        throw;
    }
    return true;
}

void DownloadFrame::stop_sessions() {
    if (_sessions->running == 0) return;
    _sessions->stop_requested = true;
    _launch("spider-stop", [sessions = _sessions](Spider& engine) {
        stop_every_session(engine, sessions->running);
    });
}

void DownloadFrame::_start_download() {
    if (!spider.browser()) {
        _info(QStringLiteral("浏览器未打开, 请先点击'打开星球'打开浏览器"));
        return;
    }
    spider.resume();
}

void DownloadFrame::_pause_download() {
    if (!spider.browser()) {
        _info(QStringLiteral("浏览器未打开, 请先点击'打开星球'打开浏览器"));
        return;
    }
    spider.pause();
}

void DownloadFrame::_stop_download() {
    if (!spider.browser()) {
        _info(QStringLiteral("浏览器未打开, 无需退出"));
        return;
    }
    _sessions->stop_requested = true;
    try {
        _launch("spider-stop", [](Spider& engine) { engine.stop(); });
    } catch (const std::exception& e) {
        log_exception(*get_logger("download_frame"), "无法启动退出线程");
        showerror(window(), QStringLiteral("错误"),
                  QStringLiteral("操作失败: ") + QString::fromUtf8(e.what()));
    }
}

bool DownloadFrame::capture_running() const {
    return _sessions->running > 0 || spider.session_active();
}

void DownloadFrame::quit_capture(std::function<void()> done) {
    _sessions->stop_requested = true;
    QPointer<DownloadFrame> page(this);
    auto finish = [page, done = std::move(done)] {
        // Back on the UI thread, unless the page went first.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [page, done] {
                if (page) done();
            },
            Qt::QueuedConnection);
    };
    try {
        _launch("spider-stop", [sessions = _sessions, finish](Spider& engine) {
            stop_every_session(engine, sessions->running);
            // The last capture thread may still be leaving the engine.
            while (engine.session_active())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finish();
        });
    } catch (const std::exception&) {
        log_exception(*get_logger("download_frame"), "无法启动退出线程");
        finish();
    }
}

void DownloadFrame::_clear_log() { _log_box->clear(); }

void DownloadFrame::_poll_log_queue() {
    // One insertion per run: a busy round may have logged hundreds of lines since the last.
    QString text;
    while (auto record = _log_queue->get_nowait()) text += format_log_line(*record);
    if (!text.isEmpty()) _log_box->write(text);
    _poll_timer.start();
}

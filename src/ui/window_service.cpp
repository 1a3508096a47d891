/*
 * Answers requests that other runs of the program send to the open window, and runs updates inside
 * it. _on_request sorts a request line by its verb: it lends the database, shows a page or starts
 * an update. An update works on a download page session and talks back through two queues, which
 * _poll empties every 100 ms on the UI thread, passing lines to the log and to the command that
 * asked. A second timer starts the daily update when it is due. One update runs at a time, marked
 * by _run being set; once _closing is set, new requests are refused.
 */
#include "ui/window_service.h"

#include <QTime>

#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "capture/spider.h"
#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"
#include "desktop/daily_timer.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/search_frame.h"
#include "ui/single_instance.h"

namespace fs = std::filesystem;
using namespace instance_line;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("window_service"); }

// How often the window looks whether the daily update is due here.
constexpr int kDailyCheckMs = 30000;

// Whether the other end of a connection has gone (it sends nothing after its request).
bool gone(const InstanceLink& link) {
    char byte;
    // Peeks without waiting and leaves the byte unread. 0 means that the other end closed its
    // side; EAGAIN or EWOULDBLOCK means that it is still open with nothing to read; EINTR says
    // nothing either way, so it does not count as gone.
    const ssize_t got = ::recv(link.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

struct WindowService::Run {
    UpdateRequest request;
    // Empty when the window started the update itself, or once the command has gone.
    std::optional<InstanceLink> asker;
    // Shared with the worker's closure, so the queues stay valid for the worker even if this Run
    // is destroyed first.
    std::shared_ptr<SafeQueue<std::string>> lines = std::make_shared<SafeQueue<std::string>>();
    std::shared_ptr<SafeQueue<UpdateRun>> done = std::make_shared<SafeQueue<UpdateRun>>();
};

WindowService::WindowService(SingleInstance& instance, App& app, GroupCapture capture)
    : _instance(instance), _app(&app), _capture(std::move(capture)) {
    _instance.on_request([this](const std::string& line, int fd) { return _on_request(line, fd); });
    connect(&_notifier, &DesktopNotifier::clicked, this, [this] { show_page("search"); });
    _poll_timer.setInterval(100);
    connect(&_poll_timer, &QTimer::timeout, this, &WindowService::_poll);
    _daily_timer.setInterval(kDailyCheckMs);
    connect(&_daily_timer, &QTimer::timeout, this, &WindowService::_check_daily);
    _daily_timer.start();
    // The first check runs as soon as the event loop does, not 30 seconds later.
    QTimer::singleShot(0, this, &WindowService::_check_daily);
}

// The handler set in the constructor captures this, so it has to be replaced before the object
// goes; the SingleInstance must therefore outlive the service.
WindowService::~WindowService() { _instance.on_request({}); }

// Returns false for a verb that is not handled here, before the descriptor is wrapped in a link.
// True means the request was dealt with, even if it was refused.
bool WindowService::_on_request(const std::string& line, int fd) {
    const auto [verb, rest] = split(line);
    if (verb != "hold" && verb != "update" && verb != "show-page") return false;
    InstanceLink link(fd);
    // Pages and updates need a visible window; "hold" checks _closing alone, so a hidden window
    // still lends.
    const bool open = !_closing && _app && _app->isVisible();
    if (verb == "hold") {
        if (_closing) {
            link.send(std::string(kBusy) + " " + kBusyClosing);
        } else if (rest == "update") {
            // An update runs in the window ("update"), never beside it.
            link.send(std::string(kBusy) + " " + kBusyUpdate);
        } else {
            logger()->info("命令 {} 使用本窗口的数据库", rest);
            _lender.lend(std::move(link), rest);
        }
        return true;
    }
    if (verb == "show-page") {
        if (!open) {
            link.send(std::string(kBusy) + " " + kBusyClosing);
            return true;
        }
        show_page(rest);
        link.send(kShown);
        return true;
    }
    if (!open) {
        link.send(std::string(kBusy) + " " + kBusyClosing);
        return true;
    }
    UpdateRequest request;
    try {
        request = update_request_from_text(rest);
    } catch (const std::invalid_argument& e) {
        logger()->warn("{}", e.what());
        return true;
    }
    if (_run) {
        link.send(std::string(kBusy) + " " + kBusyUpdate);
        return true;
    }
    if (_app->download_frame->capture_running()) {
        link.send(std::string(kBusy) + " " + kBusyCapture);
        return true;
    }
    // Sent before the start: if it cannot be delivered, nobody is waiting and no update begins.
    // After it the command expects an ending, so a failed start is still answered with kDone and
    // exit code 1.
    if (!link.send(kAccepted)) return true;
    logger()->info("命令行请求在窗口中更新星球");
    if (!start_update(request)) {
        link.send(std::string(kDone) + " 1");
        return true;
    }
    // start_update creates _run, so the link can be stored only now. No output is missed: lines
    // wait in the queue until _poll runs on this same thread.
    _run->asker = std::move(link);
    return true;
}

bool WindowService::start_update(const UpdateRequest& request) {
    if (_run || !_app || _closing) return false;
    auto run = std::make_unique<Run>();
    run->request = request;
    GroupCapture capture = _capture;
    // The closure holds copies and the shared queues, never this or the Run, because it runs on
    // another thread.
    auto work = [request, capture, lines = run->lines, done = run->done](
                    Spider& engine, const std::atomic<bool>& stop) {
        name_this_thread("update");
        const GroupCapture each =
            capture ? capture : [&engine](const PlanetLink& link, const UpdateLimits& limits) {
                return capture_group_for_update(engine, link, limits);
            };
        done->put(run_update(
            request, each, [lines](const std::string& line) { lines->put(line); }, stop));
    };
    try {
        if (!_app->download_frame->run_session(
                "update", QStringLiteral("自动更新正在进行, 请在其结束后再打开星球"), work))
            return false;
    } catch (const std::exception&) {
        log_exception(*logger(), "无法启动更新线程");
        return false;
    }
    // Set once the session has started, so a refused or failed start leaves updating() false and
    // the next request free to try.
    _run = std::move(run);
    _poll_timer.start();
    return true;
}

void WindowService::_poll() {
    if (!_run) {
        _poll_timer.stop();
        return;
    }
    DownloadFrame* page = _app ? _app->download_frame : nullptr;
    while (std::optional<std::string> line = _run->lines->get_nowait()) {
        if (page)
            page->log_box()->write(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                                   QStringLiteral(" - INFO  - ") + QString::fromStdString(*line) +
                                   QLatin1Char('\n'));
        if (_run->asker && !_run->asker->send(std::string(kLine) + " " + *line))
            _run->asker.reset();
    }
    // The command that asked for it was stopped: so is the update.
    if (_run->asker && gone(*_run->asker)) {
        logger()->info("请求更新的命令已结束, 停止更新");
        _run->asker.reset();
        // This asks for the stop and no more; _run stays set until the worker delivers its result,
        // and further updates are refused until then.
        if (page) page->stop_sessions();
    }
    if (std::optional<UpdateRun> result = _run->done->get_nowait()) {
        if (_run->asker) {
            _run->asker->send(std::string(kLine) + " " + update_run_summary(*result));
            _run->asker->send(std::string(kDone) + " " + std::to_string(result->exit_code()));
        }
        // _check_daily reads this record, so an update run by hand does not stand in for the daily
        // one. A failed write is caught so that the run is still ended below.
        if (result->scheduled) {
            try {
                write_update_record(*result);
            } catch (const std::exception& e) {
                logger()->error("{}", e.what());
            }
        }
        _notify(*result);
        _end_run();
    }
}

void WindowService::_end_run() {
    _run.reset();
    _poll_timer.stop();
}

void WindowService::_notify(const UpdateRun& run) {
    if (!config().setting().notifications) return;
    // An expired login takes precedence over news; a run with neither sends nothing.
    if (run.login_expired())
        _notifier.send(login_expired_notice());
    else if (run.groups_with_news() > 0)
        _notifier.send(update_notice(run.groups_with_news(), run.added(), run.updated()));
}

void WindowService::show_page(const std::string& page) {
    if (!_app) return;
    static const std::set<std::string> pages{"download", "search",  "export",
                                             "stats",    "setting", "help"};
    _app->setWindowState((_app->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    _app->show();
    _app->raise();
    _app->activateWindow();
    // An unknown page name still brings the window to the front but leaves the current page
    // selected.
    if (!pages.contains(page)) return;
    logger()->info("显示页面 {}", page);
    _app->select_frame_by_name(page);
    if (page == "search") _app->search_frame->show_newest();
}

QDateTime WindowService::due_today() const {
    const Setting s = config().setting();
    if (!s.daily_update) return {};
    std::error_code ec;
    // An existing timer unit means that systemd runs the update. If the lookup fails, exists
    // returns false and the window takes the job.
    if (fs::exists(user_unit_dir(config().home_dir()) / kUpdateTimerUnit, ec)) return {};
    const QTime time = parse_time_of_day(s.daily_update_time);
    if (!time.isValid()) return {};
    return QDateTime(QDate::currentDate(), time);
}

void WindowService::_check_daily() {
    if (_run || !_app || _closing) return;
    const QDateTime due = due_today();
    if (!due.isValid() || QDateTime::currentDateTime() < due) return;
    const std::optional<UpdateRun> last = read_update_record();
    // With the update due at 08:00, a record started today at 08:01 settles the day, while
    // yesterday's does not. A window opened at 10:00 catches up at once, and moving the time to
    // 20:00 makes it due again that evening.
    if (last && last->started >= due.toUTC()) return;
    // The user's own capture first; looked at again at the next check.
    if (_app->download_frame->capture_running()) return;
    logger()->info("开始每天自动更新 (systemd 用户服务不可用, 由窗口进行)");
    start_update(UpdateRequest{.group_id = 0, .max_minutes = 60, .scheduled = true});
}

void WindowService::finish() {
    // Set before the wait, so a "hold" that arrives from now on is refused and does not prolong
    // it.
    _closing = true;
    _daily_timer.stop();
    if (_run && _run->asker) _run->asker.reset();
    _lender.wait_until_returned(std::chrono::hours(24),
                                [] { logger()->info("等待使用本程序数据库的命令结束"); });
}

#pragma once

#include <QFrame>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capture/spider.h"
#include "ui/widget/logbox.h"

class PlanetLinksFrame;

// The first page: the group link bar, the four capture buttons, the capture engine's live log
// and "清除日志". Each session runs on a "spider" thread; "退出下载" stops it on a thread of its
// own. Both threads share the engine and the log queue, so they may outlive the page.
class DownloadFrame : public QFrame {
    Q_OBJECT
public:
    explicit DownloadFrame(QWidget* parent);
    ~DownloadFrame() override;

    // Whether a session runs (its browser may still be starting or closing).
    bool capture_running() const;
    // The program is quitting: stops the engine on a thread of its own (the round in progress
    // keeps what it has received and is cut short, the browser closes normally) and runs
    // `done` on the UI thread once every session of the page has ended.
    void quit_capture(std::function<void()> done);

    // Runs `work` with the page's engine as a session of the page, on a thread of its own:
    // quitting stops it, and "打开星球" answers `busy_text` meanwhile. `work` sees the page's
    // stop request. False when a session runs already.
    bool run_session(const char* name, const QString& busy_text,
                     std::function<void(Spider&, const std::atomic<bool>& stop)> work);
    // Asks every session to stop, off the UI thread; the page does not wait.
    void stop_sessions();

    PlanetLinksFrame* links_bar() const { return _links_bar; }
    CTkLogBox* log_box() const { return _log_box; }

    void _open_planet();
    void _start_download();
    void _pause_download();
    void _stop_download();
    void _clear_log();
    void _poll_log_queue();

private:
    struct Sessions;
    void _info(const QString& message);
    // Starts a counted background thread named `name` that keeps the engine alive.
    void _launch(const char* name, std::function<void(Spider&)> work);

    std::shared_ptr<LogQueue> _log_queue;
    std::shared_ptr<QueueHandler> _log_handler;
    std::shared_ptr<Spider> _spider;
    std::shared_ptr<Sessions> _sessions;
    QString _session_busy_text;  // what "打开星球" says while a session of run_session runs

public:
    // The application's one capture engine (shared with the threads that run it).
    Spider& spider;

private:
    PlanetLinksFrame* _links_bar;
    CTkLogBox* _log_box;
    QTimer _poll_timer;
};

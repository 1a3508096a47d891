#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/safe_queue.h"
#include "desktop/notifier.h"
#include "jobs/update_job.h"
#include "ui/instance_link.h"

class App;
class SingleInstance;

// What the running window does for other runs of the program and on its own behalf, beside
// its pages: lends its archive to commands ("hold"), runs an update asked of it in its own
// log ("update"), shows a page when asked ("show-page"), runs the daily update at its time
// where the user's systemd cannot, and tells the desktop what an update brought.
class WindowService : public QObject {
public:
    // `capture`: how a group is captured; empty: the download page's engine.
    WindowService(SingleInstance& instance, App& app, GroupCapture capture = {});
    ~WindowService() override;

    // Starts an update in the window, its lines in the download page's log; false when the
    // page captures or an update runs already.
    bool start_update(const UpdateRequest& request);
    bool updating() const { return _run != nullptr; }

    // Shows the window on `page`; "search" shows every group's newest topics.
    void show_page(const std::string& page);

    // Lends no more and waits until every command that uses the archive is done: before the
    // server stops. Stops an update that still runs.
    void finish();

    // The time of the daily update that runs here, today; invalid when none is due here (the
    // setting is off, or the user's systemd has the timer).
    QDateTime due_today() const;

private:
    struct Run;
    bool _on_request(const std::string& line, int fd);
    void _poll();
    void _end_run();
    void _check_daily();
    void _notify(const UpdateRun& run);

    SingleInstance& _instance;
    QPointer<App> _app;
    GroupCapture _capture;
    ArchiveLender _lender;
    DesktopNotifier _notifier;
    std::unique_ptr<Run> _run;
    QTimer _poll_timer;
    QTimer _daily_timer;
    bool _closing = false;
};

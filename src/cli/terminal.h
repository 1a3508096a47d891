#pragma once

#include <QObject>

#include <atomic>
#include <string>

class QSocketNotifier;

// Where a command writes: its results on standard output, its messages and the progress line
// on standard error. The progress line is drawn only on a terminal; a closed output (a pipe
// whose reader has gone) stops the writing, not the program.
class Terminal {
public:
    Terminal();

    void out(const std::string& text);
    // One message line; the progress line, if any, is cleared first.
    void say(const std::string& line);
    // Replaces the progress line (a terminal only).
    void progress(const std::string& text);
    void end_progress();

    bool interactive() const { return _interactive; }
    bool output_closed() const { return _out_closed; }

private:
    bool _interactive;
    bool _out_closed = false;
    bool _progress_shown = false;
};

// SIGINT, SIGTERM and SIGHUP while a command runs: the first asks the command to stop (it
// cleans up what it has begun), a second ends the program at once. Restores the earlier
// handling when it goes.
class StopSignals : public QObject {
    Q_OBJECT
public:
    StopSignals();
    ~StopSignals() override;

    const std::atomic<bool>& flag() const;
    bool stopped() const { return flag().load(); }
    // The signal that asked, 0 while none did.
    int signal() const;
    // The exit status of a command ended by it: 128 + the signal's number.
    int exit_status() const { return 128 + signal(); }

signals:
    void stop_asked();

private:
    QSocketNotifier* _notifier = nullptr;
};

#pragma once

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "jobs/update_job.h"
#include "ui/instance_link.h"
#include "ui/single_instance.h"

class Terminal;

// How a command reaches the archive, which one run at a time owns (instance.lock):
//  - nobody holds it: this run takes the lock, starts the archive's server and lends it to
//    the runs that come meanwhile; a window opened now waits for the command and says so;
//  - another run holds it: this run uses that run's archive ("hold"), which the holder keeps
//    running until this run is done; an update is handed to a holding window instead, which
//    runs it in its own log;
//  - the holder is starting, shutting down, or runs what would clash (an update beside
//    another, an update beside the window's own capture): this run waits and says so.
class ArchiveAccess : public QObject {
public:
    enum class Result { Own, Borrowed, HandedOver, Stopped, TimedOut };

    ArchiveAccess(std::string command, Terminal& terminal, const std::atomic<bool>& stop);
    ~ArchiveAccess() override;

    // Waits until this run may use the archive. `update`: the request of an update command.
    // `limit`: the longest wait (none: as long as it takes). Throws DatabaseError and the like
    // when this run's own server cannot start.
    Result acquire(const std::optional<UpdateRequest>& update,
                   std::optional<std::chrono::minutes> limit);
    // After HandedOver: the window's lines as they come, on the terminal; returns the window's
    // exit code (1 when the window went before it said).
    int relay_handed_over_update();
    // This run's update runs now (Own or Borrowed): other runs' updates wait for it.
    void set_updating(bool updating) { _updating = updating; }
    // Ends this run's use of the archive: a borrowed one is given back; its own server stops
    // once every run that borrowed it is done. Safe to call twice.
    void release();

    bool owns() const { return _result == Result::Own; }

private:
    bool _on_request(const std::string& line, int fd);
    // One look: whether this run may go on; `reason` says what it waits for otherwise.
    std::optional<Result> _try_once(const std::optional<UpdateRequest>& update,
                                    std::string& reason);
    void _start_own_archive();

    std::string _command;
    Terminal& _terminal;
    const std::atomic<bool>& _stop;
    SingleInstance _instance;
    std::unique_ptr<ArchiveLender> _lender;
    InstanceLink _link;  // the lease of a borrowed archive, or the window's update
    Result _result = Result::Stopped;
    bool _ready = false;    // own archive: the server runs and may be lent
    bool _closing = false;  // own archive: ending, lends no more
    bool _updating = false;
    bool _server_started = false;
    bool _released = false;
};

// The reason a holder gave in "busy <reason>", as the user reads it.
std::string busy_reason_text(const std::string& reason);

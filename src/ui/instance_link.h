#pragma once

#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

// What runs of the program say to each other over instance.sock, one line each way, beside
// the "show" of a second start (single_instance.h). The run that holds instance.lock owns the
// archive's server and the browser profile; another run asks it:
//   "hold <command>"   to use its archive; answered "held", and the connection stays open for
//                      as long as the asker uses the archive: the holder keeps its database
//                      running until every such connection has closed.
//   "update <json>"    to run an update there (the window's log shows it); answered
//                      "accepted", then "line <text>" for each line and "done <exit code>".
//   "show-page <name>" to bring the window forward on a page.
// Any of them may be answered "busy <reason>" (the holder is starting, shutting down, or
// doing what the request would clash with); "busy command <name>" names the command of a
// holder without a window.

namespace instance_line {
inline constexpr char kHeld[] = "held";
inline constexpr char kAccepted[] = "accepted";
inline constexpr char kBusy[] = "busy";
inline constexpr char kShown[] = "shown";
inline constexpr char kLine[] = "line";
inline constexpr char kDone[] = "done";
// "busy" reasons.
inline constexpr char kBusyUpdate[] = "update";      // an update runs
inline constexpr char kBusyCapture[] = "capture";    // the window's own capture runs
inline constexpr char kBusyCommand[] = "command";    // followed by the command's name
inline constexpr char kBusyStarting[] = "starting";  // the archive is not ready yet
inline constexpr char kBusyClosing[] = "closing";    // the holder is shutting down

// The first word, and the rest after one space.
std::pair<std::string, std::string> split(const std::string& line);
}  // namespace instance_line

// One connection between two runs: lines out, lines in (each without its line break).
class InstanceLink {
public:
    explicit InstanceLink(int fd = -1) : _fd(fd) {}
    ~InstanceLink();
    InstanceLink(InstanceLink&& other) noexcept;
    InstanceLink& operator=(InstanceLink&& other) noexcept;
    InstanceLink(const InstanceLink&) = delete;
    InstanceLink& operator=(const InstanceLink&) = delete;

    // Connects to the holder of the settings directory `dir`; not connected when nobody
    // listens there.
    static InstanceLink connect_to(const std::filesystem::path& dir);

    bool connected() const { return _fd >= 0; }
    int fd() const { return _fd; }
    // False when the other side has gone.
    bool send(const std::string& line);
    // The next line; nothing when `timeout_ms` passed first or the other side has gone
    // (closed() tells which).
    std::optional<std::string> read_line(int timeout_ms);
    bool closed() const { return _eof; }
    void close();

private:
    int _fd = -1;
    std::string _buffer;
    bool _eof = false;
};

// Holder side: the connections of the runs that use this run's archive ("hold"). Each stays
// until the other run closes it, or ends.
class ArchiveLender : public QObject {
public:
    explicit ArchiveLender(QObject* parent = nullptr);
    ~ArchiveLender() override;

    // Answers "held" and keeps the connection for `command`.
    void lend(InstanceLink link, const std::string& command);
    // How many runs use the archive now, in all or for `command`.
    std::size_t count() const { return _leases.size(); }
    std::size_t count(const std::string& command) const;
    // Blocks until every run that uses the archive has closed its connection; false when
    // `limit` passed first. `waiting` runs once, before the first wait.
    bool wait_until_returned(std::chrono::milliseconds limit,
                             const std::function<void()>& waiting = {});

private:
    struct Lease {
        InstanceLink link;
        std::string command;
        QSocketNotifier* notifier = nullptr;
    };
    void _drop(int fd);

    std::map<int, Lease> _leases;
};

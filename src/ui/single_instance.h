#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <string>

class QSocketNotifier;

// One running program per settings directory, so two never share the database. The program
// that holds the lock (instance.lock in the settings directory) keeps it for its whole life,
// shutdown included; the kernel drops it when the process ends, however it ends. Beside it a
// local socket takes the request of a later start to show the window.
class SingleInstance : public QObject {
public:
    explicit SingleInstance(std::filesystem::path dir);
    ~SingleInstance() override;

    // Takes the lock if nobody holds it; true once it is ours. A settings directory that
    // cannot hold the lock file counts as ours: nothing could be shared through it either.
    bool try_lock();
    bool locked() const { return _lock_fd >= 0 || _unlockable; }

    // Holder side: answers the requests of later starts; `show_window` brings the window to the
    // front and says whether there was one to show (none while starting or shutting down).
    void listen(std::function<bool()> show_window);
    // Holder side: any other request of a later run ("hold", "update", ... of
    // instance_link.h), and "show" too before the window's own answer. The handler gets the
    // line without its break and the connection; returning true, it has taken the connection.
    void on_request(std::function<bool(const std::string& line, int fd)> handler) {
        _on_request = std::move(handler);
    }

    // Later start: asks the holder to show its window and waits up to `timeout_ms` for the
    // answer. True when it did; `answer` gets what the holder said otherwise ("busy ...").
    bool ask_to_show(int timeout_ms, std::string* answer = nullptr) const;

    // Releases the lock early (the process's end releases it too).
    void release();

private:
    void _serve();

    std::filesystem::path _dir;
    int _lock_fd = -1;
    bool _unlockable = false;
    int _listen_fd = -1;
    QSocketNotifier* _notifier = nullptr;
    std::function<bool()> _show_window;
    std::function<bool(const std::string&, int)> _on_request;
};

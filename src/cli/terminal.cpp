/*
 * Writes a command's text straight to the file descriptors and turns signals into a flag and a Qt
 * signal. Terminal remembers whether a progress line is showing, so that a message can erase it
 * first. The signal state is global because a C handler receives nothing but the number. The
 * handler puts a byte into a pipe, the event loop wakes on its read end, and stop_asked is emitted
 * from ordinary code. Two StopSignals living at once would overwrite each other's pipe and saved
 * handlers.
 */
#include "cli/terminal.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// Returns false once the other end has gone.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int number) {
    if (g_stop.exchange(true)) {
        // Asked twice: the user means it.
        std::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    g_signal.store(number);
    // The interrupted code may be about to read errno, which the write below can change.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

Terminal::Terminal() : _interactive(::isatty(STDERR_FILENO) == 1) {}

void Terminal::out(const std::string& text) {
    if (_out_closed) return;
    // With stdout redirected the two streams do not share a screen, so the progress line can stay.
    if (_progress_shown && ::isatty(STDOUT_FILENO) == 1) end_progress();
    if (!write_all(STDOUT_FILENO, text)) _out_closed = true;
}

void Terminal::say(const std::string& line) {
    end_progress();
    write_all(STDERR_FILENO, line + "\n");
}

void Terminal::progress(const std::string& text) {
    if (!_interactive) return;
    write_all(STDERR_FILENO, "\r\033[K" + text);
    _progress_shown = true;
}

void Terminal::end_progress() {
    if (!_progress_shown) return;
    write_all(STDERR_FILENO, "\r\033[K");
    _progress_shown = false;
}

StopSignals::StopSignals() {
    g_stop.store(false);
    g_signal.store(0);
    // Non-blocking, so the handler cannot hang on a full pipe and the read loop below ends once
    // the pipe is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        _notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
        connect(_notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[16];
            while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
            }
            emit stop_asked();
        });
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
    // A reader that has gone makes a write fail, which the writer sees.
    std::signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
    // The old handlers return before the pipe closes, so on_signal cannot write to a closed
    // descriptor.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    delete _notifier;
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

const std::atomic<bool>& StopSignals::flag() const { return g_stop; }

int StopSignals::signal() const { return g_signal.load(); }

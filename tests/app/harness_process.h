#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "app_fixture.h"

namespace app_test {

// The monotonic clock in milliseconds, the same in every process of the machine.
inline qint64 monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What one run of the start-up harness reported.
struct Outcome {
    int exit_code = -1;
    bool finished = false;
    std::vector<QStringList> boxes;     // owner, owner visible, title, message
    std::vector<QStringList> windows;   // title, visible, ms since its start, monotonic ms
    std::vector<QStringList> splashes;  // text, monotonic ms
};

// The start-up harness running in a process of its own, its report read as it comes.
// `prefix`: a command that runs the harness (a mount namespace, say).
class Harness {
public:
    Harness(const AppDirs& where, int port, const QStringList& options,
            const QStringList& prefix = {}) {
        QStringList args{QStringLiteral("--home"),    QString::fromStdString(where.home.string()),
                         QStringLiteral("--app-dir"), QString::fromStdString(where.app.string()),
                         QStringLiteral("--db-port"), QString::number(port)};
        args << options;
        if (prefix.isEmpty()) {
            _process.setProgram(QStringLiteral(QB_APP_HARNESS));
            _process.setArguments(args);
        } else {
            _process.setProgram(prefix.front());
            _process.setArguments(prefix.mid(1) << QStringLiteral(QB_APP_HARNESS) << args);
        }
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        launched_ms = monotonic_ms();
        _process.start();
        _process.waitForStarted();
    }
    ~Harness() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    qint64 pid() const { return _process.processId(); }

    // Waits for the next line of `kind` whose first field is `text` (any when empty) and
    // returns its fields; nothing when the harness ends first or `timeout_ms` passes.
    std::optional<QStringList> wait_for(const QString& kind, const QString& text = {},
                                        int timeout_ms = 180000) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (_seen < _lines.size()) {
                const QStringList& line = _lines[_seen++];
                if (line.value(0) == kind && (text.isEmpty() || line.value(1) == text))
                    return line.mid(1);
            }
            if (_process.state() == QProcess::NotRunning || clock.elapsed() > timeout_ms)
                return std::nullopt;
            _process.waitForReadyRead(100);
            _read();
        }
    }

    // A line on its standard input (with --quit-on-input: close the window).
    void send_line() {
        _process.write("quit\n");
        _process.waitForBytesWritten();
    }

    Outcome finish(int timeout_ms = 180000) {
        Outcome r;
        r.finished = _process.waitForFinished(timeout_ms);
        if (!r.finished) {
            _process.kill();
            _process.waitForFinished();
        }
        _read();
        r.exit_code = _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
        for (const QStringList& line : _lines) {
            const QString kind = line.value(0);
            if (kind == QStringLiteral("BOX")) r.boxes.push_back(line.mid(1));
            if (kind == QStringLiteral("WINDOW")) r.windows.push_back(line.mid(1));
            if (kind == QStringLiteral("SPLASH")) r.splashes.push_back(line.mid(1));
        }
        return r;
    }

    qint64 launched_ms = 0;  // monotonic clock, just before the launch

private:
    void _read() {
        _pending += _process.readAllStandardOutput();
        int end;
        while ((end = _pending.indexOf('\n')) >= 0) {
            QStringList fields = QString::fromUtf8(_pending.left(end)).split(u'\t');
            for (QString& f : fields) f.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            _lines.push_back(fields);
            _pending.remove(0, end + 1);
        }
    }

    QProcess _process;
    QByteArray _pending;
    std::vector<QStringList> _lines;
    std::size_t _seen = 0;
};

}  // namespace app_test

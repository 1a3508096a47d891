#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <optional>
#include <vector>

// Header-only: a session bus of the test's own (dbus-daemon), so that notifications never
// reach the machine's desktop, and a stand-in notification service on it that records each
// call (tests/programs/notification_standin.cpp, its path given by the test program).

class PrivateBus {
public:
    PrivateBus() {
        _daemon.setProgram(QStringLiteral("dbus-daemon"));
        _daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--print-address=1")});
        _daemon.start();
        if (!_daemon.waitForStarted(30000)) return;
        QElapsedTimer clock;
        clock.start();
        while (!_daemon.canReadLine() && clock.elapsed() < 30000) _daemon.waitForReadyRead(100);
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        _daemon.terminate();
        if (!_daemon.waitForFinished(10000)) _daemon.kill();
        _daemon.waitForFinished();
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon did not start.
    const QString& address() const { return _address; }

private:
    QProcess _daemon;
    QString _address;
};

class NotificationStandin {
public:
    NotificationStandin(const QString& program, const QString& bus_address) {
        _process.setProgram(program);
        _process.setArguments({bus_address});
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
        _ready = next_line(60000) == QByteArray("READY");
    }
    ~NotificationStandin() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000)) _process.kill();
        _process.waitForFinished();
    }
    NotificationStandin(const NotificationStandin&) = delete;
    NotificationStandin& operator=(const NotificationStandin&) = delete;

    bool ready() const { return _ready; }

    // The next Notify call it received, waiting for it; nothing when none came in time.
    std::optional<QJsonObject> next_call(int timeout_ms = 60000) {
        const QByteArray line = next_line(timeout_ms);
        if (line.isEmpty()) return std::nullopt;
        return QJsonDocument::fromJson(line).object();
    }
    // Whether a call is waiting now, without waiting for one.
    bool call_waiting() {
        _process.waitForReadyRead(0);
        return _process.canReadLine();
    }

    void click(uint id) { _process.write(QByteArray("click ") + QByteArray::number(id) + "\n"); }

private:
    QByteArray next_line(int timeout_ms) {
        QElapsedTimer clock;
        clock.start();
        while (!_process.canReadLine() && clock.elapsed() < timeout_ms &&
               _process.state() != QProcess::NotRunning)
            _process.waitForReadyRead(50);
        return _process.canReadLine() ? _process.readLine().trimmed() : QByteArray();
    }

    QProcess _process;
    bool _ready = false;
};

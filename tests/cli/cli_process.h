#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

// A command of the program run in a process of its own through the command harness
// (harness/cli_harness_main.cpp), with the test's home, application directory and port.
// Waits run this thread's event loop, so that a test that holds the archive itself answers
// the command's requests meanwhile.

namespace cli_test {

struct Where {
    std::filesystem::path home;
    std::filesystem::path app;
    int port = 0;
};

struct CliResult {
    int exit_code = -1;
    bool finished = false;
    std::string out;
    std::string err;
};

// The test's environment without a session bus: no notice of a test reaches the desktop.
inline QProcessEnvironment quiet_environment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return environment;
}

class CliProcess {
public:
    CliProcess(const Where& where, const std::vector<std::string>& args,
               const std::vector<std::string>& harness = {},
               const QProcessEnvironment& environment = quiet_environment()) {
        QStringList all{QStringLiteral("--home"),    QString::fromStdString(where.home.string()),
                        QStringLiteral("--app-dir"), QString::fromStdString(where.app.string()),
                        QStringLiteral("--db-port"), QString::number(where.port)};
        for (const std::string& h : harness) all << QString::fromStdString(h);
        all << QStringLiteral("--");
        for (const std::string& a : args) all << QString::fromStdString(a);
        _process.setProgram(QStringLiteral(QB_CLI_HARNESS));
        _process.setArguments(all);
        _process.setProcessEnvironment(environment);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput,
                         [this] { _out += _process.readAllStandardOutput().toStdString(); });
        QObject::connect(&_process, &QProcess::readyReadStandardError,
                         [this] { _err += _process.readAllStandardError().toStdString(); });
        _process.start();
        _process.waitForStarted();
    }
    ~CliProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    qint64 pid() const { return _process.processId(); }
    const std::string& out() const { return _out; }
    const std::string& err() const { return _err; }

    // Waits until `text` has appeared on standard error (true), or the command has ended or
    // `timeout_ms` has passed (false).
    bool wait_for_err(const std::string& text, int timeout_ms = 180000) {
        return wait([&] { return _err.find(text) != std::string::npos; }, timeout_ms);
    }
    bool wait_for_out(const std::string& text, int timeout_ms = 180000) {
        return wait([&] { return _out.find(text) != std::string::npos; }, timeout_ms);
    }

    void send_line() {
        _process.write("\n");
        _process.waitForBytesWritten();
    }
    void signal(int number) { ::kill(static_cast<pid_t>(pid()), number); }

    CliResult finish(int timeout_ms = 300000) {
        wait([] { return false; }, timeout_ms);
        CliResult result;
        result.finished = _process.state() == QProcess::NotRunning;
        result.exit_code = result.finished && _process.exitStatus() == QProcess::NormalExit
                               ? _process.exitCode()
                               : -1;
        _out += _process.readAllStandardOutput().toStdString();
        _err += _process.readAllStandardError().toStdString();
        result.out = _out;
        result.err = _err;
        return result;
    }

private:
    // Runs the event loop until `done`, the end of the process, or the time limit.
    template <class F>
    bool wait(F done, int timeout_ms) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (_process.state() == QProcess::NotRunning || clock.elapsed() > timeout_ms)
                return done();
            QEventLoop loop;
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            QObject::connect(&_process, &QProcess::finished, &loop, &QEventLoop::quit);
            QObject::connect(&_process, &QProcess::readyReadStandardError, &loop,
                             &QEventLoop::quit);
            QObject::connect(&_process, &QProcess::readyReadStandardOutput, &loop,
                             &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    QProcess _process;
    std::string _out;
    std::string _err;
};

inline CliResult run_cli(const Where& where, const std::vector<std::string>& args,
                         const std::vector<std::string>& harness = {},
                         const QProcessEnvironment& environment = quiet_environment()) {
    CliProcess process(where, args, harness, environment);
    return process.finish();
}

}  // namespace cli_test

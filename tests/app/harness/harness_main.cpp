// Runs the application's start-up in a process of its own for the start-up tests, with the
// home directory, application directory and database port given on the command line (the
// program itself takes none). Reports on standard output, one tab-separated line each:
//   BOX <owner> <owner visible 0/1> <title> <message>   a message box, then answered "OK", or
//                                                      a question as --answer says (yes, no,
//                                                      or close: from its title bar)
//   WINDOW <title> <visible 0/1> <milliseconds since start> <monotonic clock, ms> <page>
//   SPLASH <text> <monotonic clock, ms>                 the splash window's text, when it changes
//   SETTINGS <title> <visible 0/1> <external archive shown>   the settings window of a failed
//                                                              external archive, then closed
//   EXIT <status> <monotonic clock, ms>
// --quit-on-input closes the main window when a line (or the end) arrives on standard input.
// --capture SPEC: an update run in the window captures its groups as fake_update_capture.h
// reads SPEC. --page NAME: the page the window opens on.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <time.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "fake_update_capture.h"
#include "ui/app.h"
#include "ui/messagebox/messagebox.h"
#include "ui/startup.h"

namespace {

// The monotonic clock in milliseconds, the same in every process of the machine.
qint64 monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Hands the splash window's label to `note` whenever it is painted.
class SplashPaints : public QObject {
public:
    explicit SplashPaints(std::function<void(QLabel*)> note) : _note(std::move(note)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* label = qobject_cast<QLabel*>(watched);
            if (label && label->objectName() == QStringLiteral("label") &&
                qobject_cast<SplashScreen*>(label->window()))
                _note(label);
        }
        return false;
    }

private:
    std::function<void(QLabel*)> _note;
};

void say(const QString& line) {
    QString text = line;
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QElapsedTimer clock;
    clock.start();
    int qt_argc = 1;
    QApplication qt(qt_argc, argv);

    AppOptions options;
    bool quit_when_shown = false;
    bool quit_on_input = false;
    QString answer = QStringLiteral("yes");
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--home") {
            options.config.home_dir = value;
            ++i;
        } else if (a == "--app-dir") {
            options.config.app_dir = value;
            ++i;
        } else if (a == "--db-port") {
            options.config.db_port = std::stoi(value);
            ++i;
        } else if (a == "--answer") {
            answer = QString::fromUtf8(value);
            ++i;
        } else if (a == "--page") {
            options.first_page = value;
            ++i;
        } else if (a == "--capture") {
            options.update_capture = fake_update_capture(value);
            ++i;
        } else if (a == "--quit-when-shown") {
            quit_when_shown = true;
        } else if (a == "--quit-on-input") {
            quit_on_input = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }

    // Answers every box as a user would, after noting what it said and over what.
    std::set<MessageBox*> answered;
    QTimer boxes;
    boxes.setInterval(20);
    QObject::connect(&boxes, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<MessageBox*>(w);
            if (!box || !box->isVisible() || !answered.insert(box).second) continue;
            QWidget* owner = box->parentWidget();
            say(QStringLiteral("BOX\t%1\t%2\t%3\t%4")
                    .arg(owner ? owner->objectName() : QStringLiteral("-"),
                         owner && owner->isVisible() ? QStringLiteral("1") : QStringLiteral("0"),
                         box->windowTitle(), box->message()));
            if (auto* ok = box->findChild<QPushButton*>(QStringLiteral("ok"))) {
                QMetaObject::invokeMethod(ok, &QPushButton::click, Qt::QueuedConnection);
            } else if (answer == QStringLiteral("close")) {
                QMetaObject::invokeMethod(
                    box, [box] { box->QWidget::close(); }, Qt::QueuedConnection);
            } else if (auto* button = box->findChild<QPushButton*>(answer)) {
                QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
            }
        }
    });
    boxes.start();

    // The splash window's text as it changes: each time it is painted (a text shown only
    // while the thread is busy is painted, never waited on), and on a timer besides.
    QString splash_text;
    const auto note_splash = [&](QLabel* label) {
        if (label->text() == splash_text) return;
        splash_text = label->text();
        say(QStringLiteral("SPLASH\t%1\t%2").arg(splash_text).arg(monotonic_ms()));
    };
    QTimer splashes;
    splashes.setInterval(20);
    QObject::connect(&splashes, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* splash = qobject_cast<SplashScreen*>(w);
            auto* label = splash ? splash->findChild<QLabel*>(QStringLiteral("label")) : nullptr;
            if (label && splash->isVisible()) note_splash(label);
        }
    });
    splashes.start();
    SplashPaints paints(note_splash);
    qt.installEventFilter(&paints);

    QPointer<App> shown;
    QSocketNotifier input(0, QSocketNotifier::Read);
    input.setEnabled(quit_on_input);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        input.setEnabled(false);
        if (shown) shown->close();
    });

    options.on_window = [&](App& app) {
        shown = &app;
        say(QStringLiteral("WINDOW\t%1\t%2\t%3\t%4\t%5")
                .arg(app.windowTitle(), app.isVisible() ? QStringLiteral("1") : QStringLiteral("0"))
                .arg(clock.elapsed())
                .arg(monotonic_ms())
                .arg(QString::fromStdString(app.selected_frame())));
        if (quit_when_shown) QTimer::singleShot(0, &app, [&app] { app.close(); });
    };
    options.on_settings_window = [&](QWidget& window) {
        auto* hosts = window.findChild<QLabel*>(QStringLiteral("archive_hosts"));
        say(QStringLiteral("SETTINGS\t%1\t%2\t%3")
                .arg(window.windowTitle(),
                     window.isVisible() ? QStringLiteral("1") : QStringLiteral("0"),
                     hosts ? hosts->text() : QStringLiteral("-")));
        if (quit_when_shown) QTimer::singleShot(0, &window, [&window] { window.close(); });
    };
    const int status = run_app(options);
    say(QStringLiteral("EXIT\t%1\t%2").arg(status).arg(monotonic_ms()));
    return status;
}

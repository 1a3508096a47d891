// A stand-in for the desktop's notification service, for the tests: registers
// org.freedesktop.Notifications on the bus at the address it is given, writes "READY" once it
// has the name, and one JSON line per Notify call it receives. A line "click N" on standard
// input clicks notification N (its default action, then its close); "close N" dismisses it.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QVariantMap>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Points to the connection that lives in main, which sets it before the service is registered.
QDBusConnection* g_bus = nullptr;

// Flushed after each line, because output to a pipe is otherwise held in a buffer and a test
// waiting for the line would not see it.
void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The C++ types of the arguments decide the D-Bus signature: {id, 2u} goes out as two unsigned
// integers, so the reason codes must keep their u suffix.
void emit_signal(const char* name, const QVariantList& args) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QString::fromLatin1(name));
    signal.setArguments(args);
    g_bus->send(signal);
}

}  // namespace

class Service : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public slots:
    // Each call gets a fresh id, counted from 1. replaces_id is reported but not acted on: a
    // second call that replaces notification 1 still returns 2.
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout) {
        const uint id = ++_last;
        QJsonObject hint_object;
        for (auto it = hints.begin(); it != hints.end(); ++it)
            hint_object.insert(it.key(), QJsonValue::fromVariant(it.value()));
        // The unsigned ids are widened to qint64 because QJsonValue has no constructor for uint,
        // and the conversion would be ambiguous.
        const QJsonObject call{{QStringLiteral("id"), static_cast<qint64>(id)},
                               {QStringLiteral("app_name"), app_name},
                               {QStringLiteral("replaces_id"), static_cast<qint64>(replaces_id)},
                               {QStringLiteral("app_icon"), app_icon},
                               {QStringLiteral("summary"), summary},
                               {QStringLiteral("body"), body},
                               {QStringLiteral("actions"), QJsonArray::fromStringList(actions)},
                               {QStringLiteral("hints"), hint_object},
                               {QStringLiteral("expire_timeout"), expire_timeout}};
        say(QJsonDocument(call).toJson(QJsonDocument::Compact));
        return id;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    // Reason 3 is the notification standard's code for a close requested by this call; 2 means
    // that the user dismissed it.
    void CloseNotification(uint id) { emit_signal("NotificationClosed", {id, 3u}); }

private:
    uint _last = 0;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: qb_notification_standin BUS_ADDRESS\n", stderr);
        return 2;
    }
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("standin"));
    g_bus = &bus;
    Service service;
    // The checks run in order and stop at the first failure. The object is registered before the
    // name, so a client that sees the name finds the object already there.
    if (!bus.isConnected() ||
        !bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "cannot serve on %s\n", argv[1]);
        return 1;
    }
    say("READY");
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input or a read error ends the program, so a test can stop it by closing the
        // pipe.
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        // A read may bring part of a line or several lines. Whole lines are taken off the front
        // and the rest waits: "click 1\nclo" clicks notification 1 and leaves "clo" for the next
        // read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::size_t space = line.find(' ');
            // For "click 7" the space is at 5, so the number is read from position 6; a line
            // without a space gets id 0.
            const uint id = space == std::string::npos ? 0 : std::stoul(line.substr(space + 1));
            if (line.starts_with("click ")) {
                // The action goes out before the close, so a client that forgets a notification
                // once it is closed still gets the click.
                emit_signal("ActionInvoked", {id, QStringLiteral("default")});
                emit_signal("NotificationClosed", {id, 2u});
            } else if (line.starts_with("close ")) {
                emit_signal("NotificationClosed", {id, 2u});
            }
        }
    });
    return app.exec();
}

#include "notification_standin.moc"

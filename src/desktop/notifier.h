#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <set>

// Desktop notifications through the freedesktop notification service on the session bus.
// Where no bus or no service answers, nothing is shown and nothing fails.

struct Notice {
    QString summary;
    QString body;
    // Offers the default action, a click on the notification.
    bool clickable = false;
};

// "墨舟: 3个星球新增25条, 更新4条": `groups` that brought something, with their topics.
Notice update_notice(int groups, std::int64_t added, std::int64_t updated);
// The run that found the login expired.
Notice login_expired_notice();

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    // `bus`: the session bus in the program; tests give a private one.
    explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);

    // Sends the notice without waiting; `sent` runs later on this object's thread with the
    // service's id for it, 0 when nothing answered within a few seconds.
    void send(const Notice& notice, std::function<void(uint)> sent = {});

signals:
    // The user clicked a notification of ours that offered it.
    void clicked(uint id);
    // A notification of ours has gone (expired, dismissed or clicked).
    void closed(uint id);

private slots:
    void _on_action(uint id, const QString& key);
    void _on_closed(uint id, uint reason);

private:
    QDBusConnection _bus;
    std::set<uint> _ours;
};

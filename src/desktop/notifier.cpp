/*
 * Builds the program's two notices and sends them over the session bus as asynchronous Notify
 * calls. The id in a successful answer is kept in _ours, and the ActionInvoked and
 * NotificationClosed signals are matched against that set, so clicked and closed are emitted only
 * for notices this object sent. A missing or failing service ends in a log line and an id of 0 for
 * the callback.
 */
#include "desktop/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>

#include "core/config.h"
#include "core/log.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A service that takes longer than this is taken for none: the notice is only a courtesy.
constexpr int kAnswerMs = 5000;

std::shared_ptr<spdlog::logger> logger() { return get_logger("notifier"); }

QString app_name() { return QString::fromStdString(config().app_name); }

}  // namespace

Notice update_notice(int groups, std::int64_t added, std::int64_t updated) {
    Notice notice;
    notice.summary = QStringLiteral("%1: %2个星球新增%3条, 更新%4条")
                         .arg(app_name())
                         .arg(groups)
                         .arg(added)
                         .arg(updated);
    notice.body = QStringLiteral("点击查看最新的帖子");
    notice.clickable = true;
    return notice;
}

Notice login_expired_notice() {
    Notice notice;
    notice.summary = app_name() + QStringLiteral(": 登录已失效");
    notice.body = QStringLiteral("登录已失效, 请打开墨舟登录一次");
    notice.clickable = true;
    return notice;
}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), _bus(std::move(bus)) {
    if (!_bus.isConnected()) return;
    _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(_on_action(uint, QString)));
    _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(_on_closed(uint, uint)));
}

void DesktopNotifier::send(const Notice& notice, std::function<void(uint)> sent) {
    if (!_bus.isConnected()) {
        // With no bus the callback runs right here, before send returns, not from the event loop.
        logger()->info("没有桌面会话总线, 不发送通知: {}", notice.summary.toStdString());
        if (sent) sent(0);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QStringList actions;
    if (notice.clickable) actions << QStringLiteral("default") << QStringLiteral("打开墨舟");
    QVariantMap hints;
    // Lets the desktop show the program's name and icon with the notice.
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quillbrook"));
    // The argument types make up the D-Bus signature, hence the explicit uint and int. The 0 asks
    // for a new notice rather than replacing one, and -1 leaves its lifetime to the service.
    call << app_name() << uint(0) << QStringLiteral("quillbrook") << notice.summary << notice.body
         << actions << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, kAnswerMs), this);
    // With this object as the context, the callback is dropped when the notifier is destroyed
    // first; the watcher, its child, goes with it.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, sent = std::move(sent),
             summary = notice.summary](QDBusPendingCallWatcher*) {
                // The watcher is still emitting this signal, so it may only be deleted once
                // control is back in the event loop.
                watcher->deleteLater();
                const QDBusPendingReply<uint> reply = *watcher;
                uint id = 0;
                if (reply.isError()) {
                    logger()->info("桌面通知未发出 ({}): {}", reply.error().name().toStdString(),
                                   summary.toStdString());
                } else {
                    id = reply.value();
                    _ours.insert(id);
                    logger()->info("已发送桌面通知: {}", summary.toStdString());
                }
                if (sent) sent(id);
            });
}

void DesktopNotifier::_on_action(uint id, const QString& key) {
    if (!_ours.contains(id) || key != QStringLiteral("default")) return;
    emit clicked(id);
}

void DesktopNotifier::_on_closed(uint id, uint) {
    // Erasing doubles as the ownership test: a foreign id, or a second signal for the same one,
    // erases nothing and stops here.
    if (!_ours.erase(id)) return;
    emit closed(id);
}

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QJsonArray>
#include <QTemporaryDir>

#include <optional>

#include "desktop/notifier.h"
#include "eventually.h"
#include "private_bus.h"
#include "temp_home.h"

namespace {

// What `send` reported, once it has.
std::optional<uint> sent_id(DesktopNotifier& notifier, const Notice& notice) {
    std::optional<uint> id;
    notifier.send(notice, [&id](uint given) { id = given; });
    // The wait's own result is dropped: if it gives up, id stays empty, which callers can tell
    // from a reported id of 0.
    eventually_with_events([&] { return id.has_value(); });
    return id;
}

class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override { _home.make_config(); }
    TempHome _home;
};

TEST_F(NotifierTest, AnUpdateNoticeReachesTheServiceAndOnlyOurClickComesBack) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    NotificationStandin service(QStringLiteral(QB_NOTIFICATION_STANDIN), bus.address());
    ASSERT_TRUE(service.ready());
    DesktopNotifier notifier(QDBusConnection::connectToBus(bus.address(), QStringLiteral("ours")));
    std::vector<uint> clicked;
    QObject::connect(&notifier, &DesktopNotifier::clicked, [&](uint id) { clicked.push_back(id); });

    const std::optional<uint> id = sent_id(notifier, update_notice(3, 25, 4));
    ASSERT_TRUE(id.has_value());
    ASSERT_NE(*id, 0u);
    const std::optional<QJsonObject> call = service.next_call();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ((*call)[QStringLiteral("summary")].toString(),
              QStringLiteral("墨舟: 3个星球新增25条, 更新4条"));
    EXPECT_EQ((*call)[QStringLiteral("app_name")].toString(), QStringLiteral("墨舟"));
    EXPECT_EQ((*call)[QStringLiteral("id")].toInteger(), *id);
    EXPECT_TRUE((*call)[QStringLiteral("actions")].toArray().contains(QStringLiteral("default")));
    EXPECT_EQ((*call)[QStringLiteral("hints")][QStringLiteral("desktop-entry")].toString(),
              QStringLiteral("quillbrook"));

    // A notice that offers no click, and another program's click, are not ours to follow.
    Notice plain = login_expired_notice();
    plain.clickable = false;
    const std::optional<uint> plain_id = sent_id(notifier, plain);
    ASSERT_TRUE(plain_id.has_value());
    const std::optional<QJsonObject> plain_call = service.next_call();
    ASSERT_TRUE(plain_call.has_value());
    EXPECT_EQ((*plain_call)[QStringLiteral("body")].toString(),
              QStringLiteral("登录已失效, 请打开墨舟登录一次"));
    EXPECT_TRUE((*plain_call)[QStringLiteral("actions")].toArray().isEmpty());
    // The foreign click goes first. Once the second click has arrived, a wrongly accepted first
    // one would already stand before it in the list, so the comparison below shows it was ignored
    // without waiting for something not to happen.
    service.click(*id + 100);
    service.click(*id);
    EXPECT_TRUE(eventually_with_events([&] { return !clicked.empty(); }));
    EXPECT_EQ(clicked, std::vector<uint>{*id});
}

TEST_F(NotifierTest, WithoutAServiceOrABusNothingIsShownAndNothingFails) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    const std::vector<std::pair<const char*, QString>> cases{
        {"a bus without the service", bus.address()},
        {"no bus at all", QStringLiteral("unix:path=/nonexistent/quillbrook-test-bus")},
    };
    int n = 0;
    for (const auto& [what, address] : cases) {
        SCOPED_TRACE(what);
        // Qt keeps connections by name, and a name in use returns the existing connection whatever
        // the address. The counter gives bus1 and bus2, so the second case really tries its own
        // address.
        DesktopNotifier notifier(
            QDBusConnection::connectToBus(address, QStringLiteral("bus%1").arg(++n)));
        EXPECT_EQ(sent_id(notifier, update_notice(1, 1, 0)), std::optional<uint>(0u));
    }
}

}  // namespace

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/application.h"
#include "platform/gui/launcher_badge.h"

namespace {

// What a dock hears: the Update signals on the session bus.
class Listener : public QObject {
    Q_OBJECT
public:
    struct Update {
        QString app;
        qint64 count;
        bool visible;
    };
    std::vector<Update> updates;

public slots:
    void onUpdate(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() != 2) {
            return;
        }
        const QVariantMap properties = qdbus_cast<QVariantMap>(args[1]);
        updates.push_back({args[0].toString(), properties.value("count").toLongLong(),
                           properties.value("count-visible").toBool()});
    }
};

TEST(LauncherBadge, CountsReachTheSessionBus) {
    if (!::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "no private session bus (run under dbus-run-session)";
    }
    static int argc = 1;
    static char name[] = "badge_test";
    static char* argv[] = {name, nullptr};
    qelp::Application app(argc, argv);
    Listener listener;
    ASSERT_TRUE(QDBusConnection::sessionBus().connect(QString(), QString(),
                                                      "com.canonical.Unity.LauncherEntry", "Update",
                                                      &listener, SLOT(onUpdate(QDBusMessage))));
    const std::optional<std::string> labels[] = {std::string("2"), std::nullopt, std::string("x")};
    for (const auto& label : labels) {
        qelp::setBadgeLabel(label);
    }
    ASSERT_TRUE(app.runUntil([&] { return listener.updates.size() == 3; }, 20000));
    // Qt does not keep the order of a connection's own signals as they come back to it: the three
    // updates are checked as a set.
    int shown = 0;
    for (const auto& update : listener.updates) {
        EXPECT_EQ(update.app, "application://qelclient.desktop");
        if (update.visible) {
            ++shown;
            EXPECT_EQ(update.count, 2);
        }
    }
    EXPECT_EQ(shown, 1); // "2"; the cleared label and the one that is not a number show no count
}

} // namespace

#include "badge_test.moc"

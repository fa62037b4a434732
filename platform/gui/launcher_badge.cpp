#include "platform/gui/launcher_badge.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <cstdlib>

namespace qelp {

namespace {
std::optional<std::string>& lastLabel() {
    static std::optional<std::string> label;
    return label;
}
} // namespace

std::optional<std::string> badgeLabel() {
    return lastLabel();
}

void setBadgeLabel(const std::optional<std::string>& label, const std::string& desktopEntry) {
    lastLabel() = label;
    // A desktop with a dock has a session bus in the environment; without one there is nobody to
    // tell, and no D-Bus connection (with its thread) is made.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    qint64 count = 0;
    bool visible = false;
    if (label && !label->empty()) {
        char* end = nullptr;
        const long long n = std::strtoll(label->c_str(), &end, 10);
        if (end && *end == '\0') {
            count = n;
            visible = true;
        }
    }
    QDBusMessage signal =
        QDBusMessage::createSignal("/qelclient", "com.canonical.Unity.LauncherEntry", "Update");
    QVariantMap properties;
    properties.insert("count", QVariant::fromValue(count));
    properties.insert("count-visible", visible);
    signal << QString::fromStdString("application://" + desktopEntry) << properties;
    bus.send(signal);
}

} // namespace qelp

/*
 * Connects the discovery client to the rest of the application. The client's events arrive in
 * QELCNetBrowserEventCallback on the client's threads, are logged, have their records turned into
 * dictionaries and go out as notifications; in the other direction, start, stop, refresh and
 * getServers call the client. The C-style functions reach the browser through g_target, which the
 * constructor sets, so they report failure or nothing until sharedNetBrowser has run once. destroy
 * ends both directions for good.
 */
#include "client/windows/discovery/net_browser.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/qel_core.h"
#include "platform/base/format.h"

namespace {

using qelp::Value;

// The event target: the object of every notification and of the C functions.
std::atomic<QELCNetBrowser*> g_target{nullptr};

template <typename... Args> void Log(int flags, int code, const char* format, Args... args) {
    QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, flags, code, format, args...);
}

void Info(const char* text) {
    Log(QEL_LOG_INFO, 0, "%s", text);
}

// The halves are printed as separate decimals: 0x0001000A gives "1.10".
std::string Version(uint32_t pver) {
    return std::to_string(pver >> 16) + "." + std::to_string(pver & 0xFFFF);
}

// The integer reading of a value as the dictionaries' readers take it: a number, or the leading
// decimal of a string; 0 otherwise.
int64_t IntegerValue(const Value* v) {
    if (!v) return 0;
    if (v->kind() == Value::Kind::String) return std::strtoll(v->text().c_str(), nullptr, 10);
    return v->toInt();
}

// False when the address is missing, not a string or not dotted IPv4; out is then not to be read.
bool Ipv4(const Value& server, in_addr& out) {
    const Value* addr = server.find("addr");
    return addr && addr->kind() == Value::Kind::String && inet_pton(AF_INET, addr->text().c_str(), &out) == 1;
}

} // namespace

std::optional<std::string> stringWithQELNBString(const char* field, size_t width) {
    if (!field) return std::nullopt;
    const size_t n = strnlen(field, width);
    if (!qelp::isValidUtf8(field, n)) return std::nullopt;
    return std::string(field, n);
}

QELCNetBrowser& QELCNetBrowser::sharedNetBrowser() {
    // Never freed: the client may still call the browser's callback while the process exits.
    static QELCNetBrowser* const instance = new QELCNetBrowser;
    return *instance;
}

QELCNetBrowser::QELCNetBrowser() {
    // The centre is made before the client, so that it outlives the client at exit, when the
    // client's stop still posts its last event.
    qelp::NotificationCenter::defaultCenter();
    // Set before the callback is registered, so that the first event already finds its sender.
    g_target = this;
    Info("***************************");
    QELNBClientAddCallback(&QELCNetBrowserEventCallback, nullptr);
    Info("Service is started.");
}

Value QELCNetBrowser::serverItem(const _HQEL_NBSITEM* item) {
    if (!item) return {};
    const _HQEL_NBINF& info = item->info;
    const auto name = stringWithQELNBString(info.name, sizeof info.name);
    const auto desc = stringWithQELNBString(info.desc, sizeof info.desc);
    // One unreadable text rejects the whole item, so a dictionary that exists has both strings.
    if (!name || !desc) return {};
    Value d = Value::dictionary();
    d.set("id", item->id);
    d.set("type", int(info.type));
    d.set("addr", item->addr);
    d.set("name", *name);
    d.set("desc", *desc);
    d.set("sver", std::to_string(info.sver[0]) + "." + std::to_string(info.sver[1]) + "." +
                      std::to_string(info.sver[2]) + "." + std::to_string(info.sver[3]));
    d.set("qel_pver", Version(info._qel.pver));
    // Signed, as "%d" prints it.
    d.set("qel_port", std::to_string(int32_t(info._qel.port)));
    if (info.type == 1) {
        d.set("cmax", int(info.cmax));
        d.set("qel_ccnt", int(info._qel.ccnt));
        d.set("qel_stat", int(info._qel.stat));
        d.set("rdp_pver", Version(info._rdp.pver));
        d.set("rdp_port", std::to_string(int32_t(info._rdp.port)));
        d.set("rdp_ccnt", int(info._rdp.ccnt));
        d.set("rdp_stat", int(info._rdp.stat));
    } else {
        // For other types the service counts as available: isQELServer is then true, and
        // isRDPServer false because rdp_stat is absent.
        d.set("qel_stat", 1);
    }
    return d;
}

Value QELCNetBrowser::getServersList(const QELNBServerList* list) {
    if (!list) return {};
    Value items = Value::array();
    for (const _HQEL_NBSITEM& item : *list) {
        // Lost servers can still be in the client's list. If all are skipped the result is a
        // dictionary with empty items, not None.
        if (item.state == qelnb::kLost) continue;
        Value server = serverItem(&item);
        if (!server.isNone()) items.append(std::move(server));
    }
    Value d = Value::dictionary();
    d.set("QELNBServers", "1.0");
    d.set("items", std::move(items));
    return d;
}

Value QELCNetBrowser::getServerItem(const _HQEL_NBSITEM* item) {
    Value server = serverItem(item);
    if (server.isNone()) return {};
    Value d = Value::dictionary();
    d.set("QELNBServer", "1.0");
    // An array of one, so that observers read items the same way as in the full list.
    d.set("items", Value(Value::Array{std::move(server)}));
    return d;
}

bool QELCNetBrowser::isStarted() {
    return !isDestroyed() && QELNBClientIsStarted();
}

// The client's answer isn't passed on: true means only that the browser is alive, and isStarted
// tells whether the client runs.
bool QELCNetBrowser::start() {
    if (isDestroyed()) return false;
    QELNBClientStart(nullptr, 0, 0, 0);
    return true;
}

bool QELCNetBrowser::stop() {
    if (isDestroyed()) return false;
    QELNBClientStop();
    return true;
}

bool QELCNetBrowser::refresh(bool clear) {
    return !isDestroyed() && QELNBClientRefresh(clear ? 1 : 0) != 0;
}

Value QELCNetBrowser::getServers() {
    if (!isStarted()) return {};
    QELNBServerList* list = QELNBClientLockServers();
    // Conversion reads the client's own records, so it has to finish before the unlock.
    Value result = getServersList(list);
    QELNBClientUnlockServers(list);
    return result;
}

void QELCNetBrowser::onStop() {
    Info("Stopping the service.");
    destroy();
}

void QELCNetBrowser::destroy() {
    // exchange lets one caller through even if two threads arrive together. The flag is raised
    // before the client stops, so events fired by that stop are answered with 0 and not posted.
    if (m_destroyed.exchange(true)) return;
    QELNBClientStop();
    QELNBClientRemoveCallback(&QELCNetBrowserEventCallback, nullptr);
    qelp::NotificationCenter::defaultCenter().removeObserver(this);
    Info("Service is stopped.");
}

void QELCNetBrowser::processNotifications(const qelp::Notification& notification) {
    if (notification.name != kQELNBEventNotification) return;
    const Value* id = notification.userInfo.find("eventID");
    onNBEvent(int(id ? id->toInt() : 0), notification.userInfo.find("eventData"));
}

void QELCNetBrowser::onNBEvent(int event, const Value* data) {
    // The browser observes its own events only to accept them; the workspace acts on them.
}

// Answers 0 once the browser is destroyed, else 1. The switch only logs; known and unknown events
// alike go on to the post at the end.
int QELCNetBrowserEventCallback(uint32_t event, void* data, void* context) {
    QELCNetBrowser* target = g_target.load();
    if (target && target->isDestroyed()) return 0;
    switch (event) {
    case qelnb::kClientStarted:
        Info("Net-Browser client started.");
        break;
    case qelnb::kClientStopped:
        Info("Net-Browser client stopped.");
        break;
    case qelnb::kClientRestarted:
        Info("Net-Browser client restarted.");
        break;
    case qelnb::kClientError:
        // The text is an argument, never the format.
        Log(QEL_LOG_ERROR, -1, "Net-Browser error: %s", data ? static_cast<const char*>(data) : "Unknown");
        break;
    case qelnb::kClientRefresh:
    case qelnb::kListChanged:
    case qelnb::kRetInfoReceived:
    case qelnb::kIAmHereReceived:
    case qelnb::kIAmLostReceived:
    case qelnb::kPeriodTick:
        break;
    default:
        Log(QEL_LOG_WARNING, -1, "Net-Browser unknown event %u (%s)", event, data ? "has data" : "no data");
        break;
    }
    Value userInfo = Value::dictionary();
    userInfo.set("eventID", Value(unsigned(event)));
    if (data) {
        Value eventData;
        // The event decides what data points to, so the cast must match it. The range test relies
        // on the RETINFO, IAMHERE and IAMLOST codes being consecutive. Data of other events, such
        // as an error text, isn't forwarded.
        if (event == qelnb::kListChanged)
            eventData = QELCNetBrowser::getServersList(static_cast<const QELNBServerList*>(data));
        else if (event >= qelnb::kRetInfoReceived && event <= qelnb::kIAmLostReceived)
            eventData = QELCNetBrowser::getServerItem(static_cast<const _HQEL_NBSITEM*>(data));
        // An item that doesn't convert still yields the event, with eventID alone.
        if (!eventData.isNone()) userInfo.set("eventData", std::move(eventData));
    }
    qelp::NotificationCenter::defaultCenter().post(kQELNBEventNotification, target, std::move(userInfo));
    return 1;
}

// Only bit 0 counts: a status of 3 is true, 2 is false, and a missing entry reads as 0.
bool isQELServer(const qelp::Value& server) {
    return IntegerValue(server.find("qel_stat")) & 1;
}
bool isRDPServer(const qelp::Value& server) {
    return IntegerValue(server.find("rdp_stat")) & 1;
}
bool isActiveServer(const qelp::Value& server) {
    return isQELServer(server) || isRDPServer(server);
}

// Compares parsed addresses, leaving name and port aside; without a valid address a server isn't
// equal even to itself.
bool isEqualToServer(const qelp::Value& server, const qelp::Value& other) {
    in_addr a, b;
    return Ipv4(server, a) && Ipv4(other, b) && a.s_addr == b.s_addr;
}

char QELNetBrowserIsStarted() {
    QELCNetBrowser* t = g_target.load();
    return t && t->isStarted() ? 1 : 0;
}
// Here 0 is success and 1 failure, the reverse of the bool methods and of QELNetBrowserIsStarted.
int QELNetBrowserStart() {
    QELCNetBrowser* t = g_target.load();
    return t && t->start() ? 0 : 1;
}
int QELNetBrowserStop() {
    QELCNetBrowser* t = g_target.load();
    return t && t->stop() ? 0 : 1;
}
int QELNetBrowserRefresh(char clear) {
    QELCNetBrowser* t = g_target.load();
    return t && t->refresh(clear != 0) ? 0 : 1;
}
qelp::Value QELNetBrowserGetServers() {
    QELCNetBrowser* t = g_target.load();
    return t ? t->getServers() : qelp::Value();
}
// No mutex is taken: 0 tells that a browser exists and isn't destroyed, and the lock count below
// stays 0.
int QELNetBrowserLock() {
    QELCNetBrowser* t = g_target.load();
    return t && t->lock() ? 0 : int(0x80000008u);
}
int QELNetBrowserUnlock() {
    QELCNetBrowser* t = g_target.load();
    return t && t->unlock() ? 0 : int(0x80000008u);
}
int QELNetBrowserGetLockCount() {
    return 0;
}

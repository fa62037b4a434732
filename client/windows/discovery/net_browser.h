#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "client/windows/discovery/nb_client.h"
#include "platform/base/notification_center.h"
#include "platform/base/property_list.h"

// Posted on the discovery client's threads for every client event: sender = the browser,
// userInfo = {"eventID": the event, "eventData": the list (event 5) or the one server (6 to 8)}.
// Observers run on those threads while the client's locks are held: they must hand their work to
// another thread and never wait for one.
constexpr const char* kQELNBEventNotification = "QELCLN_NBEventNotification";

// The application's side of LAN discovery: starts and stops the process's discovery client, turns
// its server records into property-list dictionaries and its events into notifications. One
// instance per process, never freed. A dictionary that can't be built is a None value.
class QELCNetBrowser {
public:
    static QELCNetBrowser& sharedNetBrowser();

    // The server dictionary of one item; None for NULL or a name or description that is not UTF-8.
    static qelp::Value serverItem(const _HQEL_NBSITEM* item);
    // {"QELNBServers": "1.0", "items": [...]}: every item that is not lost and converts.
    static qelp::Value getServersList(const QELNBServerList* list);
    // {"QELNBServer": "1.0", "items": [the item]}, None when the item does not convert.
    static qelp::Value getServerItem(const _HQEL_NBSITEM* item);

    bool isStarted();
    // Any address, the client ports 4074-4084 and the server port 4073; true unless destroyed.
    bool start();
    bool stop();
    bool refresh(bool clear);
    // The list dictionary while the client runs, else None.
    qelp::Value getServers();
    // The form that takes a sender: it fills nothing and answers false.
    bool getServers(const void* sender) { return (void)sender, false; }
    bool lock() { return !isDestroyed(); }
    bool unlock() { return !isDestroyed(); }
    int getLockCount() { return 0; }
    bool isDestroyed() const { return m_destroyed.load(); }
    void onStop();
    // Stops the client and leaves it: afterwards every operation answers false or None and the
    // client's events are no longer posted. Only the first call acts.
    void destroy();
    void processNotifications(const qelp::Notification& notification);
    void onNBEvent(int event, const qelp::Value* data);

private:
    QELCNetBrowser();
    ~QELCNetBrowser() = delete;

    std::atomic<bool> m_destroyed{false};
};

// The client callback of the browser: logs the event and posts the notification.
int QELCNetBrowserEventCallback(uint32_t event, void* data, void* context);

// Text of a fixed-width field: up to its first NUL or its width, and None unless valid UTF-8.
std::optional<std::string> stringWithQELNBString(const char* field, size_t width);

bool isQELServer(const qelp::Value& server);
bool isRDPServer(const qelp::Value& server);
bool isActiveServer(const qelp::Value& server);
// Both "addr" values are IPv4 addresses and the same one.
bool isEqualToServer(const qelp::Value& server, const qelp::Value& other);

char QELNetBrowserIsStarted();
int QELNetBrowserStart();
int QELNetBrowserStop();
int QELNetBrowserRefresh(char clear);
qelp::Value QELNetBrowserGetServers();
int QELNetBrowserLock();
int QELNetBrowserUnlock();
int QELNetBrowserGetLockCount();

// A loadable module that posts and observes through the platform library's notification centre,
// built twice under two names, to show that separately loaded modules share one centre.
#include <atomic>
#include <mutex>
#include <string>

#include "platform/base/notification_center.h"

#ifndef MODULE_NAME
#error "MODULE_NAME must name the module"
#endif

namespace {
std::mutex g_mutex;
int g_count = 0;
std::string g_lastFrom;
int g_tag; // its address identifies this module as observer and sender
} // namespace

extern "C" __attribute__((visibility("default"))) const void* module_center() {
    return &qelp::NotificationCenter::defaultCenter();
}

extern "C" __attribute__((visibility("default"))) void module_observe(const char* name) {
    qelp::NotificationCenter::defaultCenter().addObserver(
        &g_tag, name, nullptr, [](const qelp::Notification& n) {
            std::lock_guard<std::mutex> lock(g_mutex);
            ++g_count;
            if (const qelp::Value* from = n.userInfo.find("from")) {
                g_lastFrom = from->text();
            }
        });
}

extern "C" __attribute__((visibility("default"))) void module_post(const char* name) {
    qelp::Value info = qelp::Value::dictionary();
    info.set("from", MODULE_NAME);
    qelp::NotificationCenter::defaultCenter().post(name, &g_tag, info);
}

extern "C" __attribute__((visibility("default"))) int module_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_count;
}

extern "C" __attribute__((visibility("default"))) const char* module_last_from() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lastFrom.c_str();
}

extern "C" __attribute__((visibility("default"))) void module_stop() {
    qelp::NotificationCenter::defaultCenter().removeObserver(&g_tag);
}

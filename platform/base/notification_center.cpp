#include "platform/base/notification_center.h"

#include <algorithm>

namespace qelp {

struct NotificationCenter::Registration {
    std::uint64_t token;
    const void* observer;
    std::string name;
    const void* sender;
    NotificationHandler handler;
    bool active = true; // under the centre's lock
    int running = 0;    // calls in progress, on any thread; under the centre's lock
};

namespace {

// The registrations whose handlers run on this thread right now, innermost last.
thread_local std::vector<const NotificationCenter::Registration*> t_running;

} // namespace

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: plug-ins may post or remove observers while the process exits.
    static auto* center = new NotificationCenter();
    return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

std::uint64_t NotificationCenter::addObserver(const void* observer, std::string name, const void* sender,
                                              NotificationHandler handler) {
    if (!handler) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto reg = std::make_shared<Registration>();
    reg->token = m_nextToken++;
    reg->observer = observer;
    reg->name = std::move(name);
    reg->sender = sender;
    reg->handler = std::move(handler);
    m_registrations.push_back(reg);
    return reg->token;
}

template <class Match> void NotificationCenter::removeWhere(Match match) {
    std::vector<std::shared_ptr<Registration>> removed;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (auto it = m_registrations.begin(); it != m_registrations.end();) {
        if (match(**it)) {
            (*it)->active = false;
            removed.push_back(std::move(*it));
            it = m_registrations.erase(it);
        } else {
            ++it;
        }
    }
    // Wait for calls on other threads; the calls of this thread are our callers and go on.
    for (const auto& reg : removed) {
        const auto own = std::count(t_running.begin(), t_running.end(), reg.get());
        m_idle.wait(lock, [&] { return reg->running <= own; });
    }
    lock.unlock();
    // Handlers (and what they hold) are destroyed outside the lock; a running one lives on in the
    // caller's copy until its call returns.
}

void NotificationCenter::removeObserver(std::uint64_t token) {
    removeWhere([token](const Registration& r) { return r.token == token; });
}

void NotificationCenter::removeObserver(const void* observer) {
    removeWhere([observer](const Registration& r) { return r.observer == observer; });
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name, const void* sender) {
    removeWhere([&](const Registration& r) {
        return r.observer == observer && (name.empty() || r.name == name) && (!sender || r.sender == sender);
    });
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& reg : m_registrations) {
            if ((reg->name.empty() || reg->name == notification.name) &&
                (!reg->sender || reg->sender == notification.sender)) {
                matching.push_back(reg);
            }
        }
    }
    for (const auto& reg : matching) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Removed by an earlier handler of this post, or by another thread meanwhile.
            if (!reg->active) {
                continue;
            }
            ++reg->running;
        }
        t_running.push_back(reg.get());
        struct Done {
            NotificationCenter* center;
            Registration* reg;
            ~Done() {
                t_running.pop_back();
                std::lock_guard<std::mutex> lock(center->m_mutex);
                --reg->running;
                center->m_idle.notify_all();
            }
        } done{this, reg.get()};
        reg->handler(notification);
    }
}

void NotificationCenter::post(std::string name, const void* sender, Value userInfo) {
    post(Notification{std::move(name), sender, std::move(userInfo)});
}

} // namespace qelp

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/api.h"
#include "platform/base/property_list.h"

namespace qelp {

struct Notification {
    std::string name;
    const void* sender = nullptr; // identity only, never dereferenced by the centre
    Value userInfo;
};

using NotificationHandler = std::function<void(const Notification&)>;

// The process-wide notification centre: observers register for a name (empty: every name) and a
// sender (null: any sender); post() calls the matching observers at once, on the posting thread,
// in the order they registered. It lives in the shared platform library, so the program and every
// plug-in see the same centre. It is never exposed outside the process.
class QEL_PLATFORM_API NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // observer is the key by which removeObserver() finds the registration; it is not dereferenced.
    // Returns a token that names this one registration.
    std::uint64_t addObserver(const void* observer, std::string name, const void* sender,
                              NotificationHandler handler);

    // Once one of these returns, the removed handlers are not called again, and a call that was
    // running on another thread has finished (one running on the calling thread, which is removing
    // itself, goes on).
    void removeObserver(std::uint64_t token);
    void removeObserver(const void* observer); // every registration of the observer
    void removeObserver(const void* observer, const std::string& name, const void* sender = nullptr);

    void post(const Notification& notification);
    void post(std::string name, const void* sender, Value userInfo = {});

    struct Registration;

private:
    template <class Match> void removeWhere(Match match);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::uint64_t m_nextToken = 1;
    std::vector<std::shared_ptr<Registration>> m_registrations;
};

} // namespace qelp

#pragma once

// What the channel tests share: a log recorder, an event recorder, message builders and bounded
// waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_msg_impl.h"

namespace channel_support {

constexpr uint32_t kCerv = 0x63657276;
constexpr uint32_t kOecl = QELCC("oecl");
constexpr uint32_t kOeer = QELCC("oeer");
constexpr uint32_t kBeds = QELCC("beds");

// Waits up to ms for pred, polling every 5 ms; generous, since it returns once pred holds.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every line logged through the core while it lives, from a log started at that level.
class LogRecorder {
public:
    explicit LogRecorder(int level = 40) {
        QELCommonCoreModule* core = QELCommonCoreModule::Get();
        if (core && core->logStart) core->logStart(nullptr, level, 0);
        {
            std::lock_guard<std::mutex> g(Lock());
            Lines().clear();
        }
        if (core && core->logRegCb) core->logRegCb(&Callback);
    }
    ~LogRecorder() {
        QELCommonCoreModule* core = QELCommonCoreModule::Get();
        if (core && core->logUnregCb) core->logUnregCb(&Callback);
    }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> g(Lock());
        for (const auto& l : Lines())
            if (l == text) return true;
        return false;
    }

private:
    static int Callback(int, int, int, const char*, const char*, const char* text) {
        std::lock_guard<std::mutex> g(Lock());
        Lines().push_back(text ? text : "");
        return 0;
    }
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
};

// A message of that type with one u32 part.
inline QELMsgImpl<>* NewMsg(uint32_t type, uint32_t value) {
    auto* m = new QELMsgImpl<>(type, 0);
    iQELVars* vars = nullptr;
    m->GetVars(&vars);
    vars->Append(new QELVarImpl<iQELVar>(value));
    return m;
}

inline uint32_t TypeOf(iQELMsg* m) {
    uint32_t t = 0;
    m->GetType(&t);
    return t;
}

inline uint32_t ValueOf(iQELMsg* m) {
    iQELVars* vars = nullptr;
    iQELObj* item = nullptr;
    if (m->GetVars(&vars) != 0 || vars->GetAt(&item, 0) != 0) return 0xFFFFFFFF;
    return QELGetVarU32(static_cast<iQELVar*>(item));
}

// Sends the messages through the channel's Send as one list of references; the caller keeps
// (and releases) the messages.
inline QELResult SendAll(iQELChannel* ch, const std::vector<iQELMsg*>& msgs, int32_t queue = 0) {
    QELVarsImpl<iQELVars> list(0);
    for (iQELMsg* m : msgs)
        list.Append(new QELVarImpl<iQELVar>(QELAddressKind::Message, m));
    return ch->Send(&list, queue);
}

inline QELResult SendOne(iQELChannel* ch, uint32_t type, uint32_t value, int32_t queue = 0) {
    QELMsgImpl<>* m = NewMsg(type, value);
    const QELResult r = SendAll(ch, {m}, queue);
    m->Release();
    return r;
}

// Records the events of a bundle: their codes and, for 'cerv', the (type, value) of every
// message of each delivery. A hook, when set, runs inside the event on the raising thread.
class EventRecorder : public QELBundleEventImpl<> {
public:
    struct Delivery {
        std::vector<std::pair<uint32_t, uint32_t>> messages;
    };

    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            codes.push_back(code);
            senders.push_back(sender);
            threads.push_back(std::this_thread::get_id());
            if (code == kCerv) {
                Delivery d;
                uint32_t n = 0;
                if (args) args->GetCount(&n);
                for (uint32_t i = 0; i < n; ++i) {
                    iQELObj* item = nullptr;
                    args->GetAt(&item, i);
                    auto* v = static_cast<iQELVar*>(item);
                    uint32_t kind = 0;
                    v->GetKind(&kind);
                    EXPECT_EQ(kind, 84u);
                    auto* m = static_cast<iQELMsg*>(QELGetVarAddress(v));
                    d.messages.emplace_back(TypeOf(m), ValueOf(m));
                }
                deliveries.push_back(d);
            }
            if (code == kOeer && args) {
                iQELObj* item = nullptr;
                if (args->GetAt(&item, 0) == 0)
                    errorCodes.push_back(int32_t(QELGetVarU32(static_cast<iQELVar*>(item))));
            }
        }
        if (hook) hook(sender, code, args);
        if (code == kBeds) m_destroyed = true;
        return 0;
    }

    // The sender's 'beds' has been handled: the recorder is no longer in use by it.
    bool Destroyed() const { return m_destroyed.load(); }

    std::vector<uint32_t> Codes() {
        std::lock_guard<std::mutex> g(m_lock);
        return codes;
    }
    bool Saw(uint32_t code) {
        std::lock_guard<std::mutex> g(m_lock);
        for (uint32_t c : codes)
            if (c == code) return true;
        return false;
    }
    // Every delivered message, in delivery order.
    std::vector<std::pair<uint32_t, uint32_t>> Received() {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<std::pair<uint32_t, uint32_t>> all;
        for (const auto& d : deliveries)
            all.insert(all.end(), d.messages.begin(), d.messages.end());
        return all;
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> g(m_lock);
        return deliveries;
    }
    size_t ReceivedCount() { return Received().size(); }
    std::vector<iQELBundle*> Senders() {
        std::lock_guard<std::mutex> g(m_lock);
        return senders;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> g(m_lock);
        return threads;
    }
    std::vector<int32_t> ErrorCodes() {
        std::lock_guard<std::mutex> g(m_lock);
        return errorCodes;
    }

    std::function<void(iQELBundle*, uint32_t, iQELVars*)> hook;

private:
    std::vector<uint32_t> codes;
    std::vector<iQELBundle*> senders;
    std::vector<std::thread::id> threads;
    std::vector<Delivery> deliveries;
    std::vector<int32_t> errorCodes;
    std::mutex m_lock;
    std::atomic<bool> m_destroyed{false};
};

// A gate that a test opens; waits on it are bounded.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> g(m_lock);
        m_open = true;
        m_cv.notify_all();
    }
    bool Wait(int ms = 5000) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_open; });
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_open;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = false;
};

} // namespace channel_support

#pragma once

// What the tests of the remote objects share: a host with screens, key states and a clipboard
// the test sets, a window object that records what it is asked, an event recorder and builders
// of value lists.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/iqel_wnd.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/sys_codes.h"
#include "sys/objects/sys_host.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/session_doubles.h"

namespace objects_test {

using session_test::CallLog;
using session_test::SeenCall;
using session_test::SeenValue;

// Records every event it hears; subscribes itself to the applications and desktops that the
// system announces, so that their own events are recorded in the same order.
class Recorder : public QELBundleEventImpl<iQELBundleEvent> {
public:
    CallLog log;
    bool followChildren = true;
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;
    std::vector<uint32_t> Codes() const;
    // Unsubscribes from the system and from every application and desktop it followed, before
    // the recorder goes: a stop of the system on another thread (the server ending the session)
    // would otherwise still raise their last events to it.
    void Leave(iQELBundle* sys);
};

// Gives each operation raised with an output list a request id, 100 on, as the peer does before
// the request leaves.
struct RequestIds : QELBundleEventImpl<iQELBundleEvent> {
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        if (code != QEL_BUNDLE_EVENT_DOOPER || QELGetListCount(args) < 3) return QEL_OK;
        if (auto* out = static_cast<iQELVars*>(QELGetVarAddress(QELGetListVar(args, 2))))
            out->Append(new QELVarImpl<iQELVar>(next++));
        return QEL_OK;
    }
    std::atomic<uint32_t> next{100};
};

// A window object with the parameters an application reads; DoAction calls are counted.
class FixtureWindow : public session_test::TestWnd {
public:
    explicit FixtureWindow(const QELWindowInit& init);
    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult DoAction(uint32_t action) override;
    QELResult GetOwner(iQELWnd** out, bool) override;

    QELWindowInit init;
    std::string title;
    bool hasOwner = false;
    std::vector<uint32_t> actions;
    int localWindows = 0;

private:
    QELVarImpl<iQELVar> m_params[8];
};

// The host the tests control. Installed for the life of the object.
class TestHost : public QELSysHost {
public:
    TestHost() { QELSetSysHost(this); }
    ~TestHost() override { QELSetSysHost(nullptr); }

    bool IsApplicationActive() override { return active; }
    bool FillScreenInfoForRect(QELScreenInfo* info) override;
    int16_t GetKeyState(uint32_t vk) override;
    std::vector<uint32_t> ClipboardOffer() override;
    bool ReadClipboard(uint32_t format, std::vector<uint8_t>* data) override;
    bool WriteClipboard(const std::vector<QELClipboardItem>& items) override;
    std::shared_ptr<void> CreateCursor(const uint8_t* record, size_t length) override;
    void ApplyCursor(const std::shared_ptr<void>& cursor) override;
    void ShowArrowCursor() override { ++arrows; }
    // One cursor per table entry, the same each time it is asked for.
    std::shared_ptr<void> SystemCursor(int entry) override {
        auto& c = systemCursors[entry];
        if (!c) c = std::make_shared<int>(1000 + entry);
        return c;
    }
    iQELWnd* CreateWindowObject(QELClnApp* app, const QELWindowInit& init) override;
    void CreateLocalWindow(iQELWnd* window) override;

    bool active = true;
    std::vector<_QEL_RECT> screens;
    std::map<uint32_t, int16_t> keys;
    std::vector<QELClipboardItem> clipboard; // the local clipboard, in its order
    std::vector<std::vector<QELClipboardItem>> writes;
    int cursorsMade = 0;
    std::vector<std::shared_ptr<void>> applied;
    std::map<int, std::shared_ptr<void>> systemCursors;
    int arrows = 0;
    bool makeWindows = true;
    std::vector<FixtureWindow*> windows; // every window made, alive or not
};

// Value lists for commands.
class Values {
public:
    Values() = default;
    Values& U32(uint32_t v) { return Add(3, &v, sizeof(v)); }
    Values& Text(const std::string& s) { return Add(66, s.c_str(), uint32_t(s.size() + 1)); }
    Values& Bytes(uint32_t kind, const std::vector<uint8_t>& b) {
        return Add(kind, b.data(), uint32_t(b.size()));
    }
    Values& Add(uint32_t kind, const void* data, uint32_t size);
    iQELVars* Get() { return m_list.get(); }
    operator iQELVars*() { return m_list.get(); }

private:
    struct Releaser {
        void operator()(iQELVars* list) const { list->Release(); }
    };
    std::unique_ptr<iQELVars, Releaser> m_list{new QELVarsImpl<iQELVars>(0)};
};

std::vector<uint8_t> Monitor(int16_t width, int16_t height, uint32_t modes, size_t size);
std::vector<uint8_t> Le16(std::initializer_list<int> values);
// An uncompressed image record of w x h pixels of one colour at the left edge from row `top`.
std::vector<uint8_t> SolidRecord(int16_t top, int16_t w, int16_t h, uint16_t format,
                                 std::array<uint8_t, 4> px);

// Collects the log lines up to level 40, which holds the objects' warnings at level 35.
struct VerboseLevel {
    VerboseLevel();
};
struct Logs : VerboseLevel, session_test::LogCapture {};

// The system object, started, with a recorder subscribed.
struct StartedSys {
    TestHost host;
    QELClnSys* sys = new QELClnSys();
    Recorder events;
    explicit StartedSys(bool start = true) {
        if (start) sys->Start(nullptr);
        sys->AddEvent(&events, nullptr, 0);
    }
    ~StartedSys() {
        sys->RemoveEvent(&events);
        sys->Release();
    }
    uint32_t Count(uint32_t list);
    iQELBundle* Find(uint32_t list, uint32_t id);
    uint32_t Flags() {
        uint32_t f = 0;
        sys->GetFlags(&f);
        return f;
    }
};

} // namespace objects_test

// Lifetimes across the object tree: a window that outlives its application, an application that
// outlives its system object, while the main thread's timer tick and messages still call them.

#include <gtest/gtest.h>

#include <functional>

#include "framework/iqel_app.h"
#include "framework/iqel_sys.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/cln_wnd.h"
#include "tests/sys/objects/objects_support.h"

using objects_test::Values;

namespace {

// Makes real window objects, without local windows.
class WindowHost : public objects_test::TestHost {
public:
    iQELWnd* CreateWindowObject(QELClnApp* app, const QELWindowInit& init) override {
        return new QELClnWnd(app, init);
    }
    void CreateLocalWindow(iQELWnd*) override {}
};

Values AppValues(uint32_t id) {
    Values v;
    v.U32(id).U32(100 + id).Text("app").Text("exe").U32(0x10).U32(0x80000001);
    return v;
}

Values WindowValues(uint32_t id) {
    Values v;
    v.U32(id)
        .U32(0)
        .Text("title")
        .U32(0x4)
        .U32(0x1)
        .Bytes(69, objects_test::Le16({1, 2, 3, 40}))
        .U32(1)
        .U32(0)
        .U32(3);
    return v;
}

// What the main thread does with a window during a timer tick and its messages.
void UseOnMain(QELClnWnd* wnd) {
    wnd->ShouldBeVisible();
    wnd->Tick();
    wnd->Layout();
    wnd->KeyMessage(0x100, 0x41, 0);
    wnd->MouseMessage(0x200, 0, 0);
    wnd->ScheduleRefresh(false, 250);
}

// The window is held by another owner (its window procedure, the workspace) when the server
// closes its application or the session restarts; what the window reaches then is gone or held,
// never freed.
TEST(Lifetimes, AWindowOutlivesItsApplicationAndItsSystem) {
    struct Case {
        const char* what;
        bool sysGoes; // the system object is freed too, while the application is held
        std::function<void(QELClnSys*, iQELBundle* app)> end;
    };
    const Case cases[] = {
        {"the server closes the application", false,
         [](QELClnSys*, iQELBundle* app) { app->ProcessPeerEvent(QEL_APP_EVENT_CLOSED, nullptr); }},
        {"the session restarts", false, [](QELClnSys* sys, iQELBundle*) { sys->Stop(); }},
        {"the system object goes while the application is held", true,
         [](QELClnSys* sys, iQELBundle* app) {
             app->AddRef();
             sys->Stop();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHost host;
        auto* sys = new QELClnSys();
        ASSERT_EQ(sys->Start(nullptr), QEL_OK);
        ASSERT_EQ(sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, AppValues(5)), QEL_OK);
        iQELBundle* app = nullptr;
        {
            QELVarImpl<iQELVar> id(uint32_t(5));
            ASSERT_EQ(sys->FindChild(&app, QEL_BUNDLE_PARAM_ID, &id, 0, 0), QEL_OK);
        }
        ASSERT_NE(app, nullptr);
        ASSERT_EQ(app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, WindowValues(0x50001)), QEL_OK);
        iQELBundle* found = nullptr;
        {
            QELVarImpl<iQELVar> id(uint32_t(0x50001));
            ASSERT_EQ(app->FindChild(&found, QEL_BUNDLE_PARAM_ID, &id, 0, 1), QEL_OK);
        }
        ASSERT_NE(found, nullptr);
        auto* wnd = static_cast<QELClnWnd*>(static_cast<iQELWnd*>(found));
        UseOnMain(wnd);
        EXPECT_TRUE(wnd->App());

        c.end(sys, app);
        if (c.sysGoes) {
            sys->Release();
            sys = nullptr;
            EXPECT_FALSE(static_cast<QELClnApp*>(static_cast<iQELApp*>(app))->GetSys());
            EXPECT_FALSE(wnd->Sys());
        } else {
            EXPECT_FALSE(wnd->App()) << "the application is gone";
        }
        UseOnMain(wnd);
        if (c.sysGoes) app->Release();
        EXPECT_FALSE(wnd->App());
        UseOnMain(wnd);
        wnd->Release();
        if (sys) sys->Release();
    }
}

} // namespace

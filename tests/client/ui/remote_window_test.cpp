// The session's desktop window in the workspace, on Qt's offscreen platform with two screens: a
// scripted server shows a desktop window; it lands on the world's screen showing the server's
// picture, and closing it asks before the session ends.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QCheckBox>
#include <QPushButton>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "client/core/connection.h"
#include "client/core/connection_options.h"
#include "client/ui/session_menu.h"
#include "client/windows/options/options_sheet.h"
#include "platform/base/dispatch.h"
#include "client/ui/workspace.h"
#include "client/windows/options/options_sheet.h"
#include "framework/iqel_app.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"
#include "framework/qel_bundle.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "platform/gui/application.h"
#include "platform/gui/document.h"
#include "platform/gui/screen.h"
#include "platform/gui/window.h"
#include "sys/objects/sys_codes.h"
#include "sys/util/qel_image_record.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/scripted_server.h"
#include "tests/client/ui/program_fixture.h"

using namespace session_test;

namespace {

constexpr uint32_t kSysId = 0x51, kDeskId = 9, kAppId = 0x33;
constexpr uint32_t kWndId = (kAppId << 16) | 1;
constexpr int16_t kWidth = 320, kHeight = 200;
constexpr uint8_t kRed = 0x30, kGreen = 0xA0, kBlue = 0x30; // the same under either channel order

class Environment : public ::testing::Environment {
public:
    void SetUp() override { program_test::StartProgram("client_remote_window_test", true); }
};

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

bool pumpUntil(const std::function<bool()>& done) {
    return qelp::Application::instance()->runUntil(done, 30000);
}

Part rectPart(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    Part p{69, std::vector<uint8_t>(8)};
    const int16_t v[4] = {left, top, right, bottom};
    for (int i = 0; i < 4; ++i) {
        p.bytes[size_t(i) * 2] = uint8_t(v[i] & 0xFF);
        p.bytes[size_t(i) * 2 + 1] = uint8_t((uint16_t(v[i]) >> 8) & 0xFF);
    }
    return p;
}

Part solidImage() {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < kWidth * kHeight; ++i)
        pixels.insert(pixels.end(), {kRed, kGreen, kBlue, 0xFF});
    QELImageRecordHeader header{
        0, 0, kWidth, kHeight, 2, 0, uint32_t(pixels.size()), uint32_t(pixels.size())};
    Part p{71, std::vector<uint8_t>(kQELImageRecordHeaderSize)};
    WriteImageRecordHeader(header, p.bytes.data());
    p.bytes.insert(p.bytes.end(), pixels.begin(), pixels.end());
    return p;
}

// Answers every image request of the window with the solid picture until the connection closes;
// with a window id, only that window's requests.
class ImageAnswerer {
public:
    explicit ImageAnswerer(ScriptedServer& server, uint32_t onlyWindow = 0)
        : m_server(server), m_onlyWindow(onlyWindow) {
        m_thread = std::thread([this] {
            Received m;
            while (!m_stop)
                if (m_server.Next(&m, std::chrono::milliseconds(200))) Handle(m);
        });
    }
    ~ImageAnswerer() {
        m_stop = true;
        m_thread.join();
    }
    int answered() const { return m_answered.load(); }
    // The other operations asked of a window: its id and the operation.
    std::vector<std::pair<uint32_t, uint32_t>> operations() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_operations;
    }

private:
    void Handle(const Received& m) {
        _HQEL_ROUTE route{};
        if (m.type != QELMSG_OPERATION_REQUEST || !m.Route(&route)) return;
        if (route.operation != QEL_WND_OPER_IMAGE || (m_onlyWindow && route.bundleId != m_onlyWindow)) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_operations.emplace_back(route.bundleId, route.operation);
            return;
        }
        if (m_server.Send(QELMSG_OPERATION_REPLY,
                          {Part::Route(QEL_MODULE_WND, route.bundleId, route.id, route.operation, 0),
                           solidImage()}) == QEL_OK)
            ++m_answered;
    }
    ScriptedServer& m_server;
    const uint32_t m_onlyWindow;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::mutex m_lock;
    std::vector<std::pair<uint32_t, uint32_t>> m_operations;
};

// Answers the next question box with the button of that title; the text asked is kept.
void answerQuestion(const QString& button, std::string* asked) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, button, asked] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() != button) continue;
                poll->stop();
                poll->deleteLater();
                *asked = box->text().toStdString() + " | " + box->informativeText().toStdString();
                b->click();
                return;
            }
        }
    });
    poll->start(10);
}

bool workspaceExists(QELCWorkspace* workspace) {
    for (qelp::Document* d : qelp::DocumentController::shared().documents())
        if (d == workspace) return true;
    return false;
}

// Connects a new workspace, registered as the program does, to the server, whose script logs in
// and announces the desktop window (flag 0x40) on the world's screen. Empty on success.
std::string startDesktopSession(ScriptedServer& server, QELCWorkspace** out) {
    std::string error;
    if (!server.Start(&error)) return error;

    // The world lies on the second screen (Qt's coordinates, y downward).
    const QRect second = QGuiApplication::screens().at(1)->geometry();
    auto options = std::make_shared<qelc::QELCConnectionOptions>();
    options->setConnectionAddress("127.0.0.1:" + std::to_string(server.Port()));
    options->setInteger(second.x() + 40, "world", "left");
    options->setInteger(second.y() + 30, "world", "top");
    options->setInteger(400, "world", "width");
    options->setInteger(300, "world", "height");

    // Registered as the program does, so that what arrives for it later finds it.
    auto* workspace = new QELCWorkspace;
    qelp::DocumentController::shared().addDocument(std::unique_ptr<qelp::Document>(workspace));
    workspace->showWindows();
    *out = workspace;
    if (!workspace->loadOptions(options, true)) return "not loaded";
    auto* sheetPoll = new QTimer;
    QObject::connect(sheetPoll, &QTimer::timeout, [sheetPoll] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->objectName() == "QELCAuthDialog") {
                sheetPoll->stop();
                sheetPoll->deleteLater();
                w->findChild<QLineEdit*>("name")->setText("alice");
                w->findChild<QLineEdit*>("password")->setText("pw-7");
                w->findChild<QPushButton*>("ok")->click();
                return;
            }
        }
    });
    sheetPoll->start(10);

    std::atomic<bool> scripted{false};
    std::string failure;
    std::thread script([&] {
        if (!server.WaitAccepted()) return void(failure = "not accepted");
        scripted = server.Run(
            {Step::Send(QELMSG_SERVER_READY, {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                              Part::U32(0x80000), Part::U32(9), Part::U32(0x11)}),
             Step::Expect(QELMSG_READY_ANSWER), Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
             Step::Send(QELMSG_SERVER_EVENT,
                        {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0), Part::U32(kDeskId),
                         Part::Text("desk"), Part::U32(0), Part::U32(2)}),
             Step::Send(QELMSG_SERVER_EVENT,
                        {Part::Route(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_APP, 0, 0), Part::U32(kAppId),
                         Part::U32(77), Part::Text("Desktop"), Part::Text("desktop"), Part::U32(0),
                         Part::U32(1)}),
             Step::Send(QELMSG_SERVER_EVENT,
                        {Part::Route(QEL_MODULE_APP, kAppId, QEL_APP_EVENT_NEW_WINDOW, 0, 0),
                         Part::U32(kWndId), Part::U32(0), Part::Text("Desktop"), Part::U32(0x41),
                         Part::U32(0x21), rectPart(0, 0, kWidth, kHeight), Part::U32(0), Part::U32(0),
                         Part::U32(0)})},
            &failure);
    });
    pumpUntil([&] { return scripted.load() || !failure.empty(); });
    script.join();
    return scripted ? std::string() : failure.empty() ? "not scripted" : failure;
}

TEST(RemoteWindow, TheDesktopLandsOnTheWorldsScreenShowsItsPictureAndClosingAsksThenDisconnects) {
    ASSERT_GE(qelp::Screen::screens().size(), 2u) << "the test's platform gives two screens";
    ScriptedServer server{"alice", "pw-7"};
    QELCWorkspace* workspace = nullptr;
    const std::string started = startDesktopSession(server, &workspace);
    ASSERT_TRUE(started.empty()) << started;
    ImageAnswerer images(server);

    ASSERT_TRUE(pumpUntil([&] { return workspace->remoteWindow() != nullptr; })) << "no session window";
    qelp::Window* session = workspace->remoteWindow();
    iQELWnd* desktop = workspace->desktopWindow();
    ASSERT_NE(desktop, nullptr);
    EXPECT_TRUE(workspace->isValidQELWnd(desktop));
    // The plug-in lists its window in the program's Window menu for as long as the window lives.
    QWidget* const sessionWidget = session->widget();
    const auto windowsItem = [sessionWidget] {
        for (const auto& [window, title] : qelp::Application::instance()->windowsItems())
            if (window == sessionWidget) return title;
        return std::string();
    };
    EXPECT_EQ(windowsItem().rfind("Connection", 0), 0u) << windowsItem();
    EXPECT_FALSE(workspace->isValidQELWnd(reinterpret_cast<const void*>(uintptr_t(desktop) + 8)));
    // Centred on the visible part of the world's screen (the layer put it on the world's own
    // centre), and the connect dialog leaves the screen.
    const qelp::Rect visible = qelp::Screen::screens().at(1)->visibleFrame();
    const auto centred = [&] {
        const qelp::Rect f = session->frame();
        return std::abs(f.x + f.width / 2 - (visible.x + visible.width / 2)) <= 1 &&
               std::abs(f.y + f.height / 2 - (visible.y + visible.height / 2)) <= 1;
    };
    EXPECT_TRUE(pumpUntil(centred)) << qelp::stringFromRect(session->frame()) << " on "
                                    << qelp::stringFromRect(visible);
    EXPECT_TRUE(pumpUntil([&] { return !workspace->workspaceWindow()->isVisible(); }));

    // The server's picture is what the window shows.
    EXPECT_TRUE(pumpUntil([&] {
        const QImage shot = session->widget()->grab().toImage();
        if (shot.isNull()) return false;
        const QColor c = shot.pixelColor(shot.width() / 2, shot.height() / 2);
        return c.red() == kRed && c.green() == kGreen && c.blue() == kBlue;
    })) << "images answered: "
        << images.answered();

    // Closing asks: No keeps the session, Yes ends it and closes the workspace.
    ASSERT_TRUE(pumpUntil([&] { return workspace->state() == kStateConnected; }));
    std::string asked;
    answerQuestion("No", &asked);
    session->performClose();
    ASSERT_TRUE(pumpUntil([&] { return !asked.empty(); }));
    EXPECT_NE(asked.find("Disconnect"), std::string::npos) << asked;
    EXPECT_NE(asked.find("disconnect this session"), std::string::npos) << asked;
    EXPECT_EQ(workspace->state(), kStateConnected);

    asked.clear();
    answerQuestion("Yes", &asked);
    session->performClose();
    EXPECT_TRUE(pumpUntil([&] { return !workspaceExists(workspace); })) << "the workspace closes";
    EXPECT_FALSE(asked.empty());
    EXPECT_TRUE(server.WaitClosed()) << "the session ended";
    EXPECT_TRUE(pumpUntil([&] {
        const auto all = qelp::Window::windows();
        return std::find(all.begin(), all.end(), session) == all.end();
    })) << "the session window goes with the session";
    EXPECT_EQ(windowsItem(), "") << "and its Window-menu item with it";
}

// The dialog that the options sheet brought back during a session leaves the screen again when
// the sheet ends; options confirmed during the session reach it: the desktop window's request
// pace, the session window's scaling and the rendering of its picture, the world (its no-scaling
// flag) with the window moved onto the preferred screen.
TEST(RemoteWindow, OptionsConfirmedDuringTheSessionReachItsWindowAndWorld) {
    ASSERT_GE(qelp::Screen::screens().size(), 2u) << "the test's platform gives two screens";
    QELCRegisterWorkspaceOptionsSheet();
    ScriptedServer server{"alice", "pw-7"};
    QELCWorkspace* workspace = nullptr;
    const std::string started = startDesktopSession(server, &workspace);
    ASSERT_TRUE(started.empty()) << started;
    ImageAnswerer images(server);
    ASSERT_TRUE(pumpUntil([&] { return workspace->remoteWindow() != nullptr; })) << "no session window";
    qelp::Window* session = workspace->remoteWindow();
    iQELWnd* desktop = workspace->desktopWindow();
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return workspace->state() == kStateConnected; }));
    const auto second = qelp::Screen::screens().at(1), first = qelp::Screen::screens().at(0);
    ASSERT_TRUE(pumpUntil([&] { return session->screen() == second; }));
    ASSERT_EQ(session->scalesContent(), std::optional<bool>(true));
    ASSERT_TRUE(session->pictureRendering().has_value());
    EXPECT_FALSE(session->pictureRendering()->antialias);

    // The sheet brings the dialog back; when it ends, whatever the answer, the dialog goes again.
    workspace->showWindows();
    bool cancelled = false;
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, &cancelled] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || w->objectName() != "QELCOptionsWindow") continue;
            auto* cancel = w->findChild<QPushButton*>("cancelButton");
            if (!cancel) continue;
            poll->stop();
            poll->deleteLater();
            cancel->click();
            cancelled = true;
            return;
        }
    });
    poll->start(10);
    workspace->showOptions(0, "");
    ASSERT_TRUE(pumpUntil([&] { return cancelled; })) << "no options sheet";
    EXPECT_TRUE(pumpUntil([&] { return !workspace->workspaceWindow()->isVisible(); }))
        << "the dialog stays on the screen";

    // A connection pins the rendering options and the request pace to their defaults: a window
    // and a picture that have others get the connection's back.
    session->setPictureRendering({true, 1, 3});
    const int32_t fast = 1;
    QELVarImpl<iQELVar> paceValue(34, sizeof(fast), &fast);
    desktop->SetParam(QELCC("cwpr"), &paceValue);
    const auto pace = [&] {
        int32_t value = -7;
        if (iQELVar* v = QELGetBundleParam(desktop, QELCC("cwpr"))) {
            uint32_t size = sizeof(value);
            v->CopyData(&size, &value);
        }
        return value;
    };
    ASSERT_EQ(pace(), 1);
    // Confirmed options: no scaling, and the first screen preferred.
    const qelc::DisplayModeBefore before = workspace->displayModeBefore();
    auto options = workspace->currentOptions();
    options->setInteger(1, "world", "noscale");
    options->setInteger(0, "world", "prefscreen");
    workspace->optionsDidChange(before);

    EXPECT_TRUE(pumpUntil([&] { return session->scalesContent() == std::optional<bool>(false); }))
        << "the session window still scales";
    EXPECT_TRUE(pumpUntil([&] {
        const auto r = session->pictureRendering();
        return r && !r->antialias && r->interpolation == 4 && r->downInterpolation == 2;
    }));
    EXPECT_EQ(pace(), 0);
    EXPECT_TRUE(pumpUntil([&] {
        _HQEL_WORLD world{};
        return workspace->connection()->GetSessionWorld(&world) && (world.flags & 0x100) != 0;
    })) << "the world was not set again without scaling";
    EXPECT_TRUE(pumpUntil([&] { return session->screen() == first; }))
        << "on " << qelp::stringFromRect(session->frame());

    // The same through the sheet, as the user confirms it for a named connection: the stretch
    // box unticked and OK.
    options->setConnectionName("office");
    bool confirmed = false;
    auto* okPoll = new QTimer;
    QObject::connect(okPoll, &QTimer::timeout, [okPoll, &confirmed] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || w->objectName() != "QELCOptionsWindow") continue;
            auto* stretch = w->findChild<QCheckBox*>("dontStretchDesktopCheck");
            auto* ok = w->findChild<QPushButton*>("okButton");
            if (!stretch || !ok) continue;
            okPoll->stop();
            okPoll->deleteLater();
            stretch->setChecked(false);
            ok->click();
            confirmed = true;
            return;
        }
    });
    okPoll->start(10);
    workspace->showWindows();
    workspace->showOptions(0, "");
    ASSERT_TRUE(pumpUntil([&] { return confirmed; })) << "no options sheet";
    EXPECT_TRUE(pumpUntil([&] { return session->scalesContent() == std::optional<bool>(true); }))
        << "the confirmed sheet did not reach the session window";
    qelp::DocumentController::shared().closeAll();
}

// The server ends a session whose desktop window had taken the connect dialog's place: the
// desktop window goes with the session and the dialog comes back, so that the program is never
// left running without a window.
TEST(RemoteWindow, TheDialogComesBackWhenTheServerEndsTheDesktopSession) {
    ASSERT_GE(qelp::Screen::screens().size(), 2u) << "the test's platform gives two screens";
    ScriptedServer server{"alice", "pw-7"};
    QELCWorkspace* workspace = nullptr;
    const std::string started = startDesktopSession(server, &workspace);
    ASSERT_TRUE(started.empty()) << started;
    ImageAnswerer images(server);
    ASSERT_TRUE(pumpUntil([&] { return workspace->remoteWindow() != nullptr; })) << "no session window";
    ASSERT_TRUE(pumpUntil([&] { return !workspace->workspaceWindow()->isVisible(); }));

    // The box that says the server has closed is answered.
    std::string told;
    answerQuestion("OK", &told);
    ASSERT_EQ(server.Channel()->Close(), QEL_OK);
    EXPECT_TRUE(pumpUntil([&] { return !told.empty(); })) << "no box about the end";
    EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateDisconnected; }));
    EXPECT_TRUE(pumpUntil([&] { return workspace->remoteWindow() == nullptr; }));
    EXPECT_TRUE(pumpUntil([&] { return workspace->workspaceWindow()->isVisible(); }))
        << "no window is left once the session has ended";
    EXPECT_TRUE(workspaceExists(workspace));
    qelp::DocumentController::shared().closeAll();
}

// Counts how often the options sheet comes up and closes it (as cancelled) each time: it runs in
// a nested loop, which only a timer reaches. The parent of the last one is kept.
class OptionsSheetWatch {
public:
    OptionsSheetWatch() {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (!w->isVisible() || w->objectName() != "QELCOptionsWindow") continue;
                ++m_shown;
                m_parent = w->parentWidget();
                w->close();
            }
        });
        m_poll.start(5);
    }
    static bool visible() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->objectName() == "QELCOptionsWindow") return true;
        return false;
    }
    int shown() const { return m_shown; }
    QWidget* parent() const { return m_parent; }

private:
    QTimer m_poll;
    int m_shown = 0;
    QWidget* m_parent = nullptr;
};

// Whatever the main queue holds now has run.
bool mainQueueDrained() {
    bool ran = false;
    qelp::mainQueue().async([&] { ran = true; });
    return pumpUntil([&] { return ran; });
}

bool isActive(QWidget* window) {
    return QApplication::activeWindow() == window && window->windowHandle() &&
           QGuiApplication::focusWindow() == window->windowHandle();
}

// The connect dialog brought back during a session with a desktop window opens the options, each
// time the user comes to it from another window; when the sheet ends the dialog leaves the screen
// again, and nothing opens the options a second time meanwhile. Without a desktop window (before
// the session) they stay closed.
TEST(RemoteWindow, TheDialogBroughtBackDuringTheSessionOpensTheOptions) {
    QELCRegisterWorkspaceOptionsSheet();
    OptionsSheetWatch sheets;
    ScriptedServer server{"alice", "pw-7"};
    QELCWorkspace* workspace = nullptr;
    const std::string started = startDesktopSession(server, &workspace);
    ASSERT_TRUE(started.empty()) << started;
    ImageAnswerer images(server);
    ASSERT_TRUE(pumpUntil([&] { return workspace->remoteWindow() != nullptr; })) << "no session window";
    QMainWindow* dialog = workspace->workspaceWindow();
    ASSERT_TRUE(pumpUntil([&] { return !dialog->isVisible(); }));
    EXPECT_EQ(sheets.shown(), 0) << "the dialog was active before the desktop window came";

    // Brought back: the options, as the dialog's sheet; once cancelled, the dialog leaves the
    // screen again and they stay closed.
    workspace->showWindows();
    ASSERT_TRUE(pumpUntil([&] { return sheets.shown() == 1 && !OptionsSheetWatch::visible(); }))
        << "options shown " << sheets.shown() << " times";
    EXPECT_EQ(sheets.parent(), dialog);
    ASSERT_TRUE(pumpUntil([&] { return !dialog->isVisible(); })) << "the dialog stayed after the sheet";
    ASSERT_TRUE(mainQueueDrained());
    EXPECT_EQ(sheets.shown(), 1) << "the sheet's end opened the options again";

    // From the session window back to the dialog: the options again.
    QWidget* session = workspace->remoteWindow()->widget();
    session->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return isActive(session); }));
    ASSERT_TRUE(mainQueueDrained());
    workspace->showWindows();
    EXPECT_TRUE(pumpUntil([&] { return sheets.shown() == 2 && !OptionsSheetWatch::visible(); }))
        << "options shown " << sheets.shown() << " times";
    ASSERT_TRUE(mainQueueDrained());
    EXPECT_EQ(sheets.shown(), 2);
    QELCWorkspace::setOptionsSheetOpener(nullptr);
    qelp::DocumentController::shared().closeAll();
}

// The session menu's window commands on the real session window: reset scale brings the picture
// back to its own size, minimise asks the server for the desktop window even when an ordinary
// window comes first in the desktop's list, and disconnect-now closes the workspace.
TEST(RemoteWindow, TheSessionMenuActsOnTheSessionsOwnDesktopWindow) {
    constexpr uint32_t kOtherWndId = (kAppId << 16) | 2;
    ScriptedServer server{"alice", "pw-7"};
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    auto options = std::make_shared<qelc::QELCConnectionOptions>();
    options->setConnectionAddress("127.0.0.1:" + std::to_string(server.Port()));
    auto* workspace = new QELCWorkspace;
    qelp::DocumentController::shared().addDocument(std::unique_ptr<qelp::Document>(workspace));
    workspace->showWindows();
    ASSERT_TRUE(workspace->loadOptions(options, true));
    auto* sheetPoll = new QTimer;
    QObject::connect(sheetPoll, &QTimer::timeout, [sheetPoll] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->objectName() == "QELCAuthDialog") {
                sheetPoll->stop();
                sheetPoll->deleteLater();
                w->findChild<QLineEdit*>("name")->setText("alice");
                w->findChild<QLineEdit*>("password")->setText("pw-7");
                w->findChild<QPushButton*>("ok")->click();
                return;
            }
        }
    });
    sheetPoll->start(10);
    std::atomic<bool> scripted{false};
    std::string failure;
    std::thread script([&] {
        if (!server.WaitAccepted()) return void(failure = "not accepted");
        scripted = server.Run(
            {Step::Send(QELMSG_SERVER_READY, {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                              Part::U32(0x80000), Part::U32(9), Part::U32(0x11)}),
             Step::Expect(QELMSG_READY_ANSWER), Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
             Step::Send(QELMSG_SERVER_EVENT,
                        {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0), Part::U32(kDeskId),
                         Part::Text("desk"), Part::U32(0), Part::U32(2)}),
             Step::Send(QELMSG_SERVER_EVENT,
                        {Part::Route(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_APP, 0, 0), Part::U32(kAppId),
                         Part::U32(77), Part::Text("Desktop"), Part::Text("desktop"), Part::U32(0),
                         Part::U32(1)}),
             // An ordinary window first: it heads the desktop's list of windows.
             Step::Send(QELMSG_SERVER_EVENT,
                        {Part::Route(QEL_MODULE_APP, kAppId, QEL_APP_EVENT_NEW_WINDOW, 0, 0),
                         Part::U32(kOtherWndId), Part::U32(0), Part::Text("calc"), Part::U32(0x1),
                         Part::U32(0x21), rectPart(10, 10, 90, 70), Part::U32(0), Part::U32(0),
                         Part::U32(0)}),
             Step::Send(QELMSG_SERVER_EVENT,
                        {Part::Route(QEL_MODULE_APP, kAppId, QEL_APP_EVENT_NEW_WINDOW, 0, 0),
                         Part::U32(kWndId), Part::U32(0), Part::Text("Desktop"), Part::U32(0x41),
                         Part::U32(0x21), rectPart(0, 0, kWidth, kHeight), Part::U32(0), Part::U32(0),
                         Part::U32(0)})},
            &failure);
    });
    EXPECT_TRUE(pumpUntil([&] { return scripted.load() || !failure.empty(); }));
    script.join();
    ASSERT_TRUE(scripted) << failure;
    ImageAnswerer images(server);
    ASSERT_TRUE(pumpUntil([&] { return workspace->remoteWindow() != nullptr; })) << "no session window";
    qelp::Window* session = workspace->remoteWindow();
    ASSERT_TRUE(pumpUntil([&] { return workspace->state() == kStateConnected; }));
    ASSERT_TRUE(pumpUntil([&] { return session->contentRect().width == kWidth; }))
        << qelp::stringFromRect(session->contentRect());
    qelc::QELCSessionMenu& menu = workspace->sessionMenu()->menu();

    // Half size, then reset scale: the picture at its own size again.
    qelp::Rect f = session->frame();
    const qelp::Rect content = session->contentRect();
    f.width -= content.width / 2;
    f.height -= content.height / 2;
    session->setFrame(f, true);
    ASSERT_TRUE(pumpUntil([&] { return session->contentRect().width < kWidth * 3 / 4; }))
        << qelp::stringFromRect(session->contentRect());
    menu.OnMenuCommand(qelc::kSessionCmdResetScale);
    EXPECT_TRUE(pumpUntil([&] {
        const qelp::Rect c = session->contentRect();
        return std::abs(c.width - kWidth) <= 1 && std::abs(c.height - kHeight) <= 1;
    })) << qelp::stringFromRect(session->contentRect());

    // Minimise: the server is asked for the desktop window, not for the first window listed.
    menu.OnMenuCommand(qelc::kSessionCmdMinimize);
    const auto asked = [&](uint32_t window) {
        for (const auto& op : images.operations())
            if (op.first == window && op.second == QELCC("womi")) return true;
        return false;
    };
    EXPECT_TRUE(pumpUntil([&] { return asked(kWndId); })) << "the desktop window is not minimised";
    EXPECT_FALSE(asked(kOtherWndId));

    // Disconnect now: after the question, the session ends and the workspace closes.
    std::string question;
    answerQuestion("Yes", &question);
    menu.OnMenuCommand(qelc::kSessionCmdDisconnectNow);
    EXPECT_TRUE(pumpUntil([&] { return !workspaceExists(workspace); })) << "the workspace closes";
    EXPECT_NE(question.find("Disconnect"), std::string::npos) << question;
    EXPECT_TRUE(server.WaitClosed()) << "the session ended";
}

// The server closes an ordinary window while the main thread is busy: the window's last
// reference goes on the receive pool's thread, whose destruction of the local window waits for
// the main thread. The workspace is closed then: its connection's shutdown keeps the main queue
// running, so the window's destruction finishes, the shutdown does not sit out its bound, and
// nothing it frees is still in use.
TEST(RemoteWindow, ClosingTheWorkspaceWhileAClosedWindowWaitsForTheMainThread) {
    constexpr uint32_t kOtherWndId = (kAppId << 16) | 2;
    ScriptedServer server{"alice", "pw-7"};
    QELCWorkspace* workspace = nullptr;
    const std::string started = startDesktopSession(server, &workspace);
    ASSERT_TRUE(started.empty()) << started;
    // Only the desktop's picture comes: a reply that the pool's thread draws for the other window
    // would wait for the main thread ahead of the close.
    ImageAnswerer images(server, kWndId);
    ASSERT_TRUE(pumpUntil([&] { return workspace->remoteWindow() != nullptr; })) << "no session window";
    ASSERT_TRUE(pumpUntil([&] { return workspace->state() == kStateConnected; }));
    qelp::Window* session = workspace->remoteWindow();
    ASSERT_TRUE(pumpUntil([&] {
        const QImage shot = session->widget()->grab().toImage();
        if (shot.isNull()) return false;
        const QColor c = shot.pixelColor(shot.width() / 2, shot.height() / 2);
        return c.red() == kRed && c.green() == kGreen && c.blue() == kBlue;
    })) << "the desktop's picture is not drawn";

    // The application's windows as the system object lists them.
    const auto windows = [&]() -> int {
        iQELSys* sys = workspace->connection()->GetSys();
        if (!sys) return -1;
        int count = -1;
        iQELList* apps = nullptr;
        if (sys->GetList(&apps, QEL_SYS_LIST_APPS) == QEL_OK && apps) {
            iQELBundle* app = nullptr;
            {
                QELRefGuard guard(apps);
                app = QELFindBundleById(static_cast<iQELBundles*>(apps), kAppId, 1);
            }
            iQELList* list = nullptr;
            if (app && app->GetList(&list, QEL_APP_LIST_WINDOWS) == QEL_OK && list) {
                QELRefGuard guard(list);
                count = int(QELGetListCount(list));
            }
            if (app) app->Release();
        }
        sys->Release();
        return count;
    };
    const size_t before = qelp::Window::windows().size();
    ASSERT_EQ(
        server.Send(QELMSG_SERVER_EVENT,
                    {Part::Route(QEL_MODULE_APP, kAppId, QEL_APP_EVENT_NEW_WINDOW, 0, 0),
                     Part::U32(kOtherWndId), Part::U32(0), Part::Text("calc"), Part::U32(0x1),
                     Part::U32(0x21), rectPart(10, 10, 90, 70), Part::U32(0), Part::U32(0), Part::U32(0)}),
        QEL_OK);
    ASSERT_TRUE(pumpUntil([&] { return windows() == 2 && qelp::Window::windows().size() > before; }))
        << "the second window has no local window";
    // Its request for a picture has reached the server and stays unanswered.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& op : images.operations())
            if (op.first == kOtherWndId && op.second == QEL_WND_OPER_IMAGE) return true;
        return false;
    }));

    // From here the main thread runs nothing until the workspace closes.
    ASSERT_EQ(server.Send(QELMSG_SERVER_EVENT,
                          {Part::Route(QEL_MODULE_WND, kOtherWndId, QEL_WND_EVENT_CLOSED, 0, 0)}),
              QEL_OK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (windows() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(windows(), 1) << "the server's close did not take the window off its application";
    // Time for the pool's thread to reach its wait for the main thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto closing = std::chrono::steady_clock::now();
    workspace->close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(8))
        << "the shutdown waited without running the main queue";
    EXPECT_FALSE(workspaceExists(workspace));
    EXPECT_TRUE(server.WaitClosed()) << "the session ended";
    EXPECT_TRUE(pumpUntil([&] { return qelp::Window::windows().size() < before; }))
        << "the session's windows go with it";
}

} // namespace

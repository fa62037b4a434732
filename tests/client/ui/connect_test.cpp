// The connect dialog end to end on Qt's offscreen platform: an address typed into the server box,
// Connect, the credentials sheet answered, and the session driven by the scripted server.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/ui/workspace.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "platform/gui/application.h"
#include "sys/objects/sys_codes.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/scripted_server.h"

using namespace session_test;

namespace {

constexpr uint32_t kSysId = 0x51;

class ConnectEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char dir[] = "/tmp/qelconn-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        ::setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
        ::setenv("QEL_DISCOVERY", "0", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        static int argc = 1;
        static char name[] = "client_connect_test";
        static char* argv[] = {name, nullptr};
        new qelp::Application(argc, argv);
        const char* bin = std::getenv("QEL_LIBRARY_BIN");
        ASSERT_NE(bin, nullptr);
        void* module = nullptr;
        ASSERT_EQ(QELCoreLoadModule((std::string(bin) + "/libqelcsys.so").c_str(), &module), QEL_OK);
        std::string error;
        // Loads the peer's plug-in; the peer itself is not kept.
        iQELPeer* peer = CreatePeer(&error);
        ASSERT_NE(peer, nullptr) << error;
        peer->Release();
    }
};

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ConnectEnvironment);

bool pumpUntil(const std::function<bool()>& done) {
    return qelp::Application::instance()->runUntil(done, 30000);
}

template <class T> T* child(QELCWorkspace& workspace, const char* name) {
    return workspace.workspaceWindow()->findChild<T*>(name);
}

QDialog* visibleSheet() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->objectName() == "QELCAuthDialog")
            return d;
    return nullptr;
}

// The sheet runs in a nested loop: it is answered from a timer, which that loop runs.
void answerSheet(const std::string& name, const std::string& password, std::atomic<int>* shown) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, name, password, shown] {
        QDialog* sheet = visibleSheet();
        if (!sheet) return;
        poll->stop();
        poll->deleteLater();
        ++*shown;
        sheet->findChild<QLineEdit*>("name")->setText(QString::fromStdString(name));
        sheet->findChild<QLineEdit*>("password")->setText(QString::fromStdString(password));
        sheet->findChild<QPushButton*>("ok")->click();
    });
    poll->start(10);
}

void typeAndConnect(QELCWorkspace& workspace, uint16_t port) {
    QComboBox* box = child<QComboBox>(workspace, "serverBox");
    const QString address = QString("127.0.0.1:%1").arg(port);
    box->lineEdit()->setText(address);
    emit box->lineEdit()->textEdited(address);
    workspace.onConnect(true);
}

std::string stateText(QELCWorkspace& workspace) {
    return child<QLabel>(workspace, "progressLabel")->text().toStdString();
}

TEST(Connect, TypedAddressWalksToConnectedAndEndsWhenTheServerGoes) {
    ScriptedServer server{"alice", "pw-7"};
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    auto* workspace = new QELCWorkspace;
    workspace->showWindows();
    std::atomic<int> shown{0};
    answerSheet("alice", "pw-7", &shown);
    typeAndConnect(*workspace, server.Port());

    std::atomic<bool> scripted{false};
    std::string failure;
    std::thread script([&] {
        if (!server.WaitAccepted()) return void(failure = "not accepted");
        scripted = server.Run(
            {Step::Send(QELMSG_SERVER_READY, {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                              Part::U32(0x80000), Part::U32(9), Part::U32(0x11)}),
             Step::Expect(QELMSG_READY_ANSWER), Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
             Step::Send(QELMSG_SERVER_EVENT, {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0),
                                              Part::U32(9), Part::Text("desk"), Part::U32(0), Part::U32(2)})},
            &failure);
    });
    EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateConnected; })) << stateText(*workspace);
    script.join();
    ASSERT_TRUE(scripted) << failure;
    EXPECT_EQ(shown.load(), 1);
    EXPECT_EQ(server.LoginsAccepted(), 1);
    EXPECT_TRUE(server.Encrypted());
    EXPECT_EQ(stateText(*workspace), "Connected");

    server.Channel()->Close();
    EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateDisconnected; }));
    EXPECT_EQ(stateText(*workspace), "Disconnected");
    delete workspace;
}

TEST(Connect, ClosingTheWorkspaceWhileTheSheetIsOpenFinishesQuickly) {
    ScriptedServer server{"alice", "pw-7"};
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    auto* workspace = new QELCWorkspace;
    workspace->showWindows();
    // The user presses Cancel in the dialog while the sheet is up: the session ends under it. The
    // sheet runs in a nested loop, so the press comes from a timer.
    bool done = false;
    std::chrono::steady_clock::time_point start;
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        if (!visibleSheet()) return;
        poll->stop();
        poll->deleteLater();
        start = std::chrono::steady_clock::now();
        workspace->onCancel();
        done = true;
    });
    poll->start(10);
    typeAndConnect(*workspace, server.Port());
    EXPECT_TRUE(pumpUntil([&] { return done && workspace->state() == kStateDisconnected; }));
    EXPECT_EQ(visibleSheet(), nullptr);
    delete workspace;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(server.LoginsAccepted(), 0);
}

} // namespace

// The connect dialog end to end on Qt's offscreen platform: an address typed into the server box,
// Connect, the credentials sheet answered, and the session driven by the scripted server.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <QSet>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/core/connection_options.h"
#include "client/core/host_lookup.h"
#include "client/core/object.h"
#include "client/ui/workspace.h"
#include "tests/client/ui/box_watcher.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "client/ui/session_menu.h"
#include "platform/base/dispatch.h"
#include "platform/gui/application.h"
#include "platform/gui/document.h"
#include "platform/gui/launcher_badge.h"
#include "sys/objects/sys_codes.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/scripted_server.h"
#include "tests/client/ui/program_fixture.h"

using namespace session_test;

namespace {

constexpr uint32_t kSysId = 0x51;

class ConnectEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
#ifndef QEL_KEYRING_TESTS
        program_test::StartProgram("client_connect_test", true);
#else
        // The keyring run gets its home and its session bus from the keyring's script.
        program_test::StartProgram("client_connect_test", false);
#endif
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
// What the sheet showed when it came up.
struct SheetSeen {
    std::string name, password;
    bool remember = false;
};

// remember: -1 leaves the box as the sheet shows it, 0 clears it, 1 ticks it.
void answerSheet(const std::string& name, const std::string& password, std::atomic<int>* shown,
                 int remember = -1, SheetSeen* seen = nullptr) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, name, password, shown, remember, seen] {
        QDialog* sheet = visibleSheet();
        if (!sheet) return;
        poll->stop();
        poll->deleteLater();
        ++*shown;
        auto* nameField = sheet->findChild<QLineEdit*>("name");
        auto* passField = sheet->findChild<QLineEdit*>("password");
        auto* box = sheet->findChild<QCheckBox*>("remember");
        if (seen)
            *seen = {nameField->text().toStdString(), passField->text().toStdString(), box->isChecked()};
        nameField->setText(QString::fromStdString(name));
        passField->setText(QString::fromStdString(password));
        if (remember >= 0) box->setChecked(remember == 1);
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

#ifndef QEL_KEYRING_TESTS
TEST(Connect, TypedAddressWalksToConnectedAndEndsWhenTheServerGoes) {
    BoxWatcher boxes;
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
    std::chrono::steady_clock::time_point desktopSent;
    std::thread script([&] {
        if (!server.WaitAccepted()) return void(failure = "not accepted");
        scripted = server.Run(
            {Step::Send(QELMSG_SERVER_READY, {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                              Part::U32(0x80000), Part::U32(9), Part::U32(0x11)}),
             Step::Expect(QELMSG_READY_ANSWER), Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
             Step::Send(QELMSG_SERVER_EVENT, {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0),
                                              Part::U32(9), Part::Text("desk"), Part::U32(0), Part::U32(2)})},
            &failure);
        desktopSent = std::chrono::steady_clock::now();
    });
    EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateConnected; })) << stateText(*workspace);
    const auto connected = std::chrono::steady_clock::now();
    script.join();
    ASSERT_TRUE(scripted) << failure;
    EXPECT_GE(connected - desktopSent, std::chrono::milliseconds(QELCWorkspace::kConnectedDelayMs - 1000))
        << "Connected only some time after the desktop";
    EXPECT_EQ(shown.load(), 1);
    EXPECT_EQ(server.LoginsAccepted(), 1);
    EXPECT_TRUE(server.Encrypted());
    EXPECT_EQ(stateText(*workspace), "Connected");

    // The server refuses a display mode: the options open at the display tab.
    std::vector<std::pair<uint32_t, std::string>> opened;
    QELCWorkspace::setOptionsSheetOpener(
        [&](QELCWorkspace&, uint32_t flags, const std::string& tab) { opened.emplace_back(flags, tab); });
    std::vector<uint8_t> refused(72, 0);
    refused[9] = 0x04; // 1024 wide, bit 0 of the mode's flags clear
    ASSERT_EQ(server.Send(QELMSG_SERVER_EVENT,
                          {Part::Route(QEL_MODULE_SYS, kSysId, kSysMonitorMode, 0, 0), Part{72, refused}}),
              QEL_OK);
    EXPECT_TRUE(pumpUntil([&] { return !opened.empty(); }));
    QELCWorkspace::setOptionsSheetOpener(nullptr);
    EXPECT_EQ(opened, (std::vector<std::pair<uint32_t, std::string>>{{6, "tabDisplay"}}));

    server.Channel()->Close();
    EXPECT_TRUE(
        pumpUntil([&] { return workspace->state() == kStateDisconnected && !boxes.texts().empty(); }));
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

bool workspaceExists(QELCWorkspace* workspace) {
    for (qelp::Document* d : qelp::DocumentController::shared().documents())
        if (d == workspace) return true;
    return false;
}

// Every message box that shows is recorded ("caption | text") and answered with the button of
// the given title (or its first button when it has none of that title).
class Answerer {
public:
    explicit Answerer(QString button) : m_button(std::move(button)) {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible() || m_seen.contains(box) || box->buttons().isEmpty()) continue;
                m_seen.insert(box);
                m_asked.push_back(box->text().toStdString() + " | " + box->informativeText().toStdString());
                QAbstractButton* chosen = box->buttons().front();
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == m_button) chosen = b;
                chosen->click();
            }
        });
        m_poll.start(10);
    }
    const std::vector<std::string>& asked() const { return m_asked; }

private:
    QString m_button;
    QTimer m_poll;
    QSet<QMessageBox*> m_seen;
    std::vector<std::string> m_asked;
};

// A workspace registered as the program makes them, connected to the server, whose ready message
// carries the system flags; returns once the dialog shows "Connected". Empty on success.
std::string connectRegistered(ScriptedServer& server, uint32_t sysFlags, QELCWorkspace** out) {
    std::string error;
    if (!server.Start(&error)) return error;
    auto* workspace = new QELCWorkspace;
    qelp::DocumentController::shared().addDocument(std::unique_ptr<qelp::Document>(workspace));
    *out = workspace;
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
                                              Part::U32(sysFlags), Part::U32(9), Part::U32(0x11)}),
             Step::Expect(QELMSG_READY_ANSWER), Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
             Step::Send(QELMSG_SERVER_EVENT, {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0),
                                              Part::U32(9), Part::Text("desk"), Part::U32(0), Part::U32(2)})},
            &failure);
    });
    pumpUntil([&] { return scripted.load() || !failure.empty(); });
    script.join();
    if (!scripted) return failure.empty() ? "not scripted" : failure;
    if (!pumpUntil([&] { return workspace->state() == kStateConnected; })) return "not connected";
    return {};
}

// The dialog's close box and its Cancel button during a session: with the server's full-session
// flag the user is asked first (No keeps everything; Yes ends the session and closes the
// workspace), without it the session ends and the workspace closes without a question.
TEST(Connect, ClosingOrCancellingDuringASessionAsksThenDisconnectsAndCloses) {
    enum class How { CloseBox, Cancel };
    const struct {
        const char* what;
        How how;
        uint32_t sysFlags;
        const char* answer; // nullptr: no question
    } cases[] = {
        {"close box, full session, No", How::CloseBox, 0x80000, "No"},
        {"close box, full session, Yes", How::CloseBox, 0x80000, "Yes"},
        {"Cancel, full session, No", How::Cancel, 0x80000, "No"},
        {"Cancel, full session, Yes", How::Cancel, 0x80000, "Yes"},
        {"close box, application session", How::CloseBox, 0, nullptr},
        {"Cancel, application session", How::Cancel, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server{"alice", "pw-7"};
        QELCWorkspace* workspace = nullptr;
        const std::string started = connectRegistered(server, c.sysFlags, &workspace);
        ASSERT_TRUE(started.empty()) << started;
        const std::string title = workspace->connectionTitle();
        EXPECT_EQ(title, "127.0.0.1:" + std::to_string(server.Port()) + " (alice)");
        Answerer answerer(c.answer ? c.answer : "Yes");
        if (c.how == How::CloseBox) {
            workspace->workspaceWindow()->close();
        } else {
            child<QPushButton>(*workspace, "cancelButton")->click();
        }
        const bool keeps = c.answer && std::string(c.answer) == "No";
        if (keeps) {
            ASSERT_TRUE(pumpUntil([&] { return !answerer.asked().empty(); })) << "no question";
            // Whatever the answer set going runs on the main queue: once a task queued after it
            // has run, it has had its effect.
            bool settled = false;
            qelp::mainQueue().async([&] { settled = true; });
            ASSERT_TRUE(pumpUntil([&] { return settled; }));
            ASSERT_TRUE(workspaceExists(workspace));
            EXPECT_TRUE(workspace->workspaceWindow()->isVisible());
            EXPECT_EQ(workspace->state(), kStateConnected);
            EXPECT_TRUE(workspace->isConnected(true));
            qelp::DocumentController::shared().removeDocument(workspace);
        } else {
            EXPECT_TRUE(pumpUntil([&] { return !workspaceExists(workspace); })) << "the workspace closes";
        }
        EXPECT_TRUE(server.WaitClosed()) << "the session ended";
        if (c.answer) {
            ASSERT_EQ(answerer.asked().size(), 1u) << ::testing::PrintToString(answerer.asked());
            EXPECT_EQ(answerer.asked()[0], "Disconnect " + title + " | " + QELCoreHintToStr(1, ""));
        } else {
            EXPECT_TRUE(answerer.asked().empty()) << ::testing::PrintToString(answerer.asked());
        }
    }
}

// The session ended from outside the dialog (the session menu, the application at quit) is
// logged with the connection's title; the workspace stays unless it is asked to close.
TEST(Connect, DisconnectingFromOutsideTheDialogIsLogged) {
    const struct {
        const char* what;
        bool menu;
        bool close;
    } cases[] = {
        {"the application", false, false},
        {"the session menu's Disconnect", true, false},
        {"the session menu's Disconnect Now", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server{"alice", "pw-7"};
        QELCWorkspace* workspace = nullptr;
        const std::string started = connectRegistered(server, 0x80000, &workspace);
        ASSERT_TRUE(started.empty()) << started;
        const std::string line = "\"" + workspace->connectionTitle() + "\" disconnected externally";
        LogCapture log;
        Answerer answerer("Yes");
        if (c.menu) {
            workspace->sessionMenu()->menu().OnMenuCommand(c.close ? qelc::kSessionCmdDisconnectNow
                                                                   : qelc::kSessionCmdDisconnect);
        } else {
            EXPECT_TRUE(workspace->disconnect(false));
        }
        const auto count = [&] {
            int n = 0;
            for (const auto& l : log.Lines())
                n += l.text.find("disconnected externally") != std::string::npos;
            return n;
        };
        EXPECT_TRUE(pumpUntil([&] { return log.Contains("QELCln: " + line); })) << line;
        EXPECT_TRUE(server.WaitClosed()) << "the session ended";
        if (c.close) {
            EXPECT_TRUE(pumpUntil([&] { return !workspaceExists(workspace); })) << "the workspace closes";
        } else {
            EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateDisconnected; }));
            EXPECT_TRUE(workspaceExists(workspace));
            // Nothing is connected any more: no second line.
            workspace->disconnect(false);
            EXPECT_EQ(count(), 1);
            qelp::DocumentController::shared().removeDocument(workspace);
        }
    }
}

// The badge counts the workspaces that show "Connected", and is cleared when the session ends,
// whether or not the server reported a full session.
TEST(Connect, TheBadgeCountsConnectedSessionsAndClearsWhenTheyEnd) {
    for (const uint32_t sysFlags : {0x80000u, 0u}) {
        SCOPED_TRACE(sysFlags ? "full session" : "application session");
        BoxWatcher boxes;
        ScriptedServer server{"alice", "pw-7"};
        QELCWorkspace* workspace = nullptr;
        const std::string started = connectRegistered(server, sysFlags, &workspace);
        ASSERT_TRUE(started.empty()) << started;
        EXPECT_EQ(qelp::badgeLabel(), std::optional<std::string>("1"));
        server.Channel()->Close();
        EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateDisconnected; }));
        EXPECT_EQ(qelp::badgeLabel(), std::nullopt);
        qelp::DocumentController::shared().removeDocument(workspace);
    }
}

uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(Connect, ASessionEndingBeforeConnectedStaysDisconnected) {
    BoxWatcher boxes;
    ScriptedServer server{"alice", "pw-7"};
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    auto* workspace = new QELCWorkspace;
    workspace->showWindows();
    std::atomic<int> shown{0};
    answerSheet("alice", "pw-7", &shown);
    typeAndConnect(*workspace, server.Port());
    std::thread script([&] {
        std::string failure;
        if (server.WaitAccepted())
            server.Run({Step::Send(QELMSG_SERVER_READY, {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                                         Part::U32(0x80000), Part::U32(9), Part::U32(0x11)}),
                        Step::Expect(QELMSG_READY_ANSWER),
                        Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
                        Step::Send(QELMSG_SERVER_EVENT,
                                   {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0), Part::U32(9),
                                    Part::Text("desk"), Part::U32(0), Part::U32(2)})},
                       &failure);
        server.Channel()->Close();
    });
    EXPECT_TRUE(
        pumpUntil([&] { return workspace->state() == kStateDisconnected && !boxes.texts().empty(); }));
    script.join();
    // Past the delay of "Connected": the ended session does not come back.
    qelp::Application::instance()->runUntil([] { return false; }, QELCWorkspace::kConnectedDelayMs + 500);
    EXPECT_EQ(workspace->state(), kStateDisconnected);
    EXPECT_EQ(stateText(*workspace), "Disconnected");
    delete workspace;
}

// Stands between the client and the server on loopback and passes bytes both ways, until the
// client opens its TLS handshake: that is answered with a fatal handshake-failure alert and
// both connections are closed.
class TlsRefuser {
public:
    explicit TlsRefuser(uint16_t serverPort) : m_serverPort(serverPort) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~TlsRefuser() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    bool Refused() const { return m_refused; }

private:
    void Run() {
        pollfd wait{m_listener, POLLIN, 0};
        while (!m_stop && ::poll(&wait, 1, 100) == 0) {
        }
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_serverPort);
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            uint8_t buffer[16384];
            while (!m_stop && std::chrono::steady_clock::now() < end) {
                if (::poll(fds, 2, 100) <= 0) continue;
                if (fds[0].revents) {
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    // A TLS handshake record holding a ClientHello, wherever it starts in
                    // the bytes read.
                    ssize_t hello = -1;
                    for (ssize_t i = 0; i + 5 < n && hello < 0; ++i)
                        if (buffer[i] == 0x16 && buffer[i + 1] == 0x03 && buffer[i + 5] == 0x01) hello = i;
                    if (hello >= 0) {
                        if (hello > 0 && ::write(server, buffer, size_t(hello)) != hello) break;
                        const uint8_t alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
                        (void)!::write(client, alert, sizeof alert);
                        m_refused = true;
                        break;
                    }
                    if (::write(server, buffer, size_t(n)) != n) break;
                }
                if (fds[1].revents) {
                    const ssize_t n = ::read(server, buffer, sizeof buffer);
                    if (n <= 0 || ::write(client, buffer, size_t(n)) != n) break;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    uint16_t m_serverPort;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_refused{false};
    std::thread m_thread;
};

TEST(Connect, FailuresEndDisconnectedWithAMessage) {
    enum class Kind { WrongLogin, Unreachable, TlsFailure, ServerGone };
    struct Case {
        const char* what;
        Kind kind;
        const char* text; // the message shown
    };
    const Case cases[] = {
        {"the server refuses the login", Kind::WrongLogin,
         "The session was terminated because your access is denied."},
        {"nobody listens on the port", Kind::Unreachable, "Could not connect to 127.0.0.1:"},
        {"the TLS handshake fails", Kind::TlsFailure, "Network security context failed."},
        {"the server goes away in the session", Kind::ServerGone, "The server has closed the connection."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoxWatcher boxes;
        // Nobody listens for the unreachable case: a server that never accepts waits out its time.
        auto serverPtr = std::make_unique<ScriptedServer>("alice", "pw-7");
        ScriptedServer& server = *serverPtr;
        std::string error;
        if (c.kind != Kind::Unreachable) {
            ASSERT_TRUE(server.Start(&error)) << error;
        }
        auto* workspace = new QELCWorkspace;
        workspace->showWindows();
        std::atomic<int> shown{0};
        answerSheet("alice", c.kind == Kind::WrongLogin ? "wrong" : "pw-7", &shown);
        std::thread script;
        if (c.kind == Kind::ServerGone) {
            script = std::thread([&] {
                std::string failure;
                if (server.WaitAccepted()) {
                    server.Run({Step::Send(QELMSG_SERVER_READY,
                                           {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                            Part::U32(0x80000), Part::U32(9), Part::U32(0x11)}),
                                Step::Expect(QELMSG_READY_ANSWER)},
                               &failure);
                }
                server.Channel()->Close();
            });
        }
        std::unique_ptr<TlsRefuser> refuser;
        uint16_t port = server.Port();
        if (c.kind == Kind::Unreachable) port = closedPort();
        if (c.kind == Kind::TlsFailure) {
            refuser = std::make_unique<TlsRefuser>(server.Port());
            port = refuser->Port();
        }
        typeAndConnect(*workspace, port);
        EXPECT_TRUE(pumpUntil([&] {
            return workspace->state() == kStateDisconnected && !boxes.texts().empty();
        })) << stateText(*workspace);
        if (script.joinable()) script.join();
        EXPECT_EQ(stateText(*workspace), "Disconnected");
        // Late reports would show a second box.
        qelp::Application::instance()->runUntil([] { return false; }, 300);
        ASSERT_EQ(boxes.texts().size(), 1u) << ::testing::PrintToString(boxes.texts());
        EXPECT_NE(boxes.texts()[0].find(std::string("| ") + c.text), std::string::npos) << boxes.texts()[0];
        if (refuser) {
            EXPECT_TRUE(refuser->Refused()) << "the client opened its TLS handshake";
        }
        EXPECT_EQ(server.LoginsAccepted(), c.kind == Kind::ServerGone ? 1 : 0);
        delete workspace;
        serverPtr.reset();
    }
}

// A name service that does not answer: the resolver the client's own look-ups use, held until
// released (or 30 s). The state is shared with the lookup threads, which may outlive the holder.
class StalledResolver {
public:
    StalledResolver() {
        qelc::setHostResolverForTesting([state = m_state](const std::string& host) -> std::uint32_t {
            std::unique_lock lock(state->mutex);
            state->asked.push_back(host);
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->released; });
            return 0;
        });
    }
    ~StalledResolver() {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->released = true;
        }
        m_state->changed.notify_all();
        qelc::setHostResolverForTesting(nullptr);
    }
    bool asked(const std::string& host) {
        std::lock_guard lock(m_state->mutex);
        return std::find(m_state->asked.begin(), m_state->asked.end(), host) != m_state->asked.end();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> asked;
        bool released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The dialog's look-ups of the server's name (its hardware address after a connect, the wake
// cycle's packet address before one) run beside it: with a resolver that never answers, the
// connect and Cancel return at once and the dialog's states follow.
TEST(Connect, AResolverThatDoesNotAnswerHoldsNeitherConnectNorCancel) {
    // The connection's sockets come from the network plug-in, as in the program.
    void* module = nullptr;
    ASSERT_EQ(
        QELCoreLoadModule((std::string(std::getenv("QEL_LIBRARY_BIN")) + "/libqelnet.so").c_str(), &module),
        QEL_OK);
    // A server that accepts and never speaks: the session stays in its negotiation.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string target = "localhost:" + std::to_string(ntohs(address.sin_port));
    for (const bool wake : {false, true}) {
        SCOPED_TRACE(wake ? "wake first" : "connect");
        BoxWatcher boxes;
        StalledResolver resolver;
        auto options = qelc::QELCConnectionOptions::connectionWithValues(nullptr);
        options->setConnectionAddress(target);
        if (wake) {
            options->setBool(true, "host", "wol");
            options->setConnectionPhysicalAddress(
                qelc::Object::data(std::string("\x02\0\x5e\x10\x20\x31", 6)));
        }
        auto* workspace = new QELCWorkspace;
        workspace->showWindows();
        auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(workspace->loadOptions(options, true));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_EQ(workspace->state(), kStateConnecting);
        EXPECT_TRUE(pumpUntil([&] { return resolver.asked("localhost"); }));
        began = std::chrono::steady_clock::now();
        workspace->onCancel();
        EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateDisconnected; }))
            << stateText(*workspace);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        delete workspace;
    }
    ::close(listener);
}

#else

// The login asked once and remembered: the next request is answered from the keyring without the
// sheet; once remember-me is off the keyring item and the stored name are gone.
TEST(Keyring, RememberedLoginAnswersTheNextRequestAndForgettingRemovesIt) {
    BoxWatcher boxes;
    auto* workspace = new QELCWorkspace;
    workspace->showWindows();
    std::atomic<int> shown{0};
    // One connect to a new server on the current options (on the port of the first unless
    // another is asked for); ends it again once the login has been judged.
    uint16_t port = 0;
    auto session = [&](bool typed, bool otherPort = false) {
        ScriptedServer server{"alice", "pw-7"};
        std::string error;
        EXPECT_TRUE(server.Start(&error, otherPort ? 0 : port)) << error;
        if (!otherPort) {
            port = server.Port();
        }
        if (typed) {
            typeAndConnect(*workspace, server.Port());
        } else {
            workspace->currentOptions()->setConnectionAddress("127.0.0.1:" + std::to_string(server.Port()));
            workspace->doConnect();
        }
        EXPECT_TRUE(pumpUntil([&] {
            return server.LoginsOffered() > 0 && workspace->state() == kStateStarting;
        })) << stateText(*workspace);
        workspace->onCancel();
        EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateDisconnected; }));
        return server.LoginsAccepted();
    };

    answerSheet("alice", "pw-7", &shown, 1);
    EXPECT_EQ(session(true), 1);
    EXPECT_EQ(shown.load(), 1);
    ASSERT_TRUE(workspace->currentOptions());
    EXPECT_TRUE(workspace->currentOptions()->boolForSection("logon", "remember"));
    EXPECT_EQ(workspace->currentOptions()->connectionUserName().value_or(""), "alice");
    EXPECT_EQ(workspace->currentOptions()->stringForSection("logon", "password").value_or(""), "pw-7")
        << "the password is read back from the keyring";

    EXPECT_EQ(session(false), 1);
    EXPECT_EQ(shown.load(), 1) << "the remembered login answers without the sheet";

    // The same host on another port is asked (a file could name any port of the host).
    SheetSeen otherPort;
    answerSheet("alice", "pw-7", &shown, 1, &otherPort);
    EXPECT_EQ(session(false, true), 1);
    EXPECT_EQ(shown.load(), 2) << "another port of the host does not get the remembered password";
    EXPECT_EQ(otherPort.name, "alice");
    EXPECT_EQ(otherPort.password, "") << "the sheet is not filled with the other port's password";

    // Remember-me switched off elsewhere: the sheet comes up filled, and is answered with the box
    // left clear.
    workspace->currentOptions()->setBool(false, "logon", "remember");
    SheetSeen seen;
    answerSheet("alice", "pw-7", &shown, -1, &seen);
    EXPECT_EQ(session(false), 1);
    EXPECT_EQ(shown.load(), 3);
    EXPECT_EQ(seen.name, "alice");
    EXPECT_FALSE(seen.remember);
    auto current = workspace->currentOptions();
    EXPECT_FALSE(current->connectionUserName()) << "the section logon is gone";
    current->setString(std::string("alice"), "logon", "username");
    EXPECT_FALSE(current->stringForSection("logon", "password")) << "the keyring item is gone";
    current->removeSection("logon");
    EXPECT_TRUE(boxes.texts().empty()) << ::testing::PrintToString(boxes.texts());
    delete workspace;
}
#endif

} // namespace

// The server's menu in a window's menu bar: a mirror's title and items become a menu with an
// action per command, and choosing one sends the command to the application's menu ('meac').

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <chrono>
#include <thread>

#include "framework/iqel_sys.h"
#include "plugins/menu/menu_codes.h"
#include "plugins/menu/menus.h"
#include "sys/session/menubar/qt_menu_bar_host.h"
#include "tests/support/session/loopback_session.h"
#include "tests/support/session/session_doubles.h"

using namespace session_test;
using namespace qel_menu;

namespace {

// Runs the GUI thread's events until the condition holds or the time is up.
template <typename Pred> bool Pump(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QStringList Texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QString("-") : a->text());
    return out;
}

TEST(MenuBar, TheServersMenuIsShownAndItsItemsSendCommands) {
    auto* sys = new TestSys();
    auto* app = new QELMenu();
    QELVarImpl<iQELVar> flags(uint32_t(0x1A));
    app->SetParam(kParamFlags, &flags);
    sys->Adopt(app, QEL_SYS_LIST_MENUS, false);
    auto* mirror = new QELMenuMirror();
    mirror->SetId(5);
    sys->Adopt(mirror, QEL_SYS_LIST_MENUS, false);
    QELVarImpl<iQELVar> title("Window");
    mirror->SetParam(kParamTitle, &title);
    Recorder commands;
    app->AddEvent(&commands, nullptr, 0);

    QMainWindow window;
    auto host = std::make_unique<QELQtMenuBarHost>(
        window.menuBar(), mirror, [](uint32_t id) { return QString("Command %1").arg(id, 0, 16); });
    ASSERT_TRUE(Pump([&] { return host->Menu() != nullptr; }));
    EXPECT_EQ(host->Menu()->title(), "Window");
    EXPECT_TRUE(host->Menu()->actions().isEmpty());

    // Items set on another thread, as the application sets them on its event threads; a trailing
    // byte that makes no whole id is not an item.
    std::thread setter([&] {
        const uint32_t items[] = {0x8016, 0, 0x8017};
        std::vector<uint8_t> bytes(sizeof(items) + 1, 0xEE);
        std::memcpy(bytes.data(), items, sizeof(items));
        QELVarImpl<iQELVar> value(64, uint32_t(bytes.size()), bytes.data());
        mirror->SetParam(kParamItems, &value);
    });
    setter.join();
    ASSERT_TRUE(Pump([&] { return host->Menu()->actions().size() == 3; }));
    EXPECT_EQ(Texts(host->Menu()), (QStringList{"Command 8016", "-", "Command 8017"}));
    EXPECT_EQ(window.menuBar()->actions().size(), 1);

    host->Menu()->actions().at(2)->trigger();
    ASSERT_EQ(commands.log.Count(kEventAction), 1u);
    EXPECT_EQ(commands.log.Calls()[0].values.at(0).U32(), 0x8017u);

    // Only the menu's own items are sent.
    QELMenuBarMirror direct(mirror, nullptr);
    EXPECT_FALSE(direct.Choose(0x801F));
    EXPECT_FALSE(direct.Choose(0));
    EXPECT_TRUE(direct.Choose(0x8016));
    EXPECT_EQ(commands.log.Count(kEventAction), 2u);

    // The server closes its menu: it leaves the bar.
    QELVarsImpl<iQELVars> none(0);
    mirror->ProcessPeerEvent(kEventClosed, &none);
    ASSERT_TRUE(Pump([&] { return host->Menu() == nullptr; }));
    EXPECT_TRUE(window.menuBar()->actions().isEmpty());
    EXPECT_FALSE(direct.Choose(0x8016));
    app->RemoveEvent(&commands);
    host.reset();
    sys->Release();
}

TEST(MenuBar, TitlesAndItemsAreReadWithinTheirBytes) {
    const char unterminated[] = {'M', 'e', 'n', 'u'};
    QELVarImpl<iQELVar> cut(66, sizeof(unterminated), unterminated);
    EXPECT_EQ(QELMenuBarMirror::TitleOf(&cut), "Menu");
    std::string longTitle(400, 't');
    QELVarImpl<iQELVar> tooLong(longTitle.c_str());
    EXPECT_EQ(QELMenuBarMirror::TitleOf(&tooLong).size(), QELMenuBarMirror::kMaxTitle);
    QELVarImpl<iQELVar> empty;
    EXPECT_EQ(QELMenuBarMirror::TitleOf(&empty), "");
    EXPECT_EQ(QELMenuBarMirror::TitleOf(nullptr), "");
    EXPECT_TRUE(QELMenuBarMirror::ItemsOf(&empty).empty());
    std::vector<uint32_t> many(1000, 0x8016);
    QELVarImpl<iQELVar> manyItems(64, uint32_t(many.size() * 4), many.data());
    EXPECT_EQ(QELMenuBarMirror::ItemsOf(&manyItems).size(), QELMenuBarMirror::kMaxItems);
    const uint8_t three[] = {1, 2, 3};
    QELVarImpl<iQELVar> short3(64, 3, three);
    EXPECT_TRUE(QELMenuBarMirror::ItemsOf(&short3).empty());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

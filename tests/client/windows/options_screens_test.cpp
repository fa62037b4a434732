// The Display tab against two local screens (Qt's offscreen platform with a screen file): the
// monitor box, the local resolutions of the chosen monitor, the preferred screen written back,
// and the session window moving to another screen while the sheet is up.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <string>
#include <vector>

#include "client/core/bundle.h"
#include "client/core/connection_options.h"
#include "client/windows/options/options_window.h"
#include "platform/base/notification_center.h"
#include "platform/gui/application.h"
#include "platform/gui/screen.h"
#include "tests/client/windows/gui_support.h"

namespace {

using namespace windows_test;
using qelc::QELCConnectionOptions;

// Starts the application once, before the first test runs, because Qt reads its screens at that
// point and the tests below share them.
class ScreensEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Comes after the variable is dropped, so that nothing started here sees the address of
        // the user's session bus.
        windows_test::startApplication("options_screens_test", true);
    }
};

// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the pointer, so it must not be deleted here.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ScreensEnvironment);

std::string L(const char* key) {
    return qelc::localizedString(key, "");
}

// Only a host name is set, so reads of the stored size, preferred screen or origin fall back to
// the caller's default.
std::shared_ptr<QELCConnectionOptions> connection() {
    auto o = std::make_shared<QELCConnectionOptions>();
    o->setString(std::string("srv"), "host", "name");
    return o;
}

// Joins the two columns with a space, as in "1024 x 768" and "(equals to local)". Both cells must
// exist, since item() returns null for an empty one.
std::vector<std::string> rows(QTableWidget* table) {
    std::vector<std::string> out;
    for (int r = 0; r < table->rowCount(); ++r) {
        out.push_back(table->item(r, 0)->text().toStdString() + " " +
                      table->item(r, 1)->text().toStdString());
    }
    return out;
}

TEST(OptionsScreens, MonitorChoiceDrivesTheLocalResolutionsAndThePreferredScreen) {
    // ASSERT rather than EXPECT, because the code below indexes the second screen.
    ASSERT_EQ(QGuiApplication::screens().size(), 2) << "the screen file was not read";
    QELCOptionsWindowController sheet;
    sheet.setOptions(connection());
    auto* box = sheet.window()->findChild<QComboBox*>("localMonitorCBox");
    auto* table = sheet.window()->findChild<QELCTableView*>("remoteResolutionTableView");
    ASSERT_EQ(box->count(), 2);
    const auto screens = qelp::Screen::screens();
    std::vector<std::string> items;
    for (int i = 0; i < box->count(); ++i)
        items.push_back(box->itemText(i).toStdString());
    const std::string first = "1. " + screens[0]->productName().value_or(L("Default"));
    // rfind with position 0 matches at the start of the text alone, which makes this a prefix
    // test.
    EXPECT_EQ(items[0].rfind(first, 0), 0u) << items[0];
    EXPECT_NE(items[0].find(", 1024 x 768 (" + L("Primary") + ")"), std::string::npos) << items[0];
    EXPECT_NE(items[1].find(", 800 x 600"), std::string::npos) << items[1];
    EXPECT_EQ(items[1].find("("), std::string::npos) << "only the primary screen says so";
    EXPECT_EQ(box->currentIndex(), 0);
    EXPECT_EQ(rows(table), (std::vector<std::string>{"1024 x 768 (" + L("equals to local") + ")"}))
        << "without a stored size the chosen screen's own size, listed once";

    // QComboBox sends activated for a user's choice and not for setCurrentIndex, so the signal is
    // emitted by hand.
    box->setCurrentIndex(1);
    emit box->activated(1);
    // The row count is tested first so that item(0, 0) is not read from an empty table.
    ASSERT_TRUE(
        pumpUntil([&] { return table->rowCount() == 1 && table->item(0, 0)->text() == "800 x 600"; }));
    sheet.checkChanges();
    EXPECT_TRUE(sheet.hasChanges());
    sheet.syncOptionsFromControls();
    auto& o = *sheet.options();
    // The stored number is the zero-based index in the box. The default passed is 0, so a missing
    // key fails here.
    EXPECT_EQ(o.integerForSection("world", "prefscreen", 0), 1);
    EXPECT_EQ(o.integerForSection("world", "left", -1), static_cast<int>(screens[1]->frame().x));
    EXPECT_EQ(o.integerForSection("world", "top", -1), static_cast<int>(screens[1]->frame().y));

    sheet.setOptions(sheet.options());
    EXPECT_EQ(box->currentIndex(), 1) << "the stored preferred screen is selected again";
}

// A monitor list handed to the sheet: the combo box follows at once only while the sheet is up;
// a screen is selected by its display, and a screen that the list lacks keeps the selection.
TEST(OptionsScreens, HandedMonitorListsAndTheSelectionOfAScreen) {
    const auto screens = qelp::Screen::screens();
    ASSERT_EQ(screens.size(), 2u);
    QMainWindow parent;
    parent.show();
    QELCOptionsWindowController sheet;
    sheet.setOptions(connection());
    auto* box = sheet.window()->findChild<QComboBox*>("localMonitorCBox");
    // The list itself is taken while the sheet is hidden, hence one monitor, but the box still has
    // the two items it got before.
    sheet.setLocalMonitors({screens[1]});
    EXPECT_EQ(sheet.localMonitors().size(), 1u);
    EXPECT_EQ(box->count(), 2) << "a hidden sheet's box is not reloaded";

    // Filled inside the callback and compared after the sheet has ended; they live in this scope
    // because the callback writes to them by reference.
    std::vector<int> counts, selected;
    std::string firstItem;
    // Armed before showModalSheetForWindow, which blocks until the callback calls endSheet.
    whenShown([&] { return sheet.isActiveSheet() && sheet.window()->isVisible(); },
              [&] {
                  sheet.setLocalMonitors({screens[1]});
                  counts.push_back(box->count());
                  firstItem = box->itemText(0).toStdString();
                  selected.push_back(sheet.selectLocalMonitor(screens[0])); // not in the list
                  // The order is reversed on purpose: screens[0] is now at index 1 and screens[1]
                  // at index 0. With the earlier miss, which stays at 0, the four results are 0,
                  // 1, 1 (null keeps the selection) and 0.
                  sheet.setLocalMonitors({screens[1], screens[0]});
                  counts.push_back(box->count());
                  selected.push_back(sheet.selectLocalMonitor(screens[0]));
                  selected.push_back(sheet.selectLocalMonitor(nullptr));
                  selected.push_back(sheet.selectLocalMonitor(screens[1]));
                  sheet.endSheet(0);
              });
    sheet.showModalSheetForWindow(&parent);
    EXPECT_EQ(counts, (std::vector<int>{1, 2}));
    EXPECT_NE(firstItem.find(", 800 x 600"), std::string::npos) << firstItem;
    EXPECT_EQ(selected, (std::vector<int>{0, 1, 1, 0}));
}

// The session window arrives on the other screen: its origin is stored and counts as a change;
// a notification for another window object is ignored.
TEST(OptionsScreens, SessionWindowOnAnotherScreenIsStoredWhileTheSheetIsUp) {
    QMainWindow parent;
    parent.show();
    QWidget session;
    // x 1100 is past the first screen's width of 1024.
    session.setGeometry(1100, 100, 200, 200);
    session.show();
    // windowHandle() is null until the native window exists, and setScreen needs it.
    ASSERT_TRUE(pumpUntil([&] { return session.windowHandle() != nullptr; }));
    session.windowHandle()->setScreen(QGuiApplication::screens()[1]);
    ASSERT_TRUE(pumpUntil([&] { return session.screen() == QGuiApplication::screens()[1]; }));

    // Only the addresses of these two matter: they stand in for window objects, and the
    // notification is matched by the pointer it carries.
    int ours = 0, other = 0;
    QELCOptionsConnection c;
    c.desktopWindow = [&ours] { return reinterpret_cast<iQELWnd*>(&ours); };
    c.sessionWindow = [&session]() -> QWidget* { return &session; };
    QELCOptionsWindowController sheet;
    sheet.setConnection(c);
    sheet.setOptions(connection());
    bool ignored = false, stored = false;
    auto post = [](void* window) {
        qelp::Value::Dictionary info;
        // The pointer travels as an integer, so it goes through intptr_t before it is widened.
        info["qelObjPtr"] = qelp::Value(static_cast<long long>(reinterpret_cast<intptr_t>(window)));
        qelp::NotificationCenter::defaultCenter().post("QELCLN_ClnWndContextChanged", nullptr,
                                                       qelp::Value(std::move(info)));
    };
    whenShown([&] { return sheet.isActiveSheet(); },
              [&] {
                  post(&other);
                  // Nothing is expected to happen, so there is no condition to wait for. The loop
                  // runs for 100 ms to give a wrongly accepted notification time to show.
                  qelp::Application::instance()->runUntil([] { return false; }, 100);
                  // Both signs are checked: no change flag, and no stored origin, since -1 is the
                  // default passed for a missing key.
                  ignored =
                      !sheet.hasChanges() && sheet.options()->integerForSection("world", "left", -1) == -1;
                  post(&ours);
                  stored = pumpUntil([&] { return sheet.hasChanges(); });
                  sheet.endSheet(0);
              });
    sheet.showModalSheetForWindow(&parent);
    EXPECT_TRUE(ignored);
    EXPECT_TRUE(stored);
    const auto screen = qelp::Screen::screens()[1];
    // The test makes no call to syncOptionsFromControls, so the origin reached the option set
    // through the notification itself.
    EXPECT_EQ(sheet.options()->integerForSection("world", "left", -1), static_cast<int>(screen->frame().x));
    EXPECT_EQ(sheet.options()->integerForSection("world", "top", -1), static_cast<int>(screen->frame().y));
}

} // namespace

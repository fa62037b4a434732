// The logon fields of the options sheet against a real keyring (with-keyring.sh): the stored
// password is shown once the General tab is up in a sheet, and turning auto-logon off removes the
// password before the user name, through which the connection options find it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <string>

#include "client/core/config.h"
#include "client/core/connection_options.h"
#include "client/windows/options/options_window.h"
#include "platform/gui/application.h"
#include "tests/client/windows/gui_support.h"

namespace {

using qelc::QELCConnectionOptions;

class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override { windows_test::startApplication("options_keyring_test", true); }
};

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

std::shared_ptr<QELCConnectionOptions> stored(const char* address) {
    auto c = QELCConnectionOptions::connectionWithValues(nullptr);
    c->setConnectionName(std::string("srv"));
    c->setConnectionAddress(std::string(address));
    c->setBool(true, "logon", "remember");
    c->setString(std::string("alice"), "logon", "username");
    return c;
}

// Runs the sheet with the General tab up and acts inside it.
int runSheet(QELCOptionsWindowController& sheet, QWidget* parent, const std::function<void()>& inside) {
    windows_test::whenShown([&sheet] { return sheet.isActiveSheet(); }, inside);
    return sheet.showModalSheetForWindow(parent);
}

TEST(OptionsKeyring, LogonOffRemovesThePasswordThenTheUserName) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs a D-Bus session with a keyring (run through with-keyring.sh)";
    }
    auto original = stored("10.4.4.4");
    ASSERT_TRUE(original->setString(std::string("s3cret"), "logon", "password"));
    ASSERT_EQ(original->stringForSection("logon", "password"), std::optional<std::string>("s3cret"));

    QMainWindow parent;
    parent.show();
    QELCOptionsWindowController sheet;
    sheet.setOptions(original);
    std::string shown;
    const int code = runSheet(sheet, &parent, [&] {
        // The snapshot is taken when the General tab is shown in the running sheet: through the
        // blocking form, the tab is shown again to take it.
        auto* tabs = sheet.window()->findChild<QTabWidget*>("tabView");
        tabs->setCurrentIndex(1);
        tabs->setCurrentIndex(0);
        qelp::Application::instance()->runUntil(
            [&] { return !sheet.window()->findChild<QLineEdit*>("userPassText")->text().isEmpty(); }, 20000);
        shown = sheet.window()->findChild<QLineEdit*>("userPassText")->text().toStdString();
        sheet.window()->findChild<QCheckBox*>("autoLogonCheck")->click();
        sheet.window()->findChild<QPushButton*>("okButton")->click();
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(shown, "s3cret");
    sheet.checkChanges();
    EXPECT_TRUE(sheet.hasChanges());
    sheet.syncOptionsFromControls();
    auto& edited = *sheet.options();
    EXPECT_FALSE(edited.boolForSection("logon", "remember", true));
    EXPECT_FALSE(edited.stringForSection("logon", "username"));
    // Had the user name gone first, the password would stay in the keyring, unreachable.
    EXPECT_FALSE(stored("10.4.4.4")->stringForSection("logon", "password")) << "the keyring item is gone";
}

} // namespace

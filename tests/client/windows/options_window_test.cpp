// The options sheet through its real widgets on Qt's offscreen platform: the sheet's flows with
// message boxes answered through the widget tree, the controls against the option set, the file
// commands through the real file panels, and the remote resolutions from a real system object.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <QFileInfo>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/core/bundle.h"
#include "client/core/config.h"
#include "client/core/connection_options.h"
#include "client/ui/workspace.h"
#include "client/windows/options/options_sheet.h"
#include "client/windows/options/options_window.h"
#include "platform/base/notification_center.h"
#include "platform/gui/application.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/sys_codes.h"
#include "tests/client/windows/gui_support.h"
#include "tests/sys/objects/objects_support.h"

namespace {

using namespace windows_test;
using qelc::Object;
using qelc::QELCConnectionOptions;
using qelc::Ref;

// The directory that startApplication returns. It is empty until the environment's SetUp has run;
// the export and import tests write their files below it.
std::string g_dir;

// What a box shows for a key of the string table: its translation, or the key as written.
std::string L(const char* key) {
    return qelc::localizedString(key, "");
}

class OptionsEnvironment : public ::testing::Environment {
public:
    // Both variables are changed before startApplication, so that whatever reads them during the
    // start already sees these values.
    void SetUp() override {
        ::setenv("QEL_DISCOVERY", "0", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        g_dir = windows_test::startApplication("options_window_test", true);
        // What the program does at start: the workspaces' Options button opens this sheet.
        QELCRegisterWorkspaceOptionsSheet();
    }
};

// Registered during static initialisation, ahead of the test run. GoogleTest owns the object from
// here on and deletes it.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new OptionsEnvironment);

// Answers the next message box with the button of that title; records its text and caption.
struct BoxAnswer {
    // Taken from QMessageBox::text(), the main line of the box and not its window title; the field
    // below holds informativeText().
    std::string caption;
    std::string text;
    // Stays false when no box came up, which is how a test tells that a question was not asked.
    bool shown = false;
};
// Call it right before the click that opens the box: that click does not return until the box is
// answered. The record is written through the pointer later, so it has to outlive the box.
void answerBox(const char* button, BoxAnswer* seen) {
    whenShown([] { return visible<QMessageBox>() != nullptr; },
              [button, seen] {
                  QMessageBox* box = visible<QMessageBox>();
                  seen->shown = true;
                  seen->caption = box->text().toStdString();
                  seen->text = box->informativeText().toStdString();
                  for (QAbstractButton* b : box->buttons()) {
                      // The title is compared exactly as the button holds it. The return leaves
                      // after the click, so the failure below is reached only when no title
                      // matched.
                      if (b->text() == button) return b->click();
                  }
                  ADD_FAILURE() << "no button " << button;
                  // Closes the box even in the failing case; otherwise its event loop would keep
                  // running and the test would hang instead of failing.
                  box->reject();
              });
}

// A null name or address leaves that key unset. Without a name the sheet treats the set as the
// default options, even if an address is present, so connection(nullptr) is the way into that
// mode.
std::shared_ptr<QELCConnectionOptions> connection(const char* name, const char* addr = "10.1.2.3") {
    auto o = std::make_shared<QELCConnectionOptions>();
    if (name) o->setString(std::string(name), "host", "name");
    if (addr) o->setString(std::string(addr), "host", "addr");
    return o;
}

// The shape in which a size is stored under "screen", "current"; the rejected resolution test uses
// it to state what the server was asked for.
Ref sizeDict(std::int64_t w, std::int64_t h) {
    Ref d = Object::dictionary();
    d->set("width", Object::integer(w));
    d->set("height", Object::integer(h));
    d->set("bpp", Object::integer(32));
    return d;
}

// GoogleTest builds a new fixture for each test, so the window and the sheet start fresh, while
// the shared configuration lives on through the whole run.
class OptionsWindow : public ::testing::Test {
public:
    void SetUp() override {
        parent.resize(400, 300);
        parent.show();
        // The history belongs to the shared configuration, so entries of an earlier test would
        // otherwise still be there. The default connection is not reset here: a test that depends
        // on it has to set it.
        qelc::QELCConfig::sharedConfig().user()->clearHistory();
    }

    // Finds a widget of the sheet by object name and type. ASSERT cannot be used in a function
    // that returns a value, so a missing widget is reported by name and the null pointer is still
    // returned.
    template <class T> T* w(const char* name) {
        T* found = sheet.window()->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Runs the blocking sheet; inside runs once the sheet is up and must end it.
    int run(const std::function<void()>& inside, const char* tab = nullptr) {
        // The callback has to be armed first because the next call blocks until the sheet ends.
        // The result is the sheet's end code: 1 for OK and 0 for Cancel in the tests below.
        whenShown([this] { return sheet.isActiveSheet() && sheet.window()->isVisible(); }, inside);
        return sheet.showModalSheetForWindow(&parent, tab);
    }
    // Works for push buttons, check boxes and radio buttons alike. QAbstractButton::click() does
    // nothing on a disabled button, so a wrong enable state shows up as an edit that did not
    // happen.
    void click(const char* name) { w<QAbstractButton>(name)->click(); }
    void type(const char* name, const char* text) {
        QLineEdit* f = w<QLineEdit>(name);
        f->setText(text);
        // QLineEdit sends textEdited for typing but not for setText, so it is emitted by hand.
        // editingFinished is not sent; a test that needs it emits it too.
        emit f->textEdited(text);
    }

    // Declared before the sheet so that it is destroyed after it, as members go in reverse order.
    QMainWindow parent;
    QELCOptionsWindowController sheet;
};

TEST_F(OptionsWindow, TabsAndControlsKeepTheirIdentifiers) {
    QTabWidget* tabs = w<QTabWidget>("tabView");
    std::vector<std::string> ids;
    for (int i = 0; i < tabs->count(); ++i)
        ids.push_back(tabs->widget(i)->objectName().toStdString());
    // The whole list is compared, so an added, missing or reordered tab fails as well as a renamed
    // one.
    EXPECT_EQ(ids, (std::vector<std::string>{"tabGeneral", "tabDisplay", "tabExperience", "tabApplications",
                                             "tabMaintenance"}));
    EXPECT_FALSE(sheet.tabExists("tabDevelopment"));
    for (const char* name :
         {"hostNameText", "hostAddressText", "userNameText", "userPassText", "startAppPathText"})
        EXPECT_NE(sheet.window()->findChild<QLineEdit*>(name), nullptr) << name;
    EXPECT_EQ(w<QLineEdit>("userPassText")->echoMode(), QLineEdit::Password);
    EXPECT_NE(sheet.window()->findChild<QELCTableView*>("remoteResolutionTableView"), nullptr);
    // No setOptions call has been made yet, so this is the state straight after construction.
    EXPECT_TRUE(sheet.isDefaultOptions()) << "a fresh sheet edits the default options";
}

// The enable rules as the widgets show them, after the options are copied into the controls and
// a few fields edited.
TEST_F(OptionsWindow, EnableRulesFollowTheControls) {
    // One row is a connection plus the enable state that must follow from it. A null name stands
    // for the default options.
    struct Case {
        const char* what;
        const char* name;
        const char* addr;
        bool autoLogon;
        const char* user;
        // userRed is the warning colour on the user name label. saveAsEnabled is checked against
        // two buttons, Save As and Reset To Defaults, which are both off for the default options.
        bool userEnabled, passEnabled, okEnabled, wolEnabled, userRed, saveAsEnabled;
    };
    const Case cases[] = {
        {"default options", nullptr, nullptr, true, "", false, false, true, false, false, false},
        {"auto-logon, no user", "srv", "10.0.0.1", true, "", true, false, false, true, true, true},
        {"auto-logon, a user", "srv", "10.0.0.1", true, "a", true, true, true, true, false, true},
        {"no auto-logon", "srv", "192.168.1.5", false, "", false, false, true, true, false, true},
        {"172.31 is private", "srv", "172.31.0.1", false, "", false, false, true, true, false, true},
        {"172.32 is not", "srv", "172.32.0.1", false, "", false, false, true, false, false, true},
    };
    // The same sheet serves each row, so setOptions must also undo what the row before it left in
    // the controls.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = connection(c.name, c.addr);
        o->setBool(c.autoLogon, "logon", "remember");
        sheet.setOptions(o);
        // Typed even when the name is empty, so that the edit handler runs after the copy into the
        // controls. Setting text by code works on a disabled field too.
        type("userNameText", c.user);
        EXPECT_EQ(w<QLineEdit>("userNameText")->isEnabled(), c.userEnabled);
        EXPECT_EQ(w<QLineEdit>("userPassText")->isEnabled(), c.passEnabled);
        EXPECT_EQ(w<QPushButton>("okButton")->isEnabled(), c.okEnabled);
        EXPECT_EQ(w<QCheckBox>("enableWOLCheck")->isEnabled(), c.wolEnabled);
        EXPECT_EQ(w<QLabel>("userNameLabel")->palette().color(QPalette::WindowText) == QColor(Qt::red),
                  c.userRed);
        EXPECT_EQ(w<QPushButton>("optionsFileSaveAsButton")->isEnabled(), c.saveAsEnabled);
        EXPECT_EQ(w<QPushButton>("optionsResetToDefaultsButton")->isEnabled(), c.saveAsEnabled);
        // The sheet is not on screen here, so isVisible() would be false for each field.
        // isHidden() tells whether the field itself was hidden.
        EXPECT_EQ(w<QLineEdit>("hostAddressText")->isHidden(), c.addr == nullptr);
    }
    // A user name that is not the stored one leaves the password field empty.
    auto logon = connection("srv");
    logon->setBool(true, "logon", "remember");
    logon->setString(std::string("alice"), "logon", "username");
    sheet.setOptions(logon);
    // Plain setText, because the password is a precondition here and not the edit under test.
    w<QLineEdit>("userPassText")->setText("typed");
    emit w<QLineEdit>("userNameText")->editingFinished();
    EXPECT_EQ(w<QLineEdit>("userPassText")->text(), "typed") << "the stored name keeps it";
    type("userNameText", "bob");
    emit w<QLineEdit>("userNameText")->editingFinished();
    EXPECT_TRUE(w<QLineEdit>("userPassText")->text().isEmpty());

    sheet.setOptions(connection("srv"));
    EXPECT_EQ(w<QLabel>("titleLabel")->text().toStdString(), "Workspace options for \"srv\"");
    // This set still has the helper's default address, so it is the missing name that selects the
    // title for the defaults.
    sheet.setOptions(connection(nullptr));
    EXPECT_EQ(w<QLabel>("titleLabel")->text().toStdString(), "Default workspace options");

    // The start-application controls depend on each other in steps: this box enables the path, and
    // the quit box further down enables the termination box.
    click("startAppCheck");
    EXPECT_TRUE(w<QLineEdit>("startAppPathText")->isEnabled());
    EXPECT_FALSE(w<QCheckBox>("startAppTerminationCheck")->isEnabled());
    click("startAppQuitCheck");
    EXPECT_TRUE(w<QCheckBox>("startAppTerminationCheck")->isEnabled());
    click("useEncryptionCheck");
    // Compared with the box's own state after the click rather than with a fixed value, so the
    // rule is tested whatever the box was before.
    EXPECT_EQ(w<QCheckBox>("secureOnlyCheck")->isEnabled(), w<QCheckBox>("useEncryptionCheck")->isChecked());
}

// Every control shows a stored value that it can represent; copying it into the widgets and back
// leaves the set as it was, and change detection finds nothing.
TEST_F(OptionsWindow, EveryControlRoundTripsThroughTheWidgets) {
    auto o = connection("server1", "192.168.1.5");
    o->setBool(true, "host", "wol");
    // Remember stays off: with it on, a password that was never read from the keyring counts as
    // a change.
    o->setBool(false, "logon", "remember");
    o->setString(std::string("alice"), "logon", "username");
    // The next two values are shown independently of each other: method 0 clears the encryption
    // box, while mode 1 still ticks the secure-only box.
    o->setInteger(0, "security", "encmethod");
    o->setInteger(1, "security", "encmode");
    // -1 selects the "don't change" radio button; the edit test below shows that the "match"
    // button writes 0.
    o->setInteger(-1, "screen", "syncmode");
    o->setInteger(1, "world", "noscale");
    o->setInteger(0, "world", "print");
    o->setInteger(0, "world", "sound");
    // The stored form of slider position 4. The edit test below gets 0x20016600 for position 3.
    o->setInteger(0x20018800, "screen", "simode");
    o->setBool(false, "world", "aggressivemode");
    // Mode 1 ticks the start box and show 0 leaves the "at top" box clear. The single quit value
    // feeds two boxes: 2 ticks both the quit box and the termination box.
    Ref item = Object::dictionary();
    item->set("mode", Object::integer(1));
    item->set("show", Object::integer(0));
    item->set("quit", Object::integer(2));
    item->set("path", Object::string("/usr/bin/app"));
    Ref list = Object::array();
    // The parameter is an array, so the one application is wrapped in a list before it is stored.
    list->items().push_back(item);
    o->setValue(list, "launch", "remote");
    sheet.setOptions(o);
    // A copy is needed because the sync below writes into the sheet's own storage; comparing that
    // storage with itself would prove nothing.
    const Ref before = sheet.options()->storage()->copy();

    // The widgets are checked before the round trip. A control that ignored its value and also
    // wrote nothing back would pass the comparison at the end, and is caught here.
    EXPECT_EQ(w<QLineEdit>("hostNameText")->text(), "server1");
    EXPECT_EQ(w<QLineEdit>("hostAddressText")->text(), "192.168.1.5");
    EXPECT_TRUE(w<QCheckBox>("enableWOLCheck")->isChecked());
    EXPECT_FALSE(w<QCheckBox>("autoLogonCheck")->isChecked());
    EXPECT_EQ(w<QLineEdit>("userNameText")->text(), "alice");
    EXPECT_FALSE(w<QCheckBox>("useEncryptionCheck")->isChecked());
    EXPECT_TRUE(w<QCheckBox>("secureOnlyCheck")->isChecked());
    EXPECT_TRUE(w<QRadioButton>("dontChangeRemoteResButton")->isChecked());
    EXPECT_TRUE(w<QCheckBox>("dontStretchDesktopCheck")->isChecked());
    EXPECT_FALSE(w<QCheckBox>("remotePrintingCheck")->isChecked());
    EXPECT_FALSE(w<QCheckBox>("enableSoundCheck")->isChecked());
    EXPECT_EQ(w<QSlider>("imageQualitySlider")->value(), 4);
    EXPECT_FALSE(w<QCheckBox>("aggressiveModeCheck")->isChecked());
    EXPECT_TRUE(w<QCheckBox>("startAppCheck")->isChecked());
    EXPECT_FALSE(w<QCheckBox>("startAppAtTopCheck")->isChecked());
    EXPECT_TRUE(w<QCheckBox>("startAppQuitCheck")->isChecked());
    EXPECT_TRUE(w<QCheckBox>("startAppTerminationCheck")->isChecked());
    EXPECT_EQ(w<QLineEdit>("startAppPathText")->text(), "/usr/bin/app");

    // hasChanges() reports the result of the last comparison, so checkChanges() is called first to
    // compare the controls with the options.
    sheet.checkChanges();
    EXPECT_FALSE(sheet.hasChanges());
    sheet.syncOptionsFromControls();
    EXPECT_TRUE(sheet.options()->storage()->equals(*before));
}

// One edit per control through its widget: the stored value it writes, and whether the change
// needs a new connection.
TEST_F(OptionsWindow, EditsWriteTheirParameterAndTellWhetherToReconnect) {
    // A case edits through the fixture's public helpers, which is why the function takes the
    // fixture, and then reads the result from the option set.
    struct Case {
        const char* what;
        std::function<void(OptionsWindow&)> edit;
        // The checks read with a default that would fail them: "print" is read with default 1 and
        // must be 0, "noscale" with default 0 and must be 1. A parameter that was not written is
        // therefore noticed.
        std::function<bool(QELCConnectionOptions&)> written;
        // The expected value of changesNeedReconnect(), which judges the edit itself. It does not
        // depend on being connected, as no connection is set here.
        bool reconnect;
    };
    const std::vector<Case> cases = {
        {"wake-on-lan", [](OptionsWindow& t) { t.click("enableWOLCheck"); },
         [](QELCConnectionOptions& o) { return o.boolForSection("host", "wol", false); }, false},
        {"encryption", [](OptionsWindow& t) { t.click("useEncryptionCheck"); },
         [](QELCConnectionOptions& o) { return o.integerForSection("security", "encmethod", 1) == 0; }, true},
        {"secure only", [](OptionsWindow& t) { t.click("secureOnlyCheck"); },
         [](QELCConnectionOptions& o) { return o.integerForSection("security", "encmode", 0) == 1; }, true},
        {"no scale", [](OptionsWindow& t) { t.click("dontStretchDesktopCheck"); },
         [](QELCConnectionOptions& o) { return o.integerForSection("world", "noscale", 0) == 1; }, false},
        {"print", [](OptionsWindow& t) { t.click("remotePrintingCheck"); },
         [](QELCConnectionOptions& o) { return o.integerForSection("world", "print", 1) == 0; }, true},
        {"sound", [](OptionsWindow& t) { t.click("enableSoundCheck"); },
         [](QELCConnectionOptions& o) { return o.integerForSection("world", "sound", 1) == 0; }, true},
        {"quality", [](OptionsWindow& t) { t.w<QSlider>("imageQualitySlider")->setValue(3); },
         [](QELCConnectionOptions& o) {
             // Slider position 3, the neighbour of the 4 used in the round trip test, has this
             // stored form.
             return static_cast<std::uint32_t>(o.integerForSection("screen", "simode", 0)) == 0x20016600u;
         },
         true},
        {"aggressive", [](OptionsWindow& t) { t.click("aggressiveModeCheck"); },
         [](QELCConnectionOptions& o) { return !o.boolForSection("world", "aggressivemode", true); }, true},
        {"match cell", [](OptionsWindow& t) { t.click("matchRemoteResButton"); },
         [](QELCConnectionOptions& o) { return o.integerForSection("screen", "syncmode", -1) == 0; }, false},
        {"start app",
         [](OptionsWindow& t) {
             // The box is ticked before the path is typed, in the order a user has to follow,
             // since the path field is enabled by the box.
             t.click("startAppCheck");
             t.type("startAppPathText", "/bin/x");
         },
         [](QELCConnectionOptions& o) {
             Ref v = o.valueForSection("launch", "remote");
             // The tests are ordered so that the list is known to hold exactly one entry before
             // its first element is read.
             return v && v->isArray() && v->items().size() == 1 &&
                    v->items()[0]->get("path")->stringValue() == std::optional<std::string>("/bin/x");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new option set for each case, so the edit of one case cannot count as a change in the
        // next.
        sheet.setOptions(connection("srv"));
        c.edit(*this);
        sheet.checkChanges();
        EXPECT_TRUE(sheet.hasChanges());
        EXPECT_EQ(sheet.changesNeedReconnect(), c.reconnect);
        sheet.syncOptionsFromControls();
        EXPECT_TRUE(c.written(*sheet.options()));
        // The sync also settles the change state: once the controls are written into the options,
        // nothing is pending.
        EXPECT_FALSE(sheet.hasChanges());
    }
}

TEST_F(OptionsWindow, CancelAndUnchangedOKEndWithoutAQuestion) {
    sheet.setOptions(connection(nullptr));
    // No answer is armed here. If the sheet asked a question, nobody would click it and run()
    // would not return.
    EXPECT_EQ(run([this] { click("okButton"); }), 1);
    sheet.setOptions(connection("srv"));
    EXPECT_EQ(run([this] {
                  click("enableWOLCheck");
                  click("cancelButton");
              }),
              0);
    // Cancel drops the pending edit, so a caller that looks at hasChanges() afterwards has nothing
    // to take over.
    EXPECT_FALSE(sheet.hasChanges());
}

TEST_F(OptionsWindow, ChangedDefaultsAskAndNoKeepsTheSheetOpen) {
    sheet.setOptions(connection(nullptr));
    BoxAnswer no, yes;
    bool stillUp = false;
    // The two answers are armed one at a time, each right before its click. If both were armed
    // together, both would wait for the same first box.
    const int code = run([&] {
        click("aggressiveModeCheck");
        answerBox("No", &no);
        click("okButton");
        // Has to be read between the two clicks, since the second one ends the sheet.
        stillUp = sheet.isActiveSheet();
        answerBox("Yes", &yes);
        click("okButton");
    });
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(stillUp) << "No leaves the sheet up";
    EXPECT_EQ(no.caption, L("Default options was modified."));
    EXPECT_EQ(
        no.text,
        L("Are you sure you want to use the current\noptions as defaults for each new connected server?"));
    EXPECT_TRUE(yes.shown);
    // Read from the shared configuration and not from the sheet, to show that the answer stored
    // the set without any further call by the test.
    auto defaults = qelc::QELCConfig::sharedConfig().user()->defaultConnection();
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->boolForSection("world", "aggressivemode", true)) << "Yes saved the defaults";
    EXPECT_FALSE(sheet.hasChanges());
}

TEST_F(OptionsWindow, ReconnectNoticeOnlyWhileConnected) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected);
        QELCOptionsConnection c;
        // Handed over as a callback, so the sheet asks for the state when it needs it. It captures
        // a copy of the loop variable.
        c.isConnected = [connected] { return connected; };
        sheet.setConnection(c);
        sheet.setOptions(connection("srv"));
        BoxAnswer notice;
        const int code = run([&] {
            // Encryption is one of the edits that need a new connection, as the edit table above
            // states.
            click("useEncryptionCheck");
            // Without a connection no answer is armed, so an unexpected notice would keep run()
            // from returning.
            if (connected) answerBox("OK", &notice);
            click("okButton");
        });
        EXPECT_EQ(code, 1);
        EXPECT_EQ(notice.shown, connected);
        if (connected) {
            EXPECT_EQ(notice.caption, L("workspaceOptsChangedTitle"));
        }
        // Unlike changesNeedReconnect(), this is true only if there was a connection to renew: the
        // same edit gives true in the first round and false in the second.
        EXPECT_TRUE(sheet.needReconnect() == connected);
    }
}

TEST_F(OptionsWindow, TheSheetHookRunsOneSheetAndHandsOverTheEdits) {
    // One pair for each time a sheet ended: whether it edited the defaults, and whether anything
    // changed.
    std::vector<std::pair<bool, bool>> ends;
    // The edit must already be in the set that arrives here, so the caller does not need to sync
    // the controls itself.
    auto done = [&](const std::shared_ptr<QELCConnectionOptions>& o, bool isDefault, bool changed) {
        EXPECT_TRUE(o->boolForSection("host", "wol", false));
        ends.emplace_back(isDefault, changed);
    };
    // This call returns while the sheet is still open, unlike run(). The end is reported through
    // the callback, so the next steps can be armed afterwards.
    QELCOptionsWindowController* first =
        QELCShowOptionsSheet(&parent, connection("srv"), nullptr, 0, nullptr, done);
    ASSERT_NE(first, nullptr);
    QELCOptionsWindowController* second = nullptr;
    std::string shownHost;
    whenShown([&] { return first->isActiveSheet(); },
              [&] {
                  second = QELCShowOptionsSheet(&parent, connection("other"), nullptr, 0, nullptr, done);
                  // Read after the second call, to show that the sheet on screen still holds "srv"
                  // and did not take over "other".
                  shownHost = first->hostName();
                  first->window()->findChild<QCheckBox*>("enableWOLCheck")->click();
                  first->window()->findChild<QPushButton*>("okButton")->click();
              });
    // Once the end has been reported the controller may be gone, so from here on its pointer is
    // compared but not used.
    ASSERT_TRUE(pumpUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(second, first);
    EXPECT_EQ(shownHost, "srv") << "the second call starts no second sheet";
    EXPECT_EQ(ends, (std::vector<std::pair<bool, bool>>{{false, true}}));
}

TEST_F(OptionsWindow, ClearHistoryAskedYesEmptiesItAndDisablesTheButton) {
    auto user = qelc::QELCConfig::sharedConfig().user();
    // SetUp has emptied the history, so one entry is needed for the button to be enabled when the
    // sheet takes its options.
    ASSERT_TRUE(user->insertConnection(connection("history1")));
    sheet.setOptions(connection("srv"));
    ASSERT_TRUE(w<QPushButton>("clearHistoryButton")->isEnabled());
    BoxAnswer no, yes;
    run([&] {
        answerBox("No", &no);
        click("clearHistoryButton");
        EXPECT_TRUE(w<QPushButton>("clearHistoryButton")->isEnabled()) << "No changes nothing";
        answerBox("Yes", &yes);
        click("clearHistoryButton");
        click("cancelButton");
    });
    EXPECT_EQ(no.caption, L("Clear History"));
    EXPECT_EQ(no.text, L("Are you sure you want to delete both \nhistory and options of connected servers?"));
    // The sheet was ended with Cancel, yet the history is empty: clearing takes effect with the
    // answer and is not one of the pending edits.
    EXPECT_EQ(user->history()->count(), 0u);
    EXPECT_FALSE(w<QPushButton>("clearHistoryButton")->isEnabled());
}

// Reset To Defaults shows the stored defaults under the connection's own name and address and
// counts the differences as changes: OK takes them over, Cancel keeps the previous options.
// Without stored defaults it shows the working set again, so pending edits are dropped.
TEST_F(OptionsWindow, ResetToDefaultsShowsTheDefaultsUnderTheConnectionsName) {
    // The fields ending in "Shown" are read while the sheet is up, after the reset; printingAfter
    // is read from the options once the sheet has ended.
    struct Case {
        const char* what;
        bool storedDefaults;
        bool editFirst;
        const char* endButton;
        int code;
        bool printingShown;
        bool changesShown;
        bool printingAfter;
    };
    // Printing starts as on. In the first row the defaults show it off, and Cancel leaves it on in
    // the options. In the second row OK carries the off state over. In the third the edit turns it
    // off, the reset shows it on again, and OK has nothing to apply.
    const Case cases[] = {
        {"defaults, then Cancel", true, false, "cancelButton", 0, false, true, true},
        {"defaults, then OK", true, false, "okButton", 1, false, true, false},
        {"an edit, no defaults, then OK", false, true, "okButton", 1, true, false, true},
    };
    auto user = qelc::QELCConfig::sharedConfig().user();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.storedDefaults) {
            auto defaults = connection(nullptr, nullptr);
            defaults->setRemotePrintingEnabled(false);
            defaults->setBool(false, "world", "aggressivemode");
            user->setDefaultConnection(defaults);
        } else {
            // Null removes the stored defaults, including those that the row before has set.
            user->setDefaultConnection(nullptr);
        }
        sheet.setOptions(connection("srv", "10.9.9.9"));
        BoxAnswer question;
        bool printingShown = true, aggressiveShown = true, changes = false;
        std::string name, address;
        const int code = run([&] {
            // Done before the question is armed: this click opens no box, it just leaves an edit
            // pending for the reset to drop.
            if (c.editFirst) click("remotePrintingCheck");
            answerBox("Yes", &question);
            click("optionsResetToDefaultsButton");
            printingShown = w<QCheckBox>("remotePrintingCheck")->isChecked();
            aggressiveShown = w<QCheckBox>("aggressiveModeCheck")->isChecked();
            name = w<QLineEdit>("hostNameText")->text().toStdString();
            address = w<QLineEdit>("hostAddressText")->text().toStdString();
            changes = sheet.hasChanges();
            click(c.endButton);
        });
        EXPECT_EQ(code, c.code);
        // What the sheet's caller does when it ends with OK.
        if (code == 1 && sheet.hasChanges()) sheet.syncOptionsFromControls();
        EXPECT_EQ(question.caption, L("Reset To Defaults"));
        EXPECT_EQ(question.text, L("Are you sure you want to reset the current\noptions to defaults?"));
        EXPECT_EQ(printingShown, c.printingShown);
        // The stored defaults turn this mode off, so the box is ticked exactly in the row that has
        // none. It shows that the whole set is replaced and not the printing value alone.
        EXPECT_EQ(aggressiveShown, !c.storedDefaults);
        EXPECT_EQ(name, "srv");
        EXPECT_EQ(address, "10.9.9.9");
        EXPECT_EQ(changes, c.changesShown);
        EXPECT_EQ(sheet.options()->remotePrintingEnabled(), c.printingAfter);
        EXPECT_EQ(sheet.options()->connectionName(), std::optional<std::string>("srv"));
        EXPECT_EQ(sheet.options()->connectionAddress(), std::optional<std::string>("10.9.9.9"));
    }
    // The configuration is shared by the run, so the defaults are removed again for the tests that
    // follow.
    user->setDefaultConnection(nullptr);
}

// Reset All: No changes nothing; Yes resets every connection of the history to the defaults,
// each keeping its name and address, at once and whichever way the sheet ends, and the sheet
// shows the defaults under the current connection's name.
TEST_F(OptionsWindow, ResetAllResetsEveryConnectionOfTheHistoryAtOnce) {
    auto user = qelc::QELCConfig::sharedConfig().user();
    auto defaults = connection(nullptr, nullptr);
    // Printing off is the mark of a reset entry: the history entries start with it on, so one flag
    // tells the two states apart.
    defaults->setRemotePrintingEnabled(false);
    user->setDefaultConnection(defaults);
    auto first = connection("history1", "10.0.0.1");
    // Set on one entry to see it vanish: a reset that merged the defaults into the entry would
    // keep this value.
    first->setBool(true, "host", "wol");
    ASSERT_TRUE(user->insertConnection(first));
    ASSERT_TRUE(user->insertConnection(connection("history2", "10.0.0.2")));
    // Reads the history afresh on each call, so the same helper serves between the two answers and
    // after the sheet has ended.
    auto printing = [&] {
        std::vector<bool> out;
        for (std::int32_t i = 0; i < std::int32_t(user->history()->count()); ++i)
            out.push_back(user->connectionAtHistoryIndex(i)->remotePrintingEnabled());
        return out;
    };
    sheet.setOptions(connection("srv", "10.9.9.9"));
    BoxAnswer no, yes;
    std::vector<bool> afterNo;
    bool printingShown = true;
    std::string name;
    const int code = run([&] {
        answerBox("No", &no);
        click("optionsResetAllButton");
        // Taken before the second click, which changes the entries for good.
        afterNo = printing();
        answerBox("Yes", &yes);
        click("optionsResetAllButton");
        printingShown = w<QCheckBox>("remotePrintingCheck")->isChecked();
        name = w<QLineEdit>("hostNameText")->text().toStdString();
        click("cancelButton");
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(no.caption, L("Reset All"));
    EXPECT_EQ(no.text, L("Are you sure you want to reset options\nof all servers in history to defaults?"));
    EXPECT_EQ(afterNo, (std::vector<bool>{true, true})) << "No changes nothing";
    EXPECT_TRUE(yes.shown);
    EXPECT_EQ(printing(), (std::vector<bool>{false, false})) << "Cancel does not undo the reset";
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < 2; ++i) {
        auto entry = user->connectionAtHistoryIndex(i);
        names.push_back(entry->connectionName().value_or("") + "@" + entry->connectionAddress().value_or(""));
        EXPECT_FALSE(entry->boolForSection("host", "wol", false)) << "the defaults replace every section";
    }
    // Sorted because the order of the history is not under test here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"history1@10.0.0.1", "history2@10.0.0.2"}));
    EXPECT_FALSE(printingShown);
    EXPECT_EQ(name, "srv");
    // "srv" was not put into the history, so the reset did not reach it. The sheet merely showed
    // the defaults for it, and Cancel dropped them.
    EXPECT_TRUE(sheet.options()->remotePrintingEnabled()) << "the sheet's own options stay until OK";
    user->setDefaultConnection(nullptr);
}

// Save To Defaults stores what the controls show as the defaults at once. While a connection is
// edited the sheet's changes stay pending, so OK still applies them to the connection; while the
// defaults are edited they are what was saved, so nothing is pending.
TEST_F(OptionsWindow, SaveToDefaultsKeepsAConnectionsEditsPendingButNotTheDefaults) {
    auto user = qelc::QELCConfig::sharedConfig().user();
    // The same steps run for a connection and then for the defaults; the expected pending state is
    // the opposite in the two rounds.
    for (bool defaultMode : {false, true}) {
        SCOPED_TRACE(defaultMode);
        // Removes what the previous round has saved, so the check below sees the result of this
        // round.
        user->setDefaultConnection(nullptr);
        // A null option set is another way to edit the defaults; the assertion that follows
        // confirms the mode.
        sheet.setOptions(defaultMode ? nullptr : connection("srv", "10.9.9.9"));
        ASSERT_EQ(sheet.isDefaultOptions(), defaultMode);
        BoxAnswer question;
        bool changes = !defaultMode, reconnect = !defaultMode;
        const int code = run([&] {
            click("remotePrintingCheck");
            answerBox("Yes", &question);
            click("optionsSaveToDefaultsButton");
            changes = sheet.hasChanges();
            reconnect = sheet.changesNeedReconnect();
            // Cancel is used for the defaults to show that they were stored by the button itself,
            // and OK for the connection to show that its edit is still applied.
            click(defaultMode ? "cancelButton" : "okButton");
        });
        EXPECT_EQ(code, defaultMode ? 0 : 1);
        ASSERT_EQ(sheet.hasChanges(), !defaultMode);
        // What the sheet's caller does when it ends with OK.
        if (code == 1 && sheet.hasChanges()) sheet.syncOptionsFromControls();
        EXPECT_EQ(question.caption, L("Save To Defaults"));
        auto saved = user->defaultConnection();
        ASSERT_TRUE(saved);
        EXPECT_FALSE(saved->remotePrintingEnabled());
        EXPECT_FALSE(saved->connectionName()) << "the defaults hold no host";
        EXPECT_EQ(changes, !defaultMode);
        EXPECT_EQ(reconnect, !defaultMode);
        if (!defaultMode) {
            EXPECT_FALSE(sheet.options()->remotePrintingEnabled()) << "OK applied the pending edit";
        }
    }
    user->setDefaultConnection(nullptr);
}

// Used where the workspace opens the sheet, since the test then has no controller to ask. The
// search covers the widgets of the whole application and skips hidden ones, so a sheet that was
// closed but not yet deleted is not taken for an open one.
QDialog* visibleOptionsSheet() {
    for (QWidget* w : QApplication::allWidgets()) {
        if (auto* d = qobject_cast<QDialog*>(w);
            d && d->isVisible() && d->objectName() == "QELCOptionsWindow") {
            return d;
        }
    }
    return nullptr;
}

// The workspace's Options button: OK on the same server updates its options in place; a new name
// makes the edited set the current options. Both land in the history.
TEST(WorkspaceOptions, OKTakesTheEditsIntoTheWorkspaceAndTheHistory) {
    // Renaming decides between the two outcomes: with the same name and address the set is
    // updated, with a new name it is replaced.
    for (bool rename : {false, true}) {
        SCOPED_TRACE(rename);
        auto* workspace = new QELCWorkspace;
        workspace->showWindows();
        auto first = connection("srv", "10.2.2.2");
        workspace->setCurrentOptions(first);
        // Armed before the button is clicked, as the callback has to fill in and end the sheet
        // that the click opens.
        whenShown([] { return visibleOptionsSheet() != nullptr; },
                  [rename] {
                      QDialog* sheet = visibleOptionsSheet();
                      if (rename) {
                          auto* name = sheet->findChild<QLineEdit*>("hostNameText");
                          name->setText("renamed");
                          // setText alone would not count as typing, so the sheet is told of the
                          // edit through the signal.
                          emit name->textEdited("renamed");
                      }
                      sheet->findChild<QCheckBox*>("enableWOLCheck")->click();
                      sheet->findChild<QPushButton*>("okButton")->click();
                  });
        workspace->workspaceWindow()->findChild<QPushButton*>("optionsButton")->click();
        // The edits may arrive after the click has returned, so the loop runs until they are in
        // the workspace. The options are tested for null before they are read.
        ASSERT_TRUE(pumpUntil([&] {
            return workspace->currentOptions() &&
                   workspace->currentOptions()->boolForSection("host", "wol", false);
        }));
        // The shared pointers are compared, not their contents: in the first round the workspace
        // must still hold the very object it was given.
        EXPECT_EQ(workspace->currentOptions() == first, !rename) << "the same server is edited in place";
        EXPECT_EQ(workspace->currentOptions()->connectionName(),
                  std::optional<std::string>(rename ? "renamed" : "srv"));
        auto user = qelc::QELCConfig::sharedConfig().user();
        EXPECT_NE(user->indexOfConnection(rename ? "renamed" : "srv", "10.2.2.2"), qelc::kNotFound);
        delete workspace;
    }
}

// Without current options the button shows the defaults; OK stores them only through the sheet's
// own question, and the workspace gets no current options from them.
TEST(WorkspaceOptions, WithoutCurrentOptionsTheDefaultsAreEdited) {
    auto* workspace = new QELCWorkspace;
    workspace->showWindows();
    workspace->setCurrentOptions(nullptr);
    BoxAnswer question;
    bool defaultMode = false;
    whenShown([] { return visibleOptionsSheet() != nullptr; },
              [&] {
                  QDialog* sheet = visibleOptionsSheet();
                  // Save As is disabled for the default options and enabled for a connection, so
                  // its state tells which of the two the sheet is showing.
                  defaultMode = !sheet->findChild<QPushButton*>("optionsFileSaveAsButton")->isEnabled();
                  sheet->findChild<QCheckBox*>("remotePrintingCheck")->click();
                  // Armed between the edit and OK, because the question comes up inside the click
                  // on OK.
                  answerBox("Yes", &question);
                  sheet->findChild<QPushButton*>("okButton")->click();
              });
    workspace->workspaceWindow()->findChild<QPushButton*>("optionsButton")->click();
    // Both conditions are needed: the box is answered while the sheet is still up, and the
    // workspace must not be deleted before the sheet has closed.
    ASSERT_TRUE(pumpUntil([&] { return question.shown && !visibleOptionsSheet(); }));
    EXPECT_TRUE(defaultMode);
    auto defaults = qelc::QELCConfig::sharedConfig().user()->defaultConnection();
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->remotePrintingEnabled());
    EXPECT_FALSE(workspace->currentOptions());
    delete workspace;
}

// Answers the file panel named panelName (savePanel, openPanel) that the sheet opens next: it
// chooses path, or cancels with an empty path. Only that panel of that sheet is answered. The
// folder and the name field are set as a user would set them: selectFile leaves a name field
// that has the focus alone, so that whether it worked depended on when the panel's window became
// active. A panel that would not return path is cancelled and the test fails, rather than
// leaving it up.
void answerPanel(QWidget* sheetWindow, const char* panelName, const std::string& path,
                 std::string* title = nullptr) {
    // Kept as a QString of its own because the lambda below outlives this call and captures it by
    // value.
    const QString name = panelName;
    // The panel is looked up again each time instead of being remembered, as it does not exist yet
    // when this is armed. A panel left over from an earlier click is skipped because it is not
    // visible.
    auto panelOf = [sheetWindow, name]() -> QFileDialog* {
        for (QFileDialog* p : sheetWindow->findChildren<QFileDialog*>(name))
            if (p->isVisible()) return p;
        return nullptr;
    };
    whenShown([panelOf] { return panelOf() != nullptr; },
              [panelOf, path, title] {
                  QFileDialog* panel = panelOf();
                  if (title) *title = panel->windowTitle().toStdString();
                  if (path.empty()) return panel->reject();
                  const QFileInfo file(QString::fromStdString(path));
                  // The folder comes before the name: the panel joins the two, and a bare file
                  // name in the field is resolved against the folder shown at that time.
                  panel->setDirectory(file.absolutePath());
                  auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
                  if (!field) {
                      ADD_FAILURE() << "the panel has no name field";
                      return panel->reject();
                  }
                  field->setText(file.fileName());
                  // For "/tmp/a.qelp" the panel must report exactly that one path. The check comes
                  // before the accept, so a wrong choice cannot write or read another file.
                  if (panel->selectedFiles() != QStringList{file.absoluteFilePath()}) {
                      ADD_FAILURE() << "the panel would return "
                                    << panel->selectedFiles().join(", ").toStdString() << ", not " << path;
                      return panel->reject();
                  }
                  // accept() is protected in QFileDialog, so it is called by name through the
                  // meta-object.
                  QMetaObject::invokeMethod(panel, "accept");
              });
}

TEST_F(OptionsWindow, ExportWritesTheControlsAndKeepsTheEditsPending) {
    // One file is written before the edit and one after it, so that the two can be compared.
    const std::string plain = g_dir + "/plain.qelp", edited = g_dir + "/edited.qelp";
    auto o = connection("srv", "10.9.9.9");
    sheet.setOptions(o);
    std::string title;
    // Three exports in a row: the untouched set, the edited one, and one that is cancelled in the
    // panel. A panel must be answered before the next click can run.
    run([&] {
        answerPanel(sheet.window(), "savePanel", plain, &title);
        click("optionsFileSaveAsButton");
        click("enableWOLCheck");
        answerPanel(sheet.window(), "savePanel", edited);
        click("optionsFileSaveAsButton");
        answerPanel(sheet.window(), "savePanel", "");
        click("optionsFileSaveAsButton");
        EXPECT_TRUE(sheet.hasChanges()) << "the export keeps the edit pending";
        click("cancelButton");
    });
    EXPECT_EQ(title, L("qelclient") + ": srv");
    auto a = qelc::QELCConfig::connectionWithContentsOfFile(plain);
    auto b = qelc::QELCConfig::connectionWithContentsOfFile(edited);
    ASSERT_TRUE(a && b);
    // The same sheet wrote both files without a sync in between. The second one has the new value,
    // so the export reads the controls and not the stored options.
    EXPECT_FALSE(a->boolForSection("host", "wol", false));
    EXPECT_TRUE(b->boolForSection("host", "wol", false));
    EXPECT_EQ(b->connectionAddress(), std::optional<std::string>("10.9.9.9"));
    EXPECT_FALSE(sheet.options()->boolForSection("host", "wol", false)) << "Cancel discarded the edit";
}

TEST_F(OptionsWindow, ImportShowsTheFileAndOKOrCancelDecides) {
    const std::string file = g_dir + "/other.qelp";
    // The same name as the connection being edited but another address, so what comes from the
    // file can be told apart.
    auto other = connection("srv", "10.7.7.7");
    other->setBool(false, "world", "aggressivemode");
    ASSERT_TRUE(other->writeToFile(file, true));
    const std::string junk = g_dir + "/junk.qelp";
    // A well-formed property list whose root is a string instead of a dictionary. It gets through
    // an XML parser and must be refused for its content.
    std::ofstream(junk) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>";

    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok);
        // Starts both rounds from the same options, since the import of the first round has
        // changed the address in the set.
        sheet.setOptions(connection("srv", "10.1.1.1"));
        BoxAnswer error;
        const int code = run([&] {
            // Two answers are armed for a single click: the panel returns the bad file first, and
            // the error box follows from within the same click.
            answerPanel(sheet.window(), "openPanel", junk);
            answerBox("OK", &error);
            click("optionsFileLoadButton");
            EXPECT_TRUE(w<QCheckBox>("aggressiveModeCheck")->isChecked()) << "a bad file changes nothing";
            answerPanel(sheet.window(), "openPanel", file);
            click("optionsFileLoadButton");
            EXPECT_FALSE(w<QCheckBox>("aggressiveModeCheck")->isChecked());
            EXPECT_TRUE(sheet.hasChanges());
            click(ok ? "okButton" : "cancelButton");
        });
        EXPECT_EQ(error.caption, L("Error"));
        EXPECT_EQ(error.text, L("Could not load worspace options"));
        EXPECT_EQ(code, ok ? 1 : 0);
        if (ok) sheet.syncOptionsFromControls();
        EXPECT_EQ(sheet.options()->connectionAddress(), std::optional<std::string>("10.7.7.7"))
            << "the address comes from the file at once";
        EXPECT_EQ(sheet.options()->boolForSection("world", "aggressivemode", true), !ok);
    }
}

// The controller goes while its file panel runs (the program quits, or the workspace closes,
// from another window): the panel goes with it and the sheet's run returns as a cancel without
// touching the freed controller.
TEST(OptionsWindowTeardown, TheControllerGoesWhileItsFilePanelRuns) {
    for (const char* button : {"optionsFileSaveAsButton", "optionsFileLoadButton"}) {
        SCOPED_TRACE(button);
        QMainWindow parent;
        parent.resize(400, 300);
        parent.show();
        // On the heap and without an owner here, because the callback below deletes it while its
        // own sheet is still running.
        auto* sheet = new QELCOptionsWindowController;
        sheet->setOptions(connection("srv"));
        // A QPointer turns null when its widget is destroyed, so it can be asked after the
        // controller has gone.
        QPointer<QWidget> sheetWindow;
        whenShown([sheet] { return sheet->isActiveSheet() && sheet->window()->isVisible(); },
                  [sheet, button, &sheetWindow] {
                      sheetWindow = sheet->window();
                      QWidget* window = sheet->window();
                      // Armed inside the first callback and before the click, since the click
                      // blocks in the panel's loop and the deletion must happen from within that
                      // loop.
                      whenShown(
                          [window] {
                              return window->findChild<QFileDialog*>() &&
                                     window->findChild<QFileDialog*>()->isVisible();
                          },
                          [sheet] { delete sheet; });
                      // Has to stay the last statement of the callback: when the click returns,
                      // the controller has been deleted.
                      sheet->window()->findChild<QAbstractButton*>(button)->click();
                  });
        // The controller is freed during this call, so the pointer must not be used after it. The
        // result 0 is the same as for Cancel.
        EXPECT_EQ(sheet->showModalSheetForWindow(&parent, nullptr), 0);
        EXPECT_TRUE(sheetWindow.isNull()) << "the sheet's window outlived its controller";
    }
}

TEST_F(OptionsWindow, TableDropsItsSelectionWhenTheFocusMoves) {
    sheet.setOptions(connection("srv"));
    QELCTableView* table = w<QELCTableView>("remoteResolutionTableView");
    ASSERT_GT(table->rowCount(), 0);
    // Enabled directly so that the selection does not depend on which resolution button the
    // options have ticked.
    table->setEnabled(true);
    table->selectRow(0);
    ASSERT_FALSE(table->selectedItems().isEmpty());
    // Kept to compare with later: the highlighted row and the chosen size are separate state, and
    // the focus change may clear the first but not the second.
    const auto chosen = sheet.selectedRemoteSize();
    EXPECT_FALSE(chosen.isZero());
    sheet.checkChanges();
    EXPECT_TRUE(sheet.hasChanges()) << "a chosen size against none stored";
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    // Sent straight to the table, so the test does not depend on the platform moving the focus.
    // sendEvent delivers at once, and the result can be read in the next line.
    QApplication::sendEvent(table, &out);
    EXPECT_TRUE(table->selectedItems().isEmpty());
    EXPECT_EQ(sheet.selectedRemoteSize(), chosen) << "the chosen size stays";
    QApplication::sendEvent(table, &out);
    EXPECT_TRUE(table->selectedItems().isEmpty()) << "without a selection the same";
}

// Builds one monitor record: a header of 72 bytes followed by 16 bytes per mode. The claimed count
// is passed separately from the modes, so a test can claim fewer modes than the record holds.
std::vector<uint8_t> monitorRecord(uint32_t flags, std::vector<std::pair<int, int>> modes, uint32_t claimed) {
    std::vector<uint8_t> m(72 + 16 * modes.size(), 0);
    // Both header fields are 32-bit numbers with the low byte first: the flags at bytes 4 to 7 and
    // the claimed count at bytes 68 to 71. The rest of the header stays zero.
    for (int i = 0; i < 4; ++i) {
        m[4 + i] = uint8_t(flags >> (8 * i));
        m[68 + i] = uint8_t(claimed >> (8 * i));
    }
    for (size_t k = 0; k < modes.size(); ++k) {
        uint8_t* mode = m.data() + 72 + 16 * k;
        // Width and height take two bytes each, low byte first. A width of 1600 is 0x0640, so the
        // bytes are 0x40 and 0x06.
        mode[0] = uint8_t(modes[k].first);
        mode[1] = uint8_t(modes[k].first >> 8);
        mode[2] = uint8_t(modes[k].second);
        mode[3] = uint8_t(modes[k].second >> 8);
    }
    return m;
}

// Reads the first column, the size text; the cell must exist in each row.
std::vector<std::string> rows(QELCTableView* table) {
    std::vector<std::string> out;
    for (int r = 0; r < table->rowCount(); ++r)
        out.push_back(table->item(r, 0)->text().toStdString());
    return out;
}

// The server's monitor list reaches the table through the system object's notification, while
// the sheet is up; only the flagged monitor counts, and no more modes than its count are read.
TEST_F(OptionsWindow, ServerModesFromTheSystemObjectAreOrderedAndDeduplicated) {
    objects_test::TestHost host;
    // The new object's reference belongs to the test and is given back by the Release at the end.
    QELClnSys* sys = new QELClnSys();
    QELCOptionsConnection c;
    c.isConnected = [] { return true; };
    c.isChannelActive = [] { return true; };
    int asked = 0;
    // A reference is added for the caller each time, so the sheet can release what it gets without
    // taking the test's own. The counter shows how often the sheet asked.
    c.system = [sys, &asked]() -> iQELSys* {
        ++asked;
        sys->AddRef();
        return sys;
    };
    sheet.setConnection(c);
    sheet.setOptions(connection("srv"));
    QELCTableView* table = w<QELCTableView>("remoteResolutionTableView");
    std::vector<std::string> shown, cut;
    int askedForOnePost = 0;
    run([&] {
        // A second begin while the sheet is up prepares it again but observes only once.
        sheet.beginModalSheetForWindow(&parent, {});
        // Lets the requests of the start-up finish before the counter is cleared, so that the
        // count below belongs to the posted list alone.
        pumpUntil([&] { return asked > 0 && table->rowCount() > 0; });
        asked = 0;
        objects_test::Values monitors;
        // The first monitor has flags 0, so its 1600 x 1200 must not appear. The second gives four
        // modes with 1024 x 768 twice: the duplicate goes and the rest is sorted, which leaves 800
        // x 600, 1024 x 768 and 1280 x 1024.
        monitors.Bytes(72, monitorRecord(0, {{1600, 1200}}, 1))
            .Bytes(72, monitorRecord(2, {{1024, 768}, {800, 600}, {1024, 768}, {1280, 1024}}, 4));
        sys->ProcessPeerEvent(kSysMonitors, monitors);
        pumpUntil([&] { return table->rowCount() == 3; });
        shown = rows(table);
        askedForOnePost = asked; // one comparison and one rebuild
        // The server's commands arrive on a session thread, which posts the notification.
        std::thread session([sys] {
            objects_test::Values claimed;
            // Three modes are present but two are claimed, so 1280 x 1024 must not be read. The
            // first mode, 1152 x 2000, is taller than the second and still comes first in the
            // table: the width decides the order.
            claimed.Bytes(72, monitorRecord(2, {{1152, 2000}, {1280, 800}, {1280, 1024}}, 2));
            sys->ProcessPeerEvent(kSysMonitors, claimed);
        });
        // Joined before the loop runs again, so the thread is finished with the system object and
        // the table is filled from this thread's event loop.
        session.join();
        pumpUntil([&] { return table->rowCount() == 2; });
        cut = rows(table);
        click("cancelButton");
    });
    EXPECT_EQ(shown, (std::vector<std::string>{"800 x 600", "1024 x 768", "1280 x 1024"}));
    // A second observer left by the repeated begin would have asked again for the same post and
    // raised this count.
    EXPECT_EQ(askedForOnePost, 2);
    EXPECT_EQ(cut, (std::vector<std::string>{"1152 x 2000", "1280 x 800"}));
    // The sheet is a fixture member and outlives this function, while its callbacks refer to the
    // local counter and to the system object. They are cleared before the object is released.
    sheet.setConnection({});
    sys->Release();
}

// The server refused the resolution: the sheet warns first, then picks the nearest size not above
// the local screen itself and asks for full screen only when it is not smaller.
TEST_F(OptionsWindow, RejectedResolutionWarnsAndChoosesTheNearestSmaller) {
    objects_test::TestHost host;
    QELClnSys* sys = new QELClnSys();
    objects_test::Values monitors;
    monitors.Bytes(72, monitorRecord(2, {{640, 480}, {1024, 768}, {800, 600}}, 3));
    // Handled before the sheet gets its connection, so the modes are already there when the sheet
    // first asks for them.
    sys->ProcessPeerEvent(kSysMonitors, monitors);
    QELCOptionsConnection c;
    c.isChannelActive = [] { return true; };
    c.system = [sys]() -> iQELSys* {
        sys->AddRef();
        return sys;
    };
    sheet.setConnection(c);
    sheet.setFlags(6);
    auto o = connection("srv");
    // The size that was refused. It is among the server's modes, so the sheet has to choose
    // another one by itself.
    o->setValue(sizeDict(1024, 768), "screen", "current");
    sheet.setOptions(o);
    BoxAnswer warning;
    // Armed before run() because the warning comes up with the sheet, ahead of anything the
    // callback does.
    answerBox("OK", &warning);
    qelc::options::SizeF chosen;
    bool fullScreen = false, selectedCell = false;
    run(
        [&] {
            // The choice is made after the warning has been answered, so the loop runs until a
            // size is set.
            pumpUntil([&] { return !sheet.selectedRemoteSize().isZero(); });
            chosen = sheet.selectedRemoteSize();
            fullScreen = sheet.options()->boolForSection("world", "fscreen", false);
            selectedCell = w<QRadioButton>("selectedRemoteResButton")->isChecked();
            click("cancelButton");
        },
        "tabDisplay");
    EXPECT_EQ(warning.caption, L("serverUnsupportedResTitle"));
    EXPECT_EQ(warning.text, L("serverUnsupportedResMsg"));
    // Qt's offscreen screen is 800 x 800: 800 x 600 is below it (same width, lower height).
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(800, 800));
    // Of the three modes, 1024 x 768 is wider than the 800 x 800 screen. 640 x 480 and 800 x 600
    // both fit, and the larger is the nearest.
    EXPECT_EQ(chosen, (qelc::options::SizeF{800, 600}));
    // 800 x 600 does not fill the 800 x 800 screen, so full screen must not be asked for.
    EXPECT_FALSE(fullScreen);
    EXPECT_TRUE(selectedCell);
    // Cleared before the release for the same reason as in the test above: the callback holds a
    // bare pointer to the system object.
    sheet.setConnection({});
    sys->Release();
}

} // namespace

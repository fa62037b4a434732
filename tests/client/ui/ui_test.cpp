/*
 * Drives the client's Qt interface through its real widgets: message boxes, sheets, the login
 * dialog, the pasteboard watcher, the connect dialog and the menus. Calls that block are answered
 * by a polling timer, which finds the shown widget, checks it and presses a button; the blocked
 * call then returns the result to compare. Work that finishes later is awaited by running the
 * event loop until a condition holds. The tests share one application object, one settings store
 * and one document controller, so a test that fills the history or opens documents affects those
 * that follow it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/core/bundle.h"
#include "client/core/config.h"
#include "client/core/connection_options.h"
#include "client/ui/application.h"
#include "client/ui/auth_dialog.h"
#include "client/ui/message_box.h"
#include "client/ui/pasteboard_watcher.h"
#include "client/ui/window_controller.h"
#include "client/ui/window_title.h"
#include "client/ui/workspace.h"
#include "platform/base/dispatch.h"
#include "platform/base/notification_center.h"
#include "platform/gui/alert.h"
#include "platform/gui/application.h"
#include "platform/gui/document.h"
#include "platform/gui/pasteboard.h"

namespace {

// A private home for the settings and logs of this process; QEL_DISCOVERY=0 keeps LAN discovery
// off (the workspace would otherwise start it).
class UiEnvironment : public ::testing::Environment {
public:
    // The environment variables are set before the application object exists and before a test
    // opens the settings, so nothing reads the user's own directories first.
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/qelui-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        ::setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
        ::setenv("QEL_DISCOVERY", "0", 1);
        // The badge's signal stays off the user's session bus.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // QApplication needs argc and argv to stay valid for as long as it lives, hence the
        // statics.
        static int argc = 1;
        static char name[] = "client_ui_test";
        static char* argv[] = {name, nullptr};
        // Not deleted: the object serves each test through instance() until the process ends.
        new qelp::Application(argc, argv);
        qelp::Pasteboard::startCounting();
    }
};

// Registered while globals are initialised, which is before RUN_ALL_TESTS as gtest requires. gtest
// takes ownership of the environment, so the pointer is not freed here.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

// Runs the event loop until done or 20 s.
bool pumpUntil(const std::function<bool()>& done) {
    return qelp::Application::instance()->runUntil(done, 20000);
}

// Takes the first visible message box in the process, whoever opened it. Tests therefore have to
// see their box closed before they end, or the next one would answer the wrong box.
QMessageBox* visibleBox() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

// Boxes and sheets run in nested loops inside main-queue tasks, where a pumpUntil predicate is not
// looked at: they are answered from a timer, which the nested loop runs. The action runs once.
void whenShown(const std::function<bool()>& shown, const std::function<void()>& act) {
    // The timer has no parent and disposes of itself after firing successfully. It keeps copies of
    // both functions, but what those capture by reference must live until the action has run.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, shown, act] {
        if (shown()) {
            // Stopped before the action, since the action may itself run an event loop, where
            // another timeout would start it a second time. deleteLater is used because the timer
            // is still emitting its signal here.
            poll->stop();
            poll->deleteLater();
            act();
        }
    });
    poll->start(10);
}

std::vector<std::string> buttonTexts(QMessageBox* box) {
    std::vector<std::string> texts;
    for (QAbstractButton* b : box->buttons()) {
        texts.push_back(b->text().toStdString());
    }
    return texts;
}

// Matches the whole label and gives null when no button has it; callers turn that into a test
// failure and close the box.
QAbstractButton* buttonNamed(QMessageBox* box, const std::string& text) {
    for (QAbstractButton* b : box->buttons()) {
        if (b->text().toStdString() == text) {
            return b;
        }
    }
    return nullptr;
}

TEST(MessageBox, ResultTable) {
    struct Case {
        std::uint32_t flags;
        int answer;
        int expected;
    };
    // The low digit of the flags picks the button set: 0x24 behaves like 4, so answer 0 gives
    // IDNO. Answers 1, 0 and -1 stand for the first, second and third button. An answer the set
    // does not have (4 with -1), or a set that does not exist (6 and 15), returns the default,
    // here 99.
    const Case cases[] = {
        {0, 1, IDOK},      {0, 0, 99},      {1, 1, IDOK},      {1, 0, IDCANCEL}, {1, -1, 99},
        {2, 1, IDABORT},   {2, 0, IDRETRY}, {2, -1, IDIGNORE}, {3, 1, IDYES},    {3, 0, IDNO},
        {3, -1, IDCANCEL}, {4, 1, IDYES},   {4, 0, IDNO},      {4, -1, 99},      {5, 1, IDRETRY},
        {5, 0, IDCANCEL},  {5, -1, 99},     {6, 1, 99},        {15, 0, 99},      {0x24, 0, IDNO},
        {0x24, -2, 99},    {1, 2, 99},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QELCMessageBoxResult(c.flags, c.answer, 99), c.expected) << c.flags << " " << c.answer;
    }
}

// Each box is asked for from a worker thread that waits; the main thread answers it through the
// widget tree.
TEST(MessageBox, AnsweredThroughTheWidgetTree) {
    struct Case {
        std::uint32_t flags;
        const char* caption;
        std::vector<std::string> buttons;
        const char* press; // null: close the box without a button
        int defaultResult;
        int expected;
        const char* title;
        QMessageBox::Icon icon;
    };
    // In the 0x46 case OK is pressed, yet the default 9 comes back, because set 6 maps no answer
    // to a result. In the last case the box is closed without a button: that gives the default 5
    // and not IDCANCEL, although the box has a Cancel button.
    const Case cases[] = {
        {0x24, "Question", {"Yes", "No"}, "Yes", 6, IDYES, "QELClient", QMessageBox::NoIcon},
        {0x24, "Question", {"Yes", "No"}, "No", 6, IDNO, "QELClient", QMessageBox::NoIcon},
        {0x10, "", {"OK"}, "OK", 0, IDOK, "QELClient: Error", QMessageBox::NoIcon},
        {0x33, "", {"Yes", "No", "Cancel"}, "Cancel", 0, IDCANCEL, "QELClient: Warning", QMessageBox::NoIcon},
        {0x02,
         "c",
         {"Abort", "Retry", "Ignore"},
         "Ignore",
         0,
         IDIGNORE,
         "QELClient",
         QMessageBox::Information},
        {0x45, "c", {"Retry", "Cancel"}, "Retry", 0, IDRETRY, "QELClient", QMessageBox::Information},
        {0x46, "c", {"OK"}, "OK", 9, 9, "QELClient", QMessageBox::Information}, // standard button only
        {0x01, "c", {"OK", "Cancel"}, nullptr, 5, 5, "QELClient", QMessageBox::Information},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // -100 means "no answer yet"; it is neither one of the button results nor a default used
        // in the table. It is atomic because the worker stores it while the main thread polls it.
        std::atomic<int> result{-100};
        // Written and read on the main thread only, so a plain bool is enough.
        bool answered = false;
        // Armed before the worker starts. The action runs on the main thread, where widgets may be
        // touched, and refers to this iteration's locals, which stay alive until the answer is in.
        whenShown([] { return visibleBox() != nullptr; },
                  [&] {
                      QMessageBox* box = visibleBox();
                      answered = true;
                      EXPECT_EQ(buttonTexts(box), c.buttons);
                      EXPECT_EQ(box->windowTitle().toStdString(), c.title);
                      // With a caption, the caption is the main text and the message moves to the
                      // informative text. Without one, the message itself is the main text.
                      if (*c.caption) {
                          EXPECT_EQ(box->text().toStdString(), c.caption);
                          EXPECT_EQ(box->informativeText().toStdString(), "the text");
                      } else {
                          EXPECT_EQ(box->text().toStdString(), "the text");
                          EXPECT_TRUE(box->informativeText().isEmpty());
                      }
                      // Critical and warning styles carry the caution icon as a pixmap; informational keeps
                      // its own.
                      if (c.icon == QMessageBox::Information) {
                          EXPECT_EQ(box->icon(), QMessageBox::Information);
                      } else {
                          EXPECT_FALSE(box->iconPixmap().isNull());
                      }
                      EXPECT_EQ(result.load(), -100); // still waiting for the answer
                      if (!c.press) {
                          // Closes the box with no button chosen, which is the path that returns
                          // the default.
                          box->reject();
                      } else if (QAbstractButton* button = buttonNamed(box, c.press)) {
                          button->click();
                      } else {
                          ADD_FAILURE() << "no button " << c.press;
                          // The box is closed even after a failure; otherwise the worker would go
                          // on waiting for its answer.
                          box->reject();
                      }
                  });
        std::thread worker([&] {
            // The fifth argument asks the call to wait, so the worker stays blocked here until the
            // main thread has answered the box.
            result = QELCMessageBoxEx(nullptr, "the text", c.caption, c.flags, true, c.defaultResult);
        });
        ASSERT_TRUE(pumpUntil([&] { return result.load() != -100; }));
        worker.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(result.load(), c.expected);
    }
}

TEST(MessageBox, OnTheMainThreadAsSheetAndWithoutWaiting) {
    QMainWindow owner;
    owner.show();
    // The box runs modally to the owner's window, inside the caller's nested loop.
    whenShown([] { return visibleBox() != nullptr; },
              [] {
                  // Window-modal blocks only the owner's window, which is what separates a sheet
                  // from an application-wide box.
                  EXPECT_EQ(visibleBox()->windowModality(), Qt::WindowModal);
                  buttonNamed(visibleBox(), "No")->click();
              });
    // The call returns only after the timer action above has pressed No, so that action has to be
    // armed first. A fresh QMainWindow has no central widget, so the owner itself is passed.
    EXPECT_EQ(
        QELCMessageBoxEx(owner.centralWidget() ? owner.centralWidget() : &owner, "t", "c", 0x24, true, 6),
        IDNO);

    // Not waiting: the default comes back at once and the box shows afterwards.
    EXPECT_EQ(QELCMessageBoxEx(nullptr, "later", "", 0x40, false, 0), 0);
    // Still nothing on screen: the box is shown in a later turn of the event loop, which the
    // pumpUntil below provides.
    EXPECT_EQ(visibleBox(), nullptr);
    std::string shownText;
    whenShown([] { return visibleBox() != nullptr; },
              [&] {
                  shownText = visibleBox()->text().toStdString();
                  visibleBox()->reject();
              });
    // Waits for the box to be gone as well as read, so that it cannot be mistaken for the next
    // test's box.
    ASSERT_TRUE(pumpUntil([&] { return !shownText.empty() && visibleBox() == nullptr; }));
    EXPECT_EQ(shownText, "later");
}

// Counts the visible boxes, those in seen included, and returns one that is not in seen, or null.
// With several new ones the last in Qt's list wins; the count is what reveals an overlap.
QMessageBox* visibleBoxExcept(const std::vector<QMessageBox*>& seen, int* visible) {
    QMessageBox* found = nullptr;
    *visible = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
            ++*visible;
            if (std::find(seen.begin(), seen.end(), box) == seen.end()) found = box;
        }
    }
    return found;
}

// A server can ask for boxes nobody waits for as fast as its link allows: they show one at a
// time, in the order asked, never a box inside another's loop; a cancel of every box (quit)
// drops the ones still queued.
TEST(MessageBox, BoxesNobodyWaitsForShowOneAfterAnother) {
    // The first round closes the boxes one by one, the second cancels them from the third box on.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        constexpr int kBoxes = 40;
        for (int i = 0; i < kBoxes; ++i) {
            // The default 5 comes back at once. The forty requests are made without running the
            // event loop in between, so they pile up in the queue.
            EXPECT_EQ(QELCMessageBoxEx(nullptr, "box " + std::to_string(i), "", 0x40, false, 5), 5);
        }
        std::vector<std::string> shown;
        int mostVisible = 0;
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [&] {
            int visible = 0;
            if (QMessageBox* box = visibleBoxExcept({}, &visible)) {
                // Keeps the highest number of boxes seen together; a box opened inside another's
                // loop would raise it to 2.
                mostVisible = std::max(mostVisible, visible);
                shown.push_back(box->text().toStdString());
                // The cancel takes the place of the reject: it has to close the third box itself
                // and drop the other 37.
                if (cancel && shown.size() == 3) {
                    qelp::Alert::cancelAll();
                } else {
                    box->reject();
                }
            }
        });
        poll->start(1);
        const size_t expected = cancel ? 3 : kBoxes;
        EXPECT_TRUE(pumpUntil([&] { return shown.size() >= expected && visibleBox() == nullptr; }));
        // Nothing more comes once the queue is done (or dropped): the poll looks twenty more
        // times and finds no box.
        const size_t count = shown.size();
        // Timer ticks are counted instead of elapsed time, since ticks prove that the loop really
        // turned and that the poll, with the same 1 ms interval, had its chances to find a box.
        int idle = 0;
        auto* quiet = new QTimer;
        QObject::connect(quiet, &QTimer::timeout, [&] { ++idle; });
        quiet->start(1);
        EXPECT_TRUE(pumpUntil([&] { return idle >= 20; }));
        quiet->stop();
        quiet->deleteLater();
        // The poll writes to locals of this round through references, so it is stopped before they
        // go out of scope.
        poll->stop();
        poll->deleteLater();
        EXPECT_EQ(shown.size(), count);
        EXPECT_EQ(mostVisible, 1);
        // An assertion that ends the test, placed before the loop because a wrong count would make
        // the comparison of the order meaningless.
        ASSERT_EQ(shown.size(), expected);
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i], "box " + std::to_string(i));
        }
    }
}

// Server and file texts reach the captions (the user name a server reports, a file's name): the
// box shows them as they are, never as rich text with live links.
TEST(MessageBox, ServerTextsShowAsPlainText) {
    const std::string texts[] = {
        "<a href=\"https://example.invalid/\">Session expired, log in again</a>",
        "<b>bold</b> &amp; <img src=\"x\">",
        "<p>para</p>",
    };
    for (const std::string& text : texts) {
        // Both caption forms are needed: an empty caption puts the message in the main text, a
        // given one puts it in the informative text, and these are separate labels.
        for (const char* caption : {"", "<a href=\"x\">caption</a>"}) {
            SCOPED_TRACE(text + " / " + caption);
            std::vector<QLabel*> shown;
            bool answered = false;
            whenShown([] { return visibleBox() != nullptr; },
                      [&] {
                          // The labels are found by their raw text, which QLabel returns unchanged
                          // whatever format it draws. Other labels of the box, such as one for an
                          // icon, do not match and are passed over.
                          for (QLabel* label : visibleBox()->findChildren<QLabel*>()) {
                              const std::string t = label->text().toStdString();
                              if (t == text || (*caption && t == caption)) {
                                  EXPECT_EQ(label->textFormat(), Qt::PlainText) << t;
                                  shown.push_back(label);
                              }
                          }
                          answered = true;
                          visibleBox()->reject();
                      });
            QELCMessageBoxEx(nullptr, text, caption, 0x40, true, 0);
            ASSERT_TRUE(pumpUntil([&] { return answered; }));
            // Makes sure the loop did check something: two labels with a caption, one without. If
            // no label had matched, the format checks would never have run.
            EXPECT_EQ(shown.size(), *caption ? 2u : 1u);
        }
    }
}

TEST(Alert, SecondRunWhileActiveAndCancelAll) {
    qelp::Alert alert;
    alert.addButton("OK", 1);
    int inner = 0;
    // Fires inside the nested loop of the runModal below. The inner call is refused with -2 and
    // leaves the first run active; cancelAll then ends that first run, which returns -2 as well.
    QTimer::singleShot(0, [&] {
        inner = alert.runModal(); // already active
        EXPECT_TRUE(alert.isActive());
        qelp::Alert::cancelAll();
    });
    EXPECT_EQ(alert.runModal(), -2);
    EXPECT_EQ(inner, -2);
    EXPECT_FALSE(alert.isActive());
    // A sheet without a parent window is refused with the same -2.
    EXPECT_EQ(alert.runModalSheet(nullptr), -2);
}

// The smallest window controller that can run as a sheet: it supplies an empty dialog and leaves
// the rest to the base class.
class TestSheet : public QELCWindowController {
public:
    TestSheet() : QELCWindowController(nullptr, 0) {}

protected:
    // The base class gets a bare pointer, while the dialog stays owned by m_dialog. A second call
    // would destroy the earlier dialog.
    QDialog* loadWindow() override {
        m_dialog = std::make_unique<QDialog>();
        m_dialog->setObjectName("testSheet");
        return m_dialog.get();
    }

private:
    // Destroyed before the base class part of the object, as members of a derived class are, so
    // the dialog no longer exists when the base destructor runs.
    std::unique_ptr<QDialog> m_dialog;
};

TEST(Sheet, ResultsAlreadyActiveAndNotAWindow) {
    QMainWindow parent;
    parent.show();
    QWidget child(&parent);
    TestSheet sheet;
    // Both calls are refused without showing anything: a null parent, then a widget inside a
    // window, which is not a window itself.
    EXPECT_EQ(sheet.showModalSheet(nullptr), qelp::Sheet::kNotAWindow);
    EXPECT_EQ(sheet.showModalSheet(&child), qelp::Sheet::kNotAWindow);

    // A worker waits for the sheet; meanwhile main-queue work and timers still run, a second run is
    // refused, and ending the sheet hands the worker its code.
    std::atomic<int> result{-100};
    std::atomic<bool> ranTask{false}, ranTimer{false};
    // The order of the tests matters: hwnd() is checked for null before it is asked whether it is
    // visible.
    whenShown([&] { return sheet.isActiveSheet() && sheet.hwnd() && sheet.hwnd()->isVisible(); },
              [&] {
                  EXPECT_EQ(sheet.hwnd()->windowModality(), Qt::WindowModal);
                  EXPECT_EQ(sheet.hwnd()->parentWidget(), &parent);
                  qelp::mainQueue().async([&] { ranTask = true; });
                  qelp::mainQueue().after(0.05, [&] { ranTimer = true; });
                  // A second poll inside the sheet's loop. It ends the sheet only after both the
                  // queued task and the 50 ms timer have run, which shows that the open sheet
                  // blocks neither.
                  whenShown([&] { return ranTask && ranTimer; },
                            [&] {
                                // The sheet is refused as busy, not as lacking a window: the
                                // parent is valid here, and only the run in progress stands in the
                                // way.
                                EXPECT_EQ(sheet.showModalSheet(&parent), qelp::Sheet::kCannotRun);
                                // Ended from another thread, as a connection's thread would.
                                std::thread([&] { EXPECT_TRUE(sheet.endSheet(1)); }).detach();
                            });
              });
    std::thread worker([&] { result = sheet.showModalSheetForWindow(&parent); });
    ASSERT_TRUE(pumpUntil([&] { return result.load() != -100; }));
    worker.join();
    // The code given to endSheet on one thread comes out of the blocked call on another.
    EXPECT_EQ(result.load(), 1);
    EXPECT_FALSE(sheet.isActiveSheet());
    // With no sheet running, endSheet reports false and ends nothing.
    EXPECT_FALSE(sheet.endSheet(1));
}

TEST(Sheet, ClosingCancels) {
    QMainWindow parent;
    parent.show();
    TestSheet sheet;
    // The same controller runs twice, so this also shows that a cancelled sheet can be opened
    // again.
    for (int how = 0; how < 2; ++how) {
        // Queued before the sheet opens and fired inside its nested loop. Both the window's close
        // and the global cancel have to give the code 0.
        QTimer::singleShot(0, [&] {
            if (how == 0) {
                sheet.hwnd()->close();
            } else {
                qelp::Sheet::cancelAll();
            }
        });
        EXPECT_EQ(sheet.showModalSheet(&parent), 0) << how;
        EXPECT_FALSE(sheet.isActiveSheet());
    }
}

// The credentials sheet: the retry shows the caution image and its line, the first attempt not;
// without a name the name's label is red and the login is locked until a name is typed.
TEST(AuthSheet, RetryWarningAndTheLockedLogin) {
    QMainWindow parent;
    parent.show();
    QELCAuthDialogController sheet;
    // The two cases differ in attempt and in name at once. The warning is compared with the
    // attempt, while the red label and the locked fields are compared with the name.
    const struct {
        const char* what;
        bool firstAttempt;
        std::string name;
    } cases[] = {{"first attempt with a name", true, "alice"}, {"retry without a name", false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two snapshots of the sheet, one as it opens and one after a name is typed. They are
        // checked after the sheet has closed.
        struct Seen {
            bool warnIcon = false, warnLabel = false, red = false, okEnabled = false, passEnabled = false;
        } before, typed;
        auto look = [](QDialog* d, Seen* out) {
            out->warnIcon = d->findChild<QLabel*>("warnIcon")->isVisible();
            out->warnLabel = d->findChild<QLabel*>("warnLabel")->isVisible();
            out->red =
                d->findChild<QLabel*>("nameLabel")->palette().color(QPalette::WindowText) == QColor(Qt::red);
            out->okEnabled = d->findChild<QPushButton*>("ok")->isEnabled();
            out->passEnabled = d->findChild<QLineEdit*>("password")->isEnabled();
        };
        // Looks the sheet up by object name among the application's widgets and insists that it is
        // visible, so a hidden dialog left from the first case is not picked up.
        auto shown = [] {
            for (QWidget* w : QApplication::allWidgets())
                if (w->objectName() == "QELCAuthDialog" && w->isVisible()) return qobject_cast<QDialog*>(w);
            return static_cast<QDialog*>(nullptr);
        };
        whenShown([&] { return shown() != nullptr; },
                  [&] {
                      QDialog* d = shown();
                      look(d, &before);
                      auto* name = d->findChild<QLineEdit*>("name");
                      // setText emits textChanged at once, and the second look follows without a
                      // turn of the event loop, so the fields have to unlock within this call.
                      name->setText("bob");
                      look(d, &typed);
                      d->findChild<QPushButton*>("ok")->click();
                  });
        std::string name = c.name, password, host = "office";
        bool remember = false;
        // The name goes in and out through the same pointer: it fills the field at first, and
        // afterwards holds what was typed, so "alice" and the empty name both come back as "bob".
        ASSERT_TRUE(sheet.ask(&parent, host, c.firstAttempt, &name, &password, &remember));
        EXPECT_EQ(name, "bob");
        EXPECT_EQ(before.warnIcon, !c.firstAttempt);
        EXPECT_EQ(before.warnLabel, !c.firstAttempt);
        EXPECT_EQ(before.red, c.name.empty());
        EXPECT_EQ(before.okEnabled, !c.name.empty());
        EXPECT_EQ(before.passEnabled, !c.name.empty());
        EXPECT_FALSE(typed.red) << "a typed name gives the label its standard colour";
        EXPECT_TRUE(typed.okEnabled);
        EXPECT_TRUE(typed.passEnabled);
    }
}

TEST(PasteboardWatcher, IntervalsAndAnnouncements) {
    auto watcher = QELCGeneralPasteboardWatcher::create();
    EXPECT_EQ(watcher->updateInterval(), 0.5);
    // The interval is limited to 0.1 to 5.0 seconds: 0.01 rises to 0.1 and 60 drops to 5.0, while
    // 1.5 and the lower limit itself pass unchanged.
    const std::pair<double, double> intervals[] = {{0.01, 0.1}, {60, 5.0}, {1.5, 1.5}, {0.1, 0.1}};
    for (auto [in, out] : intervals) {
        watcher->setUpdateInterval(in);
        EXPECT_EQ(watcher->updateInterval(), out) << in;
    }
    // The shortest interval the watcher accepts, which keeps the waits below short.
    watcher->setUpdateInterval(0.1);
    std::atomic<int> seen{0};
    auto& center = qelp::NotificationCenter::defaultCenter();
    // Bound to this watcher as the sender. The handler counts into a local through a reference, so
    // the observer has to be removed before the test ends.
    const auto token =
        center.addObserver(&seen, kGeneralPasteboardChanged, watcher.get(), [&](const qelp::Notification&) {
            EXPECT_TRUE(qelp::isMainThread());
            ++seen;
        });
    EXPECT_FALSE(watcher->isActive());
    watcher->start();
    watcher->start(); // no second poll chain
    EXPECT_TRUE(watcher->isActive());

    // Two writes within one interval: one announcement.
    const long before = qelp::Pasteboard::changeCount();
    qelp::Pasteboard::setText("one");
    qelp::Pasteboard::setText("two");
    // Waits until the counter has taken in both writes before the announcements are looked at.
    ASSERT_TRUE(pumpUntil([&] { return qelp::Pasteboard::changeCount() >= before + 2; }));
    ASSERT_TRUE(pumpUntil([&] { return seen.load() == 1; }));
    EXPECT_TRUE(watcher->lastChanged().has_value());

    // A write while stopped is never announced, not even after the restart.
    watcher->stop();
    EXPECT_FALSE(watcher->isActive());
    const long stoppedAt = qelp::Pasteboard::changeCount();
    qelp::Pasteboard::setText("own write");
    // The write must have been counted before the restart. A count that arrived after start()
    // would look like a new change and be announced.
    ASSERT_TRUE(pumpUntil([&] { return qelp::Pasteboard::changeCount() > stoppedAt; }));
    watcher->start();
    // Several poll intervals pass with nothing to announce.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    // 600 ms cover about six polls at the 0.1 s interval. The return value is ignored, because the
    // check is on what was announced meanwhile.
    pumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(watcher->postedCount(), 1u);

    // And a later change is announced again.
    qelp::Pasteboard::setText("three");
    ASSERT_TRUE(pumpUntil([&] { return seen.load() == 2; }));
    watcher->stop();
    center.removeObserver(token);
}

// Finds a control by its object name and type; null when the window has none, so a renamed control
// shows up in these tests.
template <class T> T* child(QELCWorkspace& workspace, const char* name) {
    return workspace.workspaceWindow()->findChild<T*>(name);
}

// The question before credentials go over an unencrypted link: its own text, not its key; No is
// the button that Return presses, and only Yes sends them: No, and a box closed without a button,
// keep them.
TEST(Workspace, PlainLoginQuestionDefaultsToNo) {
    QELCWorkspace workspace;
    const std::string key = "serverUnsupportedEncript";
    struct Case {
        const char* what;
        const char* press; // nullptr: the default button; "": closed without a button
        bool sends;
    } cases[] = {
        {"Yes", "Yes", true}, {"No", "No", false}, {"Return", nullptr, false}, {"closed", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text, defaultButton;
        whenShown([] { return visibleBox() != nullptr; },
                  [&] {
                      QMessageBox* box = visibleBox();
                      text = box->informativeText().toStdString();
                      // A box with no default button gives an empty string here, which then fails
                      // the comparison with "No" instead of crashing.
                      defaultButton = box->defaultButton() ? box->defaultButton()->text().toStdString() : "";
                      if (!c.press) {
                          // Clicks the default button directly, standing in for the Return key.
                          // Each branch returns after closing the box, so it is closed only once.
                          if (box->defaultButton()) return box->defaultButton()->click();
                          ADD_FAILURE() << "no default button";
                          return box->reject();
                      }
                      if (!*c.press) return box->reject();
                      if (QAbstractButton* b = buttonNamed(box, c.press)) return b->click();
                      ADD_FAILURE() << "no button " << c.press;
                      box->reject();
                  });
        // Blocks in the box's nested loop until the armed action closes it. A box closed without a
        // button counts as No, so silence never sends the credentials.
        EXPECT_EQ(workspace.confirmPlainLogin(false, "srv"), c.sends);
        EXPECT_EQ(text, qelc::localizedString(key, ""));
        // The expected text above comes from the same lookup, so that comparison would also hold
        // if the lookup merely handed the key back; this one rules that out.
        EXPECT_NE(text, key) << "the key itself is shown";
        EXPECT_EQ(defaultButton, "No");
    }
}

TEST(Workspace, DialogUntitledNamesAndStates) {
    auto& controller = qelp::DocumentController::shared();
    // The controller creates its documents through this factory. The pointers below are borrowed
    // from it and are good only until the document is closed.
    controller.setDocumentFactory([] { return std::make_unique<QELCWorkspace>(); });
    auto* first = dynamic_cast<QELCWorkspace*>(controller.openUntitledDocument(true));
    auto* second = dynamic_cast<QELCWorkspace*>(controller.openUntitledDocument(true));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->displayName(), "Untitled");
    EXPECT_EQ(second->displayName(), "Untitled 2");
    // The window replaces "Untitled" by the program's name and keeps the number, so the second
    // window can still be told apart.
    EXPECT_EQ(first->workspaceWindow()->windowTitle().toStdString(), "QELClient");
    EXPECT_EQ(second->workspaceWindow()->windowTitle().toStdString(), "QELClient 2");
    EXPECT_EQ(controller.documents().size(), 2u);

    // The connect dialog's controls and their titles.
    const std::pair<const char*, const char*> buttons[] = {{"refreshButton", "Refresh"},
                                                           {"optionsButton", "Options"},
                                                           {"connectButton", "Connect"},
                                                           {"cancelButton", "Cancel"},
                                                           {"advancedButton", "Advanced"}};
    for (auto [name, title] : buttons) {
        QPushButton* button = child<QPushButton>(*first, name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->text().toStdString(), title);
    }
    EXPECT_EQ(child<QLabel>(*first, "serverLabel")->text(), "Server");
    EXPECT_EQ(child<QGroupBox>(*first, "availableServersBox")->title(), "Available Servers");
    EXPECT_FALSE(child<QGroupBox>(*first, "availableServersBox")->isVisible());
    // Nothing has been chosen or typed yet, so there is nothing to connect to.
    EXPECT_FALSE(child<QPushButton>(*first, "connectButton")->isEnabled());
    EXPECT_EQ(child<QLabel>(*first, "progressLabel")->text(), "Disconnected");

    // The list ends with state 0, which leaves the dialog disconnected and its controls usable for
    // the steps that follow.
    const std::pair<int, const char*> states[] = {
        {1, "Connecting..."}, {3, "Authenticating..."}, {6, "Connected"}, {0, "Disconnected"}};
    for (auto [state, text] : states) {
        first->setState(state);
        EXPECT_EQ(child<QLabel>(*first, "progressLabel")->text(), text);
        // The indicator belongs to states 1 to 5: shown for 1 and 3, hidden for 6 and 0.
        // isVisibleTo asks about the indicator relative to its window, whether or not the window
        // itself is on screen.
        EXPECT_EQ(child<QProgressBar>(*first, "progressIndicator")->isVisibleTo(first->workspaceWindow()),
                  state >= 1 && state <= 5);
        EXPECT_EQ(child<QComboBox>(*first, "serverBox")->isEnabled(), state == 0);
    }

    // Advanced shows the server table; Less hides it again.
    child<QPushButton>(*first, "advancedButton")->click();
    EXPECT_TRUE(first->isExpanded());
    EXPECT_EQ(child<QPushButton>(*first, "advancedButton")->text(), "Less");
    EXPECT_TRUE(child<QGroupBox>(*first, "availableServersBox")->isVisible());
    child<QPushButton>(*first, "advancedButton")->click();
    EXPECT_FALSE(first->isExpanded());

    // A closed untitled document frees its name.
    first->close();
    // The second document is still open under "Untitled 2", so the lowest free name is the one
    // just given up. The first pointer is not used after its close().
    auto* third = dynamic_cast<QELCWorkspace*>(controller.openUntitledDocument(false));
    EXPECT_EQ(third->displayName(), "Untitled");
    // Empties the shared controller for whatever runs next; the remaining document pointers must
    // not be used after this.
    controller.closeAll();
    EXPECT_TRUE(controller.documents().empty());
}

// The state label stands beside the spinning indicator while a connection is being made and in
// the indicator's place otherwise; it slides there, and the indicator fades in. A slide on its way
// is not restarted by the next state that goes to the same place.
TEST(Workspace, TheStateLabelSlidesBesideTheIndicator) {
    QELCWorkspace workspace;
    workspace.showWindows();
    auto* label = child<QLabel>(workspace, "progressLabel");
    auto* indicator = child<QProgressBar>(workspace, "progressIndicator");
    // Counts only slides in progress, because a finished animation object may still hang under the
    // window.
    auto animations = [&] {
        std::vector<QAbstractAnimation*> running;
        for (auto* a :
             workspace.workspaceWindow()->findChildren<QAbstractAnimation*>("progressLabelAnimation"))
            if (a->state() == QAbstractAnimation::Running) running.push_back(a);
        return running;
    };
    // The label's place during a connection: the indicator's right edge plus a gap of 8 pixels.
    const int besideIndicator = indicator->x() + indicator->width() + 8;
    EXPECT_EQ(label->x(), indicator->x()) << "disconnected: in the indicator's place";
    EXPECT_TRUE(animations().empty());

    workspace.setState(kStateConnecting);
    ASSERT_EQ(animations().size(), 1u) << "the label slides";
    // A QPointer turns null if the animation is deleted. The later comparison therefore cannot be
    // fooled by a new animation that happens to get the old address.
    QPointer<QAbstractAnimation> slide = animations().front();
    EXPECT_EQ(slide->totalDuration(), QELCWorkspace::kProgressLabelAnimationMs);
    EXPECT_TRUE(indicator->isVisible());
    workspace.setState(kStateInitializing);
    ASSERT_EQ(animations().size(), 1u);
    EXPECT_EQ(animations().front(), slide.data()) << "the same slide goes on";
    ASSERT_TRUE(pumpUntil([&] { return animations().empty(); }));
    EXPECT_EQ(label->x(), besideIndicator);
    EXPECT_EQ(label->text(), "Initializing...");
    // The fade uses a graphics effect, which has to be gone once the fade is over.
    EXPECT_EQ(indicator->graphicsEffect(), nullptr) << "the indicator is fully shown";

    workspace.setState(kStateStarting);
    EXPECT_TRUE(animations().empty()) << "the label is in place already";

    workspace.setState(kStateConnected);
    EXPECT_FALSE(indicator->isVisible());
    ASSERT_EQ(animations().size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return animations().empty(); }));
    EXPECT_EQ(label->x(), indicator->x());
    EXPECT_EQ(label->text(), "Connected");

    // Back before the slide ends: the label turns round from where it is.
    workspace.setState(kStateConnecting);
    workspace.setState(kStateDisconnected);
    // One slide, not two: the way back has replaced the way out, since two running together would
    // both move the label.
    ASSERT_EQ(animations().size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return animations().empty(); }));
    EXPECT_EQ(label->x(), indicator->x());
    EXPECT_FALSE(indicator->isVisible());
    // The fade was cut short here, so this checks that its effect is removed on that path too.
    EXPECT_EQ(indicator->graphicsEffect(), nullptr);
}

TEST(Workspace, HistoryBoxTypedServersAndTable) {
    // The shared settings object, kept in the private directory set up at the start. The count
    // below relies on no earlier test having added a connection.
    auto user = qelc::QELCConfig::sharedConfig().user();
    ASSERT_TRUE(user);
    const char* names[][2] = {{"alpha", "10.1.0.1"}, {"beta", "10.1.0.2:4100"}, {"gamma", "gamma.example"}};
    for (auto [name, address] : names) {
        auto options = std::make_shared<qelc::QELCConnectionOptions>();
        options->setConnectionName(std::string(name));
        options->setConnectionAddress(std::string(address));
        user->insertConnection(options);
    }
    ASSERT_TRUE(qelc::QELCConfig::sharedConfig().flush());

    QELCWorkspace workspace;
    workspace.showWindows();
    QComboBox* box = child<QComboBox>(workspace, "serverBox");
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->itemText(0), "gamma"); // most recent first
    EXPECT_EQ(box->itemText(2), "alpha");
    // Never fewer than five lines are offered, even for three entries; with forty entries another
    // test sees fifteen.
    EXPECT_EQ(box->maxVisibleItems(), 5);

    // Choosing an item in the list makes its options current.
    box->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice by the user, so the
    // signal is sent by hand.
    emit box->activated(1);
    ASSERT_TRUE(workspace.currentOptions());
    EXPECT_EQ(workspace.currentOptions()->connectionAddress(), "10.1.0.2:4100");
    // An entry from the history sets the options but no current server, unlike typed text, which
    // sets both.
    EXPECT_FALSE(workspace.currentServer().has_value());
    EXPECT_TRUE(child<QPushButton>(workspace, "connectButton")->isEnabled());

    // Typed by hand: the text is both name and address of new options.
    box->lineEdit()->setText("192.168.7.7:4200");
    // Likewise, setText does not emit textEdited, so the typing has to be announced by hand.
    emit box->lineEdit()->textEdited("192.168.7.7:4200");
    ASSERT_TRUE(workspace.currentServer().has_value());
    ASSERT_TRUE(workspace.currentOptions());
    EXPECT_EQ(workspace.currentOptions()->connectionName(), "192.168.7.7:4200");
    EXPECT_EQ(workspace.currentOptions()->connectionAddress(), "192.168.7.7:4200");
    EXPECT_TRUE(child<QPushButton>(workspace, "connectButton")->isEnabled());
    box->lineEdit()->setText("");
    emit box->lineEdit()->textEdited("");
    EXPECT_FALSE(workspace.currentOptions());
    EXPECT_FALSE(child<QPushButton>(workspace, "connectButton")->isEnabled());

    // The LAN table: native servers other than this machine; a selected row becomes current.
    qelp::Value list = qelp::Value::dictionary();
    list.set("QELNBServers", "1.0");
    qelp::Value items = qelp::Value::array();
    // Only the first entry belongs in the table: "self" has a loopback address and "rdp" has
    // qel_stat 0.
    for (auto [name, addr, stat] : {std::tuple{"lan-one", "10.9.0.1", 1}, std::tuple{"self", "127.0.0.1", 1},
                                    std::tuple{"rdp", "10.9.0.3", 0}}) {
        qelp::Value s = qelp::Value::dictionary();
        s.set("name", name);
        s.set("addr", addr);
        s.set("qel_port", 4073);
        s.set("qel_stat", stat);
        items.append(s);
    }
    list.set("items", items);
    workspace.updateSvrsWithInfo(&list);
    QTableWidget* table = child<QTableWidget>(workspace, "availableServersTable");
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), "lan-one");
    EXPECT_EQ(table->item(0, 1)->text(), "10.9.0.1");
    EXPECT_EQ(table->item(0, 2)->text(), "4073");
    table->selectRow(0);
    ASSERT_TRUE(workspace.currentOptions());
    EXPECT_EQ(workspace.currentOptions()->connectionName(), "lan-one");
    EXPECT_EQ(workspace.currentOptions()->connectionAddress(), "10.9.0.1:4073");
    qelp::Value single = qelp::Value::dictionary();
    // This key, without the plural s, comes with no items; passing such a value empties the table.
    single.set("QELNBServer", "1.0");
    workspace.updateSvrsWithInfo(&single);
    EXPECT_EQ(table->rowCount(), 0);

    // Outside state 0 the current server cannot change.
    workspace.setState(kStateConnecting);
    // The call is ignored while connecting, so the server chosen from the table is still there.
    workspace.setCurrentServer(std::nullopt);
    EXPECT_TRUE(workspace.currentServer().has_value());
    workspace.setState(kStateDisconnected);
}

// A header click sorts the server table by its column (again: the other way), a new list keeps
// that order, and a selected row still names its own server.
TEST(Workspace, TheServerTableSortsByTheChosenColumn) {
    QELCWorkspace workspace;
    workspace.showWindows();
    // Builds a list in the browser's form. Each row has qel_stat 1, so none is filtered out for
    // its status and row counts match the input.
    auto servers = [](std::vector<std::tuple<const char*, const char*, int>> rows) {
        qelp::Value list = qelp::Value::dictionary();
        list.set("QELNBServers", "1.0");
        qelp::Value items = qelp::Value::array();
        for (auto [name, addr, port] : rows) {
            qelp::Value s = qelp::Value::dictionary();
            s.set("name", name);
            s.set("addr", addr);
            s.set("qel_port", port);
            s.set("qel_stat", 1);
            items.append(s);
        }
        list.set("items", items);
        return list;
    };
    qelp::Value first =
        servers({{"beta", "10.9.0.2", 4100}, {"alpha", "10.9.0.3", 900}, {"gamma", "10.9.0.1", 4073}});
    workspace.updateSvrsWithInfo(&first);
    QTableWidget* table = child<QTableWidget>(workspace, "availableServersTable");
    auto column = [&](int c) {
        std::vector<std::string> out;
        for (int r = 0; r < table->rowCount(); ++r)
            out.push_back(table->item(r, c)->text().toStdString());
        return out;
    };
    EXPECT_EQ(column(0), (std::vector<std::string>{"beta", "alpha", "gamma"}))
        << "the browser's order at first";
    auto* header = table->horizontalHeader();
    // The clicks build on one another: the second on column 0 reverses the order, while a click on
    // another column starts ascending. The ports show a numeric sort; as text, "900" would come
    // after "4100".
    const struct {
        int section;
        int shown;
        std::vector<std::string> rows;
    } clicks[] = {
        {0, 0, {"alpha", "beta", "gamma"}},
        {0, 0, {"gamma", "beta", "alpha"}},
        {2, 2, {"900", "4073", "4100"}}, // as numbers
        {1, 1, {"10.9.0.1", "10.9.0.2", "10.9.0.3"}},
    };
    for (const auto& c : clicks) {
        // The signal is emitted directly, in place of a real mouse click on the header.
        emit header->sectionClicked(c.section);
        EXPECT_EQ(column(c.shown), c.rows) << "column " << c.section;
    }
    qelp::Value second = servers({{"delta", "10.9.0.9", 1}, {"beta", "10.9.0.2", 4100}});
    workspace.updateSvrsWithInfo(&second);
    EXPECT_EQ(column(1), (std::vector<std::string>{"10.9.0.2", "10.9.0.9"})) << "a new list keeps the order";
    // Row 1 of the table is the first server of the list. Using the row number as an index into
    // the list would name "beta" here.
    table->selectRow(1);
    ASSERT_TRUE(workspace.currentOptions());
    EXPECT_EQ(workspace.currentOptions()->connectionName(), "delta");
}

// When the history list opens, the current server's entry is scrolled into it: the one with the
// current options' address, or without current options the one named as typed.
TEST(Workspace, TheHistoryListOpensAtTheCurrentServer) {
    auto user = qelc::QELCConfig::sharedConfig().user();
    // The history test leaves its entries in the shared settings, and the count of 40 below needs
    // an empty start.
    user->clearHistory();
    for (int i = 0; i < 40; ++i) {
        auto options = std::make_shared<qelc::QELCConnectionOptions>();
        options->setConnectionName("host" + std::to_string(i));
        options->setConnectionAddress("10.3.0." + std::to_string(i));
        user->insertConnection(options);
    }
    QELCWorkspace workspace;
    workspace.showWindows();
    QComboBox* box = child<QComboBox>(workspace, "serverBox");
    ASSERT_EQ(box->count(), 40);
    EXPECT_EQ(box->maxVisibleItems(), 15);
    // A row counts as shown when its middle lies within the visible part of the list.
    auto shownRow = [&](int row) {
        QAbstractItemView* view = box->view();
        return view->viewport()->rect().contains(view->visualRect(box->model()->index(row, 0)).center());
    };
    // With the newest first, host number i stands in row 39 - i: host2 in row 37 and host30 in row
    // 9.
    const struct {
        const char* what;
        bool byOptions;
        std::string key;
        int row;
    } cases[] = {
        {"current options", true, "10.3.0.2", 37}, // most recent first: host2 is row 37
        {"a typed name", false, "host30", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.byOptions) {
            auto options = std::make_shared<qelc::QELCConnectionOptions>();
            // The name matches no entry, so the row can be found only by its address.
            options->setConnectionName("renamed");
            options->setConnectionAddress(c.key);
            workspace.setCurrentOptions(options);
        } else {
            // With the options cleared, only the text is left to search by. setEditText emits no
            // textEdited, so it does not count as typing by the user.
            workspace.setCurrentOptions(nullptr);
            box->setEditText(QString::fromStdString(c.key));
        }
        // Puts the list back at its start, so that row 37, far below the fifteen visible lines,
        // comes into view only if opening the list scrolls to it.
        box->view()->scrollToTop();
        box->showPopup();
        EXPECT_TRUE(pumpUntil([&] { return box->view()->isVisible() && shownRow(c.row); }));
        box->hidePopup();
    }
    user->clearHistory();
}

// An address the connect cannot use shows the error box and connects nowhere (a port out of range
// would otherwise be taken modulo 65536, a non-number as the default port).
TEST(Workspace, UnusableAddressesShowTheErrorBox) {
    // In the first case the port is fine but the host is empty, which has its own message. Taken
    // modulo 65536, the 70000 of the second would have become port 4464.
    const struct {
        const char* address;
        const char* text;
    } cases[] = {
        {":4100", "Connection address is undefined."},
        {"127.0.0.1:70000", "The port of the connection address is not a number from 1 to 65535."},
        {"127.0.0.1:-1", "The port of the connection address is not a number from 1 to 65535."},
        {"127.0.0.1:abc", "The port of the connection address is not a number from 1 to 65535."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        QELCWorkspace workspace;
        workspace.showWindows();
        auto options = std::make_shared<qelc::QELCConnectionOptions>();
        options->setConnectionName(std::string("named"));
        options->setConnectionAddress(std::string(c.address));
        // The refusal is reported at once by the return value, while the box appears only when the
        // event loop runs. That is why the answering action may be armed after this call.
        EXPECT_FALSE(workspace.loadOptions(options, true));
        EXPECT_EQ(workspace.state(), kStateDisconnected);
        std::string text, caption;
        whenShown([] { return visibleBox() != nullptr; },
                  [&] {
                      // The reason is in the informative text and the branded heading in the main
                      // text, as for any box with a caption.
                      text = visibleBox()->informativeText().toStdString();
                      caption = visibleBox()->text().toStdString();
                      visibleBox()->reject();
                  });
        ASSERT_TRUE(pumpUntil([&] { return !text.empty() && visibleBox() == nullptr; }));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(caption, qelc::QELCConfig::brandStrWithPrefix("", " Connection error."));
        // The failed connect puts the previous (no) options back.
        EXPECT_FALSE(workspace.currentOptions());
    }
}

TEST(Menus, HiddenTagsBrandAndWindowTitles) {
    QMenu top("qelclient");
    QMenu* sub = top.addMenu("Sub");
    QMenu* subsub = sub->addMenu("Deeper");
    struct Item {
        QMenu* menu;
        int tag;
        bool hidden;
    };
    // The hidden tags are spread over three menu levels, down to 1005 in the deepest, so a pass
    // over the top menu alone would fail. Neighbouring tags such as 2017 and 1003 have to stay.
    const Item items[] = {{&top, 2010, true},  {&top, 2016, true},   {&top, 2017, false},
                          {&top, 2024, false}, {&top, 2025, true},   {sub, 1002, true},
                          {sub, 1003, false},  {subsub, 1005, true}, {subsub, 0, false}};
    std::vector<QAction*> actions;
    for (const Item& item : items) {
        QAction* action = item.menu->addAction("About qelclient");
        action->setProperty("tag", item.tag);
        actions.push_back(action);
    }
    fixMenu(&top);
    EXPECT_EQ(top.title(), "QELClient");
    for (size_t i = 0; i < actions.size(); ++i) {
        // A hidden item has to be disabled as well, and one that stays has to be enabled. The new
        // name is expected on both kinds.
        EXPECT_EQ(!actions[i]->isVisible(), items[i].hidden) << items[i].tag;
        EXPECT_EQ(actions[i]->isEnabled(), !items[i].hidden) << items[i].tag;
        EXPECT_EQ(actions[i]->text(), "About QELClient");
    }

    // The program name is replaced only as a prefix with a colon, in either spelling; "my
    // qelclient" and the empty title pass through unchanged.
    const std::pair<const char*, const char*> windowItems[] = {
        {"qelclient: office", "Connection: office"},
        {"QELClient: office", "Connection: office"},
        {"my qelclient", "my qelclient"},
        {"", ""},
    };
    for (auto [title, listed] : windowItems) {
        EXPECT_EQ(validateWindowsItemString(title), listed);
    }
    // Only the untitled names are rewritten, with their number kept: "Untitled 3" becomes
    // "QELClient 3". Other names, the empty one included, come back as they are.
    const std::pair<const char*, const char*> titles[] = {
        {"Untitled", "QELClient"}, {"Untitled 3", "QELClient 3"}, {"office", "office"}, {"", ""}};
    for (auto [name, title] : titles) {
        EXPECT_EQ(windowTitleForDocumentDisplayName(name), title);
    }
}

} // namespace

// The About window through its widgets on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <string>

#include "client/core/bundle.h"
#include "client/windows/about/about_window.h"
#include "platform/gui/application.h"
#include "tests/client/windows/gui_support.h"

namespace {

// The session bus address is removed before the application starts, so code that looks for it at
// start-up doesn't pick up the desktop's bus.
class AboutEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        windows_test::startApplication("about_window_test", false);
    }
};

// Registration has to happen before the tests run, which the initialiser of a global ensures.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new AboutEnvironment);

// Expected labels go through the string lookup instead of being spelled out, so the comparisons
// follow the language in use.
std::string L(const char* key) {
    return qelc::localizedString(key, "");
}

QMessageBox* visibleBox() {
    return windows_test::visible<QMessageBox>();
}

using windows_test::whenShown;

// Looks a widget up by type and object name, which makes those names part of what the window must
// keep. A missing one is recorded as a failure with its name, and the result is then null.
template <class T> T* child(QELCAboutController& about, const char* name) {
    T* found = about.window()->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(AboutWindow, LinesComeFromTheInfoDictionaryAndTheSystem) {
    QELCAboutController about;
    const std::string version = qelc::infoDictionaryString("CFBundleVersion");
    const std::string date = qelc::infoDictionaryString("QELBuildDate");
    // The slash appears only together with a build date.
    EXPECT_EQ(child<QLabel>(about, "versionInfo")->text().toStdString(),
              date.empty() ? version : version + "/" + date);
    EXPECT_EQ(child<QLabel>(about, "system")->text().toStdString(),
              qelc::about::shortOSEnvironment(about.systemInfo()));
    const std::string name = child<QLabel>(about, "progName")->text().toStdString();
    if (!qelc::infoDictionaryString("CFBundleDisplayName").empty()) {
        EXPECT_NE(name.find(" for " + about.systemInfo().osName), std::string::npos) << name;
    }
    // The window was never shown, so isVisible would be false for its children whatever their
    // state. isHidden tells whether the label itself was hidden.
    EXPECT_EQ(child<QLabel>(about, "buildInfo")->isHidden(),
              qelc::infoDictionaryString("QELBuildInfo").empty());
    auto* link = child<QELCURLButton>(about, "supportURL");
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
}

TEST(AboutWindow, CreditsToggleAndCloseReopensOnTheInformationPage) {
    QELCAboutController about;
    // One button switches both ways, and its label names the page the next click leads to.
    auto* credits = child<QPushButton>(about, "btCredits");
    auto* info = child<QWidget>(about, "productInfoView");
    auto* creditsPage = child<QWidget>(about, "productCreditsView");
    EXPECT_EQ(credits->text().toStdString(), L("Credits"));
    credits->click();
    EXPECT_TRUE(info->isHidden());
    EXPECT_FALSE(creditsPage->isHidden());
    EXPECT_EQ(credits->text().toStdString(), L("< Back"));
    credits->click();
    EXPECT_FALSE(info->isHidden());
    EXPECT_EQ(credits->text().toStdString(), L("Credits"));

    // Leaves the credits page open, so that closing has something to reset.
    credits->click();
    // The click on OK is set up before showWindow, since that call returns only once the window
    // has closed.
    whenShown([&] { return about.window()->isVisible(); },
              [&] { child<QPushButton>(about, "btOK")->click(); });
    about.showWindow();
    EXPECT_FALSE(about.window()->isVisible());
    EXPECT_FALSE(info->isHidden()) << "closed on the credits page, it reopens on the information page";
    EXPECT_TRUE(creditsPage->isHidden());
    EXPECT_EQ(credits->text().toStdString(), L("Credits"));
}

// Each page shows its own image from the resources, at its own size.
TEST(AboutWindow, EachPageShowsItsImage) {
    QELCAboutController about;
    auto* logo = child<QLabel>(about, "logo");
    // Reads the label again on each call, so the same lambda serves before and after the page
    // switch.
    auto image = [&] { return logo->pixmap().toImage(); };
    const QImage info = image();
    const QImage expected(QString::fromStdString(*qelc::resourcePath("qelmabout.png")));
    ASSERT_FALSE(expected.isNull()) << "the information page's image is in the resources";
    EXPECT_EQ(info.size(), expected.size());
    // QImage treats images of different pixel formats as unequal, so both sides are converted to
    // one format before the pixels are compared.
    EXPECT_EQ(info.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
    child<QPushButton>(about, "btCredits")->click();
    const QImage credits(QString::fromStdString(*qelc::resourcePath("qelmcred.png")));
    ASSERT_FALSE(credits.isNull());
    EXPECT_EQ(image().convertToFormat(QImage::Format_ARGB32), credits.convertToFormat(QImage::Format_ARGB32));
}

// The compact block goes to the clipboard as it is returned.
TEST(AboutWindow, AdvancedInfoIsCopied) {
    QELCAboutController about;
    const std::string block = about.copyAdvancedInfo();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), block);
    // rfind with position 0 can match only at the start, which makes this a test for the prefix,
    // for example "Name v.".
    EXPECT_EQ(block.rfind(child<QLabel>(about, "progName")->text().toStdString() + " v.", 0), 0u) << block;
    EXPECT_NE(block.find("\nCPU:    \t"), std::string::npos);
}

TEST(AboutWindow, SupportButtonCopiesTheBlockAndCloseOpensNothing) {
    QELCAboutController about;
    std::vector<std::string> buttons;
    std::string message;
    // Two waits are nested: the outer one acts once the About window is up, and the inner one, set
    // up after the click, acts once the message box is up. Both run while showWindow is still
    // waiting below, so the locals they capture by reference are alive.
    whenShown([&] { return about.window()->isVisible(); },
              [&] {
                  child<QPushButton>(about, "advancedInfo")->click();
                  whenShown([] { return visibleBox() != nullptr; },
                            [&] {
                                QMessageBox* box = visibleBox();
                                message = box->text().toStdString();
                                QAbstractButton* close = nullptr;
                                // Collects the labels in the box's own order, which is compared
                                // below, and picks out the button to press.
                                for (QAbstractButton* b : box->buttons()) {
                                    buttons.push_back(b->text().toStdString());
                                    if (b->text().toStdString() == L("Close")) close = b;
                                }
                                ASSERT_NE(close, nullptr);
                                close->click();
                                // Closing is put off to the next turn of the event loop, so the
                                // box can finish handling its click first. Without it showWindow
                                // would not return.
                                QTimer::singleShot(0, about.window(), [&] { about.window()->close(); });
                            });
              });
    about.showWindow();
    EXPECT_EQ(buttons, (std::vector<std::string>{L("Close"), L("Support website"), L("E-Mail to support")}));
    EXPECT_EQ(message, "Support info copied into clipboard");
    const std::string clip = QApplication::clipboard()->text().toStdString();
    // The clipboard starts with the program name and version lines; an optional build line may
    // follow, so the system part is searched for separately.
    EXPECT_EQ(
        clip.rfind(child<QLabel>(about, "progName")->text().toStdString() + "\n" + about.versionInfoString(),
                   0),
        0u)
        << clip;
    EXPECT_NE(clip.find("\n\nSystem Information\nModel:  \t"), std::string::npos) << clip;
}

// Catches the URLs the window opens instead of the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    // QDesktopServices calls this by name with the URL as its one argument, so it has to be a slot
    // of a Q_OBJECT class. As the class lives in a .cpp file, its moc output is included at the
    // end.
    void open(const QUrl& url) { opened.push_back(url); }
};

// "E-Mail to support" writes to the address of the Info dictionary, never to a lookup key.
TEST(AboutWindow, SupportMailGoesToTheAddressOfTheInfoDictionary) {
    const std::string address = qelc::infoDictionaryString("supportMail");
    ASSERT_FALSE(address.empty()) << "the Info dictionary has no support address";
    UrlCatcher catcher;
    // Takes over the mailto scheme for the whole process, so no mail program starts. The handler
    // is not owned by Qt, so the catcher has to live until unsetUrlHandler.
    QDesktopServices::setUrlHandler("mailto", &catcher, "open");
    QELCAboutController about;
    whenShown([&] { return about.window()->isVisible(); },
              [&] {
                  child<QPushButton>(about, "advancedInfo")->click();
                  whenShown([] { return visibleBox() != nullptr; },
                            [&] {
                                for (QAbstractButton* b : visibleBox()->buttons())
                                    if (b->text().toStdString() == L("E-Mail to support")) b->click();
                                // The window is closed whatever the mail button did, so showWindow
                                // returns and the checks can run.
                                QTimer::singleShot(0, about.window(), [&] { about.window()->close(); });
                            });
              });
    about.showWindow();
    // The URL may be delivered only after the window has closed, so the loop runs on until it
    // arrives.
    ASSERT_TRUE(windows_test::pumpUntil([&] { return !catcher.opened.empty(); }));
    QDesktopServices::unsetUrlHandler("mailto");
    EXPECT_EQ(catcher.opened.front().scheme().toStdString(), "mailto");
    // The path of a mailto URL is the address alone; the subject and body are in its query and
    // don't disturb the comparison.
    EXPECT_EQ(catcher.opened.front().path().toStdString(), address);
}

} // namespace

#include "about_window_test.moc"

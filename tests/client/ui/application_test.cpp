// The application object as the program makes it (its document factory, the menus of the
// workspace windows and their Window menu), on Qt's offscreen platform.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>

#include <string>
#include <vector>

#include "client/ui/application.h"
#include "client/ui/workspace.h"
#include "platform/gui/document.h"

namespace {

QELCApplication* g_app = nullptr;

class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QEL_DISCOVERY", "0", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        static int argc = 1;
        static char name[] = "client_application_test";
        static char* argv[] = {name, nullptr};
        g_app = new QELCApplication(argc, argv);
    }
};

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

std::vector<std::string> windowMenu(QELCWorkspace* workspace) {
    std::vector<std::string> items;
    auto* menu = workspace->workspaceWindow()->findChild<QMenu*>("windowMenu");
    if (!menu) return {"(no Window menu)"};
    for (QAction* action : menu->actions())
        items.push_back(action->text().toStdString());
    return items;
}

// Every workspace window's Window menu lists the dialogs under their current titles: a
// connection's title once it is connecting, the brand again once it has ended.
TEST(WindowMenu, ListsEachDialogUnderItsCurrentTitle) {
    g_app->newDocument();
    g_app->newDocument();
    const auto documents = g_app->documents();
    ASSERT_EQ(documents.size(), 2u);
    auto* first = dynamic_cast<QELCWorkspace*>(documents[0]);
    auto* second = dynamic_cast<QELCWorkspace*>(documents[1]);
    ASSERT_TRUE(first && second);
    using Items = std::vector<std::string>;
    EXPECT_EQ(windowMenu(first), (Items{"Connection", "Connection 2"}));

    first->updateTitle("office (alice)");
    EXPECT_EQ(first->workspaceWindow()->windowTitle().toStdString(), "QELClient: office (alice)");
    for (QELCWorkspace* workspace : {first, second})
        EXPECT_EQ(windowMenu(workspace), (Items{"Connection: office (alice)", "Connection 2"}));

    first->updateTitle("");
    EXPECT_EQ(windowMenu(second), (Items{"Connection", "Connection 2"}));
    qelp::DocumentController::shared().closeAll();
}

} // namespace

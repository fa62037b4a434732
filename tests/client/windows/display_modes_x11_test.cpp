// The local display modes on a real X server (Xvfb, started by run_x11.sh): modes are added to
// its RandR output, then the screen lists every one of them and the options sheet's Display tab
// offers those of at least 640 x 480, each once, in the resolution order.
//
// xrandr cannot add the modes: a mode that a client creates goes when that client disconnects,
// and xrandr creates and adds in two runs. The test creates them on a connection that it keeps
// open for as long as it runs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QTableWidget>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/core/connection_options.h"
#include "client/windows/options/options_window.h"
#include "platform/gui/screen.h"
#include "tests/client/windows/gui_support.h"

namespace {

struct Mode {
    uint16_t width, height;
};

// Modes added to the server's first output, after the one it starts with (1280 x 1024).
const std::vector<Mode> kAdded = {{800, 600}, {640, 480}, {720, 400}, {1024, 400}, {1280, 800}, {800, 600}};

xcb_connection_t* g_x = nullptr;
std::string g_error;

// Adds each mode to the first output; a mode given twice is created once and added once.
bool AddModes() {
    g_x = xcb_connect(nullptr, nullptr);
    if (!g_x || xcb_connection_has_error(g_x)) return g_error = "no X server", false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(g_x)).data->root;
    xcb_randr_get_screen_resources_current_reply_t* res = xcb_randr_get_screen_resources_current_reply(
        g_x, xcb_randr_get_screen_resources_current(g_x, root), nullptr);
    if (!res || xcb_randr_get_screen_resources_current_outputs_length(res) < 1)
        return std::free(res), g_error = "no RandR output", false;
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
    std::free(res);
    std::vector<std::string> made;
    for (const Mode& m : kAdded) {
        const std::string name = "qel" + std::to_string(m.width) + "x" + std::to_string(m.height);
        bool again = false;
        for (const std::string& n : made)
            again = again || n == name;
        if (again) continue;
        made.push_back(name);
        xcb_randr_mode_info_t info;
        std::memset(&info, 0, sizeof info);
        info.width = m.width;
        info.height = m.height;
        info.dot_clock = uint32_t(m.width + 200) * uint32_t(m.height + 30) * 60;
        info.hsync_start = uint16_t(m.width + 40);
        info.hsync_end = uint16_t(m.width + 120);
        info.htotal = uint16_t(m.width + 200);
        info.vsync_start = uint16_t(m.height + 3);
        info.vsync_end = uint16_t(m.height + 6);
        info.vtotal = uint16_t(m.height + 30);
        info.name_len = uint16_t(name.size());
        xcb_generic_error_t* error = nullptr;
        xcb_randr_create_mode_reply_t* created = xcb_randr_create_mode_reply(
            g_x, xcb_randr_create_mode(g_x, root, info, uint32_t(name.size()), name.c_str()), &error);
        if (!created) return std::free(error), g_error = "the server refused the mode " + name, false;
        error = xcb_request_check(g_x, xcb_randr_add_output_mode_checked(g_x, output, created->mode));
        std::free(created);
        if (error) return std::free(error), g_error = "the output refused the mode " + name, false;
    }
    xcb_flush(g_x);
    return true;
}

class ModesEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char home[] = "/tmp/qelmodes-XXXXXX";
        ASSERT_NE(::mkdtemp(home), nullptr);
        const std::string dir = home;
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        ::setenv("QEL_DISCOVERY", "0", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        m_added = AddModes();
        windows_test::startApplication("display_modes_x11_test", false);
    }
    void TearDown() override {
        if (g_x) xcb_disconnect(g_x);
    }
    bool m_added = false;
};

ModesEnvironment* g_environment =
    static_cast<ModesEnvironment*>(::testing::AddGlobalTestEnvironment(new ModesEnvironment));

std::vector<std::string> Texts(const std::vector<qelp::Size>& sizes) {
    std::vector<std::string> out;
    for (const qelp::Size& s : sizes)
        out.push_back(std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)));
    return out;
}

TEST(DisplayModesX11, TheScreenListsEveryModeOfItsOutputInTheServersOrder) {
    ASSERT_TRUE(g_environment->m_added) << g_error;
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    const auto screens = qelp::Screen::screens();
    ASSERT_EQ(screens.size(), 1u);
    const auto modes = Texts(screens[0]->displayModes());
    EXPECT_EQ(modes, (std::vector<std::string>{"1280x1024", "800x600", "640x480", "720x400", "1024x400",
                                               "1280x800"}));
}

TEST(DisplayModesX11, TheDisplayTabOffersTheModesOfAtLeast640By480InOrder) {
    ASSERT_TRUE(g_environment->m_added) << g_error;
    auto options = std::make_shared<qelc::QELCConnectionOptions>();
    options->setString(std::string("srv"), "host", "name");
    QELCOptionsWindowController sheet;
    sheet.setOptions(options);
    sheet.fillRemoteResolutions(false);
    auto* table = sheet.window()->findChild<QTableWidget*>("remoteResolutionTableView");
    ASSERT_NE(table, nullptr);
    std::vector<std::string> rows;
    for (int r = 0; r < table->rowCount(); ++r)
        rows.push_back(table->item(r, 0)->text().toStdString());
    EXPECT_EQ(rows, (std::vector<std::string>{"640 x 480", "800 x 600", "1280 x 800", "1280 x 1024"}));
}

} // namespace

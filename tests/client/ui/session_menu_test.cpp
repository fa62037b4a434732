// The session menu against the real menu components and a real client system object: the items,
// flags and title that every menu reads back for each session state, and each command's world
// edit and program action, reached through the application menu's own command operation.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/ui/session_menu.h"
#include "framework/iqel_menu.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_list.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "plugins/menu/menu_codes.h"

using namespace qelc;

namespace {

// Loads both component libraries on the first call and keeps the outcome in a function-local
// static, so later calls neither load again nor retry after a failure. The directory comes from
// QEL_LIBRARY_BIN, or "." when it is unset, and the second library is tried only if the first one
// loaded.
bool LoadModules() {
    static const bool loaded = [] {
        const char* dir = getenv("QEL_LIBRARY_BIN");
        const std::string base = dir ? dir : ".";
        void* module = nullptr;
        return QELCoreLoadModule((base + "/libqelcmenu.so").c_str(), &module) == 0 &&
               QELCoreLoadModule((base + "/libqelcsys.so").c_str(), &module) == 0;
    }();
    return loaded;
}

// Gives null when the factory reports failure. The pointer passes through void*, so T has to be
// the very interface that the class id's factory hands out; the compiler cannot check it. TearDown
// releases what SetUp creates here.
template <typename T> T* Create(const char* classId) {
    void* out = nullptr;
    return QELCoreCreateBundle(classId, nullptr, &out) == 0 ? static_cast<T*>(out) : nullptr;
}

// Reads the item list back as a packed array of 32-bit ids: a 32-byte value gives 8 ids. A menu
// without data gives an empty vector, and GetSize is called only on a value that did yield data.
// The memcpy avoids assuming that the data is aligned for uint32_t.
std::vector<uint32_t> Items(iQELBundle* menu) {
    iQELVar* value = QELGetBundleParam(menu, qel_menu::kParamItems);
    uint32_t size = 0;
    const void* data = QELGetVarData(value);
    if (!data || value->GetSize(&size) != QEL_OK) return {};
    std::vector<uint32_t> ids(size / 4);
    std::memcpy(ids.data(), data, ids.size() * 4);
    return ids;
}

uint32_t Flags(iQELBundle* menu) {
    return QELGetVarU32(QELGetBundleParam(menu, qel_menu::kParamFlags));
}

// A missing title becomes an empty string, because a std::string must not be built from a null
// pointer.
std::string Title(iQELBundle* menu) {
    const char* text =
        static_cast<const char*>(QELGetVarData(QELGetBundleParam(menu, qel_menu::kParamTitle)));
    return text ? text : "";
}

// Records the program actions in the order they arrive, so that a test compares the whole
// sequence: a missing, extra or swapped call fails alike.
struct Actions : QELCSessionMenuActions {
    std::vector<std::string> calls;
    // What confirmDisconnect answers; a test sets it before the pick.
    bool answer = true;
    std::string caption;
    void activateApp() override { calls.push_back("activate"); }
    void forceActivateApp() override { calls.push_back("front"); }
    void showOptions() override { calls.push_back("options"); }
    bool confirmDisconnect(const std::string& text) override {
        caption = text;
        calls.push_back("ask");
        return answer;
    }
    void cancelCredentials() override { calls.push_back("cancel-sheet"); }
    void disconnect(bool now) override { calls.push_back(now ? "disconnect-now" : "disconnect"); }
    void resetFrameScale() override { calls.push_back("reset-scale"); }
    void showAbout() override { calls.push_back("about"); }
    void showHelp() override { calls.push_back("help"); }
    // Runs the task inside the call. A posted action has therefore been recorded by the time Pick
    // returns, with no event loop in the tests.
    void post(std::function<void()> task) override { task(); }
};

class SessionMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadModules());
        sys = Create<iQELSys>(QELClnSys_Info<>::ClassId());
        mirror = Create<iQELBundle>(QELMenuMirror_Info<>::ClassId());
        ASSERT_TRUE(sys && mirror);
        mirror->SetId(7);
        ASSERT_EQ(sys->AddChild(mirror), QEL_OK);
        // The title callback has two forms: a negative dashSide gives the one with a leading dash,
        // other values the bare one. The item test expects the bare form as the menu title.
        menu = std::make_unique<QELCSessionMenu>(&actions, [](int dashSide) {
            return dashSide < 0 ? std::string(" - desk (alice)") : std::string("desk (alice)");
        });
        ASSERT_TRUE(menu->Menu());
    }
    // The menu goes first because it was handed sys as a raw pointer in SetSession. The null
    // checks matter: gtest runs TearDown even after a fatal failure in SetUp, when either object
    // may not exist.
    void TearDown() override {
        menu.reset();
        if (mirror) mirror->Release();
        if (sys) sys->Release();
    }
    void SetWorldFlags(uint32_t flags) {
        // The current world is read first, so that fields other than the flags and the rectangle
        // keep their values.
        _HQEL_WORLD world{};
        sys->GetWorld(&world);
        world.flags = flags;
        world.rect = {10, 20, 810, 620};
        ASSERT_EQ(sys->SetWorld(&world), QEL_OK);
    }
    uint32_t WorldFlags() {
        _HQEL_WORLD world{};
        sys->GetWorld(&world);
        return world.flags;
    }
    // The command as a server's pick reaches it: the application menu's command operation.
    void Pick(uint32_t command) {
        // The command travels as the only element of the argument list, and no result is asked
        // for.
        QELVarsImpl<iQELVars> in(0);
        in.Append(new QELVarImpl<iQELVar>(command));
        menu->Menu()->DoOper(qel_menu::kOperCommand, &in, nullptr);
    }

    Actions actions;
    iQELSys* sys = nullptr;
    iQELBundle* mirror = nullptr;
    std::unique_ptr<QELCSessionMenu> menu;
};

TEST_F(SessionMenuTest, ItemsAndFlagsFollowTheSession) {
    struct Case {
        int state;
        bool server;
        uint32_t world;
        std::vector<uint32_t> items;
    };
    // Once the state is 2 or more the list has eight fixed places, and an unavailable command
    // leaves a 0 in its place. World bit 0x1 puts 0x801C in the sixth place; bit 0x2 alone puts it
    // in the eighth instead of 0x801B. Without a full server session the fourth, fifth and last
    // two places are empty. State 1 has a short list of three.
    const Case cases[] = {
        {6, true, 0, {0x8018, 0x801D, 0x801F, 0x8017, 0x8016, 0x8019, 0x801A, 0x801B}},
        {6, true, 0x2, {0x8018, 0x801D, 0x801F, 0x8017, 0x8016, 0x8019, 0x801A, 0x801C}},
        {6, true, 0x1, {0x8018, 0x801D, 0x801F, 0x8017, 0x8016, 0x801C, 0, 0}},
        {6, false, 0, {0x8018, 0x801D, 0x801F, 0, 0, 0x8019, 0, 0}},
        {6, false, 0x1, {0x8018, 0x801D, 0x801F, 0, 0, 0x801C, 0, 0}},
        {2, true, 0, {0x8018, 0x801D, 0x801F, 0, 0, 0, 0, 0}},
        {5, true, 0x2, {0x8018, 0x801D, 0x801F, 0, 0, 0, 0, 0}},
        {1, true, 0, {0x8017, 0x8016, 0x801F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "state " << c.state << " server " << c.server << " world " << c.world);
        // The world is set before the session, so the list built for this case already reads the
        // case's flags.
        SetWorldFlags(c.world);
        menu->SetSession(sys, c.state, c.server);
        const bool live = c.state >= 2;
        EXPECT_EQ(Items(menu->Menu()), c.items);
        EXPECT_EQ(Items(mirror), c.items);
        EXPECT_EQ(Flags(menu->Menu()), live ? 0x1Eu : 0x1Au);
        EXPECT_EQ(Title(menu->Menu()), "desk (alice)");
        EXPECT_EQ(Title(mirror), "desk (alice)");
    }
    // A world change during the session refreshes the menus without a state change.
    menu->SetSession(sys, 6, true);
    SetWorldFlags(0x1);
    // The last case left the world flags at 0, which gives 0x8019 in this place at state 6; only
    // the change to 0x1 can have put 0x801C here.
    EXPECT_EQ(Items(mirror)[5], 0x801Cu);
    // Without a session only the own menu is left, not live.
    menu->SetSession(nullptr, 0, false);
    EXPECT_EQ(Items(menu->Menu()), (std::vector<uint32_t>{0x8017, 0x8016, 0x801F}));
    EXPECT_EQ(Flags(menu->Menu()), 0x1Au);
}

TEST_F(SessionMenuTest, CommandsEditTheWorldAndAct) {
    struct Case {
        uint32_t command;
        uint32_t worldBefore;
        uint32_t worldAfter;
        std::vector<std::string> calls;
    };
    // The edits touch single bits. 0x801A turns 0x2 | 0x4 into 0x800 | 0x4: 0x2 goes, 0x800 comes,
    // 0x4 stays. 0x801C removes 0x1 first and leaves 0x2 alone; only when 0x1 is not set does it
    // replace 0x2 by 0x800.
    const Case cases[] = {
        {0x8019, 0x4, 0x4, {}},
        {0x801A, 0x2 | 0x4, 0x800 | 0x4, {"activate", "reset-scale"}},
        {0x801D, 0x1, 0x0, {"activate", "front"}},
        {0x8017, 0x1, 0x0, {"activate", "options"}},
        {0x801C, 0x2, 0x800, {"activate"}},
        {0x801C, 0x1 | 0x2, 0x2, {"activate"}},
        {0x801F, 0x1, 0x1, {"about"}},
        {0x8020, 0x1, 0x1, {"help"}},
        {0x8016, 0x1, 0x1, {}},
        {0x9000, 0x1, 0x1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "command 0x" << c.command);
        menu.reset(); // a fresh menu: no saved world from an earlier case
        menu = std::make_unique<QELCSessionMenu>(&actions, [](int) { return std::string(); });
        menu->SetSession(sys, 6, true);
        SetWorldFlags(c.worldBefore);
        // Cleared after the session and world are set, so only calls caused by the pick are
        // compared.
        actions.calls.clear();
        Pick(c.command);
        EXPECT_EQ(WorldFlags(), c.worldAfter);
        EXPECT_EQ(actions.calls, c.calls);
    }
}

TEST_F(SessionMenuTest, MaximiseThenRestoreBringsTheSavedWorldBack) {
    menu->SetSession(sys, 6, true);
    _HQEL_WORLD before{};
    before.flags = 0x4;
    before.rect = {5, 6, 645, 486};
    ASSERT_EQ(sys->SetWorld(&before), QEL_OK);
    Pick(0x801B);
    EXPECT_EQ(WorldFlags(), 0x4u | 0x2u);
    EXPECT_EQ(Items(mirror)[7], 0x801Cu);
    _HQEL_WORLD full{};
    sys->GetWorld(&full);
    // A different rectangle while maximised: clearing the flag alone would leave this one, so the
    // comparison at the end passes only if the rectangle came from the saved world.
    full.rect = {0, 0, 1920, 1080};
    sys->SetWorld(&full);
    Pick(0x801C);
    _HQEL_WORLD after{};
    sys->GetWorld(&after);
    // Exactly 0x4 again. Without a saved world the same command would have added 0x800, as the
    // command table shows.
    EXPECT_EQ(after.flags, before.flags);
    EXPECT_EQ(std::memcmp(&after.rect, &before.rect, sizeof(before.rect)), 0);
}

TEST_F(SessionMenuTest, DisconnectAsksWhenTheServerRunsAFullSession) {
    struct Case {
        uint32_t command;
        bool server;
        bool answer;
        std::vector<std::string> calls;
    };
    // A refused question stops everything after "ask". With no full server session the question is
    // skipped, so the last case disconnects although answer is false. The credentials sheet is
    // cancelled before the disconnect in the cases that get that far.
    const Case cases[] = {
        {0x8018, true, false, {"activate", "ask"}},
        {0x8018, true, true, {"activate", "ask", "cancel-sheet", "disconnect"}},
        {0x801E, true, true, {"activate", "ask", "cancel-sheet", "disconnect-now"}},
        {0x8018, false, false, {"activate", "cancel-sheet", "disconnect"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "command 0x" << c.command << " server " << c.server);
        menu->SetSession(sys, 6, c.server);
        actions.calls.clear();
        actions.answer = c.answer;
        Pick(c.command);
        EXPECT_EQ(actions.calls, c.calls);
    }
    // The last case asks nothing, so this caption is the one from the third.
    EXPECT_NE(actions.caption.find("Disconnect"), std::string::npos);
    EXPECT_NE(actions.caption.find("desk (alice)"), std::string::npos);
}

} // namespace

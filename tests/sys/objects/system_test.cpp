// The system object's lifecycle, flags, world geometry, parameters and local input records.

#include <gtest/gtest.h>

#include "tests/sys/objects/objects_support.h"

using namespace objects_test;

namespace {

// Builds the 24-byte option record that Start takes as its part of kind 75: the mode in bytes 0 to
// 3, the flags in bytes 4 to 7, and zeros after that.
std::vector<uint8_t> SysOptions(uint32_t mode, uint32_t flags) {
    std::vector<uint8_t> b(24, 0);
    std::memcpy(b.data(), &mode, 4);
    std::memcpy(b.data() + 4, &flags, 4);
    return b;
}

TEST(SysLifecycle, StartAndStopRaiseOnceAndStartTakesTheServerOptions) {
    StartedSys s(false);
    EXPECT_EQ(s.Flags(), QELClnSys::kInitialFlags);
    // Stopping an object that was never started succeeds but raises nothing, as the event list at
    // the end shows.
    EXPECT_EQ(s.sys->Stop(), QEL_OK);
    Values options;
    options.U32(7).Bytes(75, SysOptions(0x1234, 0x2 | 0x40000)).Bytes(90, std::vector<uint8_t>(16));
    EXPECT_EQ(s.sys->Start(options), QEL_OK);
    // A second Start is turned down with QEL_NEGATIVE and leaves no trace in the log.
    EXPECT_EQ(s.sys->Start(options), QEL_NEGATIVE);
    EXPECT_EQ(s.Flags(), QELClnSys::kInitialFlags | 0x40000 | 0x2);
    EXPECT_EQ(QELGetVarU32(QELGetBundleParam(s.sys, kSysParamMode)), 0x1234u);
    EXPECT_EQ(s.sys->Stop(), QEL_OK);
    EXPECT_EQ(s.sys->Stop(), QEL_OK);
    EXPECT_EQ(s.Flags() & 0x40000, 0u);
    // Two starts and three stops leave three events. Clearing the started bit at Stop raises no
    // flags event of its own.
    EXPECT_EQ(s.events.Codes(),
              (std::vector<uint32_t>{kSysSetFlags, QEL_SYS_EVENT_STARTED, QEL_SYS_EVENT_STOPPED}))
        << "one 'sefl', one 'sego', one 'sesd'";
}

TEST(SysFlags, ServerValuesKeepTheObjectBitsAndTheStickyScalingBit) {
    struct Case {
        uint32_t first, second, expected;
    };
    // A started object has 0x50000, the client bit 0x10000 plus the started bit 0x40000, and every
    // expected value contains it. In the last row 0x80002 gives 0x50000 + 0x80002 = 0xD0002.
    const Case cases[] = {
        {0x2, 0x4, 0x50004},               // ordinary bits follow the value
        {0x0, 0x40000, 0x50000},           // started cannot be set or cleared by the server
        {0x0, 0x10000 | 0x20000, 0x50000}, // nor the client bit, nor 0x20000
        {0x80000, 0x0, 0xD0000},           // 0x80000 sticks once set
        {0x80002, 0x80002, 0xD0002},       // no change, no event
    };
    // Each case gets a new object, because a sticky 0x80000 would carry over into the next one.
    for (const Case& c : cases) {
        StartedSys s;
        s.sys->SetFlags(c.first);
        // The count is taken after the first value, so that only the second one is judged.
        const size_t before = s.events.log.Count(kSysSetFlags);
        const uint32_t between = s.Flags();
        s.sys->SetFlags(c.second);
        EXPECT_EQ(s.Flags(), c.expected) << std::hex << c.first << " then " << c.second;
        // An event is due only if the resulting flags differ, not the value sent: 0x50002 to
        // 0x50004 raises one, while 0 followed by 0x40000 stays at 0x50000 and raises none.
        const bool changed = c.expected != between;
        EXPECT_EQ(s.events.log.Count(kSysSetFlags) - before, changed ? 1u : 0u) << std::hex << c.second;
    }
}

TEST(SysWorld, SetWorldComparesFlagsAndRectButNotRect2) {
    StartedSys s;
    _HQEL_WORLD w{};
    s.sys->GetWorld(&w);
    EXPECT_EQ(w.flags, 0xC4u);
    _HQEL_WORLD same = w;
    // Only rect2 differs from the current world, which does not count as a change.
    same.rect2 = {1, 2, 3, 4};
    s.sys->SetWorld(&same);
    EXPECT_EQ(s.events.log.Count(kSysWorldChanged), 0u);

    // Flags and rect both differ, so one event is raised. The zeros passed in rect2 are replaced
    // by the rect.
    _HQEL_WORLD moved{0x1, {10, 20, 810, 620}, {0, 0, 0, 0}};
    s.sys->SetWorld(&moved);
    EXPECT_EQ(s.events.log.Count(kSysWorldChanged), 1u);
    s.sys->GetWorld(&w);
    EXPECT_EQ(w.rect2.right, 810) << "rect2 takes the rect";

    // A null world is accepted and counts as a change: it raises an event, sets 0x800 and leaves
    // 0x2 clear.
    s.sys->SetWorld(nullptr);
    s.sys->GetWorld(&w);
    EXPECT_EQ(s.events.log.Count(kSysWorldChanged), 2u);
    EXPECT_EQ(w.flags & 0x800u, 0x800u);
    EXPECT_EQ(w.flags & 0x2u, 0u);
}

TEST(SysWorld, TheUpdatePullsTheMonitorSizedWorldOntoItsScreen) {
    struct Case {
        _QEL_RECT rect;
        int16_t monitorW, monitorH;
        _QEL_RECT expected;
    };
    // One screen of 1000 x 800 at the origin.
    const Case cases[] = {
        {{100, 100, 100, 100}, 400, 300, {100, 100, 500, 400}},  // fits: stays
        {{700, 600, 700, 600}, 400, 300, {600, 500, 1000, 800}}, // sticks out right and down
        {{-50, 0, -50, 0}, 300, 200, {0, 0, 300, 200}},          // sticks out left
        {{10, 10, 10, 10}, 1200, 900, {0, 0, 1200, 900}},        // larger: aligned left and top
    };
    for (const Case& c : cases) {
        StartedSys s;
        s.host.screens = {{0, 0, 1000, 800}};
        // The monitor must be known before SetWorld, because an empty rect takes its size from it.
        s.sys->ProcessPeerEvent(kSysMonitors, Values().Bytes(72, Monitor(c.monitorW, c.monitorH, 0, 72)));
        // The flag 0x800 asks for the update. From 700, 600 a monitor of 400 x 300 would reach
        // 1100, 900, which is 100 past the screen both ways, so the world moves to 600, 500.
        _HQEL_WORLD world{0x800, c.rect, c.rect};
        s.sys->SetWorld(&world);
        _HQEL_WORLD w{};
        s.sys->GetWorld(&w);
        EXPECT_EQ(std::vector<int>({w.rect.left, w.rect.top, w.rect.right, w.rect.bottom}),
                  std::vector<int>({c.expected.left, c.expected.top, c.expected.right, c.expected.bottom}))
            << "from " << c.rect.left << "," << c.rect.top;
        // The update clears the flag that asked for it.
        EXPECT_EQ(w.flags & 0x800u, 0u);
    }
}

TEST(SysWorld, UpdateWaitsForStartAndKeepsAMinimumSize) {
    StartedSys s(false);
    s.sys->ProcessPeerEvent(kSysMonitors, Values().Bytes(72, Monitor(640, 480, 0, 72)));
    _HQEL_WORLD world{0, {5, 5, 5, 5}, {}};
    s.sys->SetWorld(&world);
    _HQEL_WORLD w{};
    s.sys->GetWorld(&w);
    EXPECT_EQ(w.rect.right, 5) << "not started: nothing recomputed";
    // Start runs the update that was held back: the zero width becomes 640, which puts the right
    // edge at 645.
    s.sys->Start(nullptr);
    s.sys->GetWorld(&w);
    EXPECT_EQ(w.rect.right, 5 + 640) << "zero width takes the monitor's at the next update";

    // A world of 100 x 100 is raised to the minimum of 360 x 240.
    _HQEL_WORLD small{0, {0, 0, 100, 100}, {}};
    s.sys->SetWorld(&small);
    s.sys->GetWorld(&w);
    EXPECT_EQ(w.rect.right, 360);
    EXPECT_EQ(w.rect.bottom, 240);
}

TEST(SysWorld, MoveSizeWorldClampsWithoutAWorldEvent) {
    StartedSys s;
    _HQEL_WORLD world{0x1, {0, 0, 800, 600}, {}};
    s.sys->SetWorld(&world);
    const size_t events = s.events.log.Count(kSysWorldChanged);
    // Four zeros change nothing, and the return value says so.
    EXPECT_FALSE(s.sys->MoveSizeWorld(0, 0, 0, 0));
    // The left edge moves to 10. The width of 800 less 1000 falls below the minimum and becomes
    // 360, so the right edge is 370; the height becomes 240 in the same way.
    EXPECT_TRUE(s.sys->MoveSizeWorld(10, 0, -1000, -1000));
    _HQEL_WORLD w{};
    s.sys->GetWorld(&w);
    EXPECT_EQ(std::vector<int>({w.rect.left, w.rect.right, w.rect.bottom, w.rect2.right}),
              std::vector<int>({10, 370, 240, 370}));
    EXPECT_FALSE(s.sys->MoveSizeWorld(0, 0, -5, -5)) << "already at the minimum";
    // An edge of 10 + 40000 does not fit in 16 bits, so the right edge stops at 32767.
    EXPECT_TRUE(s.sys->MoveSizeWorld(40000, 0, 0, 0));
    s.sys->GetWorld(&w);
    EXPECT_EQ(w.rect.right, INT16_MAX) << "clamped, not wrapped";
    EXPECT_EQ(s.events.log.Count(kSysWorldChanged), events);
}

TEST(SysParams, TheHelloFillsTheParametersAndCutsTheName) {
    StartedSys s(false);
    // Five values are one too few: the hello needs six.
    EXPECT_EQ(s.sys->DoOper(QEL_SYS_OPER_READY, Values().U32(1).U32(2).Text("a").U32(3).U32(4), nullptr),
              QEL_E_ARG);
    const std::string name(300, 'n');
    // The name of 300 characters is stored with 255, and both GetUserName and the parameter give
    // the shortened form.
    EXPECT_EQ(s.sys->DoOper(QEL_SYS_OPER_READY,
                            Values().U32(0x51).U32(7).Text(name).U32(0x6).U32(9).U32(0x11), nullptr),
              QEL_OK);
    const char* user = nullptr;
    s.sys->GetUserName(&user);
    EXPECT_EQ(std::string(user), name.substr(0, 255));
    uint32_t id = 0;
    s.sys->GetId(&id);
    EXPECT_EQ(id, 0x51u);
    // The server's flags 0x6 read back as 0x10006, because the client bit is kept whatever the
    // hello says.
    const struct {
        uint32_t code, value;
    } params[] = {
        {kSysParamUserId, 7}, {QEL_SYS_PARAM_FLAGS, 0x10006}, {kSysParamTpWord, 9}, {kSysParamMode, 0x11}};
    for (auto p : params)
        EXPECT_EQ(QELGetVarU32(QELGetBundleParam(s.sys, p.code)), p.value);
    iQELVar* text = QELGetBundleParam(s.sys, kSysParamUserName);
    EXPECT_EQ(QELGetVarKind(text), 66u);
    EXPECT_EQ(std::string(static_cast<const char*>(QELGetVarData(text))), name.substr(0, 255));
    iQELVar* out = nullptr;
    // A null result pointer and an unknown parameter code are refused with different errors.
    EXPECT_EQ(s.sys->GetParam(nullptr, QEL_SYS_PARAM_FLAGS), QEL_E_ARG);
    EXPECT_EQ(s.sys->GetParam(&out, QELCC("zzzz")), QEL_E_PARAM);
}

TEST(SysInput, KeyRecordsKeepTheHeldKeys) {
    struct Case {
        uint8_t action, key;
        QELResult result;
        std::vector<uint8_t> held;
    };
    // Action 1 adds a key once, however often it repeats, and action 2 removes it. Releasing 0x43,
    // which is not held, is accepted without effect, action 3 leaves the held keys alone, and 0
    // and 4 are refused.
    const Case steps[] = {
        {1, 0x41, QEL_OK, {0x41}},          {1, 0x41, QEL_OK, {0x41}},
        {1, 0x42, QEL_OK, {0x41, 0x42}},    {2, 0x43, QEL_OK, {0x41, 0x42}},
        {3, 0x44, QEL_OK, {0x41, 0x42}},    {0, 0x41, QEL_E_ARG, {0x41, 0x42}},
        {4, 0x41, QEL_E_ARG, {0x41, 0x42}}, {2, 0x41, QEL_OK, {0x42}},
    };
    StartedSys s;
    size_t sent = 0;
    for (const Case& c : steps) {
        const uint8_t record[4] = {c.action, c.key, 0x08, 0};
        EXPECT_EQ(s.sys->InputKey(record, 4), c.result) << int(c.action);
        EXPECT_EQ(s.sys->HeldKeys(), c.held) << int(c.action) << " " << int(c.key);
        // Refused records raise no event, so six of the eight steps are expected in the log.
        if (c.result == QEL_OK) ++sent;
    }
    const std::vector<SeenCall> calls = s.events.log.Calls();
    ASSERT_EQ(s.events.log.Count(QEL_SYS_EVENT_KEY), sent);
    EXPECT_EQ(calls.back().values.at(0).kind, 78u);
    EXPECT_EQ(calls.back().values.at(0).bytes, (std::vector<uint8_t>{2, 0x41, 0x08, 0}));
    EXPECT_EQ(s.sys->InputKey(nullptr, 4), QEL_E_ARG);
    const uint8_t shortRecord[2] = {1, 0x41};
    EXPECT_EQ(s.sys->InputKey(shortRecord, 2), QEL_E_ARG) << "a short record is not read past its end";

    // Stop forgets the held keys without sending a release for them.
    s.sys->Stop();
    EXPECT_TRUE(s.sys->HeldKeys().empty());
    EXPECT_EQ(s.events.log.Count(QEL_SYS_EVENT_KEY), sent) << "no key-ups at Stop";
}

TEST(SysInput, MouseRecordsCheckTheirAction) {
    StartedSys s;
    // The range is tested from both sides: 1 to 4 are accepted, and their neighbours 0 and 5 are
    // refused. The action is byte 4, after two 16-bit coordinates.
    for (uint8_t action : {0, 1, 2, 3, 4, 5}) {
        const uint8_t record[8] = {10, 0, 20, 0, action, 1, 1, 0};
        EXPECT_EQ(s.sys->InputMouse(record, 8), action >= 1 && action <= 4 ? QEL_OK : QEL_E_ARG)
            << int(action);
    }
    ASSERT_EQ(s.events.log.Count(QEL_SYS_EVENT_MOUSE), 4u);
    EXPECT_EQ(s.events.log.Calls().back().values.at(0).kind, 77u);
    EXPECT_EQ(s.events.log.Calls().back().values.at(0).bytes.size(), 8u);
    // Byte 4 holds the valid action 1, so the refusal can only be due to the length.
    const uint8_t shortRecord[5] = {0, 0, 0, 0, 1};
    EXPECT_EQ(s.sys->InputMouse(shortRecord, 5), QEL_E_ARG);
}

TEST(SysInput, KeyMessagesCarryTheModifierByte) {
    StartedSys s;
    // Key states follow the Windows convention: the high bit 0x8000 means down, the low bit means
    // toggled on. Caps Lock gives 0x01 and Shift gives 0x08, together 0x09.
    s.host.keys = {{0x14, 0x1}, {0xA1, int16_t(0x8000)}};
    EXPECT_EQ(s.sys->GetModifierBits(), 0x09) << "Caps Lock on and the right Shift down";
    s.host.keys = {{0x90, 0x1}, {0xA5, int16_t(0x8000)}, {0xA2, int16_t(0x8001)}, {0x5C, int16_t(0x8000)}};
    EXPECT_EQ(s.sys->GetModifierBits(), 0x02 | 0x10 | 0x20 | 0x40);

    // Shift is held through the following messages, which is why both records carry 0x08 as their
    // third byte.
    s.host.keys = {{0xA0, int16_t(0x8000)}};
    EXPECT_EQ(s.sys->KeyMessage(0x530, 0x00, 0), QEL_OK); // the macOS code of 'A'
    EXPECT_EQ(s.sys->KeyMessage(0x531, 0x00, 0), QEL_OK);
    EXPECT_EQ(s.sys->KeyMessage(0x100, 0x00, 0), QEL_OK);
    EXPECT_EQ(s.sys->KeyMessage(0x530, 0xFFFF, 0), QEL_OK) << "no mapping: nothing sent";
    const std::vector<SeenCall> calls = s.events.log.Calls();
    // Four messages give two events. 0x530 sends a press and 0x531 a release, while 0x100 and the
    // unmapped code return QEL_OK but send nothing.
    ASSERT_EQ(s.events.log.Count(QEL_SYS_EVENT_KEY), 2u);
    EXPECT_EQ(calls[calls.size() - 2].values.at(0).bytes, (std::vector<uint8_t>{1, 0x41, 0x08, 0}));
    EXPECT_EQ(calls.back().values.at(0).bytes, (std::vector<uint8_t>{2, 0x41, 0x08, 0}));
}

TEST(SysChanges, DeliveredBitsReachTheApplicationsOnlyWhileStarted) {
    StartedSys s;
    ASSERT_EQ(
        s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, Values().U32(5).U32(1).Text("app").Text("exe").U32(0)),
        QEL_OK);
    auto* app = static_cast<QELClnApp*>(s.Find(QEL_SYS_LIST_APPS, 5));
    ASSERT_NE(app, nullptr);
    Values window;
    // The window's id 0x50001 has application 5 in its high half, matching the application made
    // above.
    window.U32(0x50001).U32(0).Text("w").U32(0).U32(0).Bytes(69, Le16({0, 0, 10, 10})).U32(1).U32(0).U32(0);
    ASSERT_EQ(app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, window), QEL_OK);
    ASSERT_EQ(s.host.windows.size(), 1u);
    FixtureWindow* w = s.host.windows[0];

    s.sys->NoteChanges(0x20000, false);
    // The first call only stores its bit. The second delivers, and the window sees both bits in a
    // single action, 0x20000 | 0x40000 = 0x60000.
    s.sys->NoteChanges(0x40000, true);
    EXPECT_EQ(w->actions, (std::vector<uint32_t>{0x60000}));
    app->DoAction(0x8000);
    EXPECT_EQ(w->actions.size(), 1u) << "bits outside 0xF0000 reach no window";
    w->hasOwner = true;
    app->DoAction(0x30000);
    EXPECT_EQ(w->actions.size(), 1u) << "owned windows are left out";
    w->hasOwner = false;
    // With the owner gone, the same call gets through, so it was the owner that held it back
    // before.
    app->DoAction(0x30000);
    EXPECT_EQ(w->actions.back(), 0x30000u);

    // Stop takes the application and its window down, so the fixture pointer is not used after
    // this; the late change must simply find no application.
    s.sys->Stop();
    s.sys->NoteChanges(0x20000, true);
    EXPECT_EQ(s.Count(QEL_SYS_LIST_APPS), 0u);
}

} // namespace

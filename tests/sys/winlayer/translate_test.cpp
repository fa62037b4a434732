// The translation of keyboard and mouse events into window messages, coordinate packing,
// rectangle conversion and the tick count: pure functions, no display.

#include <gtest/gtest.h>

#include <cmath>

#include "sys/winlayer/geometry.h"
#include "sys/winlayer/input.h"
#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/win_messages.h"

using winlayer::Translation;

namespace {

// Sets only the four fields that the key tests vary; the rest of the event keeps its defaults.
// Code and flags are independent, so a test can name one key while the flags describe a change of
// another.
PlatformEvent key(uint32_t type, uint32_t code, uint32_t flags = 0, bool repeat = false) {
    PlatformEvent e;
    e.type = type;
    e.keyCode = code;
    e.modifierFlags = flags;
    e.isARepeat = repeat;
    return e;
}

// Feeds the events one after another through the same last, so each is compared with the flags its
// predecessor left there. The messages are joined in order and the outcomes are lost: a test that
// must tell Dropped from NoMessage calls translateKeyEvent itself.
std::vector<TranslatedMessage> keys(std::initializer_list<PlatformEvent> events, uint32_t& last) {
    std::vector<TranslatedMessage> out;
    for (const PlatformEvent& e : events)
        for (auto& m : winlayer::translateKeyEvent(e, last).messages)
            out.push_back(m);
    return out;
}

constexpr uint32_t kShift = NSEventModifierShift, kCtrl = NSEventModifierControl;

} // namespace

TEST(KeyTranslation, KeysRepeatsAndRightHandModifiers) {
    uint32_t last = 0;
    // The second key-down is a repeat: its lParam 0x40000001 holds bit 30, the key was already
    // down, and a repeat count of 1. The first press and the release carry 0.
    EXPECT_EQ(
        keys({key(NSEventTypeKeyDown, 0), key(NSEventTypeKeyDown, 0, 0, true), key(NSEventTypeKeyUp, 0)},
             last),
        (std::vector<TranslatedMessage>{{WM_KEYDOWN, 0, 0}, {WM_KEYDOWN, 0, 0x40000001}, {WM_KEYUP, 0, 0}}));
    // Shift then Control, then the right Shift alone.
    EXPECT_EQ(keys({key(NSEventTypeFlagsChanged, 56, kShift),
                    key(NSEventTypeFlagsChanged, 59, kShift | kCtrl), key(NSEventTypeFlagsChanged, 56, kCtrl),
                    key(NSEventTypeFlagsChanged, 59, 0), key(NSEventTypeFlagsChanged, 60, kShift)},
                   last),
              (std::vector<TranslatedMessage>{{WM_KEYDOWN, 56, 0},
                                              {WM_KEYDOWN, 59, 0},
                                              {WM_KEYUP, 56, 0},
                                              {WM_KEYUP, 59, 0},
                                              {WM_KEYDOWN, 56, 0}}));
    // Only Shift is left held, and the loop below goes on from that state: a key-down still gives
    // exactly one message, with none added for the held Shift.
    EXPECT_EQ(last, kShift);
    // Pairs of the code sent and the code expected. 54, 60, 61 and 62 are folded onto 55, 56, 58
    // and 59, so a procedure sees one code for either hand; 12 passes unchanged.
    const uint32_t folded[][2] = {{54, 55}, {60, 56}, {61, 58}, {62, 59}, {12, 12}};
    for (auto& f : folded) {
        auto t = winlayer::translateKeyEvent(key(NSEventTypeKeyDown, f[0]), last);
        ASSERT_EQ(t.messages.size(), 1u);
        EXPECT_EQ(t.messages[0].wParam, f[1]);
    }
}

TEST(KeyTranslation, EveryChangedModifierIsReportedInOrder) {
    // Starts as if earlier events had reported both modifiers down. The event names only key 56,
    // yet two releases are expected: the messages come from comparing the flags with last, not
    // from the key code.
    uint32_t last = kShift | kCtrl;
    // Both released in one event: one key-up each, Shift first, so that neither stays down.
    auto t = winlayer::translateKeyEvent(key(NSEventTypeFlagsChanged, 56, 0), last);
    EXPECT_EQ(t.outcome, Translation::Send);
    EXPECT_EQ(t.messages, (std::vector<TranslatedMessage>{{WM_KEYUP, 56, 0}, {WM_KEYUP, 59, 0}}));
    // Caps Lock on, Option and Command down at once.
    t = winlayer::translateKeyEvent(
        key(NSEventTypeFlagsChanged, 58,
            NSEventModifierCapsLock | NSEventModifierOption | NSEventModifierCommand),
        last);
    // The first call must have left last at 0, or Shift and Control would be released here a
    // second time. The order is 57, 58, 55 although the event names key 58.
    EXPECT_EQ(t.messages, (std::vector<TranslatedMessage>{
                              {WM_KEYDOWN, 57, 0}, {WM_KEYDOWN, 58, 0}, {WM_KEYDOWN, 55, 0}}));
}

// Tells the two silent outcomes apart: Dropped when the flags equal last, NoMessage when a changed
// flag or the event's type has no window message.
TEST(KeyTranslation, UnchangedAndForeignFlagsSendNothing) {
    uint32_t last = kShift;
    auto same = winlayer::translateKeyEvent(key(NSEventTypeFlagsChanged, 56, kShift), last);
    EXPECT_EQ(same.outcome, Translation::Dropped);
    // Only the function-key bit: no message, but the flags are kept.
    auto fn = winlayer::translateKeyEvent(key(NSEventTypeFlagsChanged, 63, kShift | 0x800000), last);
    EXPECT_EQ(fn.outcome, Translation::NoMessage);
    // The foreign bit has to be stored as well, or the next event with the same flags would look
    // like a change.
    EXPECT_EQ(last, kShift | 0x800000);
    auto other = winlayer::translateKeyEvent(key(NSEventTypeMouseMoved, 0), last);
    EXPECT_EQ(other.outcome, Translation::NoMessage);
}

namespace {

// buttons is the mask of buttons held after the event: 1 left, 2 right, 4 middle. A release
// therefore passes the mask without its own button, for example 1 for a right-button release while
// the left one is still down.
PlatformEvent mouse(uint32_t type, uint32_t buttons = 0, int clicks = 1) {
    PlatformEvent e;
    e.type = type;
    e.pressedMouseButtons = buttons;
    e.clickCount = clicks;
    return e;
}

// Takes both pairs of deltas so that a case can show which one counts: the precise events here
// have zeros in deltaX and deltaY and their amount only in the scrolling pair.
PlatformEvent wheel(double dx, double dy, bool precise, double sdx, double sdy) {
    PlatformEvent e;
    e.type = NSEventTypeScrollWheel;
    e.deltaX = dx;
    e.deltaY = dy;
    e.hasPreciseScrollingDeltas = precise;
    e.scrollingDeltaX = sdx;
    e.scrollingDeltaY = sdy;
    return e;
}

} // namespace

TEST(MouseTranslation, ButtonsMovesAndFlags) {
    struct Case {
        PlatformEvent e;
        UINT msg;
        WPARAM wParam;
    };
    // Option and Command are set too, to show that they add nothing to wParam: only Control and
    // Shift have a flag there.
    PlatformEvent ctrlShift = mouse(NSEventTypeMouseMoved);
    ctrlShift.modifierFlags = kCtrl | kShift | NSEventModifierOption | NSEventModifierCommand;
    // A click count of 2 changes the message for the middle button only. Drags become
    // WM_MOUSEMOVE, and which button is dragging shows in wParam alone.
    const Case cases[] = {
        {mouse(NSEventTypeLeftMouseDown, 1), WM_LBUTTONDOWN, MK_LBUTTON},
        {mouse(NSEventTypeLeftMouseDown, 1, 2), WM_LBUTTONDOWN, MK_LBUTTON}, // a double click stays a press
        {mouse(NSEventTypeLeftMouseUp, 0), WM_LBUTTONUP, 0},
        {mouse(NSEventTypeRightMouseDown, 2, 2), WM_RBUTTONDOWN, MK_RBUTTON},
        {mouse(NSEventTypeRightMouseUp, 1), WM_RBUTTONUP, MK_LBUTTON},
        {mouse(NSEventTypeOtherMouseDown, 4), WM_MBUTTONDOWN, MK_MBUTTON},
        {mouse(NSEventTypeOtherMouseDown, 4, 2), WM_MBUTTONDBLCLK, MK_MBUTTON},
        {mouse(NSEventTypeOtherMouseUp, 0), WM_MBUTTONUP, 0},
        {mouse(NSEventTypeLeftMouseDragged, 1), WM_MOUSEMOVE, MK_LBUTTON},
        {mouse(NSEventTypeRightMouseDragged, 2), WM_MOUSEMOVE, MK_RBUTTON},
        {mouse(NSEventTypeOtherMouseDragged, 4), WM_MOUSEMOVE, MK_MBUTTON},
        {ctrlShift, WM_MOUSEMOVE, MK_CONTROL | MK_SHIFT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.e.type);
        auto t = winlayer::translateMouseEvent(c.e, true, NSPoint{10.9f, -3.2f});
        ASSERT_EQ(t.outcome, Translation::Send);
        EXPECT_EQ(t.message.msg, c.msg);
        EXPECT_EQ(t.message.wParam, c.wParam);
        // 10.9 and -3.2 are cut towards zero to 10 and -3, and -3 in 16 bits is 0xFFFD. The
        // unsigned shift keeps the packed word from being sign-extended when it is widened to
        // LPARAM.
        EXPECT_EQ(t.message.lParam, LPARAM(10 | (0xFFFDu << 16)));
    }
    EXPECT_EQ(winlayer::translateMouseEvent(mouse(NSEventTypeMouseEntered), true, {}).outcome,
              Translation::NoMessage);
    EXPECT_EQ(winlayer::translateMouseEvent(mouse(NSEventTypeMouseExited), true, {}).outcome,
              Translation::NoMessage);
    EXPECT_EQ(winlayer::translateMouseEvent(mouse(40), true, {}).outcome, Translation::NoMessage);
}

TEST(MouseTranslation, EventsOffTheContentAreDroppedExceptReleases) {
    PlatformEvent down = mouse(NSEventTypeLeftMouseDown, 1);
    down.hitsContent = false;
    EXPECT_EQ(winlayer::translateMouseEvent(down, true, {}).outcome, Translation::Dropped);
    // A release gets through even off the content: a procedure that saw the press would otherwise
    // go on believing that the button is held.
    PlatformEvent up = mouse(NSEventTypeLeftMouseUp, 0);
    up.hitsContent = false;
    EXPECT_EQ(winlayer::translateMouseEvent(up, true, {}).outcome, Translation::Send);
}

TEST(MouseTranslation, WheelAmounts) {
    struct Case {
        PlatformEvent e;
        bool precise;
        UINT msg;
        uint32_t high;
    };
    // One line down with precise scrolling is -1 * 60 = -60, or 0xFFC4 in the high word. Precise
    // events are not multiplied, only cut: 7.9 gives 7. 1000 lines would be 60000 and stop at
    // 32767. An event with both axes, such as (-3, 5), gives the horizontal message, and a NaN
    // counts as horizontal with amount 0.
    const Case cases[] = {
        {wheel(0, -1, false, 0, -1), true, WM_MOUSEWHEEL, 0xFFC4},  // lines times 60
        {wheel(0, -1, false, 0, -1), false, WM_MOUSEWHEEL, 0xFFFF}, // without precise scrolling
        {wheel(0, 0, true, 0, 7.9), true, WM_MOUSEWHEEL, 7},
        {wheel(2, 0, false, 2, 0), true, WM_MOUSEHWHEEL, 120},
        {wheel(0, 0, true, -3, 5), true, WM_MOUSEHWHEEL, 0xFFFD},
        {wheel(0, 1000, false, 0, 1000), true, WM_MOUSEWHEEL, 0x7FFF}, // clamped, never wrapped
        {wheel(0, -1000, false, 0, -1000), true, WM_MOUSEWHEEL, 0x8000},
        {wheel(NAN, 1, false, NAN, 1), true, WM_MOUSEHWHEEL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.high);
        auto t = winlayer::translateMouseEvent(c.e, c.precise, NSPoint{1, 2});
        ASSERT_EQ(t.outcome, Translation::Send);
        EXPECT_EQ(t.message.msg, c.msg);
        EXPECT_EQ(t.message.wParam >> 16, c.high);
    }
}

// Turns smaller than a step add up instead of each being cut to nothing.
TEST(MouseTranslation, WheelFractionsCarryOverToTheNextTurn) {
    struct Case {
        const char* what;
        std::vector<PlatformEvent> turns;
        bool precise;
        int total; // the sum of the signed high words
    };
    auto fine = [](double x, double y) { return wheel(x, y, false, x, y); };
    // With precise scrolling, an eighth of a line is 7.5, so eight turns make 60 only if the
    // halves are carried. In the turn back, 0.75 - 0.5 + 0.75 would reach 1 if the remainder
    // survived the change of direction; dropping it leaves each turn below a step, hence 0.
    const Case cases[] = {
        {"eight eighths of a line", std::vector<PlatformEvent>(8, fine(0, 0.125)), false, 1},
        {"eight eighths of a line, times 60", std::vector<PlatformEvent>(8, fine(0, 0.125)), true, 60},
        {"four quarters down", std::vector<PlatformEvent>(4, fine(0, -0.25)), false, -1},
        {"sideways thirds", std::vector<PlatformEvent>(3, fine(0.4, 0)), false, 1},
        {"touchpad pixels", std::vector<PlatformEvent>(10, wheel(0, 0, true, 0, 0.5)), true, 5},
        {"a turn back drops the carried part", {fine(0, 0.75), fine(0, -0.5), fine(0, 0.75)}, false, 0},
        {"each axis keeps its own", {fine(0, 0.5), fine(0.5, 0), fine(0, 0.5), fine(0.5, 0)}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new remainder for each case, since a fraction left by one would shift the total of the
        // next.
        winlayer::WheelRemainder remainder;
        int total = 0;
        for (const PlatformEvent& e : c.turns) {
            auto t = winlayer::translateMouseEvent(e, c.precise, {}, &remainder);
            ASSERT_EQ(t.outcome, Translation::Send);
            // The two casts read the high word as a signed 16-bit number: 0xFFFF counts as -1.
            // Turns that do not fill a step are still sent, with amount 0.
            total += int16_t(uint16_t(t.message.wParam >> 16));
        }
        EXPECT_EQ(total, c.total);
    }
}

TEST(MouseTranslation, TwoAxisWheelGivesVerticalThenHorizontal) {
    PlatformEvent e = wheel(1, -1, false, 1, -1);
    // An event with both axes would give the horizontal message alone, so a caller splits it
    // first. The reset calls return a changed copy: e must keep its horizontal part for the next
    // line.
    auto v = winlayer::translateMouseEvent(e.resetWheelX(), true, {});
    auto h = winlayer::translateMouseEvent(e.resetWheelY(), true, {});
    EXPECT_EQ(v.message.msg, UINT(WM_MOUSEWHEEL));
    EXPECT_EQ(v.message.wParam >> 16, 0xFFC4u);
    EXPECT_EQ(h.message.msg, UINT(WM_MOUSEHWHEEL));
    EXPECT_EQ(h.message.wParam >> 16, 60u);
}

TEST(KeyCodes, X11KeysMapToThePlatformCodes) {
    // Pairs of X11 code and platform code. 0 is a real result (38 maps to it), so codes without a
    // counterpart, 300 and 0 here, give 0xFF.
    const uint32_t cases[][2] = {{38, 0},   {24, 12},  {10, 18},  {36, 36},    {65, 49},
                                 {50, 56},  {62, 60},  {37, 59},  {105, 62},   {64, 58},
                                 {108, 61}, {133, 55}, {134, 54}, {66, 57},    {111, 126},
                                 {104, 76}, {67, 122}, {9, 53},   {300, 0xFF}, {0, 0xFF}};
    for (auto& c : cases)
        EXPECT_EQ(winlayer::platformKeyCodeFromX11(c[0]), c[1]) << c[0];
}

TEST(Geometry, PackingAndConversions) {
    // -20 is 0xFFEC in the low half and -5 is 0xFFFB in the high half. A value too large for 16
    // bits loses its upper bits: 70000 becomes 4464.
    EXPECT_EQ(PackCoordinates(-20, -5), 0xFFFBFFECu);
    EXPECT_EQ(PackCoordinates(70000, 1.9), (70000u & 0xFFFF) | (1u << 16));
    NSRect r{10.7f, -0.5f, 5.6f, 1.0f};
    // The far edges are added first and cut afterwards: 10.7 + 5.6 = 16.3 gives 16, where cutting
    // each part first would give 15. Vertically, -0.5 and 0.5 both become 0, so a height of 1 can
    // vanish.
    RECT rc = RECTFromNSRect(&r);
    EXPECT_EQ(rc.left, 10);
    EXPECT_EQ(rc.top, 0);
    EXPECT_EQ(rc.right, 16);
    EXPECT_EQ(rc.bottom, 0);
    RECT back{1, 2, 11, 22};
    EXPECT_EQ(NSRectFromRECT(&back), (NSRect{1, 2, 10, 20}));
    EXPECT_EQ(RECTFromNSRect(nullptr).right, 0);
    NSPoint p{-1.7f, 2.9f};
    EXPECT_EQ(POINTFromNSPoint(&p).x, -1);
    EXPECT_EQ(POINTFromNSPoint(&p).y, 2);
    EXPECT_EQ(NSPointFromPOINT(nullptr).x, 0);
    // The origin belongs to the rectangle, while the edges at x = 10 and y = 10 do not, so two
    // adjoining rectangles never both claim a point.
    EXPECT_TRUE(NSPointInRect({0, 0}, {0, 0, 10, 10}));
    EXPECT_FALSE(NSPointInRect({10, 5}, {0, 0, 10, 10}));
    EXPECT_FALSE(NSPointInRect({5, 10}, {0, 0, 10, 10}));
}

TEST(Time, TickCountWrapsAndSleepTakesMilliseconds) {
    // 4294967296 is 2 to the power of 32: the count starts again at 0 there, and the fraction is
    // cut, leaving 5.
    EXPECT_EQ(winlayer::TickCountFromUptime(4294967296.0 + 5.7), 5u);
    EXPECT_EQ(winlayer::TickCountFromUptime(1234.9), 1234u);
    double before = GetUptimeMilliseconds();
    Sleep(30);
    double slept = GetUptimeMilliseconds() - before;
    EXPECT_GE(slept, 29.0);
    EXPECT_LT(slept, 2000.0);
    EXPECT_LE(uint32_t(GetTickCount64() & 0xFFFFFFFF) - GetTickCount(), 5u);
}

TEST(Colour, ColourWordsCarryAlphaInTheHighByte) {
    QColor magenta = colorWithCOLORREF(0xFFFF00FF);
    EXPECT_EQ(magenta.red(), 255);
    EXPECT_EQ(magenta.green(), 0);
    EXPECT_EQ(magenta.blue(), 255);
    EXPECT_EQ(magenta.alpha(), 255);
    QColor clear = colorWithCOLORREF(0);
    EXPECT_EQ(clear.alpha(), 0);
    // A colour word with a zero high byte is fully transparent, so a caller that wants an opaque
    // colour has to put 0xFF there.
    EXPECT_EQ(colorWithCOLORREF(0x00B8B8B8).alpha(), 0);
    EXPECT_EQ(colorWithCOLORREF(0xFFC9C9C9).red(), 0xC9);
}

/*
 * Sends synthetic mouse and key events to a window's content view and checks the program-wide
 * input state after them. Mouse buttons form a mask that a press adds to and a release takes from.
 * Lock keys flip with each full click, while Shift counts only as long as it is held.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "platform/gui/application.h"
#include "platform/gui/input_state.h"
#include "platform/gui/window.h"

TEST(InputState, ButtonsModifiersAndLockKeysFollowTheEvents) {
    qelp::Window w(qelp::Rect{100, 100, 200, 200}, qelp::kStyleTitled);
    w.makeKeyAndOrderFront();
    // Activation arrives through the event loop, so the test pumps it until the window is key
    // before it sends events.
    ASSERT_TRUE(qelp::Application::instance()->runUntil([&] { return w.isKeyWindow(); }, 5000));
    QWidget* target = w.contentView()->widget();

    EXPECT_EQ(qelp::pressedMouseButtons(), 0u);
    QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(qelp::pressedMouseButtons(), unsigned(qelp::kMouseLeft));
    QTest::mousePress(target, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(qelp::pressedMouseButtons(), unsigned(qelp::kMouseLeft | qelp::kMouseRight));
    QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QTest::mouseRelease(target, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(qelp::pressedMouseButtons(), 0u);

    EXPECT_EQ(qelp::modifierFlags() & qelp::kModifierCapsLock, 0u);
    QTest::keyClick(target, Qt::Key_CapsLock);
    EXPECT_EQ(qelp::modifierFlags() & qelp::kModifierCapsLock, unsigned(qelp::kModifierCapsLock));
    QTest::keyClick(target, Qt::Key_CapsLock);
    EXPECT_EQ(qelp::modifierFlags() & qelp::kModifierCapsLock, 0u);
    // Num Lock stays on from here, so the checks that follow mask out the one bit they are about.
    QTest::keyClick(target, Qt::Key_NumLock);
    EXPECT_EQ(qelp::modifierFlags() & qelp::kModifierNumericPad, unsigned(qelp::kModifierNumericPad));

    QTest::keyPress(target, Qt::Key_Shift, Qt::ShiftModifier);
    const unsigned withShift = qelp::modifierFlags();
    QTest::keyRelease(target, Qt::Key_Shift);
    EXPECT_EQ(withShift & qelp::kModifierShift, unsigned(qelp::kModifierShift));
    EXPECT_EQ(qelp::modifierFlags() & qelp::kModifierShift, 0u);

    // The bounds pin the unit to seconds: an interval of 400 ms has to come back as 0.4, not as
    // 400.
    EXPECT_GT(qelp::doubleClickInterval(), 0.0);
    EXPECT_LT(qelp::doubleClickInterval(), 5.0);
    w.orderOut();
}

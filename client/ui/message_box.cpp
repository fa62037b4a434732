/*
 * Shows message boxes described by a flags word and turns the pressed button into an ID result.
 * The low four bits choose the button set, the next four the icon, and the four above those the
 * default button. A waiting call runs the box on the main thread and maps its answer with
 * QELCMessageBoxResult; a call that does not wait returns the default result at once and queues
 * the box. Buttons get the tags 1, 0 and -1 in order, and buttonTitles and the result table must
 * list them in the same order.
 */
#include "client/ui/message_box.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "client/core/bundle.h"
#include "client/core/utilities.h"
#include "platform/base/dispatch.h"
#include "platform/gui/alert.h"

namespace {

// The plain word is the fallback when the lookup gives no value, so a button is not left without a
// title.
std::string buttonTitle(const char* key, const char* word) {
    return ::LocalizedStringWithDefault(key, word).value_or(word);
}

std::vector<std::string> buttonTitles(std::uint32_t flags) {
    const std::string ok = buttonTitle("QELIDS_IDBOK", "OK");
    const std::string cancel = buttonTitle("QELIDS_IDBCANCEL", "Cancel");
    const std::string yes = buttonTitle("QELIDS_IDBYES", "Yes");
    const std::string no = buttonTitle("QELIDS_IDBNO", "No");
    switch (flags & 0x0F) {
    case 0:
        return {ok};
    case 1:
        return {ok, cancel};
    case 2:
        return {qelc::localizedString("Abort", ""), qelc::localizedString("Retry", ""),
                qelc::localizedString("Ignore", "")};
    case 3:
        return {yes, no, cancel};
    case 4:
        return {yes, no};
    case 5:
        return {qelc::localizedString("Retry", ""), cancel};
    default:
        return {};
    }
}

std::string displayName() {
    std::string name = qelc::infoDictionaryString("CFBundleDisplayName");
    return ::LocalizeBrandInString(name.empty() ? "qelclient" : name);
}

// Boxes nobody waits for (a server can ask for them as fast as its link allows) are shown one
// after another from this queue, on the main thread: each box runs a nested loop, and starting
// the next one from inside it would stack the loops without bound.
struct PendingBoxes {
    std::deque<std::function<void()>> shows;
    // Set while showPendingBoxes is in its loop. A box's nested loop can run another queued
    // request, which then only adds its box and returns; the outer loop shows it next.
    bool running = false;
};

PendingBoxes& pendingBoxes() {
    static PendingBoxes boxes;
    return boxes;
}

void showPendingBoxes() {
    PendingBoxes& boxes = pendingBoxes();
    if (boxes.running) {
        return;
    }
    boxes.running = true;
    while (!boxes.shows.empty()) {
        std::function<void()> show = std::move(boxes.shows.front());
        boxes.shows.pop_front();
        // Compared after the box closes: a changed count means the box ended through a cancel of
        // all alerts, not just by the user's choice.
        const unsigned cancels = qelp::Alert::cancelCount();
        show();
        // Every box was cancelled (the program quits): the ones still queued go unseen.
        if (qelp::Alert::cancelCount() != cancels) {
            boxes.shows.clear();
        }
    }
    boxes.running = false;
}

} // namespace

// The answer is a button tag, and 1 - answer is its column: 1 gives 0, 0 gives 1, -1 gives 2. With
// flags 0x23 the row is 3, so answer -1 yields IDCANCEL. A 0 in the table marks a missing button
// and leads to the default result.
std::int32_t QELCMessageBoxResult(std::uint32_t flags, std::int32_t answer, std::int32_t defaultResult) {
    static const std::int32_t table[6][3] = {
        {IDOK, 0, 0},     {IDOK, IDCANCEL, 0},    {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL},
        {IDYES, IDNO, 0}, {IDRETRY, IDCANCEL, 0},
    };
    const std::uint32_t set = flags & 0x0F;
    // Also catches -2, the value that stays when no box was shown.
    if (set > 5 || answer < -1 || answer > 1) {
        return defaultResult;
    }
    const std::int32_t result = table[set][1 - answer];
    return result ? result : defaultResult;
}

std::int32_t QELCMessageBoxEx(QWidget* owner, const std::string& text, const std::string& caption,
                              std::uint32_t flags, bool wait, std::int32_t defaultResult) {
    const std::uint32_t icon = flags & 0xF0;
    std::string suffix;
    // The word goes into the window title only when the caption is empty: flags 0x10 then give the
    // display name, ": " and the localized "Error".
    if (caption.empty()) {
        if (icon == 0x10) {
            suffix = qelc::localizedString("Error", "");
        } else if (icon == 0x20 || icon == 0x30) {
            suffix = qelc::localizedString("Warning", "");
        }
    }
    qelp::Alert::Style style = qelp::Alert::Style::Informational;
    if (icon == 0x10) {
        style = qelp::Alert::Style::Critical;
    } else if (icon == 0x20 || icon == 0x30) {
        style = qelp::Alert::Style::Warning;
    }
    const std::vector<std::string> titles = buttonTitles(flags);
    std::string title = displayName();
    if (!suffix.empty()) {
        title += ": " + suffix;
    }

    QPointer<QWidget> ownerGuard(owner);
    // Once the owner is destroyed the QPointer is null, just as if none had been given. This flag
    // tells the cases apart: without an owner the box runs on its own, with a lost one it is
    // skipped.
    const bool hadOwner = owner != nullptr;
    // Shared, because a queued box runs after this function has returned and still writes its
    // answer.
    auto result = std::make_shared<std::int32_t>(-2);
    auto show = [=] {
        qelp::Alert alert;
        alert.setStyle(style);
        if (style != qelp::Alert::Style::Informational) {
            alert.setCriticalIcon();
        }
        alert.setWindowTitle(title);
        if (!caption.empty()) {
            alert.setMessageText(caption);
            alert.setInformativeText(text);
        } else {
            alert.setMessageText(text);
        }
        // Counts down from 1, so three buttons get 1, 0 and -1, as QELCMessageBoxResult expects.
        int tag = 1;
        for (const std::string& button : titles) {
            alert.addButton(button, tag--);
        }
        // The button that Return presses.
        const size_t preferred = (flags >> 8) & 0x0F;
        // Flags 0x104 mean Yes and No with index 1, so No becomes the default. An index beyond the
        // set changes nothing. The button is found by its title, not by its place in the panel's
        // list.
        if (preferred < titles.size()) {
            for (QAbstractButton* b : alert.panel()->buttons()) {
                if (b->text().toStdString() == titles[preferred]) {
                    alert.panel()->setDefaultButton(qobject_cast<QPushButton*>(b));
                }
            }
        }
        QWidget* parent = ownerGuard ? ownerGuard->window() : nullptr;
        if (hadOwner && !parent) {
            // The owner's window went away before the box could show.
            return;
        }
        *result = parent ? alert.runModalSheet(parent) : alert.runModal();
    };
    if (!wait) {
        // The count is taken when the box is asked for, so a cancel that comes before the main
        // queue reaches it also drops it.
        const unsigned asked = qelp::Alert::cancelCount();
        qelp::mainQueue().async([show, asked] {
            // Every box was cancelled since this one was asked for (the program quits).
            if (qelp::Alert::cancelCount() != asked) {
                return;
            }
            pendingBoxes().shows.push_back(show);
            showPendingBoxes();
        });
        return defaultResult;
    }
    // Blocks the caller until the box closes and bypasses the pending queue, which holds only
    // boxes nobody waits for.
    qelp::performOnMainAndWait(show);
    return QELCMessageBoxResult(flags, *result, defaultResult);
}

std::int32_t QELCMessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                            std::uint32_t flags, bool wait) {
    return QELCMessageBoxEx(owner, text, caption, flags, wait, 0);
}

std::int32_t QELCMessageBoxUTF8(QWidget* owner, const char* text, const char* caption, std::uint32_t flags,
                                bool wait, std::int32_t defaultResult) {
    return QELCMessageBoxEx(owner, text ? text : "", caption ? caption : "", flags, wait, defaultResult);
}

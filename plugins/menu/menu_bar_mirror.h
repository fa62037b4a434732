#pragma once

// The server's menu as the session window shows it: Linux has no global menu bar, so a mirror's
// title and items go into the menu bar of the window. This part has no Qt: it follows one mirror
// and hands its checked title and items to a host, which draws them and reports a chosen item.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/qel_bundle.h"
#include "framework/qel_bundle_event.h"

// What draws the menu: the session window's menu bar. Called on the thread that set the
// mirror's parameters, or the one that closed it; a GUI host moves the work to its own thread.
class QELMenuBarHost {
public:
    virtual ~QELMenuBarHost() = default;
    // Shows the menu, or replaces the one shown: its title and its command ids in order, 0 for a
    // separator.
    virtual void ShowMenu(const std::string& title, const std::vector<uint32_t>& items) = 0;
    virtual void RemoveMenu() = 0;
};

class QELMenuBarMirror : public QELBundleEventImpl<iQELBundleEvent> {
public:
    // At most this many items are shown; a longer list is cut.
    static constexpr size_t kMaxItems = 256;
    static constexpr size_t kMaxTitle = 255;

    // Follows the mirror (without holding it) and shows what it already has.
    QELMenuBarMirror(iQELBundle* mirror, QELMenuBarHost* host);
    ~QELMenuBarMirror() override;

    // The user chose an item: its command goes to the application's menu as 'mocl', which
    // raises 'meac'. False when the id is not an item of the menu or there is no such menu.
    bool Choose(uint32_t commandId);

    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;

    // The command ids of a value of the items parameter (u32 each; trailing bytes that do not
    // make a whole id are ignored), and the text of a title value (up to its NUL, never beyond
    // its bytes).
    static std::vector<uint32_t> ItemsOf(iQELVar* value);
    static std::string TitleOf(iQELVar* value);

private:
    void Show();
    void Forget();

    std::mutex m_mutex;
    iQELBundle* m_mirror;
    QELMenuBarHost* m_host;
    std::string m_title;
    std::vector<uint32_t> m_items;
};

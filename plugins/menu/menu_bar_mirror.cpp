/*
 * Follows one menu mirror and passes its title and item ids to a host that draws them. OnEvent
 * receives new values, ItemsOf and TitleOf parse and limit them, and Show hands on what is stored
 * under m_mutex; Choose goes the other way, from a picked id to the application's menu. m_mirror
 * holds no reference, so after construction it is used only under the lock or once AddRef has
 * succeeded, and NULL stops all further showing.
 */
#include "plugins/menu/menu_bar_mirror.h"

#include <algorithm>
#include <cstring>

#include "framework/qel_bundle_codes.h"
#include "plugins/menu/menu_codes.h"
#include "plugins/menu/menu_target.h"

QELMenuBarMirror::QELMenuBarMirror(iQELBundle* mirror, QELMenuBarHost* host)
    : m_mirror(mirror), m_host(host) {
    if (!m_mirror) return;
    const uint32_t codes[] = {qel_menu::kEventItems, qel_menu::kEventTitle, qel_menu::kEventClosed,
                              QEL_BUNDLE_EVENT_DESTROY, 0};
    // Subscribed before the first read, so that a change made in between is not missed: it is
    // either read below or stored by its own event.
    m_mirror->AddEvent(this, codes, 3);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_title = TitleOf(QELGetBundleParam(m_mirror, qel_menu::kParamTitle));
        m_items = ItemsOf(QELGetBundleParam(m_mirror, qel_menu::kParamItems));
    }
    Show();
}

QELMenuBarMirror::~QELMenuBarMirror() {
    iQELBundle* mirror;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The reference keeps the mirror alive for RemoveEvent, which runs with the lock let go
        // because an event in progress may be waiting for it.
        mirror = m_mirror && m_mirror->AddRef() > 0 ? m_mirror : nullptr;
        m_mirror = nullptr;
    }
    if (mirror) {
        mirror->RemoveEvent(this);
        mirror->Release();
    }
}

bool QELMenuBarMirror::Choose(uint32_t commandId) {
    iQELBundle* mirror = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Zero marks a separator, so it is refused although m_items can contain it.
        if (commandId == 0 || std::find(m_items.begin(), m_items.end(), commandId) == m_items.end())
            return false;
        // A mirror in its destruction answers 0 here; its 'beds' waits for this lock.
        if (!m_mirror || m_mirror->AddRef() < 1) return false;
        mirror = m_mirror;
    }
    iQELBundle* sys = nullptr;
    mirror->GetParent(&sys, 1);
    const bool sent = sys && QELSendMenuCommand(sys, commandId);
    if (sys) sys->Release();
    mirror->Release();
    return sent;
}

QELResult QELMenuBarMirror::OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    switch (code) {
    case qel_menu::kEventItems: {
        std::vector<uint32_t> items = ItemsOf(QELGetListVar(args, 0));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items = std::move(items);
        }
        Show();
        break;
    }
    case qel_menu::kEventTitle: {
        std::string title = TitleOf(QELGetListVar(args, 0));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_title = std::move(title);
        }
        Show();
        break;
    }
    case qel_menu::kEventClosed:
    case QEL_BUNDLE_EVENT_DESTROY:
        Forget();
        break;
    default:
        break;
    }
    return QEL_OK;
}

void QELMenuBarMirror::Show() {
    std::string title;
    std::vector<uint32_t> items;
    {
        // Copied so that the host runs without the lock: a host calling Choose from ShowMenu would
        // otherwise block on m_mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_mirror) return;
        title = m_title;
        items = m_items;
    }
    if (m_host) m_host->ShowMenu(title, items);
}

void QELMenuBarMirror::Forget() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Closing and destruction can both be reported; the second finds NULL here, so RemoveMenu
        // is not called again.
        if (!m_mirror) return;
        m_mirror = nullptr;
        m_items.clear();
    }
    if (m_host) m_host->RemoveMenu();
}

std::vector<uint32_t> QELMenuBarMirror::ItemsOf(iQELVar* value) {
    std::vector<uint32_t> items;
    uint32_t size = 0;
    const auto* data = static_cast<const uint8_t*>(QELGetVarData(value));
    if (!data || value->GetSize(&size) != QEL_OK) return items;
    // A value of 10 bytes gives two ids; one of 2000 bytes holds 500, of which 256 are kept.
    const size_t count = std::min<size_t>(size / 4, kMaxItems);
    for (size_t i = 0; i < count; ++i) {
        uint32_t id;
        std::memcpy(&id, data + 4 * i, sizeof(id));
        items.push_back(id);
    }
    return items;
}

std::string QELMenuBarMirror::TitleOf(iQELVar* value) {
    uint32_t size = 0;
    const auto* data = static_cast<const char*>(QELGetVarData(value));
    if (!data || value->GetSize(&size) != QEL_OK) return {};
    // The bytes need not end in a NUL: 300 bytes without one give a title of 255.
    return std::string(data, strnlen(data, std::min<size_t>(size, kMaxTitle)));
}

#pragma once

#include <optional>

#include "sys/winlayer/win_types.h"

// One window message and, once answered, its result, as it travels between the sender, the
// window thread and the procedure.
struct NSWinWndMessageContext {
    UINT uMsg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;

    static NSWinWndMessageContext wndMessageContext(UINT msg, WPARAM wParam, LPARAM lParam) {
        NSWinWndMessageContext c;
        c.uMsg = msg;
        c.wParam = wParam;
        c.lParam = lParam;
        return c;
    }
    // 0 until somebody answered.
    LRESULT lResult() const { return m_lResult.value_or(0); }
    bool hasLResult() const { return m_lResult.has_value(); }
    void setLResult(LRESULT r) { m_lResult = r; }

private:
    std::optional<LRESULT> m_lResult;
};

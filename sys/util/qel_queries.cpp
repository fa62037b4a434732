/*
 * Answers questions about windows, the cursor and processes on an X11 desktop, and converts text,
 * paths and dictionary values. The X queries share one connection from GetX11, which also takes in
 * waiting cursor events. Window lists come from the window manager's properties on the root window
 * through ReadClientList and leave through HandOut as allocated arrays, which the caller gives
 * back to FreeWindowList. FindWindowAtPoint, FindWindowByRect and GetWindowsInsideWindow are built
 * on those lists and on GetWindowServerBounds. A window can vanish between two requests, so a
 * missing reply is treated as an ordinary result. The text and dictionary functions at the end
 * need no server.
 */
#include "sys/util/qel_queries.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <vector>

#include <dirent.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xfixes.h>

#include "framework/qel_core.h"
#include "platform/base/property_list.h"
#include "sys/util/qel_paths.h"

namespace {

// The one connection to the X server of $DISPLAY, made on first use and kept for the process.
// Null when there is none (no DISPLAY, a Wayland session without XWayland, a refused connection).
// xcb serialises requests itself, so any thread may use it.
struct X11 {
    xcb_connection_t* conn = nullptr;
    // Holds the _NET_ atoms once GetX11 has filled them; no EWMH request may be made with it
    // before that.
    xcb_ewmh_connection_t ewmh{};
    // EWMH requests for the active window and the current desktop take this index, not the root
    // window.
    int screen = 0;
    xcb_window_t root = 0;
    bool xfixes = false;
    xcb_atom_t opacity = XCB_ATOM_NONE; // _NET_WM_WINDOW_OPACITY, which EWMH leaves out
    // The cursor's serial, from XFixes' cursor events, so that it is known without fetching the
    // image. The events are read at every use of the connection (nothing else selects any), so
    // they never pile up. Under seedMutex.
    bool cursorEvents = false; // XFixes 2: CursorNotify
    // The server assigns each extension's event numbers at run time, so this is worked out in
    // GetX11 and cannot be a constant.
    uint8_t cursorNotify = 0;  // its event code
    std::mutex seedMutex;
    // Stays false until GetCursorSeed has fetched a first image; cursor events that arrive earlier
    // are read and dropped.
    bool seedKnown = false;
    uint32_t seed = 0;
    uint32_t seedSequence = 0; // events about older requests than the first fetch are stale
};

// Reads the events that have arrived: the last cursor change gives the serial.
void ReadEvents(X11* x) {
    // Held over the whole loop, so that two threads cannot take events in one order and store
    // their serials in the other.
    std::lock_guard<std::mutex> lock(x->seedMutex);
    while (xcb_generic_event_t* e = xcb_poll_for_event(x->conn)) {
        // The mask drops the top bit, which marks events sent by another client. The signed
        // difference keeps the comparison right when the sequence number wraps: with seedSequence
        // 0xFFFFFFFE and an event at 3 the difference is 5, so the event counts as newer.
        if (x->cursorEvents && (e->response_type & 0x7F) == x->cursorNotify && x->seedKnown &&
            int32_t(e->full_sequence - x->seedSequence) >= 0)
            x->seed = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(e)->cursor_serial;
        std::free(e);
    }
}

// The static is set up once even when threads race here, and a failed setup stays null for the
// life of the process. Since each successful call runs ReadEvents, which takes seedMutex, this
// must not be called with that mutex held: it is not recursive.
X11* GetX11() {
    static X11* const x11 = []() -> X11* {
        int screen = 0;
        xcb_connection_t* conn = xcb_connect(nullptr, &screen);
        // xcb_connect reports failure through a connection object in an error state, not through
        // null, and even that object has to be released with xcb_disconnect.
        if (!conn || xcb_connection_has_error(conn)) {
            if (conn) xcb_disconnect(conn);
            return nullptr;
        }
        auto* x = new X11;
        x->conn = conn;
        x->screen = screen;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        // Steps to the root of the screen that the display string chose. If the server has fewer
        // screens, rem reaches 0 and the setup is given up.
        for (int i = 0; it.rem && i < screen; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(conn);
            delete x;
            return nullptr;
        }
        x->root = it.data->root;
        // Waits for all the EWMH atoms. Without them no window list could be asked for, so a
        // failure here ends the setup.
        if (!xcb_ewmh_init_atoms_replies(&x->ewmh, xcb_ewmh_init_atoms(conn, &x->ewmh), nullptr)) {
            xcb_disconnect(conn);
            delete x;
            return nullptr;
        }
        // The 0 makes the server create the atom if nobody has used it yet; 22 is the length of
        // the name. If no reply comes, opacity stays XCB_ATOM_NONE and GetWindowAlphaByte reports
        // windows as opaque.
        if (xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(
                conn, xcb_intern_atom(conn, 0, 22, "_NET_WM_WINDOW_OPACITY"), nullptr)) {
            x->opacity = a->atom;
            std::free(a);
        }
        // XFixes expects a client to state its version before it makes other XFixes requests, so
        // this comes ahead of the cursor selection below.
        xcb_xfixes_query_version_reply_t* v =
            xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr);
        x->xfixes = v && v->major_version >= 1;
        x->cursorEvents = v && v->major_version >= 2;
        std::free(v);
        if (x->cursorEvents) {
            x->cursorNotify =
                uint8_t(xcb_get_extension_data(conn, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY);
            xcb_xfixes_select_cursor_input(conn, x->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
        return x;
    }();
    // A connection can break long after it was made. From then on callers get null, as if there
    // had never been a server.
    if (!x11 || xcb_connection_has_error(x11->conn)) return nullptr;
    ReadEvents(x11);
    return x11;
}

// Passed on as the length of a property read; the server returns no more than the property holds,
// so this reads all of it.
constexpr uint32_t kWholeList = UINT32_MAX;

// A window list property of the window manager, at most `limit` entries of it: the first of the
// client list, the last (the front-most) of the stacking list, which runs bottom to top. Only
// what is kept is read. False without a window manager that keeps it.
bool ReadClientList(bool stacking, std::vector<uint32_t>* out, uint32_t limit = kWholeList) {
    X11* x = GetX11();
    if (!x) return false;
    const xcb_atom_t atom = stacking ? x->ewmh._NET_CLIENT_LIST_STACKING : x->ewmh._NET_CLIENT_LIST;
    // Offset and length count 32-bit units, as GetProperty wants, so one unit is one window.
    auto read = [&](uint32_t offset, uint32_t length) {
        return xcb_get_property_reply(
            x->conn, xcb_get_property(x->conn, 0, x->root, atom, XCB_ATOM_WINDOW, offset, length), nullptr);
    };
    // A property that does not exist still gives a reply, with type None. Checking the type tells
    // that apart from a list that exists but is empty, which is accepted.
    auto usable = [](const xcb_get_property_reply_t* r) {
        return r && r->type == XCB_ATOM_WINDOW && r->format == 32;
    };
    uint32_t offset = 0;
    // A read of length 0 returns no data but tells the full size in bytes_after. With 40 bytes
    // there are 10 entries; for a limit of 3 the offset becomes 7 and the read below gets entries
    // 7 to 9, the front-most three.
    if (stacking && limit != kWholeList) {
        xcb_get_property_reply_t* probe = read(0, 0);
        const bool ok = usable(probe);
        const uint32_t entries = ok ? probe->bytes_after / 4 : 0;
        std::free(probe);
        if (!ok) return false;
        offset = entries > limit ? entries - limit : 0;
    }
    // The list may change after the probe, so the number of entries is taken from this reply and
    // not from the earlier count.
    xcb_get_property_reply_t* r = read(offset, limit);
    if (!usable(r)) {
        std::free(r);
        return false;
    }
    const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(r));
    const uint32_t n = std::min<uint32_t>(uint32_t(xcb_get_property_value_length(r) / 4), limit);
    // The ids point into the reply, so they are copied before it is freed.
    out->assign(ids, ids + n);
    std::free(r);
    return true;
}

// Copies the ids into a malloc block that the caller owns. The extra element keeps the size above
// 0, because malloc(0) may return null and an empty list would then look like a failure; an empty
// list gives a non-null pointer and count 0.
bool HandOut(const std::vector<uint32_t>& ids, uint32_t** list, uint32_t* count) {
    auto* copy = static_cast<uint32_t*>(std::malloc((ids.size() + 1) * sizeof(uint32_t)));
    if (!copy) return false;
    std::copy(ids.begin(), ids.end(), copy);
    *list = copy;
    *count = uint32_t(ids.size());
    return true;
}

// Whether an EWMH window manager runs now: its check window names itself. Window properties that
// only a window manager keeps or acts on are not read without one.
bool HasWindowManager(X11* x) {
    // The root's property can outlive a window manager that died. It then names a window that is
    // gone, the second read fails, and the answer is false.
    xcb_window_t check = 0, self = 0;
    return xcb_ewmh_get_supporting_wm_check_reply(
               &x->ewmh, xcb_ewmh_get_supporting_wm_check(&x->ewmh, x->root), &check, nullptr) &&
           check &&
           xcb_ewmh_get_supporting_wm_check_reply(&x->ewmh, xcb_ewmh_get_supporting_wm_check(&x->ewmh, check),
                                                  &self, nullptr) &&
           self == check;
}

// The X connection for a query of a window's managed state: null without a window manager or
// for a window that does not exist.
X11* ManagedWindowServer(uint32_t window) {
    X11* x = GetX11();
    if (!x || !window || !HasWindowManager(x)) return nullptr;
    // Asking for the attributes is only a test of existence: a destroyed window gives an error and
    // therefore no reply.
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(x->conn, xcb_get_window_attributes(x->conn, window), nullptr);
    const bool exists = a != nullptr;
    std::free(a);
    return exists ? x : nullptr;
}

bool HasAtom(const xcb_ewmh_get_atoms_reply_t& list, xcb_atom_t atom) {
    return std::find(list.atoms, list.atoms + list.atoms_len, atom) != list.atoms + list.atoms_len;
}

// The workspace that _NET_WM_DESKTOP gives a window on every workspace.
constexpr uint32_t kAllWorkspaces = 0xFFFFFFFFu;

// Gives the raw property value, in which kAllWorkspaces is not yet translated; false when the
// window has no such property.
bool ReadWorkspace(X11* x, uint32_t window, uint32_t* workspace) {
    return xcb_ewmh_get_wm_desktop_reply(&x->ewmh, xcb_ewmh_get_wm_desktop(&x->ewmh, window), workspace,
                                         nullptr);
}

} // namespace

uint32_t GetWindowServerConnection() {
    return GetConnectionPID(0);
}
uint32_t GetConnectionPID(uint32_t) {
    return 0;
}

// Walks from the front window back and returns the first whose bounds hold the point, or 0. The
// right and bottom edges are outside: a window at x 100 with width 50 covers 100 up to but not
// including 150, so windows side by side never both claim a point.
uint32_t FindWindowAtPoint(const QELServerPoint* point) {
    if (!point) return 0;
    uint32_t* list = nullptr;
    uint32_t count = 0;
    if (!GetOnScreenWindowList(&list, &count)) return 0;
    uint32_t found = 0;
    for (uint32_t i = 0; i < count && !found; ++i) {
        QELServerRect r;
        if (GetWindowServerBounds(list[i], &r) && point->x >= r.x && point->x < r.x + r.width &&
            point->y >= r.y && point->y < r.y + r.height)
            found = list[i];
    }
    FreeWindowList(list);
    return found;
}

// Tries the front window at the rectangle's centre first, which often saves a walk through the
// list. Otherwise it returns the first window in the list with the same rectangle and owner,
// leaving out `skip`. The unnamed pointer is not used. Returns 0 when nothing matches.
uint32_t FindWindowByRect(uint32_t skip, uint32_t pid, const void*, const QELServerRect* rect,
                          bool screen_rects, bool on_screen_only) {
    if (!rect) return 0;
    // Server positions and sizes are whole pixels small enough for a float to hold exactly, so ==
    // is reliable for rectangles that came from GetWindowServerBounds. One with a fractional part
    // matches nothing.
    auto same = [rect](const QELServerRect& r) {
        return r.x == rect->x && r.y == rect->y && r.width == rect->width && r.height == rect->height;
    };
    // A pid of 0 accepts any owner. With another pid, a window whose owner is unknown does not
    // match.
    auto ownedBy = [pid](uint32_t window) {
        uint32_t owner = 0;
        return pid == 0 || (GetWindowOwnerPID(window, &owner) && owner == pid);
    };
    const QELServerPoint centre{rect->x + rect->width / 2, rect->y + rect->height / 2};
    const uint32_t atCentre = FindWindowAtPoint(&centre);
    QELServerRect r;
    if (atCentre && atCentre != skip && GetWindowScreenRect(atCentre, &r) && same(r) && ownedBy(atCentre))
        return atCentre;
    uint32_t* list = nullptr;
    uint32_t count = 0;
    if (!(on_screen_only ? GetOnScreenWindowList(&list, &count) : GetWindowList(&list, &count))) return 0;
    uint32_t found = 0;
    for (uint32_t i = 0; i < count && !found; ++i) {
        const uint32_t w = list[i];
        // The window at the centre was already turned down above, and asking again would only cost
        // more round trips.
        if (w == skip || w == atCentre) continue;
        const bool known = screen_rects ? GetWindowScreenRect(w, &r) : GetWindowServerBounds(w, &r);
        if (known && same(r) && ownedBy(w)) found = w;
    }
    FreeWindowList(list);
    return found;
}

bool GetWindowList(uint32_t** list, uint32_t* count) {
    return GetWindowList(list, count, kWholeList);
}

// The limit keeps the first entries of the client list. The outputs are cleared before anything
// can fail, so after a false return the caller holds null and 0.
bool GetWindowList(uint32_t** list, uint32_t* count, uint32_t limit) {
    if (!list || !count) return false;
    *list = nullptr;
    *count = 0;
    std::vector<uint32_t> ids;
    return ReadClientList(false, &ids, limit) && HandOut(ids, list, count);
}

bool GetOnScreenWindowList(uint32_t** list, uint32_t* count) {
    return GetOnScreenWindowList(list, count, kWholeList);
}

// The limit counts entries of the stacking list before hidden windows are dropped, so fewer may
// come back: with a limit of 5 and 2 of the front five not viewable, the count is 3.
bool GetOnScreenWindowList(uint32_t** list, uint32_t* count, uint32_t limit) {
    if (!list || !count) return false;
    *list = nullptr;
    *count = 0;
    std::vector<uint32_t> stack;
    if (!ReadClientList(true, &stack, limit)) return false;
    // Asked for again because the connection may have failed since ReadClientList used it.
    X11* x = GetX11();
    if (!x) return false;
    // Every window is asked about before the first answer is read: one round trip for the list,
    // not one per window.
    std::vector<xcb_get_window_attributes_cookie_t> asked;
    asked.reserve(stack.size());
    for (uint32_t w : stack)
        asked.push_back(xcb_get_window_attributes(x->conn, w));
    std::vector<bool> viewable(stack.size());
    for (size_t i = 0; i < stack.size(); ++i) {
        // Replies are collected in the order of the requests. A window destroyed in the meantime
        // gives null and counts as not viewable.
        xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(x->conn, asked[i], nullptr);
        // Viewable means that the window and all its ancestors are mapped, so a window that is
        // itself mapped inside an unmapped frame is left out.
        viewable[i] = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
    }
    // The window manager lists bottom to top; the on-screen list runs from the front window back.
    std::vector<uint32_t> ids;
    // The index is unsigned, so it is tested before it is decremented; a condition of i >= 0 would
    // never end the loop.
    for (size_t i = stack.size(); i-- > 0;)
        if (viewable[i]) ids.push_back(stack[i]);
    return HandOut(ids, list, count);
}

// Pairs with the malloc in HandOut; null is accepted.
void FreeWindowList(uint32_t* list) {
    std::free(list);
}

// Lists the windows on the same workspace that have the minimum size and lie within the outer
// window's bounds less the insets. With the outer window at x 0, width 800 and insets of 10, a
// window must start at 10 or later and end at 790 or earlier. Finding none still succeeds, with
// count 0. It fails when the outer window's workspace or bounds are unknown.
bool GetWindowsInsideWindow(uint32_t window, uint32_t** list, uint32_t* count, int32_t min_width,
                            int32_t min_height, int32_t inset_left, int32_t inset_top, int32_t inset_right,
                            int32_t inset_bottom) {
    if (!list || !count) return false;
    *list = nullptr;
    *count = 0;
    int32_t workspace = 0;
    QELServerRect outer;
    std::vector<uint32_t> all;
    if (!GetWindowWorkspace(window, &workspace) || !GetWindowServerBounds(window, &outer) ||
        !ReadClientList(false, &all))
        return false;
    std::vector<uint32_t> inside;
    for (uint32_t w : all) {
        int32_t ws = 0;
        QELServerRect r;
        // Workspaces must be equal, so a window on every workspace matches only when the outer
        // window is on every workspace too. The bounds are asked for last, to save requests for
        // windows already ruled out.
        if (w == window || !GetWindowWorkspace(w, &ws) || ws != workspace || !GetWindowServerBounds(w, &r))
            continue;
        // The minimums are signed, so the sizes are converted to match; a negative minimum then
        // excludes nothing.
        if (int32_t(r.width) < min_width || int32_t(r.height) < min_height) continue;
        if (outer.x + float(inset_left) <= r.x &&
            r.x + r.width <= outer.x + outer.width - float(inset_right) &&
            outer.y + float(inset_top) <= r.y &&
            r.y + r.height <= outer.y + outer.height - float(inset_bottom))
            inside.push_back(w);
    }
    return HandOut(inside, list, count);
}

bool LogWindowList() {
    uint32_t* list = nullptr;
    uint32_t count = 0;
    if (!GetWindowList(&list, &count)) return false;
    const QELLogEntryFn log = QELCoreLogFn();
    for (uint32_t i = 0; i < count; ++i) {
        QELServerRect r{};
        // A window that closed after the list was read is still logged, with zeros for its bounds.
        if (!GetWindowServerBounds(list[i], &r)) r = QELServerRect{};
        // GetWindowTitle leaves the buffer alone, so this initial value is what keeps the %s
        // argument a terminated string.
        char title[256] = "";
        GetWindowTitle(list[i], title, sizeof title);
        log(35, 0x8, 0, "CGSWindow: wnd=%d, left=%f, top =%f, width=%f, height=%f, title=%s", int(list[i]),
            double(r.x), double(r.y), double(r.width), double(r.height), title);
    }
    FreeWindowList(list);
    return true;
}
uint32_t GetWindowTitle(uint32_t, char*, uint32_t) {
    return 0;
}

// Geometry gives a position relative to the parent, often the window manager's frame, so the
// position comes from translating the window's own corner to the root. A client at 4,24 in a
// borderless frame at 100,100 is reported at 104,124. The rectangle is written only when both
// replies arrive.
bool GetWindowServerBounds(uint32_t window, QELServerRect* rect) {
    X11* x = GetX11();
    if (!rect || !window || !x) return false;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(x->conn, xcb_get_geometry(x->conn, window), nullptr);
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        x->conn, xcb_translate_coordinates(x->conn, window, x->root, 0, 0), nullptr);
    const bool ok = g && t;
    if (ok) *rect = {float(t->dst_x), float(t->dst_y), float(g->width), float(g->height)};
    std::free(g);
    std::free(t);
    return ok;
}

bool GetWindowScreenRect(uint32_t window, QELServerRect* rect) {
    return GetWindowServerBounds(window, rect);
}

// Reads the process id that the client itself put on its window. Not every client sets one, and 0
// is treated as unknown, so both cases return false and leave *pid untouched.
bool GetWindowOwnerPID(uint32_t window, uint32_t* pid) {
    X11* x = GetX11();
    if (!pid || !window || !x) return false;
    uint32_t value = 0;
    if (!xcb_ewmh_get_wm_pid_reply(&x->ewmh, xcb_ewmh_get_wm_pid(&x->ewmh, window), &value, nullptr) ||
        !value)
        return false;
    *pid = value;
    return true;
}

// Takes the level from the window's type, and from its state only if the type leaves it at normal.
// A dock that is also marked above stays at the dock level, while a normal window marked above
// becomes floating. False when ManagedWindowServer gives no connection.
bool GetWindowServerLevel(uint32_t window, int32_t* level) {
    X11* x = level ? ManagedWindowServer(window) : nullptr;
    if (!x) return false;
    xcb_ewmh_connection_t& e = x->ewmh;
    int32_t found = kQELWindowLevelNormal;
    xcb_ewmh_get_atoms_reply_t types;
    if (xcb_ewmh_get_wm_window_type_reply(&e, xcb_ewmh_get_wm_window_type(&e, window), &types, nullptr)) {
        // The window's first type that it names with a level of its own.
        const std::pair<xcb_atom_t, int32_t> table[] = {
            {e._NET_WM_WINDOW_TYPE_DESKTOP, kQELWindowLevelDesktop},
            {e._NET_WM_WINDOW_TYPE_DOCK, kQELWindowLevelDock},
            {e._NET_WM_WINDOW_TYPE_UTILITY, kQELWindowLevelUtility},
            {e._NET_WM_WINDOW_TYPE_TOOLBAR, kQELWindowLevelUtility},
            {e._NET_WM_WINDOW_TYPE_MENU, kQELWindowLevelTornOffMenu},
            {e._NET_WM_WINDOW_TYPE_NOTIFICATION, kQELWindowLevelStatus},
            {e._NET_WM_WINDOW_TYPE_DROPDOWN_MENU, kQELWindowLevelPopUpMenu},
            {e._NET_WM_WINDOW_TYPE_POPUP_MENU, kQELWindowLevelPopUpMenu},
            {e._NET_WM_WINDOW_TYPE_COMBO, kQELWindowLevelPopUpMenu},
            {e._NET_WM_WINDOW_TYPE_TOOLTIP, kQELWindowLevelHelp},
            {e._NET_WM_WINDOW_TYPE_DND, kQELWindowLevelDragging},
        };
        bool typed = false;
        // The outer loop follows the window's own list, which EWMH orders by preference, and not
        // the table's order. Types missing from the table are passed over: an unknown type
        // followed by a dock gives the dock level.
        for (uint32_t i = 0; i < types.atoms_len && !typed; ++i)
            for (const auto& [atom, value] : table)
                if (types.atoms[i] == atom) {
                    found = value;
                    typed = true;
                    break;
                }
        // A successful reply owns memory, so it is wiped inside the branch that received it.
        xcb_ewmh_get_atoms_reply_wipe(&types);
    }
    xcb_ewmh_get_atoms_reply_t state;
    if (found == kQELWindowLevelNormal &&
        xcb_ewmh_get_wm_state_reply(&e, xcb_ewmh_get_wm_state(&e, window), &state, nullptr)) {
        // Modal is tested first, so a modal window that is also marked above gets the modal level.
        if (HasAtom(state, e._NET_WM_STATE_MODAL))
            found = kQELWindowLevelModalPanel;
        else if (HasAtom(state, e._NET_WM_STATE_ABOVE))
            found = kQELWindowLevelFloating;
        else if (HasAtom(state, e._NET_WM_STATE_BELOW))
            found = kQELWindowLevelBelow;
        xcb_ewmh_get_atoms_reply_wipe(&state);
    }
    *level = found;
    return true;
}

// Scales the 32-bit opacity to a byte, rounding down: 0xFFFFFFFF gives 255 and 0x80000000 gives
// 127. The product with 255 does not fit 32 bits, hence the 64-bit arithmetic.
bool GetWindowAlphaByte(uint32_t window, uint8_t* alpha) {
    X11* x = alpha ? ManagedWindowServer(window) : nullptr;
    if (!x) return false;
    uint32_t opacity = 0xFFFFFFFFu; // a window without the property is opaque
    if (x->opacity != XCB_ATOM_NONE) {
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            x->conn, xcb_get_property(x->conn, 0, window, x->opacity, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        // A property of another format or with no data is ignored, and the window counts as
        // opaque.
        if (p && p->format == 32 && xcb_get_property_value_length(p) >= 4)
            std::memcpy(&opacity, xcb_get_property_value(p), 4);
        std::free(p);
    }
    *alpha = uint8_t(uint64_t(opacity) * 255 / 0xFFFFFFFFu);
    return true;
}

// Passes the window manager's number on unchanged, except that the value for every workspace
// becomes kQELAllWorkspaces. False without a window manager or when the window has no workspace
// property.
bool GetWindowWorkspace(uint32_t window, int32_t* workspace) {
    X11* x = workspace ? ManagedWindowServer(window) : nullptr;
    uint32_t value = 0;
    if (!x || !ReadWorkspace(x, window, &value)) return false;
    *workspace = value == kAllWorkspaces ? kQELAllWorkspaces : int32_t(value);
    return true;
}

// The return value only says that the output pointer was given. Whatever cannot be found out, such
// as a missing window or window manager, shows as 0 in *on_current.
bool IsWindowOnCurrentWorkspace(uint32_t window, uint32_t* on_current) {
    if (!on_current) return false;
    *on_current = 0;
    X11* x = ManagedWindowServer(window);
    uint32_t current = 0, value = 0;
    if (x &&
        xcb_ewmh_get_current_desktop_reply(&x->ewmh, xcb_ewmh_get_current_desktop(&x->ewmh, x->screen),
                                           &current, nullptr) &&
        ReadWorkspace(x, window, &value))
        *on_current = value == current || value == kAllWorkspaces;
    return true;
}

// The point is relative to the root window, as the bounds from GetWindowServerBounds are, so it
// can be given to FindWindowAtPoint directly.
bool GetCursorLocation(QELServerPoint* point) {
    X11* x = GetX11();
    if (!point || !x) return false;
    xcb_query_pointer_reply_t* p =
        xcb_query_pointer_reply(x->conn, xcb_query_pointer(x->conn, x->root), nullptr);
    if (!p) return false;
    *point = {float(p->root_x), float(p->root_y)};
    std::free(p);
    return true;
}

// Fills *out only on success. The pixels are 32-bit ARGB with premultiplied alpha, as XFixes
// delivers them, and seed is the serial that GetCursorSeed reports.
bool GetCursorImage(QELCursorImage* out) {
    X11* x = GetX11();
    if (!out || !x || !x->xfixes) return false;
    xcb_xfixes_get_cursor_image_reply_t* r =
        xcb_xfixes_get_cursor_image_reply(x->conn, xcb_xfixes_get_cursor_image(x->conn), nullptr);
    if (!r) return false;
    const size_t pixels = size_t(r->width) * r->height;
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(r);
    // Checked before the copy, so that a reply with fewer pixels than width times height is never
    // read past its end.
    const bool ok = length >= 0 && size_t(length) >= pixels;
    if (ok) {
        const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(r);
        out->width = r->width;
        out->height = r->height;
        out->xhot = r->xhot;
        out->yhot = r->yhot;
        out->seed = r->cursor_serial;
        out->argb.assign(argb, argb + pixels);
    }
    std::free(r);
    return ok;
}

// Returns a number that identifies the current cursor image, so a caller can notice a change
// without fetching pixels. Once a serial is known and events are on, the answer comes from the
// stored value, which GetX11 has just brought up to date; otherwise an image is fetched.
bool GetCursorSeed(uint32_t* seed) {
    X11* x = GetX11();
    if (!seed || !x || !x->xfixes) return false;
    {
        // The lock covers only this look at the stored value and is released before the round trip
        // below, so other threads are not held up by the server.
        std::lock_guard<std::mutex> lock(x->seedMutex);
        if (x->seedKnown && x->cursorEvents) {
            *seed = x->seed;
            return true;
        }
    }
    // The image is fetched once, for the serial that no event has given yet; the changes after
    // it come as events.
    const xcb_xfixes_get_cursor_image_cookie_t asked = xcb_xfixes_get_cursor_image(x->conn);
    xcb_xfixes_get_cursor_image_reply_t* r = xcb_xfixes_get_cursor_image_reply(x->conn, asked, nullptr);
    if (!r) return false;
    std::lock_guard<std::mutex> lock(x->seedMutex);
    // Another thread may have stored a serial during the fetch, and events may have renewed it
    // since; that one is kept. Without events nothing else renews the value, so each fetch
    // replaces it.
    if (!x->seedKnown || !x->cursorEvents) {
        x->seedKnown = true;
        x->seed = r->cursor_serial;
        // Lets ReadEvents ignore changes that came before this image, which would put an older
        // serial back.
        x->seedSequence = asked.sequence;
    }
    std::free(r);
    *seed = x->seed;
    return true;
}

// Collects the numeric names in /proc. When capacity is reached the reading stops, so the sort
// orders only the ids gathered so far. Returns how many were written, 0 if /proc cannot be opened.
uint32_t GetProcessIDs(uint32_t* ids, uint32_t capacity) {
    if (!ids || !capacity) return 0;
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    uint32_t count = 0;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        // strtoul would accept leading spaces and signs, so the first character must be a digit
        // from 1 to 9. "123" passes, "self" fails on its first character, and "12a" fails because
        // *end is not the terminator.
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || *end || pid > UINT32_MAX) continue;
        ids[count++] = uint32_t(pid);
        if (count == capacity) break;
    }
    closedir(dir);
    std::sort(ids, ids + count);
    return count;
}

int IsSameProcessSN(const ProcessSerialNumber* a, const ProcessSerialNumber* b) {
    return a && b && a->high == b->high && a->low == b->low;
}

// A process id is carried in the low half with high at 0. The test of front keeps a serial number
// of {0,0} from matching when the front process is unknown.
int IsFrontProcess(const ProcessSerialNumber* psn) {
    const uint32_t front = GetFrontProcessPID();
    const ProcessSerialNumber frontSN{0, front};
    return front && IsSameProcessSN(psn, &frontSN);
}

int IsCurrentProcess(const ProcessSerialNumber* psn) {
    const ProcessSerialNumber self{0, uint32_t(getpid())};
    return IsSameProcessSN(psn, &self);
}

// The front process is the owner of the active window. Gives 0 when no window is active or its
// owner is unknown.
uint32_t GetFrontProcessPID() {
    X11* x = GetX11();
    if (!x) return 0;
    xcb_window_t active = 0;
    if (!xcb_ewmh_get_active_window_reply(&x->ewmh, xcb_ewmh_get_active_window(&x->ewmh, x->screen), &active,
                                          nullptr))
        return 0;
    uint32_t pid = 0;
    return GetWindowOwnerPID(active, &pid) ? pid : 0;
}
uint32_t GetCurrentProcessPID() {
    return uint32_t(getpid());
}

// A null serial number clears the string. The longest text, two ten-digit numbers with brackets
// and comma, is 23 characters and fits the buffer.
void FormatProcessSerialNumber(std::string& out, const ProcessSerialNumber* psn) {
    char text[32] = "";
    if (psn) std::snprintf(text, sizeof text, "[%u,%u]", psn->high, psn->low);
    out = text;
}

std::string IntToString(int32_t value) {
    return std::to_string(value);
}

// The buffer must hold PATH_MAX bytes, as realpath requires. The path has to exist, since realpath
// resolves links on disk; otherwise the result is null.
char* ResolvePath(const char* path, char* buffer) {
    if (!path || !buffer) return nullptr;
    const std::string expanded = ExpandTildeInPath(path);
    if (expanded.empty()) return nullptr;
    return realpath(expanded.c_str(), buffer);
}

bool FSSpecFromPath(const char*, FSSpec*) {
    return false;
}

// The name is a length byte followed by its characters, without a terminator. A name of 5
// characters with size 4 gives 3 characters and the terminator. With size 0 nothing is written,
// yet the result is 1.
uint32_t HFSPathFromFSSpec(const FSSpec* spec, char* buffer, uint32_t size) {
    if (!spec || !buffer) return 0;
    if (size == 0) return 1;
    // The record's own name; there is no catalogue to walk up to the volume.
    const size_t n = std::min<size_t>({size_t(spec->name[0]), size_t(63), size_t(size - 1)});
    std::memcpy(buffer, spec->name + 1, n);
    buffer[n] = '\0';
    return 1;
}

namespace {

// Decodes one UTF-8 character at s (n bytes left); 0 bytes consumed for malformed input.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* out) {
    if (s[0] < 0x80) return *out = s[0], 1;
    size_t len = (s[0] & 0xE0) == 0xC0 ? 2 : (s[0] & 0xF0) == 0xE0 ? 3 : (s[0] & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // E2 82 AC starts with 2, becomes 0x82 after the second byte and ends as 0x20AC.
    char32_t c = s[0] & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[i] & 0x3F);
    }
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses characters written longer than needed, such as C0 80 for 0, as well as surrogates
    // and values past the end of Unicode.
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *out = c;
    return len;
}

// Needs room for 4 bytes and adds no terminator. It does not check c; UTF8FromCFString replaces
// lone surrogates before calling.
size_t EncodeUtf8(char32_t c, char* out) {
    if (c < 0x80) return out[0] = char(c), 1;
    if (c < 0x800) return out[0] = char(0xC0 | (c >> 6)), out[1] = char(0x80 | (c & 0x3F)), 2;
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12)), out[1] = char(0x80 | ((c >> 6) & 0x3F)),
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18)), out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F)), out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

} // namespace

// A length of 0 means that the bytes end at a NUL; with any other length, NULs inside are kept as
// characters. One malformed sequence makes the whole result null, while empty input gives an empty
// string.
std::unique_ptr<std::u16string> CFStringFromUTF8(const char* bytes, uint32_t length) {
    if (!bytes) return nullptr;
    const size_t n = length ? length : std::strlen(bytes);
    auto out = std::make_unique<std::u16string>();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n;) {
        char32_t c;
        const size_t used = DecodeUtf8(s + i, n - i, &c);
        if (used == 0) return nullptr;
        i += used;
        if (c >= 0x10000) {
            // Splits the character into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            c -= 0x10000;
            out->push_back(char16_t(0xD800 + (c >> 10)));
            out->push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(char16_t(c));
        }
    }
    return out;
}

// Returns the byte count including the terminator, or 0 on failure. A null buffer only measures,
// so a caller can ask for the size first: a string holding just U+00E9 needs 3. A buffer that is
// too small gets as many whole characters as fit.
uint32_t UTF8FromCFString(const std::u16string* string, char* buffer, uint32_t size) {
    if (!string || (buffer && size == 0)) return 0;
    if (string->empty() || (buffer && size == 1)) {
        if (buffer) buffer[0] = '\0';
        return 1;
    }
    // One byte is kept back for the terminator. When measuring, the room is practically unlimited,
    // so the loop runs to the end.
    const size_t room = buffer ? size - 1 : SIZE_MAX;
    size_t written = 0;
    const std::u16string& s = *string;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Joins a valid surrogate pair and skips its second half; a surrogate without its
            // partner becomes a question mark below.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        char tmp[4];
        const size_t n = EncodeUtf8(c, tmp);
        if (n > room - written) break; // whole characters only
        if (buffer) std::memcpy(buffer + written, tmp, n);
        written += n;
    }
    // Reached with nothing written when even the first character did not fit; the buffer is then
    // left untouched.
    if (written == 0) return 0;
    if (buffer) buffer[written] = '\0';
    return uint32_t(written + 1);
}

namespace {

// The value as the integer type when it has no fraction and fits it.
template <class T> bool storeInteger(const qelp::Value& v, void* out) {
    using Limits = std::numeric_limits<T>;
    T result;
    if (v.kind() == qelp::Value::Kind::Integer) {
        const int64_t n = v.toInt();
        // The comparison is made in 64 bits, before the narrowing that would otherwise wrap 300
        // into an int8_t.
        if (n < int64_t(Limits::min()) || n > int64_t(Limits::max())) return false;
        result = T(n);
    } else {
        // For int8_t, 127.0 is stored, while 128.0, 12.5 and NaN are refused. The checks come
        // before the conversion, which is undefined for values out of range.
        const double d = v.toReal();
        // max + 1 is a power of two, exact in double precision even for 64 bits.
        if (!std::isfinite(d) || d != std::trunc(d) || d < double(Limits::min()) ||
            d >= double(Limits::max()) + 1.0)
            return false;
        result = T(d);
    }
    // Copying bytes puts no demand on the alignment of the caller's storage.
    std::memcpy(out, &result, sizeof result);
    return true;
}

} // namespace

// The type decides how many bytes are written, so the storage must match it. False, with the
// storage untouched, when the key is missing, the value is not a number or it does not fit.
// Booleans do not count as numbers.
bool CFDictionaryGetNumberValue(const qelp::Value* dictionary, const char* key, QELNumberType type,
                                void* value) {
    if (!dictionary || !key || !value || dictionary->kind() != qelp::Value::Kind::Dictionary) return false;
    const qelp::Value* v = dictionary->find(key);
    if (!v || (v->kind() != qelp::Value::Kind::Integer && v->kind() != qelp::Value::Kind::Real)) return false;
    const bool isInteger = v->kind() == qelp::Value::Kind::Integer;
    switch (type) {
    case kQELNumberSInt8:
        return storeInteger<int8_t>(*v, value);
    case kQELNumberSInt16:
        return storeInteger<int16_t>(*v, value);
    case kQELNumberSInt32:
        return storeInteger<int32_t>(*v, value);
    case kQELNumberSInt64:
        return storeInteger<int64_t>(*v, value);
    case kQELNumberFloat32: {
        const double d = isInteger ? double(v->toInt()) : v->toReal();
        // Finite values beyond the range of float are refused; infinities and NaN are passed
        // through.
        if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max())) return false;
        // An integer is converted straight to float, so it is rounded once and not first to double
        // and then again.
        const float f = isInteger ? float(v->toInt()) : float(d);
        std::memcpy(value, &f, sizeof f);
        return true;
    }
    case kQELNumberFloat64: {
        // Integers beyond 2^53 may be rounded here, and the call still succeeds.
        const double d = isInteger ? double(v->toInt()) : v->toReal();
        std::memcpy(value, &d, sizeof d);
        return true;
    }
    }
    return false;
}

// True only for a boolean that is true. A missing key, or an integer 1, gives false, so the result
// cannot tell absent from false.
bool CFDictionaryGetBoolValue(const qelp::Value* dictionary, const char* key) {
    if (!dictionary || !key || dictionary->kind() != qelp::Value::Kind::Dictionary) return false;
    const qelp::Value* v = dictionary->find(key);
    return v && v->kind() == qelp::Value::Kind::Boolean && v->toBool();
}

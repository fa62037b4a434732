/*
 * Reads input, redraw and display-update messages from the client and passes them on to the
 * session's sinks. For a scan code, ReceiveInput first updates the flags in the session's locks,
 * then builds the mask from them with ModifierMask and looks up the key with it. Characters go the
 * opposite way: FindKeyForChar searches the key tables for a key that types them. The receive
 * methods return 1 on a short read.
 */
#include "framework/qel_core.h"
#include "net/rdp/rdp_receiver.h"
#include "net/rdp/rdp_session.h"
#include "net/rdp/rdp_text.h"
#include "sys/util/qel_keymap.h"

uint32_t RdpSession::ScancodeToKey(uint32_t scancode, uint32_t mask) {
    if (scancode >= 255) return kQELNoKey;
    return KeyMapEntry(FindKeyCodeTable(kQELKeyMapScanToKey, kQELKeySetWin, 0, mask, kQELKeySetQel, 0, 0),
                       scancode);
}

uint32_t RdpSession::KeyToCharacter(uint32_t key, uint32_t mask) {
    if (key > 255) return kQELNoKey;
    return KeyMapEntry(
        FindKeyCodeTable(kQELKeyMapKeyToCharacter, kQELKeySetQel, 0, mask, kQELKeySetQel, 0, 0), key);
}

// Kana lock is kept in locks but has no part in the mask.
uint32_t RdpSession::ModifierMask() const {
    return (locks[kCapsLock] ? kRdpModCapsLock : 0) | (locks[kNumLock] ? kRdpModNumLock : 0) |
           (locks[kScrollLock] ? kRdpModScrollLock : 0) | (locks[kShiftDown] ? kRdpModShift : 0) |
           (locks[kAltDown] ? kRdpModAlt : 0) | (locks[kControlDown] ? kRdpModControl : 0) |
           (locks[kWindowsDown] ? kRdpModWindows : 0);
}

// Tries codes 0 to 254 without Shift and then with it, so an unshifted key wins and, within a
// mask, the lowest code. A failed search leaves kQELNoKey and 0.
bool FindKeyForChar(uint16_t character, uint32_t* key, uint32_t* modifiers) {
    if (!key || !modifiers) return false;
    *key = kQELNoKey;
    *modifiers = 0;
    if (character > 0xFF) return false;
    for (uint32_t mask : {0u, kRdpModShift})
        for (uint32_t code = 0; code < 255; ++code)
            if (RdpSession::KeyToCharacter(code, mask) == character) {
                *key = code;
                *modifiers = mask;
                return true;
            }
    return false;
}

int RdpReceiver::ReceiveInput() {
    RdpSession& s = *m_session;
    uint16_t count, pad;
    if (ReadU16LE(&count) || ReadU16LE(&pad)) return 1;
    // Events handled before a short read stay handled.
    constexpr uint32_t kEventSize = 12;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t time;
        uint16_t type, a, b, c;
        if (ReadU32LE(&time) || ReadU16LE(&type) || ReadU16LE(&a) || ReadU16LE(&b) || ReadU16LE(&c)) return 1;
        // Asked for at each event, so a sink that changes during the loop gets the events after
        // the change.
        RdpInputSink* sink = s.Input();
        // Before login only the login screen takes input; the lock state is kept all the same.
        if (!sink && type != 0) dropped += kEventSize;
        if (sink && type != 0 && s.IsLoginWindowShown()) ++s.m_loginInputs;
        switch (type) {
        case 0: // synchronize: the low half of toggleFlags
            s.locks[RdpSession::kScrollLock] = (b & 0x1) != 0;
            s.locks[RdpSession::kNumLock] = (b & 0x2) != 0;
            s.locks[RdpSession::kCapsLock] = (b & 0x4) != 0;
            s.locks[RdpSession::kKanaLock] = (b & 0x8) != 0;
            break;
        case 4: { // scan code
            const bool down = (a & 0x8000) == 0;
            switch (b) {
            case 0x2A:
            case 0x36:
                s.locks[RdpSession::kShiftDown] = down;
                break;
            case 0x5B:
            case 0x5C:
                s.locks[RdpSession::kWindowsDown] = down;
                break;
            case 0x38:
                s.locks[RdpSession::kAltDown] = down;
                break;
            case 0x1D:
                s.locks[RdpSession::kControlDown] = down;
                break;
            case 0x45:
                // Toggles on the press alone, since the release would turn it back.
                if (down) s.locks[RdpSession::kNumLock] ^= 1;
                break;
            case 0x3A:
                if (down) s.locks[RdpSession::kCapsLock] ^= 1;
                break;
            case 0x46:
                if (down) s.locks[RdpSession::kScrollLock] ^= 1;
                break;
            default:
                break;
            }
            // Built after the flags changed, so a press of Shift already carries kRdpModShift.
            const uint32_t mask = s.ModifierMask() | ((a & 0x0100) ? kRdpModExtended : 0);
            const uint32_t key = RdpSession::ScancodeToKey(b, mask);
            if (key != kQELNoKey && sink) sink->OnKey(key, mask, down);
            break;
        }
        case 5: { // Unicode code unit
            uint32_t key, mask;
            if (!FindKeyForChar(b, &key, &mask) || key == kQELNoKey) {
                // Logged once per session, so a client typing such characters does not fill the
                // log.
                if (!s.m_unicodeLogged)
                    QELCoreLogFn()(34, QEL_LOG_WARNING, 0, "Unsupported unicode event (0x%X)", unsigned(b));
                s.m_unicodeLogged = true;
                break;
            }
            // A client sends one event on press and one with KBDFLAGS_RELEASE on release; the
            // press types the whole character, so the release must not type it again.
            if ((a & 0x8000) || !sink) break;
            // The mask comes from the search, not from the keys held. A character that needs Shift
            // makes four calls: Shift down, key down, key up, Shift up; any other makes two.
            const bool shift = (mask & kRdpModShift) != 0;
            if (shift) sink->OnKey(0x10, mask, true);
            sink->OnKey(key, mask, true);
            sink->OnKey(key, mask, false);
            if (shift) sink->OnKey(0x10, 0, false);
            break;
        }
        case 0x8001: // mouse
            s.m_pointerX = b;
            s.m_pointerY = c;
            if (sink) sink->OnMouse(a, b, c);
            break;
        default: // among others the extended mouse event, which the server does not announce
            break;
        }
    }
    // Reported as one sum after the whole message is read: three refused events give 36 bytes. The
    // result of DropBeforeLogin becomes the result of the message.
    return dropped ? s.DropBeforeLogin(dropped) : 0;
}

int RdpReceiver::ReceiveRefreshRect() {
    uint8_t areas, pad[3];
    if (ReadU8(&areas) || Read(pad, 3)) return 1;
    // Each area is read even without a sink, so that the reader still moves past all of them.
    for (uint32_t i = 0; i < areas; ++i) {
        uint16_t left, top, right, bottom;
        if (ReadU16LE(&left) || ReadU16LE(&top) || ReadU16LE(&right) || ReadU16LE(&bottom)) return 1;
        // Inclusive on the wire; an inverted area asks for nothing.
        if (right < left || bottom < top) continue;
        // The sink gets exclusive right and bottom edges: 0 to 1023 becomes 0 to 1024. In 32 bits
        // 65535 becomes 65536 and does not wrap to 0.
        if (RdpInputSink* sink = m_session->Input())
            sink->OnRedraw(left, top, int32_t(right) + 1, int32_t(bottom) + 1);
    }
    return 0;
}

int RdpReceiver::ReceiveSuppressOutput() {
    uint8_t allow, pad[3];
    if (ReadU8(&allow) || Read(pad, 3)) return 1;
    if (m_session->m_adapterInput) m_session->m_adapterInput->OnDisplayUpdates(allow != 0);
    // Whatever follows the four bytes read above is not used.
    return m_reader->SkipRest();
}

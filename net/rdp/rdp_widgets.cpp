/*
 * Draws text, input, password and button fields and turns characters, keys and mouse events into
 * changes of their text, caret, focus or pressed state. Editing changes state alone; Draw makes it
 * visible and also adjusts the horizontal scroll of an input field. The caret is a byte offset
 * into what GetText returns, while drawing and measuring use GetTextShown. For a password the real
 * text is in m_real and m_text holds one star per character, so its edits must change both
 * together. Texts are kept within kMaxText bytes, and edits insert or remove whole characters.
 */
#include "net/rdp/rdp_widgets.h"

#include "net/rdp/rdp_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace {

// UTF-8 bytes of the form 10xxxxxx never start a character; the boundary and counting helpers
// below rest on this.
bool IsContinuation(char c) {
    return (uint8_t(c) & 0xC0) == 0x80;
}

// Copies at most kMaxText bytes of whole characters: the text stays well-formed UTF-8 (which the
// canvas needs to draw anything at all), an ill-formed byte becoming '?'.
void CopyText(char* dst, const char* src) {
    // A null source gives an empty text. The bound spares scanning a very long source to its end;
    // dst needs room for kMaxText bytes and the NUL.
    const size_t n = src ? strnlen(src, 4 * RdpTextField::kMaxText) : 0;
    size_t out = 0;
    for (size_t at = 0; at < n;) {
        size_t length = RdpUtf8SequenceLength(src + at, n - at);
        const char* from = src + at;
        at += length ? length : 1;
        if (!length) from = "?", length = 1;
        // Stopping at the first character that does not fit, rather than trying shorter ones after
        // it, keeps the result an unbroken beginning of the source.
        if (out + length > RdpTextField::kMaxText) break;
        std::memcpy(dst + out, from, length);
        out += length;
    }
    dst[out] = 0;
}

// Where the character before the byte offset at starts.
int PreviousBoundary(const char* text, int at) {
    // In the bytes 61 E2 82 AC, offset 4 steps back over AC and 82 and stops at 1. Offset 0 stays
    // 0.
    while (at > 0 && IsContinuation(text[--at])) {
    }
    return at;
}

// Where the character after the one at the byte offset starts.
int NextBoundary(const char* text, int at) {
    // At the terminator the offset stays put, so loops over this helper must test for the end
    // themselves.
    if (!text[at]) return at;
    while (text[++at] && IsContinuation(text[at])) {
    }
    return at;
}

// The UTF-8 form of a character; 0 for none it can have (NUL, a surrogate, beyond U+10FFFF).
size_t EncodeCharacter(uint32_t c, char out[4]) {
    // A NUL would cut the stored string short, and the other values have no well-formed encoding.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0;
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | c >> 6), out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | c >> 12), out[1] = char(0x80 | (c >> 6 & 0x3F)),
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | c >> 18), out[1] = char(0x80 | (c >> 12 & 0x3F));
    out[2] = char(0x80 | (c >> 6 & 0x3F)), out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

// The characters of the first n bytes of text.
int CharacterCount(const char* text, int n) {
    int count = 0;
    // Stops at the terminator as well, so n may exceed the length of the text.
    for (int i = 0; i < n && text[i]; ++i)
        if (!IsContinuation(text[i])) ++count;
    return count;
}

// The bytes of the first count characters of text.
int PrefixBytes(const char* text, int count) {
    int at = 0;
    while (count-- > 0 && text[at])
        at = NextBoundary(text, at);
    return at;
}

struct Colour {
    float r, g, b;
};

} // namespace

RdpTextField::RdpTextField(const RdpRect& rect, int fontSize, const char* text, float r, float g, float b)
    : RdpField(rect), m_fontSize(fontSize), m_red(r), m_green(g), m_blue(b) {
    CopyText(m_text, text);
}

bool RdpTextField::Draw(RdpCanvas& canvas) {
    // The scroll offset shifts the text to the left of its 4 pixel inset.
    canvas.Text(GetTextShown(), m_rect.x + 4 - m_scroll, m_rect.y + 4, m_fontSize, m_red, m_green, m_blue);
    return true;
}

bool RdpInputTextField::Draw(RdpCanvas& canvas) {
    const RdpRect& r = m_rect;
    canvas.Fill(r.x, r.y, r.width, r.height, 1, 1, 1);
    if (m_focus) {
        // The frame lies 2 pixels outside the field: a 100 by 20 field at (10, 10) gives X = Y =
        // 8, W = 104, H = 24, R = 112 and T = 32. Around that edge lie five nested outlines, from
        // A outermost through C on the edge to E innermost. The outer lines stop short of the
        // corners, which makes these look rounded.
        const int W = int(r.width + 4), H = int(r.height + 4), X = int(r.x - 2), Y = int(r.y - 2);
        const int T = Y + H, R = X + W;
        const Colour A{0.74f, 0.81f, 0.88f}, B{0.58f, 0.71f, 0.86f}, C{0.41f, 0.61f, 0.83f},
            D{0.55f, 0.68f, 0.83f}, E{0.8f, 0.87f, 0.94f};
        struct Ring {
            int x, y, length;
            bool horizontal;
            Colour c;
        } const ring[] = {
            {X, T + 2, W, true, A},
            {X - 1, T + 1, W + 2, true, B},
            {X, T, W, true, C},
            {X + 1, T - 1, W - 2, true, D},
            {X + 2, T - 2, W - 4, true, E},
            {X, Y - 2, W, true, A},
            {X - 1, Y - 1, W + 2, true, B},
            {X, Y, W, true, C},
            {X + 1, Y + 1, W - 2, true, D},
            {X + 2, Y + 2, W - 4, true, E},
            {X - 2, Y, H, false, A},
            {X - 1, Y - 1, H + 2, false, B},
            {X, Y, H, false, C},
            {X + 1, Y + 1, H - 2, false, D},
            {X + 2, Y + 2, H - 4, false, E},
            {R + 2, Y, H, false, A},
            {R + 1, Y - 1, H + 2, false, B},
            {R, Y, H, false, C},
            {R - 1, Y + 1, H - 2, false, D},
            {R - 2, Y + 2, H - 4, false, E},
        };
        for (const Ring& l : ring)
            canvas.Line(l.x, l.y, l.length, l.horizontal, l.c.r, l.c.g, l.c.b);
    } else {
        // Without focus the box gets a thin grey edge instead, with its darkest line, 0.44, below
        // the bottom.
        const int w = int(r.width), h = int(r.height), x = int(r.x), y = int(r.y);
        struct Bevel {
            int x, y, length;
            bool horizontal;
            float grey;
        } const bevel[] = {
            {x - 1, y - 1, w + 2, true, 0.85f},
            {x - 1, y - 1, h + 2, false, 0.7f},
            {x, y, h, false, 0.96f},
            {x + w + 1, y - 1, h + 2, false, 0.7f},
            {x + w, y, h, false, 0.96f},
            {x - 1, y + h + 1, w + 2, true, 0.44f},
            {x, y + h, w, true, 0.8f},
            {x + 1, y + h - 1, w - 2, true, 0.96f},
        };
        for (const Bevel& l : bevel)
            canvas.Line(l.x, l.y, l.length, l.horizontal, l.grey, l.grey, l.grey);
    }
    if (m_focus) {
        float c = m_caret > 0 ? TextWidth(canvas, m_caret) : m_scroll;
        // One scroll step per drawing keeps the caret inside the box.
        if (c - m_scroll > r.width - 5) m_scroll += 20;
        // The step to the left ends at 0: from a scroll of 10 the result is max(0, -10) = 0, so it
        // cannot make the offset negative.
        if (c - m_scroll < 0) m_scroll = std::max(0.0f, m_scroll - 20);
        // Uses the same 4 pixel inset and scroll as the text, so that the caret stands between the
        // right characters.
        canvas.Line(int(r.x + 4 + c - m_scroll), int(r.y), 18, false, 0, 0, 0);
    }
    // Scrolled text reaches beyond the box and is cut off here. Unclip has to follow, or later
    // drawing would be cut as well.
    canvas.Clip(r.x, r.y, r.width, r.height);
    RdpTextField::Draw(canvas);
    canvas.Unclip();
    return true;
}

bool RdpInputTextField::SetText(const char* text) {
    CopyText(m_text, text);
    m_caret = int(std::strlen(m_text));
    return true;
}

// The caret is a byte offset into the real text, always at the start of a character.
bool RdpInputTextField::InsertChar(uint32_t c) {
    char bytes[4];
    const size_t length = EncodeCharacter(c, bytes), n = std::strlen(m_text);
    // The limit counts bytes, not characters; a character that does not fit whole is refused and
    // the text stays unchanged.
    if (!length || n + length > kMaxText) return false;
    // The + 1 takes the terminator along. Inserting a two-byte character into "ab" at caret 1
    // moves "b" and the NUL from offset 1 to 3, and the caret ends at 3.
    std::memmove(m_text + m_caret + length, m_text + m_caret, n - size_t(m_caret) + 1);
    std::memcpy(m_text + m_caret, bytes, length);
    m_caret += int(length);
    return true;
}

bool RdpInputTextField::DeleteBackward() {
    const size_t n = std::strlen(m_text);
    if (m_caret <= 0 || n == 0) return false;
    // One call removes a whole character, which may be up to four bytes.
    const int from = PreviousBoundary(m_text, m_caret);
    std::memmove(m_text + from, m_text + m_caret, n - size_t(m_caret) + 1);
    m_caret = from;
    return true;
}

bool RdpInputTextField::MoveCaret(uint32_t key) {
    // Works on the real text, since the caret counts its bytes. Key 37 goes back one character and
    // key 39 forward; at either end nothing changes and the result is false.
    const char* text = GetText();
    const int length = int(std::strlen(text));
    if (key == 37 && m_caret > 0) {
        m_caret = PreviousBoundary(text, m_caret);
        return true;
    }
    if (key == 39 && m_caret < length) {
        m_caret = NextBoundary(text, m_caret);
        return true;
    }
    return false;
}

bool RdpInputTextField::SetCaret(int caret) {
    const char* text = GetText();
    const int length = int(std::strlen(text));
    // The length is tested first so that text[caret] is not read beyond the terminator. An offset
    // inside a character is refused, and a negative one means the end of the text.
    if (caret > length || (caret >= 0 && IsContinuation(text[caret]))) return false;
    m_caret = caret < 0 ? length : caret;
    return true;
}

float RdpInputTextField::TextWidth(RdpTextMetrics& metrics, int n) const {
    // n bytes of the real text are so many characters of what is shown.
    const char* shown = GetTextShown();
    // Goes through the character count because byte lengths may differ: three bytes of password
    // holding two characters correspond to the two bytes "**".
    const int bytes = PrefixBytes(shown, CharacterCount(GetText(), n));
    if (bytes <= 0) return 0;
    return metrics.TextWidth(shown, uint32_t(bytes), m_fontSize);
}

bool RdpInputTextField::OnMouse(RdpTextMetrics& metrics, float px, float py, bool down) {
    if (!down) return false;
    const RdpRect& r = m_rect;
    const bool hadFocus = m_focus;
    m_focus = px >= r.x && px <= r.x + r.width && py >= r.y && py <= r.y + r.height;
    // A press outside takes the focus away, which counts as a change only if the field had it. The
    // caret stays.
    if (!m_focus) return hadFocus;
    const int before = m_caret;
    // The pointer's distance from the start of the text, in the unscrolled pixels that TextWidth
    // measures.
    const int target = int(px - r.x - 5 + m_scroll);
    const char* text = GetText();
    // Walks to the boundary nearest the pointer, starting from the distance to offset 0. With
    // characters 10 wide and a target of 17 the distances run 17, 7, 3, 13, so the walk stops at
    // the fourth and the caret lands after the second character.
    int caret = 0, last = std::abs(target);
    while (text[caret]) {
        const int next = NextBoundary(text, caret);
        const int d = int(TextWidth(metrics, next) - float(target));
        if (std::abs(d) > last) break;
        last = std::abs(d);
        caret = next;
    }
    m_caret = caret;
    return !hadFocus || m_caret != before;
}

RdpPasswordField::~RdpPasswordField() {
    Wipe();
}

void RdpPasswordField::Wipe() {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as useless
    // just before the object goes away. The whole array is cleared, not just the part up to the
    // terminator.
    volatile char* p = m_real;
    for (size_t i = 0; i < sizeof m_real; ++i)
        p[i] = 0;
}

bool RdpPasswordField::SetText(const char* text) {
    // Removes the old password first, as a shorter new one would leave its tail behind. The text
    // passed in must therefore not be m_real itself.
    Wipe();
    CopyText(m_real, text);
    const size_t n = std::strlen(m_real);
    const int stars = CharacterCount(m_real, int(n));
    std::memset(m_text, '*', size_t(stars));
    m_text[stars] = 0;
    // The caret counts bytes of m_real, not stars: a two-byte character followed by a digit gives
    // two stars but caret 3.
    m_caret = int(n);
    return true;
}

bool RdpPasswordField::InsertChar(uint32_t c) {
    char bytes[4];
    const size_t length = EncodeCharacter(c, bytes), real = std::strlen(m_real);
    if (!length || real + length > kMaxText) return false;
    const size_t n = std::strlen(m_text);
    // The star goes at the end wherever the caret is, because all stars look alike. There are
    // never more stars than real bytes, so the limit checked above covers m_text too.
    m_text[n] = '*';
    m_text[n + 1] = 0;
    std::memmove(m_real + m_caret + length, m_real + m_caret, real - size_t(m_caret) + 1);
    std::memcpy(m_real + m_caret, bytes, length);
    m_caret += int(length);
    // Clears the local copy of the typed character, which would otherwise stay on the stack.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return true;
}

bool RdpPasswordField::DeleteBackward() {
    const size_t n = std::strlen(m_text);
    if (m_caret <= 0 || n == 0) return false;
    m_text[n - 1] = 0;
    const size_t real = std::strlen(m_real);
    const int from = PreviousBoundary(m_real, m_caret);
    // With the bytes 61 C3 A9 62 and the caret at 3, this leaves 61 62 00 62, and the fill below
    // clears that last 62.
    std::memmove(m_real + from, m_real + m_caret, real - size_t(m_caret) + 1);
    // The bytes moved down leave a copy of the text's end behind the terminator.
    std::memset(m_real + real - size_t(m_caret - from), 0, size_t(m_caret - from));
    m_caret = from;
    return true;
}

RdpButtonField::RdpButtonField(const RdpRect& rect, const char* pressedImage, const char* normalImage)
    : RdpField(rect) {
    // Nothing is reported here if an image cannot be loaded; Draw and HitTest ask Loaded()
    // instead.
    m_pressedImage.Load(pressedImage);
    m_normalImage.Load(normalImage);
}

bool RdpButtonField::Draw(RdpCanvas& canvas) {
    const RdpImage& image = m_pressed ? m_pressedImage : m_normalImage;
    if (!image.Loaded()) return false;
    canvas.Image(image, m_rect.x, m_rect.y);
    return true;
}

int RdpButtonField::HitTest(float px, float py, bool down) {
    // The pressed image sets the clickable area in both states, not the size in m_rect. Without
    // that image the button cannot be pressed.
    const float w = float(m_pressedImage.Width()), h = float(m_pressedImage.Height());
    const bool inside =
        m_pressedImage.Loaded() && px > m_rect.x && px < m_rect.x + w && py > m_rect.y && py < m_rect.y + h;
    const bool was = m_pressed;
    m_pressed = down && inside;
    // Adds 1 for a change of state and 1 when a button already pressed still has the pointer
    // inside. Pressing gives 1, holding inside 1, leaving or releasing outside 1, and releasing
    // inside 2, so 2 marks a completed click.
    return (m_pressed != was ? 1 : 0) + (was && inside ? 1 : 0);
}

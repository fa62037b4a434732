/*
 * Draws the login form into a canvas, sends it or its changed parts to the client as bitmaps, and
 * turns the client's keys and clicks into edits, focus changes and a new state. RunLoginWindow
 * creates and shows the window, then processes PDUs until the state leaves kForm; the handlers
 * that change the state are reached through Input() while it does so. While the fields exist the
 * getters refresh the stored credentials from them, and after Clear they return the stored copies.
 * The canvas counts rows from the bottom and the client from the top, so coordinates are flipped
 * at that border.
 */
#include "net/rdp/rdp_login.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "framework/qel_core.h"
#include "net/rdp/rdp_pointer.h"

namespace {

constexpr int kFontSize = 14;
constexpr float kBackground[3] = {0.25f, 0.41f, 0.66f};

// Cuts the text to 255 bytes and always terminates it, so dst needs 256 bytes. A null source gives
// an empty string.
void Copy255(char* dst, const char* src) {
    size_t n = src ? strnlen(src, 255) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = 0;
}

// The volatile pointer keeps the compiler from dropping these stores as dead when the buffer is
// not read again.
void Wipe(char* p, size_t n) {
    volatile char* v = p;
    for (size_t i = 0; i < n; ++i)
        v[i] = 0;
}

} // namespace

RdpLoginWindow::~RdpLoginWindow() {
    Clear();
    WipePassword();
}

void RdpLoginWindow::Clear() {
    m_errorText.reset();
    m_nameLabel.reset();
    m_passwordLabel.reset();
    m_capsText.reset();
    m_nameField.reset();
    m_passwordField.reset();
    m_cancelButton.reset();
    m_loginButton.reset();
    m_canvas.Free();
    m_frame.Load("");
}

void RdpLoginWindow::WipePassword() {
    Wipe(m_password, sizeof m_password);
    if (m_passwordField) m_passwordField->Wipe();
}

// Centres the frame: one 500 pixels wide on a 1024-pixel desktop starts at 262. A frame larger
// than the desktop gets a negative origin.
void RdpLoginWindow::Layout() {
    m_frameX = (float(m_width) - m_frameWidth) / 2;
    m_frameY = (float(m_height) - m_frameHeight) / 2;
}

bool RdpLoginWindow::Show(uint32_t width, uint32_t height) {
    // A repeated call keeps the widgets, the canvas and the typed name, and ignores the size
    // passed in. The raised count makes Render add the failure text.
    if (m_showCount >= 1) {
        if (m_passwordField) m_passwordField->SetText(nullptr);
        m_state = kForm;
        ++m_showCount;
        Update();
        return true;
    }
    Clear();
    if (!m_frame.Load(kFrameImage)) return false;
    m_frameWidth = float(m_frame.Width());
    m_frameHeight = float(m_frame.Height());
    m_width = width;
    m_height = height;
    Layout();
    const float fx = m_frameX, fy = m_frameY;
    // Centring can give half pixels, so the anchor of the labels and fields is floored: (1024 -
    // 501) / 2 + 112 = 373.5 becomes 373. The buttons take their x from the unrounded frame
    // position.
    const float ax = std::floor(fx + 112), ay = std::floor(fy + 116);
    m_errorText = std::make_unique<RdpTextField>(RdpRect{ax + 70, ay - 75, 200, 19}, kFontSize,
                                                 "The logon attempt failed", 0.9f, 0, 0);
    m_capsText = std::make_unique<RdpTextField>(RdpRect{ax + 90, ay - 50, 120, 19}, kFontSize,
                                                "Caps Lock Is On", 0, 0.33f, 0.59f);
    m_nameLabel =
        std::make_unique<RdpTextField>(RdpRect{ax + 27, ay + 40, 50, 19}, kFontSize, "Name:", 0, 0, 0);
    m_nameField = std::make_unique<RdpInputTextField>(RdpRect{ax + 92, ay + 40, 170, 19}, kFontSize);
    m_passwordLabel =
        std::make_unique<RdpTextField>(RdpRect{ax + 3, ay, 100, 19}, kFontSize, "Password:", 0, 0, 0);
    m_passwordField = std::make_unique<RdpPasswordField>(RdpRect{ax + 92, ay, 170, 19}, kFontSize);
    m_cancelButton = std::make_unique<RdpButtonField>(RdpRect{fx + 58, ay - 87, 38, 48}, "CancelBtn1.png",
                                                      "CancelBtn0.png");
    m_loginButton = std::make_unique<RdpButtonField>(RdpRect{fx + 410, ay - 87, 38, 48}, "LogInBtn1.png",
                                                     "LogInBtn0.png");

    // The longest name is 255 + 1 + 255 characters and a terminator, 512 bytes, so nothing is cut.
    // SetUserName splits the text again at the first backslash.
    char name[512 + 2];
    std::snprintf(name, sizeof name, "%s%s%s", m_domain, m_domain[0] ? "\\" : "", m_userName);
    m_nameField->SetText(name);
    if (m_password[0]) m_passwordField->SetText(m_password);

    // A failure here leaves m_showCount at 0, so a later call builds the window from the start.
    if (!m_canvas.Init(int(width), int(height))) {
        Clear();
        return false;
    }
    m_nameField->SetFocus(true);
    m_passwordField->SetFocus(false);
    // With both user name and password already known the form is skipped: the state starts at
    // kLoggingIn and the loop in RunLoginWindow does not run.
    m_state = (m_userName[0] == 0 || m_password[0] == 0) ? kForm : kLoggingIn;
    ++m_showCount;
    Update();
    return true;
}

// Returns 1 when there is nothing to draw, before any widget is touched. In the two waiting states
// only the frame and a message are drawn.
int RdpLoginWindow::Render() {
    if (m_state < kForm || m_state > kDisconnecting || !m_canvas.Ready()) return 1;
    m_canvas.Fill(0, 0, m_width, m_height, kBackground[0], kBackground[1], kBackground[2]);
    Layout();
    m_canvas.Image(m_frame, m_frameX, m_frameY);
    if (m_state != kForm) {
        m_canvas.Text(m_state == kLoggingIn ? "Initializing. Please wait..."
                                            : "Disconnecting. Please wait...",
                      m_frameX + 180, m_frameY + 145, kFontSize, 0, 0, 0);
        return 0;
    }
    if (m_showCount > 1) m_errorText->Draw(m_canvas);
    if (m_capsLock) m_capsText->Draw(m_canvas);
    m_nameLabel->Draw(m_canvas);
    m_passwordLabel->Draw(m_canvas);
    m_nameField->Draw(m_canvas);
    m_passwordField->Draw(m_canvas);
    m_cancelButton->Draw(m_canvas);
    m_loginButton->Draw(m_canvas);
    return 0;
}

int RdpLoginWindow::Update(bool flush) {
    if (int r = Render()) return r;
    return m_session->SendBitmap(m_canvas.Pixels(), 0, 0, flush);
}

// Takes canvas coordinates and widens the rectangle by at least 8 pixels on each side, as far as
// the screen allows.
int RdpLoginWindow::Update(float x, float y, float w, float h, bool flush) {
    if (w <= 0 || h <= 0 || x >= float(m_width) || y >= float(m_height)) return 0;
    const int bottom = std::max(0, int(y - 8)), top = std::min(int(m_height), int(y + h + 8));
    // The left edge goes down to a multiple of 4 and the width up to one: x = 373 and w = 170 give
    // left = 372 - 8 = 364 and right = 364 + 172 + 16 = 552. Only the screen's edge can break that
    // alignment.
    const int left = std::max(0, (int(x) & ~3) - 8);
    const int right = std::min(int(m_width), left + (int(w + 3) & ~3) + 16);
    // Only the part that is sent is drawn: the clip is whole pixels, inside which the drawing is
    // what the whole screen's would be. Every update draws its part before sending it, so what
    // stays old outside is never sent.
    m_canvas.Clip(left, bottom, std::max(0, right - left), std::max(0, top - bottom));
    // The result is held until the clip is removed, so a failed drawing does not leave later ones
    // clipped.
    const int r = Render();
    m_canvas.Unclip();
    if (r) return r;
    // Catches rectangles wholly left of or below the screen, which the first check lets through.
    if (top <= bottom || right <= left) return 0;
    // Canvas rows bottom..top are screen rows height - top .. height - bottom.
    RdpPixels all = m_canvas.Pixels();
    RdpPixels part = all.Columns(uint32_t(left), uint32_t(right - left));
    // With a height of 768, bottom 192 and top 227, the part starts 541 rows into the pixel data,
    // is 35 rows high and is sent to screen row 541.
    part.data += size_t(m_height - uint32_t(top)) * all.stride;
    part.height = uint32_t(top - bottom);
    return m_session->SendBitmap(part, uint16_t(left), uint16_t(m_height - uint32_t(top)), flush);
}

void RdpLoginWindow::OnRedraw(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // The client counts rows from the top; the canvas from the bottom.
    Update(float(left), float(int32_t(m_height) - bottom), float(right - left), float(bottom - top));
}

// Moving the focus changes the look of both fields, so both are sent.
void RdpLoginWindow::UpdateFields() {
    UpdateRect(m_nameField->GetRect());
    UpdateRect(m_passwordField->GetRect());
}

// The state checks make a second press of the same button do nothing. Logging in only changes the
// state and redraws the frame; the waiting loop in RunLoginWindow notices it and returns.
void RdpLoginWindow::OnButton(RdpButtonField* button) {
    if (button == m_loginButton.get() && m_state != kLoggingIn) {
        m_state = kLoggingIn;
        Update(m_frameX, m_frameY, m_frameWidth, m_frameHeight);
    } else if (button == m_cancelButton.get() && m_state != kDisconnecting) {
        m_state = kDisconnecting;
        m_session->Disconnect(0);
    }
}

void RdpLoginWindow::OnKey(uint32_t key, uint32_t mask, bool down) {
    if (!down || !m_nameField) return;
    const bool caps = (mask & kRdpModCapsLock) != 0;
    // The Caps Lock state is taken from the mask of each key press, so the hint is redrawn only
    // when a press brings a different one.
    if (caps != m_capsLock) {
        m_capsLock = caps;
        UpdateRect(m_capsText->GetRect());
    }
    RdpInputTextField* name = m_nameField.get();
    RdpInputTextField* password = m_passwordField.get();
    RdpInputTextField* focused = name->HasFocus() ? name : password->HasFocus() ? password : nullptr;
    switch (key) {
    // Tab moves to the password only when the name alone has the focus; in every other case it
    // goes to the name.
    case 9: {
        const bool toPassword = name->HasFocus() && !password->HasFocus();
        name->SetFocus(!toPassword);
        password->SetFocus(toPassword);
        UpdateFields();
        return;
    }
    case 27:
        OnButton(m_cancelButton.get());
        return;
    case 13:
        // Enter in the name field moves on while the password is empty. From the password field it
        // logs in even with an empty password.
        if (name->HasFocus() && password->GetText()[0] == 0) {
            name->SetFocus(false);
            password->SetFocus(true);
            UpdateFields();
        } else {
            OnButton(m_loginButton.get());
        }
        return;
    case 37:
    case 39:
        if (focused && focused->MoveCaret(key)) UpdateRect(focused->GetRect());
        return;
    case 8:
        if (focused && focused->DeleteBackward()) UpdateRect(focused->GetRect());
        return;
    case 46:
        // Delete is a step to the right followed by a backspace; if the caret cannot step, nothing
        // is removed.
        if (focused && focused->MoveCaret(39) && focused->DeleteBackward()) UpdateRect(focused->GetRect());
        return;
    default: {
        const uint32_t c = RdpSession::KeyToCharacter(key, mask);
        if (c == 255 || !focused) return;
        if (focused->InsertCharIfFocused(c)) UpdateRect(focused->GetRect());
        return;
    }
    }
}

void RdpLoginWindow::OnMouse(uint16_t flags, uint16_t x, uint16_t y) {
    // Pointer moves (0x0800) and events without one of the three button bits (0x7000) are ignored;
    // 0x8000 tells a press from a release.
    if (!m_nameField || (flags & 0x0800) || !(flags & 0x7000)) return;
    const bool down = (flags & 0x8000) != 0;
    const float px = float(x), py = float(m_height) - float(y);
    for (RdpButtonField* button : {m_cancelButton.get(), m_loginButton.get()}) {
        const int hit = button->HitTest(px, py, down);
        if (hit == 2) {
            OnButton(button);
            if (m_state != kForm) return;
        } else if (hit == 1) {
            const RdpImage& image = button->PressedImage();
            RdpRect r = button->GetRect();
            // The redrawn area has the size of the pressed image, not that of the button's
            // rectangle.
            Update(r.x, r.y, float(image.Width()), float(image.Height()));
        }
    }
    // Two separate statements, so that the password field sees the click even when the name field
    // has already reported a change.
    const bool a = m_nameField->OnMouse(m_canvas, px, py, down);
    const bool b = m_passwordField->OnMouse(m_canvas, px, py, down);
    if (a || b) UpdateFields();
}

void RdpLoginWindow::SetUserName(const char* text) {
    m_userName[0] = 0;
    if (!text) return;
    const char* slash = std::strchr(text, '\\');
    if (!slash) {
        Copy255(m_userName, text);
        return;
    }
    Copy255(m_userName, slash + 1);
    const size_t domainLength = size_t(slash - text);
    if (domainLength < 256) {
        std::memcpy(m_domain, text, std::min<size_t>(domainLength, 255));
        m_domain[std::min<size_t>(domainLength, 255)] = 0;
    }
}

void RdpLoginWindow::SetPassword(const char* text) {
    // The whole buffer is wiped first because a shorter new password would leave the old one's
    // tail behind its terminator. The text must therefore not point into m_password.
    Wipe(m_password, sizeof m_password);
    Copy255(m_password, text);
}

void RdpLoginWindow::SetDomain(const char* text) {
    Copy255(m_domain, text);
}

const char* RdpLoginWindow::GetUserName() {
    if (m_nameField) SetUserName(m_nameField->GetText());
    return m_userName;
}

const char* RdpLoginWindow::GetDomain() {
    if (m_nameField) {
        // SetUserName leaves the domain alone when there is no backslash, so it is emptied first;
        // otherwise a domain the user deleted from the field would come back.
        m_domain[0] = 0;
        SetUserName(m_nameField->GetText());
    }
    return m_domain;
}

const char* RdpLoginWindow::GetPassword() {
    if (m_passwordField) SetPassword(m_passwordField->GetText());
    return m_password;
}

bool RdpSession::IsLoginWindowShown() const {
    return m_login && m_login->GetState() == RdpLoginWindow::kForm;
}

// Input goes to the form while it shows, then to the adapter once logged in. In between there is
// no sink and the result is null.
RdpInputSink* RdpSession::Input() const {
    if (IsLoginWindowShown()) return m_login.get();
    return LoggedIn() ? m_adapterInput : nullptr;
}

// Returns 0 when the login is to be tried, and 1 on cancel, a failed read or a failed setup. The
// window is created once and shown again on later calls.
int RdpSession::RunLoginWindow() {
    if (!m_login) {
        // The client keeps whatever pointer it had until it is given one: the built-in arrow.
        RdpPointerImage arrow;
        if (BuildPointerImage(&arrow, nullptr, 0, 0, 0, 0, false, SupportsLargePointers()) != 0) return 1;
        const int sent = SendPointer(0, arrow);
        FreePointerImage(&arrow);
        if (sent != 0) return 1;
        m_login = std::make_unique<RdpLoginWindow>(this);
        // The domain is set before the user name, so that a domain written inside the user name
        // wins.
        m_login->SetDomain(domain.c_str());
        m_login->SetUserName(userName.c_str());
        m_login->SetPassword(password.c_str());
        // The screen holds its own copy from now on.
        WipePassword();
    }
    if (!m_login->Show(desktopWidth, desktopHeight)) {
        QELCoreLogFn()(34, QEL_LOG_ERROR, -1, "Could not create RDP login window.");
        return 1;
    }
    // Only PDUs that raise m_loginInputs extend the deadline; other traffic does not keep an
    // unattended form open.
    RdpDeadline idle(m_socket, m_limits.loginIdle, "the login screen had no input");
    while (m_login->GetState() == RdpLoginWindow::kForm) {
        const uint32_t inputs = m_loginInputs;
        if (ProcessPdu()) return 1;
        if (m_loginInputs != inputs) idle.Extend();
    }
    return m_login->GetState() == RdpLoginWindow::kLoggingIn ? 0 : 1;
}

// The window object stays, so UserName and Domain still answer from its stored copies.
void RdpSession::CloseLoginWindow() {
    if (!m_login) return;
    m_login->Clear();
    m_login->WipePassword();
}

const char* RdpSession::UserName() {
    return m_login ? m_login->GetUserName() : userName.c_str();
}

const char* RdpSession::Password() {
    return m_login ? m_login->GetPassword() : password.c_str();
}

const char* RdpSession::Domain() {
    return m_login ? m_login->GetDomain() : domain.c_str();
}

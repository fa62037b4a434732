#pragma once

#include <cstdint>
#include <memory>

#include "net/rdp/rdp_canvas.h"
#include "net/rdp/rdp_session.h"
#include "net/rdp/rdp_widgets.h"

// The login screen that the server draws on the client's desktop before a user is accepted: a
// frame image with the name and password fields and two buttons, fed with the client's keys and
// pointer while it shows.
class RdpLoginWindow : public RdpInputSink {
public:
    enum State : uint32_t { kNotShown = 0, kForm = 1, kLoggingIn = 2, kDisconnecting = 3 };

    static constexpr const char* kFrameImage = "LogInFrm.png";

    explicit RdpLoginWindow(RdpSession* session) : m_session(session) {}
    ~RdpLoginWindow() override;

    // Releases widgets, canvas and frame image; state, show count, size and credentials stay.
    void Clear();
    bool Show(uint32_t width, uint32_t height);
    // The whole screen (no rectangle) or the part around a rectangle in canvas coordinates.
    int Update(bool flush = true);
    int Update(float x, float y, float w, float h, bool flush = true);
    int Render();
    void OnButton(RdpButtonField* button);

    void OnKey(uint32_t key, uint32_t mask, bool down) override;
    void OnMouse(uint16_t pointerFlags, uint16_t x, uint16_t y) override;
    // A client's refresh request, in screen coordinates (y downwards).
    void OnRedraw(int32_t left, int32_t top, int32_t right, int32_t bottom) override;

    void SetUserName(const char* text);
    void SetPassword(const char* text);
    void SetDomain(const char* text);
    const char* GetUserName();
    const char* GetPassword();
    const char* GetDomain();
    // Overwrites the password wherever the screen holds it.
    void WipePassword();

    uint32_t GetState() const { return m_state; }
    uint32_t GetHeight() const { return m_height; }
    uint32_t ShowCount() const { return m_showCount; }
    RdpCanvas& Canvas() { return m_canvas; }
    RdpInputTextField* NameField() { return m_nameField.get(); }
    RdpPasswordField* PasswordField() { return m_passwordField.get(); }
    RdpButtonField* LoginButton() { return m_loginButton.get(); }
    RdpButtonField* CancelButton() { return m_cancelButton.get(); }
    float FrameX() const { return m_frameX; }
    float FrameY() const { return m_frameY; }

private:
    void Layout();
    int UpdateRect(const RdpRect& r) { return Update(r.x, r.y, r.width, r.height); }
    void UpdateFields();

    RdpSession* m_session;
    RdpCanvas m_canvas;
    std::unique_ptr<RdpTextField> m_errorText, m_nameLabel, m_passwordLabel, m_capsText;
    std::unique_ptr<RdpInputTextField> m_nameField;
    std::unique_ptr<RdpPasswordField> m_passwordField;
    std::unique_ptr<RdpButtonField> m_cancelButton, m_loginButton;
    RdpImage m_frame;
    uint32_t m_width = 0, m_height = 0;
    uint32_t m_state = kNotShown;
    uint32_t m_showCount = 0;
    float m_frameX = 0, m_frameY = 0, m_frameWidth = 0, m_frameHeight = 0;
    bool m_capsLock = false;
    char m_userName[256] = {};
    char m_domain[256] = {};
    char m_password[256] = {};
};

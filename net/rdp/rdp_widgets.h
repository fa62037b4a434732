#pragma once

#include <cstdint>

#include "net/rdp/rdp_canvas.h"

// The login screen's widgets. Coordinates are the canvas's: origin bottom-left, y upwards.
struct RdpRect {
    float x = 0, y = 0, width = 0, height = 0;
};

class RdpField {
public:
    explicit RdpField(const RdpRect& rect) : m_rect(rect) {}
    virtual ~RdpField() = default;
    RdpRect GetRect() const { return m_rect; }
    virtual bool Draw(RdpCanvas& canvas) = 0;

protected:
    RdpRect m_rect;
};

class RdpTextField : public RdpField {
public:
    static constexpr uint32_t kMaxText = 255;

    RdpTextField(const RdpRect& rect, int fontSize, const char* text, float r, float g, float b);
    bool Draw(RdpCanvas& canvas) override;
    virtual const char* GetText() const { return m_text; }
    // What is drawn: the text itself, or one '*' per character in a password field.
    const char* GetTextShown() const { return m_text; }

protected:
    int m_fontSize;
    float m_red, m_green, m_blue;
    float m_scroll = 0;
    char m_text[kMaxText + 1] = {};
};

class RdpInputTextField : public RdpTextField {
public:
    RdpInputTextField(const RdpRect& rect, int fontSize) : RdpTextField(rect, fontSize, nullptr, 0, 0, 0) {}

    bool Draw(RdpCanvas& canvas) override;
    virtual bool SetText(const char* text);
    // A press focuses the field when it falls inside (edges included) and puts the caret at the
    // nearest character boundary; true when the focus changed or the caret moved.
    bool OnMouse(RdpTextMetrics& metrics, float x, float y, bool down);
    // c is a character (a code point); the texts are UTF-8 and edited by whole characters.
    bool InsertCharIfFocused(uint32_t c) { return m_focus && InsertChar(c); }
    bool MoveCaret(uint32_t key);
    bool HasFocus() const { return m_focus; }
    void SetFocus(bool focus) { m_focus = focus; }
    float GetScroll() const { return m_scroll; }
    int GetCaret() const { return m_caret; }
    bool SetCaret(int caret);
    virtual bool InsertChar(uint32_t c);
    virtual bool DeleteBackward();
    // The width of what is shown of the first n bytes of the text.
    float TextWidth(RdpTextMetrics& metrics, int n) const;

protected:
    bool m_focus = false;
    int m_caret = 0;
};

// Shows one '*' per character; GetText gives the real text.
class RdpPasswordField : public RdpInputTextField {
public:
    using RdpInputTextField::RdpInputTextField;
    ~RdpPasswordField() override;

    const char* GetText() const override { return m_real; }
    bool SetText(const char* text) override;
    bool InsertChar(uint32_t c) override;
    bool DeleteBackward() override;
    // Overwrites the real text.
    void Wipe();

private:
    char m_real[kMaxText + 1] = {};
};

class RdpButtonField : public RdpField {
public:
    // The images are PNG files of the resources directory; one that cannot be loaded stays absent.
    RdpButtonField(const RdpRect& rect, const char* pressedImage, const char* normalImage);
    bool Draw(RdpCanvas& canvas) override;
    // 2 when released on the button after a press on it, 1 when it must be redrawn, else 0. The
    // point must lie strictly inside the pressed image's rectangle.
    int HitTest(float x, float y, bool down);
    bool Pressed() const { return m_pressed; }
    const RdpImage& PressedImage() const { return m_pressedImage; }

private:
    bool m_pressed = false;
    RdpImage m_pressedImage;
    RdpImage m_normalImage;
};

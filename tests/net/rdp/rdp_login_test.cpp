// The login screen's widgets with fixed-width text metrics, and the screen itself on a session
// whose bitmap updates a background reader drains.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "net/rdp/rdp_login.h"
#include "net/rdp/rdp_session.h"
#include "net/rdp/rdp_text.h"
#include "net/rdp/rdp_widgets.h"
#include "rdp_font_cleanup.h"
#include "rdp_pipe.h"

namespace {

// Every character is 10 pixels wide.
struct FixedMetrics : RdpTextMetrics {
    float TextWidth(const char*, uint32_t n, int) override { return 10.0f * float(n); }
};

// One edit of a field: what it returns, and the text and caret after it.
struct EditStep {
    const char* what;
    std::function<bool()> act;
    bool result;
    const char* text;
    int caret;
};

template <size_t N>
void runSteps(RdpInputTextField& f, const EditStep (&steps)[N]) {
    for (const EditStep& s : steps) {
        EXPECT_EQ(s.act(), s.result) << s.what;
        EXPECT_STREQ(f.GetText(), s.text) << s.what;
        EXPECT_EQ(f.GetCaret(), s.caret) << s.what;
    }
}

TEST(RdpWidgets, Editing) {
    FixedMetrics m;
    RdpInputTextField f(RdpRect{100, 50, 170, 19}, 14);
    std::string long300(300, 'x');
    ASSERT_TRUE(f.SetText(long300.c_str()));
    EXPECT_EQ(std::strlen(f.GetText()), 255u);
    EXPECT_EQ(f.GetCaret(), 255);
    f.SetFocus(true);
    EXPECT_FALSE(f.InsertChar('y'));
    EXPECT_FALSE(f.InsertCharIfFocused('y'));
    EXPECT_EQ(std::strlen(f.GetText()), 255u);

    f.SetText("abc");
    const EditStep steps[] = {
        {"left", [&] { return f.MoveCaret(37); }, true, "abc", 2},
        {"insert in the middle", [&] { return f.InsertChar('X'); }, true, "abXc", 3},
        {"backspace", [&] { return f.DeleteBackward(); }, true, "abc", 2},
        {"other key", [&] { return f.MoveCaret(38); }, false, "abc", 2},
        {"caret 0", [&] { return f.SetCaret(0); }, true, "abc", 0},
        {"backspace at 0", [&] { return f.DeleteBackward(); }, false, "abc", 0},
        {"left at 0", [&] { return f.MoveCaret(37); }, false, "abc", 0},
        {"caret beyond the end", [&] { return f.SetCaret(4); }, false, "abc", 0},
        {"negative caret goes to the end", [&] { return f.SetCaret(-1); }, true, "abc", 3},
        {"right at the end", [&] { return f.MoveCaret(39); }, false, "abc", 3},
        {"null text", [&] { return f.SetText(nullptr); }, true, "", 0},
    };
    runSteps(f, steps);

    // Clicks: past the end of the text puts the caret after the last character; between
    // characters at the nearest boundary; outside takes the focus away.
    f.SetText("hello");
    f.SetFocus(false);
    struct Click {
        float x, y;
        bool down;
        bool result, focus;
        int caret;
    } clicks[] = {
        {260, 55, true, true, true, 5}, {116, 55, true, true, true, 1},  {116, 55, false, false, true, 1},
        {100, 50, true, true, true, 0}, {300, 55, true, true, false, 0},
    };
    for (const Click& c : clicks) {
        EXPECT_EQ(f.OnMouse(m, c.x, c.y, c.down), c.result) << c.x;
        EXPECT_EQ(f.HasFocus(), c.focus) << c.x;
        if (c.focus) {
            EXPECT_EQ(f.GetCaret(), c.caret) << c.x;
        }
    }
}

TEST(RdpWidgets, PasswordMasks) {
    RdpPasswordField p(RdpRect{0, 0, 170, 19}, 14);
    p.SetText("abc");
    EXPECT_STREQ(p.GetTextShown(), "***");
    EXPECT_STREQ(p.GetText(), "abc");
    EXPECT_EQ(p.GetCaret(), 3);
    EXPECT_TRUE(p.DeleteBackward());
    EXPECT_STREQ(p.GetTextShown(), "**");
    EXPECT_STREQ(p.GetText(), "ab");
    p.SetCaret(1);
    EXPECT_TRUE(p.InsertChar('Z'));
    EXPECT_STREQ(p.GetText(), "aZb");
    EXPECT_STREQ(p.GetTextShown(), "***");
    p.Wipe();
    EXPECT_STREQ(p.GetText(), "");
}

// Every character, not every byte, is 10 pixels wide; ill-formed text measures -1 per byte.
struct CharacterMetrics : RdpTextMetrics {
    float TextWidth(const char* text, uint32_t n, int) override {
        if (!RdpUtf8Valid(text, n)) return -1.0f * float(n);
        float w = 0;
        for (uint32_t i = 0; i < n; ++i)
            if ((uint8_t(text[i]) & 0xC0) != 0x80) w += 10;
        return w;
    }
};

// Texts are UTF-8 and edited by whole characters: the caret never stops inside one, and what
// is measured is always whole characters.
TEST(RdpWidgets, EditingByCharacters) {
    CharacterMetrics m;
    RdpInputTextField f(RdpRect{100, 50, 170, 19}, 14);
    f.SetText("Jos\xC3\xA9");
    const EditStep steps[] = {
        {"left over the two bytes", [&] { return f.MoveCaret(37); }, true, "Jos\xC3\xA9", 3},
        {"width before it", [&] { return f.TextWidth(m, f.GetCaret()) == 30; }, true, "Jos\xC3\xA9", 3},
        {"right over them", [&] { return f.MoveCaret(39); }, true, "Jos\xC3\xA9", 5},
        {"caret inside a character", [&] { return f.SetCaret(4); }, false, "Jos\xC3\xA9", 5},
        {"backspace takes the whole character", [&] { return f.DeleteBackward(); }, true, "Jos", 3},
        {"a Latin-1 key's character", [&] { return f.InsertChar(0xE9); }, true, "Jos\xC3\xA9", 5},
        {"three bytes", [&] { return f.InsertChar(0x20AC); }, true, "Jos\xC3\xA9\xE2\x82\xAC", 8},
        {"no surrogate", [&] { return f.InsertChar(0xD800); }, false, "Jos\xC3\xA9\xE2\x82\xAC", 8},
        {"home", [&] { return f.SetCaret(0); }, true, "Jos\xC3\xA9\xE2\x82\xAC", 0},
        {"a click after the second character", [&] { return f.OnMouse(m, 100 + 5 + 22, 55, true); }, true,
         "Jos\xC3\xA9\xE2\x82\xAC", 2},
        {"a click past the end", [&] { return f.OnMouse(m, 260, 55, true); }, true, "Jos\xC3\xA9\xE2\x82\xAC",
         8},
        {"width of all", [&] { return f.TextWidth(m, f.GetCaret()) == 50; }, true, "Jos\xC3\xA9\xE2\x82\xAC",
         8},
        {"ill-formed bytes become '?'", [&] { return f.SetText("Jos\xC3"); }, true, "Jos?", 4},
        {"an overlong form too", [&] { return f.SetText("a\xC0\xAF"); }, true, "a??", 3},
    };
    runSteps(f, steps);
    // The limit cuts between characters.
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += "\xC3\xA9";
    f.SetText(many.c_str());
    EXPECT_EQ(std::strlen(f.GetText()), 254u);
    EXPECT_TRUE(RdpUtf8Valid(f.GetText(), 254));
    f.SetFocus(true);
    EXPECT_FALSE(f.InsertChar(0xE9)) << "two more bytes do not fit";
    EXPECT_TRUE(f.InsertChar('x'));

    // The password field shows one '*' a character and measures those.
    RdpPasswordField p(RdpRect{0, 0, 170, 19}, 14);
    p.SetText("\xC3\xA9t\xC3\xA9");
    EXPECT_STREQ(p.GetTextShown(), "***");
    EXPECT_EQ(p.TextWidth(m, p.GetCaret()), 30);
    EXPECT_TRUE(p.MoveCaret(37));
    EXPECT_EQ(p.GetCaret(), 3);
    EXPECT_TRUE(p.DeleteBackward());
    EXPECT_STREQ(p.GetText(), "\xC3\xA9\xC3\xA9");
    EXPECT_STREQ(p.GetTextShown(), "**");
    EXPECT_EQ(p.TextWidth(m, p.GetCaret()), 10);
}

// Ill-formed text never reaches the drawing library, and a context that failed is replaced: the
// canvas goes on drawing.
TEST(RdpWidgets, CanvasKeepsDrawing) {
    RdpCanvas canvas;
    ASSERT_TRUE(canvas.Init(32, 32));
    canvas.Text("Jos\xC3", 2, 10, 14, 0, 0, 0);
    EXPECT_EQ(canvas.TextWidth("Jos\xC3\xA9", 4, 14), 0.0f);
    EXPECT_GT(canvas.TextWidth("Jos\xC3\xA9", 5, 14), 0.0f);
    canvas.Fill(0, 0, 32, 32, 1, 0, 0);
    const uint8_t* px = canvas.Pixels().Row(16) + 16 * 4;
    EXPECT_EQ(uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0], 0xFF0000u);
}

// While freed pixels are kept, canvases of the same size take over the memory of those freed
// before (at most kMaxKept of them), and each starts as white as a new one; other sizes get
// memory of their own.
TEST(RdpWidgets, CanvasKeepsFreedPixels) {
    auto white = [](RdpCanvas& c) {
        const RdpPixels p = c.Pixels();
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x) {
                const uint8_t* px = p.Row(y) + x * 4;
                if (px[0] != 255 || px[1] != 255 || px[2] != 255) return false;
            }
        return true;
    };
    RdpCanvas::KeepFreedPixels(true);
    std::vector<const uint8_t*> freed;
    {
        RdpCanvas drawn[RdpCanvas::kMaxKept + 1];
        for (RdpCanvas& c : drawn) {
            ASSERT_TRUE(c.Init(40, 30));
            c.Fill(0, 0, 40, 30, 1, 0, 0);
            c.Text("kept", 2, 10, 14, 0, 0, 1);
            freed.push_back(c.Pixels().data);
        }
    }
    // An array's elements are destroyed last first: the first one found no room and was released.
    freed.erase(freed.begin());
    RdpCanvas other;
    ASSERT_TRUE(other.Init(30, 41));
    EXPECT_TRUE(white(other));
    std::vector<const uint8_t*> reused;
    {
        RdpCanvas again[RdpCanvas::kMaxKept];
        for (RdpCanvas& c : again) {
            ASSERT_TRUE(c.Init(40, 30));
            EXPECT_TRUE(white(c));
            reused.push_back(c.Pixels().data);
        }
    }
    std::sort(freed.begin(), freed.end());
    std::sort(reused.begin(), reused.end());
    EXPECT_EQ(reused, freed);
    // Off again: what was kept is released, and canvases are made as before.
    RdpCanvas::KeepFreedPixels(false);
    RdpCanvas fresh;
    ASSERT_TRUE(fresh.Init(40, 30));
    EXPECT_TRUE(white(fresh));
}

// The images' files are decoded once per process: images loaded at once on two threads, and one
// loaded after the file is gone, draw the same pixels. A file that could not be read is tried
// again on the next load.
TEST(RdpWidgets, ImagesDecodedOnce) {
    const char* res = std::getenv("QEL_LIBRARY_RES");
    ASSERT_TRUE(res) << "QEL_LIBRARY_RES must hold the login images";
    const std::string saved = res;
    char dir[] = "/tmp/rdp-images-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string copy = std::string(dir) + "/" + RdpLoginWindow::kFrameImage;
    auto copyFile = [&] {
        std::ifstream in(saved + "/" + RdpLoginWindow::kFrameImage, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        return bool(in) && bool(out);
    };
    setenv("QEL_LIBRARY_RES", dir, 1);

    RdpImage missing;
    EXPECT_FALSE(missing.Load(RdpLoginWindow::kFrameImage));
    ASSERT_TRUE(copyFile());
    RdpImage a, b;
    bool loadedA = false, loadedB = false;
    std::thread other([&] { loadedA = a.Load(RdpLoginWindow::kFrameImage); });
    loadedB = b.Load(RdpLoginWindow::kFrameImage);
    other.join();
    std::remove(copy.c_str());
    RdpImage c;
    const bool loadedC = c.Load(RdpLoginWindow::kFrameImage);
    setenv("QEL_LIBRARY_RES", saved.c_str(), 1);
    rmdir(dir);
    ASSERT_TRUE(loadedA && loadedB && loadedC);

    // Each drawn on a screen of its own.
    auto draw = [](const RdpImage& image, RdpCanvas& canvas) {
        EXPECT_TRUE(canvas.Init(image.Width(), image.Height()));
        canvas.Fill(0, 0, float(image.Width()), float(image.Height()), 0.25f, 0.41f, 0.66f);
        canvas.Image(image, 0, 0);
    };
    RdpCanvas ca, cb, cc;
    draw(a, ca), draw(b, cb), draw(c, cc);
    ASSERT_GT(a.Width(), 0);
    EXPECT_EQ(b.Width(), a.Width());
    EXPECT_EQ(c.Height(), a.Height());
    bool differs = false;
    for (int y = 0; y < a.Height(); ++y) {
        const uint8_t* ra = ca.Pixels().Row(uint32_t(y));
        differs |= std::memcmp(ra, cb.Pixels().Row(uint32_t(y)), size_t(a.Width()) * 4) != 0;
        differs |= std::memcmp(ra, cc.Pixels().Row(uint32_t(y)), size_t(a.Width()) * 4) != 0;
    }
    EXPECT_FALSE(differs);
}

TEST(RdpWidgets, ButtonClicks) {
    // The images come from the staged resources (38 x 48).
    RdpButtonField b(RdpRect{10, 20, 1, 1}, "LogInBtn1.png", "LogInBtn0.png");
    ASSERT_TRUE(b.PressedImage().Loaded()) << "QEL_LIBRARY_RES must hold the login images";
    struct Case {
        const char* what;
        std::vector<std::pair<float, bool>> events; // x inside or not, down
        std::vector<int> results;
    } cases[] = {
        {"press and release on it", {{30, true}, {30, false}}, {1, 2}},
        {"press on it, release outside", {{30, true}, {100, false}}, {1, 1}},
        {"edges are outside", {{10, true}, {48, true}}, {0, 0}},
        {"press outside, release on it", {{100, true}, {30, false}}, {0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<int> got;
        for (const auto& [x, down] : c.events)
            got.push_back(b.HitTest(x, 40, down));
        b.HitTest(0, 0, false);
        EXPECT_EQ(got, c.results) << c.what;
    }
    RdpButtonField missing(RdpRect{10, 20, 38, 48}, "NoSuchImage.png", "NoSuchImage.png");
    EXPECT_EQ(missing.HitTest(30, 40, true), 0);
    RdpCanvas canvas;
    ASSERT_TRUE(canvas.Init(64, 64));
    EXPECT_FALSE(missing.Draw(canvas));
}

// A session on a socket pair whose client side is read and thrown away, so that bitmap updates
// never block; counts the bitmap bands and pointer PDUs that arrive.
struct LoginFixture : ::testing::Test {
    rdptest::Pipe pipe;
    RdpSession session;
    std::thread drain;
    std::atomic<int> packets{0};
    std::atomic<bool> stop{false};

    void SetUp() override {
        ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
        session.userId = 1;
        session.userChannelId = 1002;
        session.shareId = 0x103EA;
        session.colorDepth = 16;
        session.desktopWidth = 1024;
        session.desktopHeight = 768;
        drain = std::thread([this] {
            while (!stop) {
                if (pipe.readPacket().empty()) continue;
                ++packets;
            }
        });
    }
    void TearDown() override {
        stop = true;
        // The drain's read ends at once on the end of stream.
        pipe.server.shutdown();
        drain.join();
    }
    // The background (0.25, 0.41, 0.66), within the rounding of the drawing library.
    static bool Background(uint32_t c) {
        auto near = [](uint32_t v, uint32_t want) { return v + 1 >= want && v <= want + 1; };
        return near(c >> 16, 64) && near((c >> 8) & 0xFF, 105) && near(c & 0xFF, 168);
    }
    // The pixel at (x, y) from the top-left of the screen as 0xRRGGBB.
    static uint32_t At(RdpCanvas& c, int x, int y) {
        RdpPixels p = c.Pixels();
        const uint8_t* px = p.Row(uint32_t(y)) + size_t(x) * 4;
        return uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0];
    }
};

TEST_F(LoginFixture, FormTypingAndLogin) {
    RdpLoginWindow w(&session);
    w.SetUserName("HOME\\alice");
    ASSERT_TRUE(w.Show(1024, 768));
    EXPECT_EQ(w.GetState(), RdpLoginWindow::kForm);
    EXPECT_STREQ(w.NameField()->GetText(), "HOME\\alice");
    EXPECT_TRUE(w.NameField()->HasFocus());
    // Background in the corners, the frame centred (480 x 270).
    EXPECT_TRUE(Background(At(w.Canvas(), 0, 0)));
    EXPECT_TRUE(Background(At(w.Canvas(), 1023, 767)));
    EXPECT_EQ(w.FrameX(), 272);
    EXPECT_EQ(w.FrameY(), 249);
    EXPECT_FALSE(Background(At(w.Canvas(), 272 + 240, 249 + 135)));
    EXPECT_TRUE(Background(At(w.Canvas(), 271, 249 + 135)));
    // The name field's box is white inside (canvas y 365..384 is screen rows 384..403).
    EXPECT_EQ(
        At(w.Canvas(), int(w.NameField()->GetRect().x) + 150, 768 - int(w.NameField()->GetRect().y) - 3),
        0xFFFFFFu);

    // Return with an empty password moves to the password field; typed keys land there with
    // shift and caps; Backspace deletes; Return logs in.
    w.OnKey(13, 0, true);
    EXPECT_TRUE(w.PasswordField()->HasFocus());
    EXPECT_FALSE(w.NameField()->HasFocus());
    for (uint32_t key : {0x50u, 0x57u, 0x31u})
        w.OnKey(key, 0, true);
    w.OnKey(0x31, 0x08, true); // '!'
    w.OnKey(0x41, 0x01, true); // caps lock: 'A'
    w.OnKey(0x41, 0x01, false);
    w.OnKey(8, 0x01, true);
    w.OnKey(0x42, 0x00, true);
    EXPECT_STREQ(w.PasswordField()->GetText(), "pw1!b");
    EXPECT_STREQ(w.PasswordField()->GetTextShown(), "*****");
    w.OnKey(13, 0, true);
    EXPECT_EQ(w.GetState(), RdpLoginWindow::kLoggingIn);
    EXPECT_STREQ(w.GetUserName(), "alice");
    EXPECT_STREQ(w.GetDomain(), "HOME");
    EXPECT_STREQ(w.GetPassword(), "pw1!b");

    // A rejected logon: the form comes back with the error text and an empty password.
    ASSERT_TRUE(w.Show(1024, 768));
    EXPECT_EQ(w.GetState(), RdpLoginWindow::kForm);
    EXPECT_EQ(w.ShowCount(), 2u);
    EXPECT_STREQ(w.PasswordField()->GetText(), "");
    bool red = false;
    const int ey = 768 - int(w.FrameY() + 116 - 75) - 8;
    for (int x = 0; x < 200; ++x) {
        uint32_t c = At(w.Canvas(), int(w.FrameX() + 112 + 70) + x, ey);
        red = red || ((c >> 16) > 0x90 && (c & 0xFFFF) < 0x6060);
    }
    EXPECT_TRUE(red) << "the error text is drawn in red";
    w.WipePassword();
    EXPECT_STREQ(w.GetPassword(), "");
}

TEST_F(LoginFixture, CredentialsAndRefresh) {
    struct Case {
        const char* text;
        const char* user;
        const char* domain;
    } names[] = {{"bob", "bob", ""}, {"D\\u\\v", "u\\v", "D"}, {"\\x", "x", ""}};
    for (const Case& c : names) {
        RdpLoginWindow w(&session);
        w.SetUserName(c.text);
        ASSERT_TRUE(w.Show(1024, 768));
        EXPECT_STREQ(w.GetUserName(), c.user) << c.text;
        EXPECT_STREQ(w.GetDomain(), c.domain) << c.text;
    }
    // Complete credentials skip the form.
    RdpLoginWindow w(&session);
    w.SetUserName("carol");
    w.SetPassword("secret");
    ASSERT_TRUE(w.Show(1024, 768));
    EXPECT_EQ(w.GetState(), RdpLoginWindow::kLoggingIn);
    // A refresh of width 0 sends nothing; a real one sends and flushes.
    session.sender().Flush();
    EXPECT_EQ(w.Update(10, 10, 0, 10), 0);
    EXPECT_EQ(session.sender().Pending(), 0u);
    EXPECT_EQ(w.Update(2000, 10, 10, 10), 0);
    EXPECT_EQ(session.sender().Pending(), 0u);
    // Without the frame image the screen cannot be made.
    const char* res = std::getenv("QEL_LIBRARY_RES");
    std::string saved = res ? res : "";
    setenv("QEL_LIBRARY_RES", "/nonexistent", 1);
    RdpLoginWindow broken(&session);
    EXPECT_FALSE(broken.Show(1024, 768));
    setenv("QEL_LIBRARY_RES", saved.c_str(), 1);
}

TEST_F(LoginFixture, PointerDragsAndButtons) {
    RdpLoginWindow w(&session);
    ASSERT_TRUE(w.Show(1024, 768));
    RdpRect login = w.LoginButton()->GetRect();
    const uint16_t bx = uint16_t(login.x + 19), by = uint16_t(768 - (login.y + 24));
    // A drag (move flag set) changes nothing; neither does a move without buttons.
    w.OnMouse(0x0800 | 0x1000 | 0x8000, bx, by);
    w.OnMouse(0x0000, bx, by);
    EXPECT_FALSE(w.LoginButton()->Pressed());
    w.OnMouse(0x1000 | 0x8000, bx, by);
    EXPECT_TRUE(w.LoginButton()->Pressed());
    w.OnMouse(0x1000, bx, by);
    EXPECT_EQ(w.GetState(), RdpLoginWindow::kLoggingIn);

    // Escape cancels: the session says goodbye to the client.
    RdpLoginWindow c(&session);
    ASSERT_TRUE(c.Show(1024, 768));
    c.OnKey(27, 0, true);
    EXPECT_EQ(c.GetState(), RdpLoginWindow::kDisconnecting);
}

} // namespace

// An update of a part draws only around that part, and there exactly what drawing the whole screen
// gives: a screen whose canvas was painted over and then updated in a part matches, inside the
// part, one drawn whole. The odd size puts the frame half a pixel off the grid.
TEST_F(LoginFixture, PartialUpdatesDrawWhatTheWholeScreenShows) {
    const uint32_t width = 1023, height = 767;
    RdpLoginWindow part(&session), whole(&session);
    ASSERT_TRUE(part.Show(width, height));
    ASSERT_TRUE(whole.Show(width, height));
    for (RdpLoginWindow* w : {&part, &whole}) {
        w->NameField()->SetText("HOME\\J\xC3\xB6rg");
        w->PasswordField()->SetText("secret");
    }
    ASSERT_EQ(whole.Update(), 0);
    const RdpRect name = whole.NameField()->GetRect(), login = whole.LoginButton()->GetRect();
    const struct {
        const char* what;
        float x, y, w, h;
    } cases[] = {
        {"the name field", name.x, name.y, name.width, name.height},
        {"the login button", login.x, login.y, login.width, login.height},
        {"across the frame's left edge", whole.FrameX() - 3.5f, whole.FrameY() + 20.25f, 9.5f, 13},
        {"the bottom-left corner", 0, 0, 5, 5},
        {"over the top-right corner", float(width) - 3, float(height) - 2, 40, 40},
    };
    for (const auto& c : cases) {
        part.Canvas().Fill(0, 0, width, height, 1, 0, 0);
        ASSERT_EQ(part.Update(c.x, c.y, c.w, c.h), 0) << c.what;
        int mismatches = 0;
        const int x0 = std::max(0, int(c.x)), x1 = std::min(int(width), int(std::ceil(c.x + c.w)));
        const int y0 = std::max(0, int(c.y)), y1 = std::min(int(height), int(std::ceil(c.y + c.h)));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const int row = int(height) - 1 - y;
                mismatches += At(part.Canvas(), x, row) != At(whole.Canvas(), x, row);
            }
        EXPECT_EQ(mismatches, 0) << c.what;
    }
}

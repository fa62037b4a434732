// The world record and the session option records built from options, compared byte for byte
// with records written out by hand, and the world saved back into the options.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/core/object.h"
#include "client/core/option_set.h"
#include "client/core/session_records.h"

using qelc::Object;
using qelc::QELCBaseOptionSet;

namespace {

// Two screens side by side: 1280x1024 and 1920x1080 to its right.
const qelc::Monitors kScreens{{0, 0, 1280, 1024}, {1280, 0, 3200, 1080}};

// "00 ff 01 20 ..." to bytes; spaces and '|' only separate.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    // Digits are gathered first and paired afterwards, so separators may stand anywhere and groups
    // may hold more than one byte: "0004 0003" gives 00 04 00 03. A last digit without a partner
    // is dropped.
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Comparing this text instead of the byte vectors makes a failed check print both records as hex.
// Each byte takes three characters and snprintf adds a zero, which fills the four-byte buffer
// exactly.
std::string Dump(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x ", v);
        out += b;
    }
    return out;
}

// Lays the record out as the expected strings do: 4 bytes of flags, then two rects of four 16-bit
// edges, 4 + 2 * 8 = 20 bytes, with the second rect starting at 12. An edge is cut to its low 16
// bits, so a negative one would show as its two's complement, -300 as d4 fe.
std::vector<uint8_t> WorldBytes(const _HQEL_WORLD& w) {
    std::vector<uint8_t> out(20);
    qel_wire::PutU32(out.data(), w.flags);
    const _QEL_RECT* rects[] = {&w.rect, &w.rect2};
    for (int i = 0; i < 2; ++i) {
        qel_wire::PutU16(out.data() + 4 + 8 * i, uint16_t(rects[i]->left));
        qel_wire::PutU16(out.data() + 6 + 8 * i, uint16_t(rects[i]->top));
        qel_wire::PutU16(out.data() + 8 + 8 * i, uint16_t(rects[i]->right));
        qel_wire::PutU16(out.data() + 10 + 8 * i, uint16_t(rects[i]->bottom));
    }
    return out;
}

// A display mode as the options hold it under "screen", "current": integers for size and depth, a
// real for the rate. In the records the rate is an eight-byte double, low byte first, so 60 ends
// in 4e 40 and 30 in 3e 40.
qelc::Ref Mode(int width, int height, int bpp, double rate) {
    auto mode = Object::dictionary();
    mode->set("width", Object::integer(width));
    mode->set("height", Object::integer(height));
    mode->set("bpp", Object::integer(bpp));
    mode->set("rrate", Object::real(rate));
    return mode;
}

using Fill = std::function<void(QELCBaseOptionSet&)>;

// Numbers in the expected bytes are low byte first. 44 40 00 00 is 0x4044, the flags that options
// without any world setting give; the other flag words here are that value with bits added or
// removed. Both rects are expected to be the same in every case.
TEST(SessionRecords, WorldFromOptions) {
    struct Case {
        const char* what;
        Fill setup;
        int brandId;
        const char* expected; // flags | rect | rect2
    };
    // The first case reads as left 0, top 1, right 0x500 = 1280, bottom 1: the whole width of the
    // first screen, which the loop below passes in as the window's screen.
    const Case cases[] = {
        {"no world section: a strip along the top of the window's screen", [](QELCBaseOptionSet&) {}, 0,
         "44 40 00 00 | 00 00 01 00 00 05 01 00 | 00 00 01 00 00 05 01 00"},
        {"brand 1 ignores topmenu and toptask and always has regmenu; a section without a rect",
         [](QELCBaseOptionSet& o) {
             // Any key in the section is enough to replace the default strip with a zero rect.
             // Neither of these two values reaches the flags: 0x4c differs from the default 0x44
             // only by 0x8, which is regmenu.
             o.setBool(true, "world", "topmenu");
             o.setBool(true, "world", "toptask");
         },
         1, "4c 40 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00"},
        {"stored rect of width 0 without a sync mode keeps width 0",
         [](QELCBaseOptionSet& o) {
             // Without a width the right edge equals the left one, 100 (64 00), while the bottom
             // is 50 + 300 = 350 (5e 01). The flags go from 0x4044 to 0x40146: 0x4000 is lost, and
             // 0x2, 0x100 and 0x40000 are gained.
             o.setInteger(100, "world", "left");
             o.setInteger(50, "world", "top");
             o.setInteger(300, "world", "height");
             o.setBool(true, "world", "fscreen");
             o.setBool(true, "world", "noscale");
             o.setBool(true, "world", "nodragf");
             o.setBool(false, "world", "grayout");
         },
         0, "46 01 04 00 | 64 00 32 00 64 00 5e 01 | 64 00 32 00 64 00 5e 01"},
        {"width 0 with sync mode 0 takes the nearest screen's size and is moved onto it",
         [](QELCBaseOptionSet& o) {
             // The point (1300, 10) lies on the second screen, so the size becomes 1920x1080.
             // Placed there the rect would end at 3220, 1090, past the screen's 3200, 1080, so it
             // is moved to start at 1280, 0 and then covers the screen exactly.
             o.setInteger(1300, "world", "left");
             o.setInteger(10, "world", "top");
             o.setInteger(0, "screen", "syncmode");
         },
         0, "44 40 00 00 | 00 05 00 00 80 0c 38 04 | 00 05 00 00 80 0c 38 04"},
        {"width 0 with a chosen mode takes the mode's size",
         [](QELCBaseOptionSet& o) {
             // The mode supplies both missing sizes: 100 + 1024 = 1124 (64 04) and 50 + 768 = 818
             // (32 03). The result fits on the first screen, so it is not moved.
             o.setInteger(100, "world", "left");
             o.setInteger(50, "world", "top");
             o.setInteger(2, "screen", "syncmode");
             o.setValue(Mode(1024, 768, 32, 60), "screen", "current");
         },
         0, "44 40 00 00 | 64 00 32 00 64 04 32 03 | 64 00 32 00 64 04 32 03"},
        {"a rect out on the left comes in on that side",
         [](QELCBaseOptionSet& o) {
             // The rect spans -300 to 100 horizontally. It is shifted right by 300 and keeps its
             // width, giving 0 to 400 (90 01); the vertical edges 100 and 400 already fit and
             // stay.
             o.setInteger(-300, "world", "left");
             o.setInteger(100, "world", "top");
             o.setInteger(400, "world", "width");
             o.setInteger(300, "world", "height");
         },
         0, "44 40 00 00 | 00 00 64 00 90 01 90 01 | 00 00 64 00 90 01 90 01"},
        {"a rect larger than its screen is aligned to its top left",
         [](QELCBaseOptionSet& o) {
             // Moving onto a screen never shrinks the rect. It starts at the second screen's
             // corner 1280, 0 and keeps its 2000x1200, so it ends at 3280 (d0 0c), 1200 (b0 04),
             // beyond the screen's right and bottom edges.
             o.setInteger(1500, "world", "left");
             o.setInteger(100, "world", "top");
             o.setInteger(2000, "world", "width");
             o.setInteger(1200, "world", "height");
         },
         0, "44 40 00 00 | 00 05 00 00 d0 0c b0 04 | 00 05 00 00 d0 0c b0 04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QELCBaseOptionSet options;
        c.setup(options);
        // The record starts with all flag bits set and eight different edges, so a field that
        // loadWorld failed to write would show up in the comparison.
        _HQEL_WORLD world{0xFFFFFFFF, {1, 2, 3, 4}, {5, 6, 7, 8}};
        ASSERT_TRUE(qelc::loadWorld(options, kScreens, kScreens.front(), c.brandId, &world));
        EXPECT_EQ(Dump(WorldBytes(world)), Dump(Hex(c.expected)));
    }
    QELCBaseOptionSet options;
    // A null record is the failing input here. Missing screens are not an error: the call after it
    // still succeeds and fills in the default flags, with nothing to place the strip on.
    EXPECT_FALSE(qelc::loadWorld(options, kScreens, std::nullopt, 0, nullptr));
    _HQEL_WORLD world{};
    ASSERT_TRUE(qelc::loadWorld(options, {}, std::nullopt, 0, &world));
    EXPECT_EQ(Dump(WorldBytes(world)), Dump(Hex("44 40 00 00" + std::string(32, '0'))))
        << "without screens the rect stays zero";
}

TEST(SessionRecords, WorldSavedBack) {
    QELCBaseOptionSet options;
    options.setInteger(100, "world", "left");
    options.setInteger(50, "world", "top");
    options.setInteger(800, "world", "width");
    options.setInteger(600, "world", "height");
    options.setBool(true, "world", "noscale");

    // Only the position: the stored window moves with the world to the second screen.
    const _HQEL_WORLD onSecond{0, {1400, 100, 2200, 700}, {1400, 100, 2200, 700}};
    // With true as the last argument the world's own position is not copied. The stored window
    // keeps its place relative to its screen: 100 on the first screen becomes 1280 + 100 = 1380 on
    // the second, and the top stays 50 because both screens start at 0. Repeating the call must
    // not add the 1280 again.
    ASSERT_TRUE(qelc::saveWorld(options, kScreens, &onSecond, true));
    EXPECT_EQ(options.integerForSection("world", "left"), 1380);
    EXPECT_EQ(options.integerForSection("world", "top"), 50);
    EXPECT_EQ(options.integerForSection("world", "width"), 800);
    // The same screen again: the same position.
    ASSERT_TRUE(qelc::saveWorld(options, kScreens, &onSecond, true));
    EXPECT_EQ(options.integerForSection("world", "left"), 1380);

    // With false as the last argument the flags and the whole rect are written back. The three
    // bits set here belong to the three options expected to be true below, and the size comes from
    // the edges: 810 - 10 = 800 and 620 - 20 = 600.
    const _HQEL_WORLD whole{0x2 | 0x10 | 0x2000, {10, 20, 810, 620}, {10, 20, 810, 620}};
    ASSERT_TRUE(qelc::saveWorld(options, kScreens, &whole, false));
    const struct {
        const char* param;
        bool value;
    } bools[] = {{"fscreen", true},  {"topmenu", true},  {"trckout", true}, {"proport", false},
                 {"grayout", false}, {"regmenu", false}, {"toptask", false}};
    // The third argument is the opposite of the wanted value, so an answer that merely echoes it
    // fails the check.
    for (const auto& b : bools)
        EXPECT_EQ(options.boolForSection("world", b.param, !b.value), b.value) << b.param;
    // The option was set to true at the start and must survive a save whose flags say nothing of
    // it.
    EXPECT_TRUE(options.boolForSection("world", "noscale")) << "noscale is not written back";
    EXPECT_EQ(options.integerForSection("world", "left"), 10);
    EXPECT_EQ(options.integerForSection("world", "top"), 20);
    EXPECT_EQ(options.integerForSection("world", "width"), 800);
    EXPECT_EQ(options.integerForSection("world", "height"), 600);
    EXPECT_FALSE(qelc::saveWorld(options, kScreens, nullptr, false));
}

// fillSysOpts changes a record that already holds the peer's values, so each case starts by
// decoding one. The 24 bytes are the mode word, the flags, width, height, depth and one more
// 16-bit value, then the rate as a double. The preset's display mode is therefore 1024x768 at
// depth 16 and rate 30.
TEST(SessionRecords, SystemOptions) {
    // The peer's preset: mode 0x2001ff00, flags 6, a display mode of its own.
    const char* preset = "00 ff 01 20 | 06 00 00 00 | 00 04 00 03 10 00 00 00 | 00 00 00 00 00 00 3e 40";
    struct Case {
        const char* what;
        Fill setup;
        const char* before;
        const _HQEL_WORLD* world;
        const qelc::Monitors* screens;
        const char* expected;
    };
    // Its corner (1300, 10) is on the second screen, so the local-size case expects 1920x1080 (80
    // 07 38 04) with depth and rate 0. With an empty screen list the same setting leaves the size
    // 0 and flag 0x1 unset.
    static const _HQEL_WORLD onSecond{0, {1300, 10, 1500, 200}, {1300, 10, 1500, 200}};
    static const qelc::Monitors none;
    const Case cases[] = {
        {"a chosen mode of 800x600",
         [](QELCBaseOptionSet& o) {
             // The preset's flags 6 become 0x1f. Bit 0x1 marks a valid display mode: compare the
             // next case, where a width of 600 is still written to the record but the flags are
             // only 0x1e.
             o.setInteger(2, "screen", "syncmode");
             o.setValue(Mode(800, 600, 32, 60), "screen", "current");
         },
         preset, nullptr, &kScreens,
         "00 ff 01 20 | 1f 00 00 00 | 20 03 58 02 20 00 03 00 | 00 00 00 00 00 00 4e 40"},
        {"a chosen mode narrower than 640 is not valid",
         [](QELCBaseOptionSet& o) {
             o.setInteger(2, "screen", "syncmode");
             o.setValue(Mode(600, 600, 32, 60), "screen", "current");
         },
         preset, nullptr, &kScreens,
         "00 ff 01 20 | 1e 00 00 00 | 58 02 58 02 20 00 03 00 | 00 00 00 00 00 00 4e 40"},
        {"no mode change keeps the display; no aggressive mode; a stored mode word",
         [](QELCBaseOptionSet& o) {
             // Switching this off removes 0x8, so the flags are 0x16 instead of 0x1e. The display
             // part keeps the peer's values because no sync mode is set, and the stored mode word
             // replaces the preset's, low byte first.
             o.setBool(false, "world", "aggressivemode");
             o.setInteger(0x11223344, "screen", "simode");
         },
         preset, nullptr, &kScreens,
         "44 33 22 11 | 16 00 00 00 | 00 04 00 03 10 00 00 00 | 00 00 00 00 00 00 3e 40"},
        {"a mode word ending in 1 forces the default",
         [](QELCBaseOptionSet& o) { o.setInteger(0x11223344, "screen", "simode"); },
         "01 00 00 00 | 00 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00", nullptr, &kScreens,
         "00 ff 01 20 | 1e 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00"},
        {"the local size of the screen under the session's world",
         [](QELCBaseOptionSet& o) { o.setInteger(0, "screen", "syncmode"); }, preset, &onSecond, &kScreens,
         "00 ff 01 20 | 1f 00 00 00 | 80 07 38 04 00 00 03 00 | 00 00 00 00 00 00 00 00"},
        {"the local size without a screen at the point gives no mode",
         [](QELCBaseOptionSet& o) { o.setInteger(0, "screen", "syncmode"); }, preset, nullptr, &none,
         "00 ff 01 20 | 1e 00 00 00 | 00 00 00 00 00 00 03 00 | 00 00 00 00 00 00 00 00"},
    };
    // The order matters: the peer's bytes are decoded first, then the options are laid over them.
    // That is how the case with mode word 1 can show that the peer's word wins over a stored
    // 0x11223344: the result is the default 0x2001ff00. Its flags start at 0 and end as 0x1e, so
    // 0x2 and 0x4 do not depend on the peer having sent them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QELCBaseOptionSet options;
        c.setup(options);
        const std::vector<uint8_t> before = Hex(c.before);
        _HQEL_SYSOPTS record;
        ASSERT_TRUE(record.Decode(before.data(), uint32_t(before.size())));
        ASSERT_TRUE(qelc::fillSysOpts(options, *c.screens, c.world, &record));
        std::vector<uint8_t> out(_HQEL_SYSOPTS::SIZE);
        record.Encode(out.data());
        EXPECT_EQ(Dump(out), Dump(Hex(c.expected)));
    }
}

TEST(SessionRecords, SoundAndPrintOptions) {
    struct Case {
        const char* what;
        bool sound, print;
        const char* sound0;
        const char* sound1;
        const char* print0;
        const char* print1;
    };
    // When sound is wanted the third number goes from 5 to 7 and the fourth is replaced, while the
    // first two stay the peer's. Refusing sound zeroes the last two. Print differs: when wanted
    // its first number goes from 0 to 5, but a refusal leaves even a 9 in place. Its second
    // number, 0x77, is kept both times.
    const Case cases[] = {
        {"both wanted", true, true, "11 00 00 00 22 00 00 00 05 00 00 00 99 00 00 00",
         "11 00 00 00 22 00 00 00 07 00 00 00 6c 65 71 73", "00 00 00 00 77 00 00 00",
         "05 00 00 00 77 00 00 00"},
        {"both refused: the client's sound half cleared, print left as found", false, false,
         "11 00 00 00 22 00 00 00 05 00 00 00 99 00 00 00", "11 00 00 00 22 00 00 00 00 00 00 00 00 00 00 00",
         "09 00 00 00 77 00 00 00", "09 00 00 00 77 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QELCBaseOptionSet options;
        options.setBool(c.sound, "world", "sound");
        options.setBool(c.print, "world", "print");
        std::vector<uint8_t> bytes = Hex(c.sound0);
        _HQEL_SNDOPTS sound;
        ASSERT_TRUE(sound.Decode(bytes.data(), uint32_t(bytes.size())));
        // Refusing sound is not a failure: the call must return true in both cases.
        ASSERT_TRUE(qelc::fillSndOpts(options, &sound));
        // The input buffer is reused for the output, which works because encoding yields as many
        // bytes as were decoded.
        sound.Encode(bytes.data());
        EXPECT_EQ(Dump(bytes), Dump(Hex(c.sound1)));
        bytes = Hex(c.print0);
        _HQEL_PRNOPTS print;
        ASSERT_TRUE(print.Decode(bytes.data(), uint32_t(bytes.size())));
        qelc::fillPrnOpts(options, &print);
        print.Encode(bytes.data());
        EXPECT_EQ(Dump(bytes), Dump(Hex(c.print1)));
    }
    // An 8-byte head, whose second number is the count 2, then two entries of 24 bytes. The
    // entries differ only in the sample rate: 44 ac is 44100 and 22 56 is 22050.
    EXPECT_EQ(Dump(qelc::soundFormatsRecord()),
              Dump(Hex("00 00 00 00 02 00 00 00"
                       "6d 63 70 6c 02 00 10 00 44 ac 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                       "6d 63 70 6c 02 00 10 00 22 56 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
}

// monitorModeRequest compares the display mode from before an option change with the options after
// it. It has two separate results, the bytes to send and whether the world changed, and one may
// come without the other: removing the chosen mode changes the world but sends nothing.
TEST(SessionRecords, MonitorModeRequestAfterAnOptionChange) {
    // The fields are the earlier sync mode, width and height; -1 stands for no mode change.
    const qelc::DisplayModeBefore none{-1, 0, 0};
    const qelc::DisplayModeBefore chosen{1, 1024, 768};
    static const RECT second = kScreens[1];
    struct Case {
        const char* what;
        qelc::DisplayModeBefore before;
        Fill fill;
        const RECT* target;
        bool worldChanged;
        const char* request; // empty: nothing sent
    };
    const char* zeros =
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000";
    // The cases keep c_str() pointers into this string and the next, so both must stay alive and
    // unmodified until the loop ends. The requests differ only in size: 0004 0003 is 1024x768, and
    // 8007 3804 is 1920x1080, the size of the preferred screen.
    const std::string chosenRequest =
        std::string("00000000 06000000 0004 0003 2000 0300 000000000000 4e40") + zeros;
    const std::string localRequest =
        std::string("00000000 06000000 8007 3804 2000 0300 000000000000 4e40") + zeros;
    const Case cases[] = {
        {"from no mode change to a chosen mode", none,
         [](QELCBaseOptionSet& o) {
             o.setInteger(1, "screen", "syncmode");
             o.setValue(Mode(1024, 768, 32, 60), "screen", "current");
         },
         nullptr, true, chosenRequest.c_str()},
        {"the same chosen mode again", chosen,
         [](QELCBaseOptionSet& o) {
             o.setInteger(1, "screen", "syncmode");
             o.setValue(Mode(1024, 768, 32, 60), "screen", "current");
         },
         nullptr, false, ""},
        {"the local size of the preferred screen", chosen,
         [](QELCBaseOptionSet& o) {
             o.setInteger(0, "screen", "syncmode");
             o.setValue(Mode(1024, 768, 32, 60), "screen", "current");
         },
         &second, true, localRequest.c_str()},
        {"the local size without a preferred screen", chosen,
         [](QELCBaseOptionSet& o) { o.setInteger(0, "screen", "syncmode"); }, nullptr, false, ""},
        {"the chosen mode removed", chosen,
         [](QELCBaseOptionSet& o) { o.setInteger(1, "screen", "syncmode"); }, nullptr, true, ""},
        {"back to no mode change", chosen, [](QELCBaseOptionSet&) {}, nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QELCBaseOptionSet options;
        c.fill(options);
        bool worldChanged = false;
        // The target is a pointer in the table so that a case can leave it out; null becomes an
        // empty optional, meaning no preferred screen. With sync mode 0 there is then no size to
        // ask for, and no request is made.
        const auto request = qelc::monitorModeRequest(
            c.before, options, c.target ? std::optional<RECT>(*c.target) : std::nullopt, &worldChanged);
        EXPECT_EQ(worldChanged, c.worldChanged);
        EXPECT_EQ(Dump(request), Dump(Hex(c.request)));
    }
}

} // namespace

namespace {

// Builds one entry with just the keys given. A key left out is really absent, which the cases
// below need to tell a missing path from an empty one.
qelc::Ref LaunchEntry(std::initializer_list<std::pair<const char*, qelc::Ref>> fields) {
    qelc::Ref entry = Object::dictionary();
    for (const auto& [key, value] : fields)
        entry->set(key, value);
    return entry;
}

// Each entry of a launch list that starts something becomes one record, in the list's order,
// with the flags of its integers; the record bytes are those the server reads.
TEST(SessionRecords, LaunchRecordsFromTheLaunchList) {
    // An uneven length on purpose for the check: with its terminator the path takes 29 bytes, and
    // the record must be exactly 16 + 29 = 45 bytes, without padding.
    const std::string path28 = "/Applications/Calc/calc.exe1"; // 28 bytes
    ASSERT_EQ(path28.size(), 28u);
    const std::string utf8 = "/Programme/Bücher"; // ü is two bytes
    qelc::Ref list = Object::array();
    auto i = [](int64_t v) { return Object::integer(v); };
    auto s = [](const std::string& v) { return Object::string(v); };
    // Six of the ten entries must vanish: mode 0, an empty path, no path, a path that is a number,
    // an item that is no dictionary, and a path one byte over the limit. The expected flags fit
    // 0x1 for mode 2, 0x8 for a non-zero show, hide shifted left by one and quit by four: quit 2
    // with hide 2 gives 0x20 | 0x4 = 0x24.
    list->items() = {
        LaunchEntry({{"path", s(path28)}, {"mode", i(2)}, {"show", i(1)}}),
        LaunchEntry({{"path", s("/bin/zero")}, {"mode", i(0)}, {"show", i(1)}}),
        LaunchEntry({{"path", s("")}, {"mode", i(1)}}),
        LaunchEntry({{"mode", i(1)}}),
        LaunchEntry({{"path", i(7)}, {"mode", i(1)}}),
        Object::string("not a dictionary"),
        LaunchEntry({{"path", s(utf8)}, {"mode", i(1)}, {"quit", i(1)}, {"hide", i(1)}}),
        LaunchEntry({{"path", s("/q2")}, {"mode", i(1)}, {"quit", i(2)}, {"hide", i(2)}}),
        LaunchEntry({{"path", s("/h3")}, {"mode", i(3)}, {"hide", i(3)}, {"show", i(5)}}),
        LaunchEntry({{"path", s(std::string(QELLaunchRecord::MAX_PATH_BYTES + 1, 'x'))}, {"mode", i(1)}}),
    };
    QELCBaseOptionSet options;
    options.setValue(list, "launch", "remote");
    std::vector<QELLaunchRecord> records;
    qelc::appendLaunchRecords(options, &records);
    // n counts the path's bytes, not its characters, plus the terminator: the path with ü has 17
    // characters but 18 bytes, so n is 19.
    const struct {
        std::string path;
        uint16_t flags;
        uint32_t n;
    } expected[] = {
        {path28, 0x9, 29},
        {utf8, 0x12, 19},
        {"/q2", 0x24, 4},
        {"/h3", 0xE, 4},
    };
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE(expected[k].path);
        EXPECT_EQ(records[k].path, expected[k].path);
        EXPECT_EQ(records[k].flags, expected[k].flags);
        std::vector<uint8_t> bytes(records[k].Size());
        ASSERT_TRUE(records[k].Encode(bytes.data()));
        // The 16-byte head: the flags sit in bytes 2 and 3, and n follows twice from byte 8, low
        // byte first. Setting only byte 2 is enough because the expected flags are all below
        // 0x100.
        std::vector<uint8_t> head = Hex("0200 0000 0200 0000");
        head[2] = uint8_t(expected[k].flags);
        for (int copy = 0; copy < 2; ++copy)
            for (int b = 0; b < 4; ++b)
                head.push_back(uint8_t(expected[k].n >> (8 * b)));
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), head);
        EXPECT_EQ(bytes.size(), 16u + expected[k].n);
        EXPECT_EQ(bytes.back(), 0);
        QELLaunchRecord back;
        ASSERT_TRUE(back.Decode(bytes.data(), bytes.size()));
        EXPECT_EQ(back.path, expected[k].path);
        EXPECT_EQ(back.flags, expected[k].flags);
    }

    QELCBaseOptionSet none;
    none.setValue(Object::string("no list"), "launch", "remote");
    // records still holds the four from above, so the unchanged size also shows that the call
    // appends and does not clear the vector first.
    qelc::appendLaunchRecords(none, &records);
    EXPECT_EQ(records.size(), std::size(expected)) << "a value that is no list adds nothing";
}

// What the server reads: a record is refused unless its two lengths agree, fit in the bytes and
// cover a path that ends at its last byte.
TEST(SessionRecords, LaunchRecordsThatDoNotHoldTogetherAreRefused) {
    // The path has 8 bytes, so both lengths are 9 and the record has 25 bytes: lengths at 8 and
    // 12, path from 16, terminator at 24. The damage below uses these offsets. Dropping the last
    // byte leaves 8 where 9 are claimed, and 0xff in bytes 11 and 15 makes both lengths
    // 0xff000009, equal but far too large.
    QELLaunchRecord good;
    good.path = "/bin/app";
    std::vector<uint8_t> bytes(good.Size());
    ASSERT_TRUE(good.Encode(bytes.data()));
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool accepted;
    } cases[] = {
        {"whole", [](std::vector<uint8_t>&) {}, true},
        {"trailing bytes", [](std::vector<uint8_t>& b) { b.push_back(0); }, true},
        {"shorter than its head", [](std::vector<uint8_t>& b) { b.resize(15); }, false},
        {"path cut short", [](std::vector<uint8_t>& b) { b.pop_back(); }, false},
        {"lengths differ", [](std::vector<uint8_t>& b) { b[12] = 8; }, false},
        {"length past the bytes", [](std::vector<uint8_t>& b) { b[8] = b[12] = 0xff; }, false},
        {"huge length", [](std::vector<uint8_t>& b) { b[11] = b[15] = 0xff; }, false},
        {"zero length", [](std::vector<uint8_t>& b) { b[8] = b[12] = 0; }, false},
        {"empty path", [](std::vector<uint8_t>& b) { b[8] = b[12] = 1, b[16] = 0; }, false},
        {"not terminated", [](std::vector<uint8_t>& b) { b.back() = 'x'; }, false},
        {"a zero inside", [](std::vector<uint8_t>& b) { b[18] = 0; }, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> damaged = bytes;
        c.damage(damaged);
        QELLaunchRecord out;
        EXPECT_EQ(out.Decode(damaged.data(), damaged.size()), c.accepted) << c.what;
    }
    QELLaunchRecord bad;
    // The explicit length is needed: built from the literal alone the string would end at the
    // first zero and hold just "a". Encode refuses what Decode would refuse, an inner zero or an
    // empty path. The buffer sized here is still large enough after the path is cleared.
    bad.path = std::string("a\0b", 3);
    std::vector<uint8_t> space(bad.Size());
    EXPECT_FALSE(bad.Encode(space.data()));
    bad.path.clear();
    EXPECT_FALSE(bad.Encode(space.data()));
}

} // namespace

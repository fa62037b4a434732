// The window object on its own: its requests and guards, the server's events, the off-screen
// image against pixels computed by the independent reference script, hostile image records, and
// the window's queues at release.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <zlib.h>

#include "platform/base/localized_strings.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/cln_wnd.h"
#include "sys/objects/sys_codes.h"
#include "sys/util/qel_image_record.h"
#include "tests/sys/objects/objects_support.h"

using objects_test::Values;

namespace {

// The operation code of an image request. Requests hands out an id for this operation alone, and
// Reply puts the same code first, because the window matches a reply by operation as well as by
// id.
constexpr uint32_t kWogi = QELCC("wogi");

// The local window: what the object asked of it.
class FakeLocal : public QELWndLocal {
public:
    // The flags a test sets or reads directly are atomics and need no lock. SetVisible counts its
    // calls even when the value stays the same, so visibilityChanges is a count of calls, not of
    // real changes.
    bool IsVisible() override { return visible; }
    void SetVisible(bool v) override {
        visible = v;
        ++visibilityChanges;
    }
    void SetFrame(const RECT& f) override {
        std::lock_guard<std::mutex> guard(lock);
        frame = f;
    }
    void SetTitle(const std::string& t) override {
        std::lock_guard<std::mutex> guard(lock);
        title = t;
    }
    void InvalidateRect(const RECT& r) override {
        std::lock_guard<std::mutex> guard(lock);
        invalidated.push_back(r);
    }
    // Kept apart from InvalidateRect, because the two use different coordinates: this list holds
    // the remote pixels whose image changed, the other the client area rectangles to redraw. They
    // differ as soon as the window is scaled or scrolled.
    void ImageChanged(const RECT& r) override {
        std::lock_guard<std::mutex> guard(lock);
        changed.push_back(r);
    }
    void ImageReplaced() override { ++images; }
    // Returning false leaves the caller's structure untouched and stands for a layer that cannot
    // tell its geometry, which is the state of a new FakeLocal. A test that wants scaling sets
    // geometry first and then calls Layout.
    bool GetGeometry(QELLocalGeometry* out) override {
        std::lock_guard<std::mutex> guard(lock);
        if (!geometry) return false;
        *out = *geometry;
        return true;
    }
    // With scrollers off the read fails and pos is not written, so the window has to go on with
    // the position it had. bar indexes scroll directly and must be 0 (horizontal) or 1 (vertical).
    bool ScrollPosition(int bar, int32_t* pos) override {
        if (!scrollers) return false;
        *pos = scroll[bar];
        return true;
    }
    bool IsKeyWindow() override { return key; }
    bool IsEnabled() override { return enabled; }
    void SetEnabled(bool on) override { enabled = on; }
    void Miniaturize() override { Did("miniaturize"); }
    void EnterFullScreen() override { Did("full screen"); }
    void RestoreFrame() override { Did("restore"); }
    // Logs the three frame actions in the order of their calls, so that a test can compare the
    // whole list and also notice an action that should not have happened.
    void Did(const char* what) {
        std::lock_guard<std::mutex> guard(lock);
        frameActions.push_back(what);
    }
    size_t Invalidations() {
        std::lock_guard<std::mutex> guard(lock);
        return invalidated.size();
    }

    std::atomic<bool> visible{true};
    std::atomic<int> visibilityChanges{0}, images{0};
    // The methods take this lock around the rectangles, strings and lists, since the window may
    // call its local side from another thread. A test that holds it to look at the lists must not
    // call Invalidations meanwhile: the mutex is not recursive.
    std::mutex lock;
    RECT frame{};
    std::string title;
    std::vector<RECT> invalidated;
    std::vector<RECT> changed;
    std::optional<QELLocalGeometry> geometry; // none: the layer cannot tell
    std::atomic<bool> scrollers{false}, key{false}, enabled{true};
    std::atomic<int32_t> scroll[2]{};
    std::vector<std::string> frameActions;
};

// Hears the window's requests; answers image requests with a request id as the peer does.
class Requests : public QELBundleEventImpl<iQELBundleEvent> {
public:
    // The arguments of an operation event are the operation code at index 0, the address of the
    // input list at index 1 and the address of the output list at index 2. The lists are reached
    // through their addresses, so a value appended to the output list is seen by the window that
    // raised the event.
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        // The window raises other events through the same subscription; counting those would break
        // the tests that compare the number of requests.
        if (code != QEL_BUNDLE_EVENT_DOOPER) return QEL_OK;
        Seen seen;
        seen.op = objects_test_U32(args, 0);
        if (QELGetListCount(args) > 1) {
            auto* in = static_cast<iQELVars*>(QELGetVarAddress(QELGetListVar(args, 1)));
            for (uint32_t i = 0; i < QELGetListCount(in); ++i) {
                // CopyData gets the buffer's capacity in size, so it is set again for each value.
                // Values of another kind than 69, and rectangles that do not copy, still leave
                // their kind in kinds but add nothing to rects; the two lists can therefore differ
                // in length.
                uint32_t kind = 0, size = sizeof(_QEL_RECT);
                QELGetListVar(in, i)->GetKind(&kind);
                seen.kinds.push_back(kind);
                _QEL_RECT r{};
                if (kind == 69 && QELGetListVar(in, i)->CopyData(&size, &r) == QEL_OK)
                    seen.rects.push_back(r);
            }
        }
        // nextId 0 means that no answer is given: the output list stays empty and the window gets
        // no id. The test changes nextId between requests, as this class hands out the same number
        // again until told otherwise.
        if (seen.op == kWogi && QELGetListCount(args) > 2 && nextId) {
            auto* out = static_cast<iQELVars*>(QELGetVarAddress(QELGetListVar(args, 2)));
            out->Append(new QELVarImpl<iQELVar>(nextId));
        }
        seen_.push_back(seen);
        return QEL_OK;
    }
    static uint32_t objects_test_U32(iQELVars* list, uint32_t i) {
        return QELGetVarU32(QELGetListVar(list, i));
    }
    struct Seen {
        uint32_t op = 0;
        std::vector<uint32_t> kinds;
        std::vector<_QEL_RECT> rects;
    };
    std::vector<Seen> seen_;
    uint32_t nextId = 0;
};

// Owns a window without an application, with a fake local window and a recording subscriber
// attached. Most tests here build one for each case, since the requests and rectangles seen add up
// over its life.
struct Window {
    // The default state 0x21 is visible (0x1) and enabled (0x20). The subscriber is added before
    // the local window is attached, so a request made while attaching would be recorded too. The
    // id 0x50007 is 327687 in decimal, the number that the time-out test looks for in the log.
    explicit Window(int16_t w, int16_t h, uint32_t flags = 0x1, uint32_t state = 0x21) {
        QELWindowInit init;
        init.id = 0x50007;
        init.flags = flags;
        init.state = state;
        init.bounds = {0, 0, w, h};
        init.title = "calc";
        wnd = new QELClnWnd(nullptr, init);
        wnd->AddEvent(&requests, nullptr, 0);
        wnd->AttachLocal(local);
    }
    // The subscription ends before the release because requests is a member of this struct and is
    // destroyed right after this body. An event raised by the window's destruction would otherwise
    // find it still listed.
    ~Window() {
        if (wnd) {
            wnd->RemoveEvent(&requests);
            wnd->Release();
        }
    }
    // Takes a copy of the off-screen image, four bytes a pixel in RGBA order, row by row. While
    // the window holds no image the result is empty and both sizes are 0, so comparing two copies
    // also shows whether an image was made in between.
    std::vector<uint8_t> Pixels(int32_t* w = nullptr, int32_t* h = nullptr) {
        std::vector<uint8_t> p;
        int32_t width = 0, height = 0;
        wnd->CopyOffscreen(&p, &width, &height);
        if (w) *w = width;
        if (h) *h = height;
        return p;
    }
    std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
    Requests requests;
    QELClnWnd* wnd = nullptr;
};

// Two digits make one byte: "0aff" gives 10 and 255. A single digit left at the end is dropped by
// the division, and a pair that does not start with a hex digit makes stoi throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Builds an image record without checking anything, so that a test can make the header lie. raw is
// written as given, and packed defaults to the real data size; UINT32_MAX is the mark for that
// default and so cannot itself be written as a packed size.
std::vector<uint8_t> Record(int16_t l, int16_t t, int16_t r, int16_t b, uint16_t format, uint16_t compression,
                            uint32_t raw, std::vector<uint8_t> data, uint32_t packed = UINT32_MAX) {
    QELImageRecordHeader h{l,      t,           r,   b,
                           format, compression, raw, packed == UINT32_MAX ? uint32_t(data.size()) : packed};
    // The header is four 16-bit edges, two 16-bit codes and two 32-bit sizes, 20 bytes in all.
    // Tests that pass a literal length rely on this: 32 is the header with 12 data bytes.
    std::vector<uint8_t> out(kQELImageRecordHeaderSize);
    WriteImageRecordHeader(h, out.data());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
    // compressBound gives the largest size the stream can need, so compress2 has room for
    // incompressible data too. compress2 then sets size to the length really used, and the resize
    // cuts the unused rest, which would otherwise count in the record's packed size.
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data.data(), uLong(data.size()), 9);
    out.resize(size);
    return out;
}

std::vector<uint8_t> Solid(int w, int h, std::array<uint8_t, 4> px) {
    std::vector<uint8_t> out;
    for (int i = 0; i < w * h; ++i)
        out.insert(out.end(), px.begin(), px.end());
    return out;
}

// A reply to the pending request, as the peer delivers it.
QELResult Reply(QELClnWnd* wnd, uint32_t id, int32_t status,
                const std::vector<std::vector<uint8_t>>& records) {
    // The values of a reply are the operation, the request id, the status and then one value of
    // kind 71 per record. Status 0 ends the request, 8 says that more follows, and a negative
    // status is an error.
    Values v;
    v.U32(kWogi).U32(id).U32(uint32_t(status));
    for (const auto& r : records)
        v.Bytes(71, r);
    return wnd->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, v);
}

// Walks a text file of three kinds of line: "window" starts a new window and empties the record
// list, "record" adds one record in hex, and "expect" sends what was gathered and compares the
// pixels. The order matters, as an "expect" uses the window and records read before it.
TEST(ClnWnd, ReferenceRecordsOfEveryFormatLeaveTheExpectedPixels) {
    std::ifstream in(QEL_WINDOW_RECORDS);
    ASSERT_TRUE(in) << "no reference records at " << QEL_WINDOW_RECORDS;
    std::string line;
    int windows = 0;
    std::unique_ptr<Window> w;
    std::vector<std::vector<uint8_t>> records;
    std::string name;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "window") {
            int width = 0, height = 0;
            uint32_t flags = 0;
            words >> name >> width >> height >> flags;
            // Assigning the new window destroys the previous one, which unsubscribes and releases
            // it. Each block of the file therefore starts from a window without an image and with
            // no request pending.
            w = std::make_unique<Window>(int16_t(width), int16_t(height), flags);
            records.clear();
        } else if (word == "record") {
            words >> word;
            records.push_back(FromHex(word));
        } else if (word == "expect") {
            words >> word;
            ASSERT_TRUE(w);
            w->requests.nextId = 0x80000010; // above 2^31: still a request id, not a pause
            // The id comes back as a positive number although it does not fit a signed 32-bit
            // integer. Negative values are pauses, so an id cut to 32 signed bits would be taken
            // for a pause and its replies would not match.
            ASSERT_EQ(w->wnd->RequestImage(), 0x80000010);
            ASSERT_EQ(w->requests.seen_.back().op, kWogi);
            EXPECT_EQ(w->requests.seen_.back().kinds, std::vector<uint32_t>{69u})
                << "the first request is full";
            // All but the last record come with "more follow"; the request stays pending.
            for (size_t i = 0; i + 1 < records.size(); ++i) {
                ASSERT_EQ(Reply(w->wnd, 0x80000010, 8, {records[i]}), QEL_OK);
                ASSERT_EQ(w->wnd->PendingRequest(), 0x80000010) << name << " record " << i;
            }
            ASSERT_EQ(Reply(w->wnd, 0x80000010, 0, {records.back()}), QEL_OK);
            EXPECT_LT(w->wnd->PendingRequest(), 0) << "the last reply ends the request with a pause";
            const std::vector<uint8_t> expected = FromHex(word);
            const std::vector<uint8_t> got = w->Pixels();
            ASSERT_EQ(got.size(), expected.size()) << name;
            // Compares byte by byte, after the sizes have been found equal, so that a failure
            // names the pixel and the channel: byte 6 is pixel 1, byte 2, its blue.
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(int(got[i]), int(expected[i])) << name << ": pixel " << i / 4 << " byte " << i % 4;
            ++windows;
        }
    }
    // Counts the finished comparisons, since an empty or shortened file would otherwise pass
    // without having checked a single pixel.
    EXPECT_EQ(windows, 2);
}

// Four replies that must not draw: a wrong id, a right id under another operation, an error
// status, and one too short to hold a status. The first two are accepted with QEL_OK and leave
// request 41 pending.
TEST(ClnWnd, RepliesToOtherRequestsOrOperationsDrawNothing) {
    Window w(8, 8);
    w.requests.nextId = 41;
    ASSERT_EQ(w.wnd->RequestImage(), 41);
    // No record has been drawn yet, so this copy is empty, and a record drawn by mistake would
    // show as a whole new image. The record in red is valid, which leaves the reply's address or
    // status as the sole reason to drop it.
    const auto before = w.Pixels();
    const auto red = Record(0, 0, 8, 8, 4, 0, 256, Solid(8, 8, {255, 0, 0, 255}));
    EXPECT_EQ(Reply(w.wnd, 40, 0, {red}), QEL_OK);
    Values other;
    other.U32(QELCC("wosh")).U32(41).U32(0).Bytes(71, red);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, other), QEL_OK);
    EXPECT_EQ(w.Pixels(), before);
    EXPECT_EQ(w.wnd->PendingRequest(), 41);
    // An error status ends the request without drawing.
    EXPECT_EQ(Reply(w.wnd, 41, -19, {red}), QEL_OK);
    EXPECT_EQ(w.Pixels(), before);
    EXPECT_EQ(w.wnd->PendingRequest(), -1);
    Values shortReply;
    // Operation and id without a status. The request has already ended here, and still the reply
    // is refused as a bad argument and not passed over like a reply with an unknown id: the count
    // of values is checked first.
    shortReply.U32(kWogi).U32(41);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, shortReply), QEL_E_ARG);
}

// A record that is refused costs the window nothing: a window of the largest size the server
// may give holds no image (256 MiB) until a record passes its checks.
TEST(ClnWnd, ARefusedRecordAllocatesNoImage) {
    // A window of 8192 x 8191 pixels needs 268,402,688 bytes, just under 256 MiB, so making the
    // image too early would be costly for a record of 24 bytes.
    constexpr int16_t kSide = 8192;
    const std::vector<uint8_t> four = Solid(1, 1, {1, 2, 3, 255});
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
    };
    // Each record passes some checks and stops at a different one: 64 bytes claimed where 4 are
    // present, an unknown format, a right edge of 8193 in a window 8192 wide, and a zlib stream
    // that breaks only when it is inflated. The last shows that the image must wait for the
    // inflating as well.
    const Case cases[] = {
        {"raw size beyond the record", Record(0, 0, 1, 1, 4, 0, 64, four)},
        {"unknown format", Record(0, 0, 1, 1, 7, 0, 4, four)},
        {"outside the window", Record(kSide - 1, 0, kSide + 1, 1, 4, 0, 8, Solid(2, 1, {1, 2, 3, 255}))},
        {"damaged zlib", Record(0, 0, 1, 1, 4, 1, 4, {0x78, 0x9c, 0xff, 0xff})},
    };
    Window w(kSide, kSide - 1, 0x41);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.wnd->QueueImageRecord(c.record.data(), c.record.size());
        // Starting from -1 makes sure that the 0 found below was written by the copy and is not
        // merely what the variable held before.
        int32_t width = -1, height = -1;
        EXPECT_TRUE(w.Pixels(&width, &height).empty());
        EXPECT_EQ(width, 0);
    }
    // The first record that passes makes the image.
    const auto good = Record(0, 0, 1, 1, 4, 0, 4, four);
    EXPECT_TRUE(w.wnd->QueueImageRecord(good.data(), good.size()));
    int32_t width = 0, height = 0;
    EXPECT_EQ(w.Pixels(&width, &height).size(), size_t(kSide) * (kSide - 1) * 4);
    EXPECT_EQ(width, kSide);
}

// Sends each broken record twice, first directly and then all together in one reply, against a
// window that already shows a known picture. The picture must stay byte for byte the same, the log
// must show the refusals, and a good record sent afterwards must still be drawn.
TEST(ClnWnd, HostileRecordsAreDroppedAndTheWindowStaysUsable) {
    const int16_t n = 16;
    const std::vector<uint8_t> pixels = Solid(n, n, {10, 20, 30, 255});
    // The record made from this claims 16 x 16 x 4 = 1024 bytes, while its stream holds 64 MiB of
    // zeros. The inflating has to stop at the claimed size and refuse the record, not grow its
    // buffer to fit the stream.
    std::vector<uint8_t> bomb(size_t(64) << 20, 0); // inflates far beyond the 1 KiB it claims
    const std::vector<uint8_t> bombStream = Deflate(bomb);
    bomb.clear();
    bomb.shrink_to_fit();
    std::vector<uint8_t> damaged = Deflate(pixels);
    // Changes a byte in the middle and leaves the length and the first bytes alone, so the record
    // passes the header checks and the fault comes to light only while the stream is inflated or
    // its checksum is compared.
    damaged[damaged.size() / 2] ^= 0x5A;
    std::vector<uint8_t> planeMissing = {1, 100, 0, 0, 2, 128, 0, 0, 3, 128, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> planeShort = {1,   100, 8, 0, 7,   7, 7, 2, 128, 0, 0, 3,
                                       128, 0,   0, 4, 255, 0, 0, 0, 0,   0, 0};
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
    };
    // The cases change one thing at a time around a correct 16 x 16 record of 1024 bytes. For
    // example, the inverted and empty rectangles come with the data size of a full picture, so the
    // rectangle itself has to be checked and not just the sizes.
    const Case cases[] = {
        {"shorter than its header", std::vector<uint8_t>(12, 1)},
        {"raw size 0", Record(0, 0, n, n, 4, 0, 0, pixels)},
        {"huge rectangle", Record(0, 0, 32000, 32000, 4, 0, uint32_t(pixels.size()), pixels)},
        {"larger than the window",
         Record(0, 0, n + 1, n, 4, 0, uint32_t(n + 1) * n * 4, Solid(n + 1, n, {1, 2, 3, 255}))},
        {"outside the window", Record(-1, 0, n - 1, n, 4, 0, uint32_t(pixels.size()), pixels)},
        {"inverted", Record(n, n, 0, 0, 4, 0, uint32_t(pixels.size()), pixels)},
        {"empty", Record(3, 3, 3, 9, 4, 0, uint32_t(pixels.size()), pixels)},
        {"short raw data", Record(0, 0, n, n, 1, 0, uint32_t(pixels.size()) - 4,
                                  std::vector<uint8_t>(pixels.begin(), pixels.end() - 4))},
        {"raw size beyond the record", Record(0, 0, n, n, 2, 0, uint32_t(pixels.size()) + 64, pixels)},
        {"packed size beyond the record",
         Record(0, 0, n, n, 3, 1, uint32_t(pixels.size()), Deflate(pixels), 1u << 30)},
        {"unknown format 7", Record(0, 0, n, n, 7, 0, uint32_t(pixels.size()), pixels)},
        {"format 0", Record(0, 0, n, n, 0, 0, uint32_t(pixels.size()), pixels)},
        {"compression 2", Record(0, 0, n, n, 4, 2, uint32_t(pixels.size()), pixels)},
        {"damaged zlib", Record(0, 0, n, n, 4, 1, uint32_t(pixels.size()), damaged)},
        {"inflating bomb", Record(0, 0, n, n, 4, 1, uint32_t(pixels.size()), bombStream)},
        {"planar plane missing", Record(0, 0, n, n, 6, 0, uint32_t(planeMissing.size()), planeMissing)},
        {"planar plane short", Record(0, 0, n, n, 5, 0, uint32_t(planeShort.size()), planeShort)},
        {"planar raw size lies", Record(0, 0, n, n, 5, 0, 1u << 20, planeShort)},
    };
    Window w(n, n);
    // Format 4 without compression is stored as it comes, which is why the copy below can be
    // compared with the source pixels directly. Without this first picture a refused record could
    // not be told from one that drew over nothing.
    const auto good = Record(0, 0, n, n, 4, 0, uint32_t(pixels.size()), pixels);
    ASSERT_TRUE(w.wnd->QueueImageRecord(good.data(), good.size()));
    const auto before = w.Pixels();
    ASSERT_EQ(before, pixels);
    // Starts collecting log lines after the good record, so that the count further down covers the
    // broken ones alone.
    objects_test::Logs logs;
    for (const Case& c : cases) {
        w.wnd->QueueImageRecord(c.record.data(), c.record.size());
        EXPECT_EQ(w.Pixels(), before) << c.name;
    }
    // Through the reply path as well, all in one reply.
    w.requests.nextId = 9;
    // The request must be pending before the reply is sent: with an id that matches nothing the
    // reply would be passed over, and the picture would stay the same without one record having
    // been looked at.
    ASSERT_EQ(w.wnd->RequestImage(), 9);
    std::vector<std::vector<uint8_t>> all;
    for (const Case& c : cases)
        all.push_back(c.record);
    EXPECT_EQ(Reply(w.wnd, 9, 0, all), QEL_OK);
    EXPECT_EQ(w.Pixels(), before);
    // Of the 18 cases four are silent, which leaves 14 lines for the direct pass and 14 for the
    // reply, less the one record that is shorter than a header: 2 * 14 - 1 = 27. A line that holds
    // both phrases counts once.
    size_t dropped = 0;
    for (const auto& line : logs.Lines())
        dropped += line.text.find("dropped") != std::string::npos ||
                   line.text.find("not drawn") != std::string::npos;
    // Raw size 0, unknown formats and compressions are passed over silently; a value of kind 71
    // shorter than a header never reaches the window through a reply.
    EXPECT_EQ(dropped, 2 * (std::size(cases) - 4) - 1) << "each other refused record leaves a log line";
    // A 4 x 4 square in format 2, so raw is 64. Its first byte is blue in the record and must
    // become the third byte of the pixel in the image: pixel (5, 5) starts at (5 * 16 + 5) * 4 =
    // 340, and byte 342 is checked. Pixel (0, 0) lies outside and keeps its 10.
    const auto blue = Record(4, 4, 8, 8, 2, 1, 64, Deflate(Solid(4, 4, {200, 0, 0, 255})));
    ASSERT_TRUE(w.wnd->QueueImageRecord(blue.data(), blue.size()));
    const auto after = w.Pixels();
    EXPECT_EQ(after[(5 * n + 5) * 4 + 2], 200) << "BGRA blue lands in the B byte of RGBA";
    EXPECT_EQ(after[0], 10);
}

// The first part looks at byte 20, the red of pixel (1, 1) in a window 4 wide, which the 1 x 1
// record does not touch: it shows the bare fill, 184 in an ordinary window and 0 in a desktop
// window.
TEST(ClnWnd, NewImagesStartFromTheFillColourOrTheStretchedOldPicture) {
    Window ordinary(4, 4), desktop(4, 4, 0x41);
    const auto dot = Record(0, 0, 1, 1, 4, 0, 4, {9, 9, 9, 0}); // transparent: shows the fill
    ASSERT_TRUE(ordinary.wnd->QueueImageRecord(dot.data(), dot.size()));
    ASSERT_TRUE(desktop.wnd->QueueImageRecord(dot.data(), dot.size()));
    EXPECT_EQ(ordinary.Pixels()[20], 184);
    EXPECT_EQ(ordinary.Pixels()[23], 255);
    EXPECT_EQ(desktop.Pixels()[20], 0);

    // A remote window that grows from 100 x 100 to 200 x 100 keeps its picture, stretched.
    Window w(100, 100);
    std::vector<uint8_t> halves;
    // Red marks the left half and blue the top half, so the four quarters have different colours
    // and a picture that is stretched along the wrong axis, mirrored or merely cropped gives wrong
    // pixels.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            halves.insert(halves.end(), {uint8_t(x < 50 ? 255 : 0), 0, uint8_t(y < 50 ? 255 : 0), 255});
    const auto picture = Record(0, 0, 100, 100, 4, 1, 40000, Deflate(halves));
    ASSERT_TRUE(w.wnd->QueueImageRecord(picture.data(), picture.size()));
    Values bounds;
    // Mask 0x1 announces a new size. The image keeps its old size until a record is drawn, so the
    // tiny record in the far corner is needed to make the window build the larger image from the
    // old picture.
    bounds.Bytes(69, objects_test::Le16({0, 0, 200, 100})).U32(0x1);
    ASSERT_EQ(w.wnd->ProcessPeerEvent(QELCC("webo"), bounds), QEL_OK);
    const auto tiny = Record(199, 99, 200, 100, 4, 0, 4, {1, 2, 3, 255});
    ASSERT_TRUE(w.wnd->QueueImageRecord(tiny.data(), tiny.size()));
    int32_t width = 0, height = 0;
    const auto p = w.Pixels(&width, &height);
    ASSERT_EQ(width, 200);
    ASSERT_EQ(height, 100);
    auto at = [&](int x, int y) {
        return std::array<uint8_t, 3>{p[(y * 200 + x) * 4], p[(y * 200 + x) * 4 + 1],
                                      p[(y * 200 + x) * 4 + 2]};
    };
    // Doubling the width maps column 99 to old column 49, still red, and column 100 to column 50,
    // no longer red. The exact values also show that the edge between the halves is not blurred by
    // the stretching.
    EXPECT_EQ(at(99, 10), (std::array<uint8_t, 3>{255, 0, 255}));
    EXPECT_EQ(at(100, 10), (std::array<uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(at(150, 80), (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(at(199, 99), (std::array<uint8_t, 3>{1, 2, 3}));
    // One call for the first image and at least one more for the larger one, which tells the local
    // window to take up the new buffer.
    EXPECT_GE(w.local->images.load(), 2);
}

// A record of the whole window replaces the picture only where it is opaque: a transparent pixel
// leaves the old one, a half-covered one blends over it.
TEST(ClnWnd, WholeWindowRecordsReplaceThePictureOnlyWhereOpaque) {
    Window w(3, 1);
    ASSERT_TRUE(
        w.wnd->QueueImageRecord(Record(0, 0, 3, 1, 4, 0, 12, Solid(3, 1, {200, 0, 0, 255})).data(), 32));
    // Three pixels with colours already multiplied by their alpha: transparent, opaque blue, and
    // green 50 at alpha 128. Over red 200 the last leaves 200 * 127 / 255 = 99.6, rounded to 100,
    // next to its own green 50.
    const std::vector<uint8_t> mixed = {0, 0, 0, 0, 0, 0, 255, 255, 0, 50, 0, 128};
    ASSERT_TRUE(w.wnd->QueueImageRecord(Record(0, 0, 3, 1, 4, 0, 12, mixed).data(), 32));
    EXPECT_EQ(w.Pixels(), (std::vector<uint8_t>{200, 0, 0, 255, 0, 0, 255, 255, 100, 50, 0, 255}));
    const std::vector<uint8_t> opaque = Solid(3, 1, {1, 2, 3, 255});
    // A fully opaque record of the whole window can take the old picture's place at once, without
    // blending. The picture before it must then no longer matter, which the second round with
    // mixed shows.
    ASSERT_TRUE(w.wnd->QueueImageRecord(Record(0, 0, 3, 1, 4, 0, 12, opaque).data(), 32));
    EXPECT_EQ(w.Pixels(), opaque);
    // Now blended over 1, 2, 3: red 1 * 127 / 255 rounds to 0, green is 50 + 1 = 51 and blue 3 *
    // 127 / 255 rounds to 1. A red near 100 here would mean that the picture from before the
    // opaque record had come back.
    ASSERT_TRUE(w.wnd->QueueImageRecord(Record(0, 0, 3, 1, 4, 0, 12, mixed).data(), 32));
    EXPECT_EQ(w.Pixels(), (std::vector<uint8_t>{1, 2, 3, 255, 0, 0, 255, 255, 0, 51, 1, 255}))
        << "the swapped-out buffer is scratch only";
}

// The opacity of a whole-window record is read many pixels at a time: one transparent pixel
// anywhere, in the wide steps or in the tail, keeps the old picture under it.
TEST(ClnWnd, OneTransparentPixelAnywhereKeepsTheOldPictureUnderIt) {
    constexpr int kWidth = 37; // two 64-byte steps, two 8-byte words and one lone pixel
    const std::vector<uint8_t> old = Solid(kWidth, 1, {7, 7, 7, 255});
    // Moves the one transparent pixel through all 37 places with a new window for each, so the
    // scan meets it in each wide step, each word and the lone pixel. A step that skipped a lane
    // would let the record replace the picture and show 0 in place of 7.
    for (int at = 0; at < kWidth; ++at) {
        Window w(kWidth, 1);
        ASSERT_TRUE(
            w.wnd->QueueImageRecord(Record(0, 0, kWidth, 1, 4, 0, kWidth * 4, old).data(), 20 + kWidth * 4));
        std::vector<uint8_t> update = Solid(kWidth, 1, {9, 9, 9, 255});
        update[size_t(at) * 4 + 3] = 0;
        // The colour goes to 0 along with the alpha because colours are multiplied by alpha:
        // leaving 9 there would add 9 to the old pixel and spoil the comparison.
        update[size_t(at) * 4] = update[size_t(at) * 4 + 1] = update[size_t(at) * 4 + 2] = 0;
        ASSERT_TRUE(w.wnd->QueueImageRecord(Record(0, 0, kWidth, 1, 4, 0, kWidth * 4, update).data(),
                                            20 + kWidth * 4));
        std::vector<uint8_t> expected = Solid(kWidth, 1, {9, 9, 9, 255});
        std::copy_n(old.begin() + at * 4, 4, expected.begin() + at * 4);
        EXPECT_EQ(w.Pixels(), expected) << "transparent pixel " << at;
    }
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Text(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// A drawn record's pixels, grown by 2 and kept inside the remote window, reach a view with its own
// copy; the view redraws them where they are shown: scaled as the window is, inside the client area.
TEST(ClnWnd, DrawnRectanglesAreInvalidatedGrownAndClipped) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::optional<QELLocalGeometry> geometry;
        RECT drawn;
        RECT changed; // remote pixels
        RECT shown;   // client area; empty: nothing redrawn
    };
    // Half of the 400 x 300 remote window in both directions, the scale the two desktop cases are
    // worked out with.
    QELLocalGeometry half;
    half.client = {0, 0, 200, 150};
    half.autoresizes = true;
    // In the middle case 100..140 grows to 98..142, which halves to 49..71 and grows by one more
    // pixel to 48..72 where it is scaled. In the corner case the right edge would reach 201 and is
    // cut to the client area's 200. Unscaled windows get no such extra pixel.
    const Case cases[] = {
        {"unscaled, the top edge", 0x1, std::nullopt, {10, 0, 20, 5}, {8, 0, 22, 7}, {8, 0, 22, 7}},
        {"unscaled, the bottom-right corner",
         0x1,
         std::nullopt,
         {390, 290, 400, 300},
         {388, 288, 400, 300},
         {388, 288, 400, 300}},
        {"desktop at half size, the bottom-right corner",
         0x41,
         half,
         {380, 280, 400, 300},
         {378, 278, 400, 300},
         {188, 138, 200, 150}},
        {"desktop at half size, the middle",
         0x41,
         half,
         {100, 100, 140, 120},
         {98, 98, 142, 122},
         {48, 48, 72, 62}},
    };
    for (const Case& c : cases) {
        Window w(400, 300, c.flags);
        w.local->geometry = c.geometry;
        // Layout reads the geometry and sets the scale, so it has to run after the geometry is set
        // and before the record is queued; otherwise the rectangle would be worked out with the
        // scale from attaching.
        w.wnd->Layout();
        const auto rec = Record(
            int16_t(c.drawn.left), int16_t(c.drawn.top), int16_t(c.drawn.right), int16_t(c.drawn.bottom), 4,
            0, uint32_t((c.drawn.right - c.drawn.left) * (c.drawn.bottom - c.drawn.top) * 4),
            Solid(c.drawn.right - c.drawn.left, c.drawn.bottom - c.drawn.top, {1, 1, 1, 255}));
        ASSERT_TRUE(w.wnd->QueueImageRecord(rec.data(), rec.size())) << c.name;
        // The calls to the local window are queued. Draining makes sure they have run before the
        // lists are looked at, and it comes before the lock is taken, because the queued calls
        // need that lock themselves.
        w.wnd->DrainQueues();
        std::lock_guard<std::mutex> guard(w.local->lock);
        ASSERT_EQ(w.local->changed.size(), 1u) << c.name;
        EXPECT_TRUE(SameRect(w.local->changed[0], c.changed)) << c.name << ": " << Text(w.local->changed[0]);
        ASSERT_EQ(w.local->invalidated.size(), 1u) << c.name;
        EXPECT_TRUE(SameRect(w.local->invalidated[0], c.shown))
            << c.name << ": " << Text(w.local->invalidated[0]);
    }
}

struct GuardCase {
    const char* name;
    uint32_t state;
    // A pointer to one of the window's operations without arguments, so that a single loop can run
    // the whole table.
    QELResult (QELClnWnd::*op)();
    uint32_t raised; // 0: nothing
};

TEST(ClnWnd, OperationsAskTheServerOnlyWhenTheStateWouldChange) {
    // The states use these bits: 0x1 visible, 0x2 maximised, 0x4 minimised, 0x8 focused, 0x10
    // active, 0x20 enabled. An operation whose bit already has the wanted value raises nothing;
    // closing has no such bit and is asked for anyway.
    const GuardCase cases[] = {
        {"show visible", 0x1, &QELClnWnd::Show, 0},
        {"show hidden", 0x0, &QELClnWnd::Show, QELCC("wosh")},
        {"hide visible", 0x1, &QELClnWnd::Hide, QELCC("wohi")},
        {"hide hidden", 0x0, &QELClnWnd::Hide, 0},
        {"enable disabled", 0x0, &QELClnWnd::Enable, QELCC("woen")},
        {"enable enabled", 0x20, &QELClnWnd::Enable, 0},
        {"disable enabled", 0x20, &QELClnWnd::Disable, QELCC("wodi")},
        {"activate active", 0x10, &QELClnWnd::Activate, 0},
        {"activate", 0x0, &QELClnWnd::Activate, QELCC("woac")},
        {"focus", 0x0, &QELClnWnd::SetFocus, QELCC("wosf")},
        {"focus focused", 0x8, &QELClnWnd::SetFocus, 0},
        {"restore normal", 0x1, &QELClnWnd::Restore, 0},
        {"restore minimised", 0x5, &QELClnWnd::Restore, QELCC("wore")},
        {"minimise", 0x1, &QELClnWnd::Minimize, QELCC("womi")},
        {"maximise maximised", 0x3, &QELClnWnd::Maximize, 0},
        {"close", 0x1, &QELClnWnd::Close, QELCC("wocl")},
    };
    for (const GuardCase& c : cases) {
        Window w(10, 10, 0x1, c.state);
        // QEL_OK is returned also when nothing is asked, so a caller cannot tell from the result
        // whether the server was involved. The list of requests is what tells them apart.
        EXPECT_EQ((w.wnd->*c.op)(), QEL_OK) << c.name;
        if (c.raised) {
            ASSERT_EQ(w.requests.seen_.size(), 1u) << c.name;
            EXPECT_EQ(w.requests.seen_[0].op, c.raised) << c.name;
        } else {
            EXPECT_TRUE(w.requests.seen_.empty()) << c.name;
        }
    }
    // A flag 0x20 window keeps its frame's state locally: the local window acts, whatever the
    // remote state says, and nothing is asked; flag 0x80 cancels that.
    const struct {
        uint32_t flags, state;
        QELResult (QELClnWnd::*op)();
        const char* local;
        uint32_t raised;
    } frames[] = {
        {0x21, 0x5, &QELClnWnd::Minimize, "miniaturize", 0},
        {0x21, 0x3, &QELClnWnd::Maximize, "full screen", 0},
        {0x21, 0x1, &QELClnWnd::Restore, "restore", 0},
        {0xA1, 0x1, &QELClnWnd::Maximize, nullptr, QELCC("woma")},
        {0xA1, 0x1, &QELClnWnd::Minimize, nullptr, QELCC("womi")},
        {0xA1, 0x3, &QELClnWnd::Restore, nullptr, QELCC("wore")},
    };
    for (const auto& f : frames) {
        Window w(10, 10, f.flags, f.state);
        EXPECT_EQ((w.wnd->*f.op)(), QEL_OK);
        const std::vector<std::string> expected =
            f.local ? std::vector<std::string>{f.local} : std::vector<std::string>{};
        EXPECT_EQ(w.local->frameActions, expected) << std::hex << f.flags << " " << f.state;
        ASSERT_EQ(w.requests.seen_.size(), f.raised ? 1u : 0u) << std::hex << f.flags << " " << f.state;
        if (f.raised) {
            EXPECT_EQ(w.requests.seen_[0].op, f.raised);
        }
    }

    Window w(10, 10);
    Values bounds;
    bounds.Bytes(69, objects_test::Le16({1, 2, 3, 4})).U32(3);
    // The operation needs a rectangle and a number, and both are passed on in their order and
    // kinds. With the rectangle alone it fails before the event is raised, which is why the number
    // of requests stays at 1 below.
    EXPECT_EQ(w.wnd->DoOper(QELCC("wosb"), bounds, nullptr), QEL_OK);
    ASSERT_EQ(w.requests.seen_.size(), 1u);
    EXPECT_EQ(w.requests.seen_[0].kinds, (std::vector<uint32_t>{69u, 3u}));
    Values one;
    one.Bytes(69, objects_test::Le16({1, 2, 3, 4}));
    EXPECT_EQ(w.wnd->DoOper(QELCC("wosb"), one, nullptr), QEL_E_ARG);
    EXPECT_EQ(w.requests.seen_.size(), 1u);
}

// The steps build on each other: each event starts from the bounds, frame and visibility left by
// the one before, so a step cannot be moved or removed without working out the expected numbers
// again.
TEST(ClnWnd, ServerEventsMoveSizeAndHideTheLocalWindow) {
    Window w(100, 50);
    {
        std::lock_guard<std::mutex> guard(w.local->lock);
        EXPECT_EQ(w.local->frame.right, 100);
    }
    Values none;
    // The rectangle differs from the current one, but the mask that says which parts are new is 0.
    // The window has to follow the mask and not compare rectangles.
    none.Bytes(69, objects_test::Le16({5, 5, 300, 300})).U32(0);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("webo"), none), QEL_OK);
    _QEL_RECT b{};
    w.wnd->GetBounds(&b);
    EXPECT_EQ(b.right, 100) << "mask 0 changes nothing";
    Values moved;
    // Mask 0x2 is a move. The remote bounds take the new width of 200 as well, while the local
    // frame only shifts: it starts at 20 and keeps its width of 100, so it ends at 120.
    moved.Bytes(69, objects_test::Le16({20, 30, 220, 80})).U32(0x2);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("webo"), moved), QEL_OK);
    w.wnd->GetBounds(&b);
    EXPECT_EQ(b.left, 20);
    EXPECT_EQ(b.right, 220) << "the target frame follows the remote bounds";
    const auto frame = [&w] {
        std::lock_guard<std::mutex> guard(w.local->lock);
        return w.local->frame;
    };
    EXPECT_EQ(frame().left, 20);
    EXPECT_EQ(frame().top, 30);
    EXPECT_EQ(frame().right, 120) << "a move keeps the local window's size";
    Values sized;
    // Mask 0x1 is a size. The new rectangle is 180 x 20, and the local frame keeps its corner at
    // 20, 30, so its right edge becomes 20 + 180 = 200 and its bottom 30 + 20 = 50.
    sized.Bytes(69, objects_test::Le16({40, 60, 220, 80})).U32(0x1);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("webo"), sized), QEL_OK);
    EXPECT_EQ(frame().left, 20) << "a size keeps the local window's place";
    EXPECT_EQ(frame().right, 200);
    EXPECT_EQ(frame().bottom, 50);
    Values shortBounds;
    shortBounds.Bytes(69, objects_test::Le16({1, 1, 2, 2}));
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("webo"), shortBounds), QEL_E_ARG);

    // Zoom -63 keeps a visible window, -64 hides it at once; the state's visible bit likewise.
    Values zoom63, zoom64;
    // The zoom is signed but travels in an unsigned value; the window must read it back as signed,
    // or -64 would look like a huge zoom and not hide anything.
    zoom63.U32(uint32_t(-63));
    zoom64.U32(uint32_t(-64));
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("west"), zoom63), QEL_OK);
    EXPECT_TRUE(w.local->visible);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("west"), zoom64), QEL_OK);
    EXPECT_FALSE(w.local->visible);
    Values shown;
    // Zoom 0, state 0x21 (visible and enabled) and level 3. The event stores these values, but
    // showing the local window waits for action 0x10000, while hiding does not wait; GetLevel
    // confirms that the third value was taken.
    shown.U32(0).U32(0x21).U32(3);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("west"), shown), QEL_OK);
    EXPECT_FALSE(w.local->visible) << "becoming visible is left to the visibility sync";
    EXPECT_EQ(w.wnd->DoAction(0x10000), QEL_OK);
    EXPECT_TRUE(w.local->visible);
    int32_t level = 0;
    w.wnd->GetLevel(&level);
    EXPECT_EQ(level, 3);
    // The two failures differ: a known event without its values is a bad argument, while an event
    // code that the window does not handle is reported as not implemented.
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("west"), nullptr), QEL_E_ARG);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("wecr"), nullptr), QEL_E_NOT_IMPLEMENTED);
}

// The local window is enabled as the remote state says while it is shown; a hidden window is left
// as it is.
TEST(ClnWnd, TheEnabledStateFollowsTheServerWhileShown) {
    Window w(10, 10, 0x1, 0x1);
    EXPECT_FALSE(w.local->enabled) << "state bit 0x20 clear: disabled when attached";
    Values hidden, shown;
    // State 0x20 is enabled but not visible. If the enabled bit were applied to hidden windows
    // too, the local window would be enabled after the first sync, and the check below would catch
    // it.
    hidden.U32(0).U32(0x20);
    shown.U32(0).U32(0x21);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("west"), hidden), QEL_OK);
    EXPECT_EQ(w.wnd->DoAction(0x10000), QEL_OK);
    EXPECT_FALSE(w.local->visible);
    EXPECT_FALSE(w.local->enabled) << "a hidden window keeps its enabled state";
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("west"), shown), QEL_OK);
    EXPECT_EQ(w.wnd->DoAction(0x10000), QEL_OK);
    EXPECT_TRUE(w.local->visible);
    EXPECT_TRUE(w.local->enabled);
    Values disabled;
    disabled.U32(0).U32(0x1);
    EXPECT_EQ(w.wnd->ProcessPeerEvent(QELCC("west"), disabled), QEL_OK);
    EXPECT_EQ(w.wnd->DoAction(0x10000), QEL_OK);
    EXPECT_FALSE(w.local->enabled) << "disabled on a visible window without a change of visibility";
}

// A new size redraws the whole window when it is the key window or the desktop window; a move
// never does.
TEST(ClnWnd, ANewSizeRedrawsTheKeyOrDesktopWindow) {
    const struct {
        const char* name;
        uint32_t flags;
        bool key;
        uint32_t mask;
        bool whole;
    } cases[] = {
        {"ordinary, sized", 0x1, false, 0x1, false},    {"key, sized", 0x1, true, 0x1, true},
        {"key, moved", 0x1, true, 0x2, false},          {"desktop, sized", 0x41, false, 0x1, true},
        {"key, moved and sized", 0x1, true, 0x3, true},
    };
    for (const auto& c : cases) {
        Window w(100, 50, c.flags);
        w.local->key = c.key;
        Values bounds;
        // The rectangle is larger than the window's 100 x 50 in every case, the plain move
        // included, so it is the mask and not a difference in size that decides whether the window
        // is redrawn.
        bounds.Bytes(69, objects_test::Le16({0, 0, 120, 60})).U32(c.mask);
        ASSERT_EQ(w.wnd->ProcessPeerEvent(QELCC("webo"), bounds), QEL_OK) << c.name;
        // The redraw is queued; without draining, the count could still be 0 in the cases that
        // expect 1.
        w.wnd->DrainQueues();
        EXPECT_EQ(w.local->Invalidations(), c.whole ? 1u : 0u) << c.name;
    }
}

// A centred window's new bounds note change bit 0x20000, which the system delivers with its next
// changes.
TEST(ClnWnd, ACentredWindowsNewBoundsNoteItsPlacement) {
    for (const uint32_t flags : {0x4000001u, 0x1u}) {
        objects_test::StartedSys s;
        ASSERT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP,
                                          Values().U32(5).U32(1).Text("app").Text("exe").U32(0)),
                  QEL_OK);
        auto* app = static_cast<QELClnApp*>(s.Find(QEL_SYS_LIST_APPS, 5));
        ASSERT_NE(app, nullptr);
        Values announced;
        announced.U32(0x50001).U32(0).Text("w").U32(0).U32(0).Bytes(69, objects_test::Le16({0, 0, 10, 10}));
        announced.U32(1).U32(0).U32(0);
        ASSERT_EQ(app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, announced), QEL_OK);
        ASSERT_EQ(s.host.windows.size(), 1u);
        // The announced window is a fixture that records the actions the system delivers. The
        // window under test is created directly with the same application and is not looked at
        // itself: its placement bit has to travel through the system to reach this one.
        objects_test::FixtureWindow* listed = s.host.windows[0];

        QELWindowInit init;
        init.id = 0x50002;
        init.flags = flags;
        init.state = 0x21;
        init.bounds = {0, 0, 40, 30};
        auto* wnd = new QELClnWnd(app, init);
        Values bounds;
        bounds.Bytes(69, objects_test::Le16({0, 0, 80, 60})).U32(0x1);
        ASSERT_EQ(wnd->ProcessPeerEvent(QELCC("webo"), bounds), QEL_OK);
        wnd->DrainQueues();
        // Sends off the noted changes along with one of its own. The bit 0x20000 noted by the new
        // bounds must be in the same delivery, and the mask in the check below leaves out whatever
        // other bits come with it.
        s.sys->NoteChanges(0x40000, true);
        ASSERT_FALSE(listed->actions.empty());
        EXPECT_EQ(listed->actions.back() & 0x20000, (flags & 0x4000000) ? 0x20000u : 0u) << std::hex << flags;
        wnd->Release();
    }
}

// A scrolled desktop window redraws a drawn record where the scroll puts it; the positions are
// read again after every move and size.
TEST(ClnWnd, TheScrollPositionsMoveTheRedrawnRectangles) {
    Window w(400, 300, 0x41);
    QELLocalGeometry geometry;
    geometry.client = {0, 0, 200, 150};
    w.local->geometry = geometry;
    w.local->scrollers = true;
    w.local->scroll[0] = 30;
    w.local->scroll[1] = 40;
    Values moved;
    // The bounds are the same as before, and mask 0x2 calls them a move: that is enough to make
    // the window read the scroll positions, which it has not done since they were set.
    moved.Bytes(69, objects_test::Le16({0, 0, 400, 300})).U32(0x2);
    ASSERT_EQ(w.wnd->ProcessPeerEvent(QELCC("webo"), moved), QEL_OK);
    w.wnd->DrainQueues();
    // The record's 100..110 grows to 98..112. Less the scroll of 30 across and 40 down this gives
    // 68..82 and 58..72; there is no extra pixel, as the window is scrolled and not scaled.
    const auto rec = Record(100, 100, 110, 110, 4, 0, 10 * 10 * 4, Solid(10, 10, {1, 1, 1, 255}));
    ASSERT_TRUE(w.wnd->QueueImageRecord(rec.data(), rec.size()));
    w.wnd->DrainQueues();
    {
        std::lock_guard<std::mutex> guard(w.local->lock);
        ASSERT_EQ(w.local->invalidated.size(), 1u);
        EXPECT_TRUE(SameRect(w.local->invalidated[0], {68, 58, 82, 72})) << Text(w.local->invalidated[0]);
        w.local->invalidated.clear();
    }
    // A scroller that cannot be read keeps its last position.
    w.local->scrollers = false;
    // Applies the present bounds again as a move and a size, which reads the positions once more.
    // The read now fails, and the rectangle must come out as before and not jump back to an
    // unscrolled one.
    w.wnd->ApplyBounds(3);
    ASSERT_TRUE(w.wnd->QueueImageRecord(rec.data(), rec.size()));
    w.wnd->DrainQueues();
    std::lock_guard<std::mutex> guard(w.local->lock);
    ASSERT_EQ(w.local->invalidated.size(), 1u);
    EXPECT_TRUE(SameRect(w.local->invalidated[0], {68, 58, 82, 72})) << Text(w.local->invalidated[0]);
}

// The server's redraw of remote rectangles ('woiv') lands where the window's scale shows them.
TEST(ClnWnd, TheServersRedrawIsScaledToTheClientArea) {
    Window w(400, 300, 0x41);
    QELLocalGeometry half;
    half.client = {0, 0, 200, 150};
    half.autoresizes = true;
    w.local->geometry = half;
    w.wnd->Layout();
    Values rects;
    // The text value is passed over and does not end the list, so the two rectangles after it
    // still arrive. They are halved exactly, 100..140 to 50..70, without the growth that a drawn
    // record's rectangle gets.
    rects.Text("skipped")
        .Bytes(69, objects_test::Le16({100, 100, 140, 120}))
        .Bytes(69, objects_test::Le16({0, 0, 400, 300}));
    ASSERT_EQ(w.wnd->DoOper(QELCC("woiv"), rects, nullptr), QEL_OK);
    w.wnd->DrainQueues();
    std::lock_guard<std::mutex> guard(w.local->lock);
    ASSERT_EQ(w.local->invalidated.size(), 2u);
    EXPECT_TRUE(SameRect(w.local->invalidated[0], {50, 50, 70, 60})) << Text(w.local->invalidated[0]);
    EXPECT_TRUE(SameRect(w.local->invalidated[1], {0, 0, 200, 150})) << Text(w.local->invalidated[1]);
}

// Releasing a window from another thread while blocks are queued for it: every block runs before
// the window goes (the sanitizers see the rest).
TEST(ClnWnd, QueuedBlocksRunBeforeTheWindowIsFreed) {
    for (int round = 0; round < 20; ++round) {
        // The test keeps its own reference to the local window, which lets it count the calls
        // after the window object has gone.
        auto local = std::make_shared<FakeLocal>();
        QELWindowInit init;
        init.id = 7;
        init.state = 0x21;
        init.bounds = {0, 0, 64, 64};
        auto* wnd = new QELClnWnd(nullptr, init);
        wnd->AttachLocal(local);
        Values rects;
        for (int i = 0; i < 50; ++i)
            rects.Bytes(69, objects_test::Le16({i % 60, 0, i % 60 + 4, 4}));
        const auto rec = Record(0, 0, 64, 64, 4, 1, 64 * 64 * 4, Deflate(Solid(64, 64, {3, 3, 3, 255})));
        // Records are queued from this thread while Invalidate queues from the test's own, so both
        // kinds of block mix in the queues. It is joined before the release, because it uses the
        // window without holding a reference.
        std::thread drawer([&] {
            for (int i = 0; i < 5; ++i)
                wnd->QueueImageRecord(rec.data(), rec.size());
        });
        ASSERT_EQ(wnd->Invalidate(rects), QEL_OK);
        drawer.join();
        std::thread releaser([wnd] { wnd->Release(); });
        releaser.join();
        // 50 rectangles from Invalidate and one from each of the 5 records make 55. Fewer would
        // mean that the release threw away blocks still waiting.
        EXPECT_EQ(local->Invalidations(), 55u) << "round " << round;
    }
}

} // namespace

namespace {

// The time in milliseconds that the windows see while FakeClock is in place. It moves only when a
// test moves it, so the pacing tests do not depend on the speed of the machine.
double g_now = 0;
double FakeNow() {
    return g_now;
}

// The request pacing on a clock the test moves: the timer's ticks are 40 ms apart.
struct Paced : Window {
    // Parameter 'cwpr' sets the pace, and the default of 1 leaves no gap between requests, so that
    // a test sees the pause alone. Ids start at 100, which the time-out test expects in the log.
    explicit Paced(uint32_t flags, int32_t pace = 1) : Window(20, 10, flags) {
        QELVarImpl<iQELVar> v(pace);
        wnd->SetParam(QELCC("cwpr"), &v);
        requests.nextId = 100;
    }
    size_t Sent() const { return requests.seen_.size(); }
    // Ticks until a request goes out; -1 when none within `limit` ticks.
    int TicksUntilRequest(int limit) {
        // Moves the clock before each tick and stops at the tick that sends, so g_now is
        // afterwards the time of the request. Tests use this to measure the gap between two
        // requests.
        const size_t before = Sent();
        for (int tick = 1; tick <= limit; ++tick) {
            g_now += 40;
            wnd->Tick();
            if (Sent() > before) return tick;
        }
        return -1;
    }
    void Answer() {
        // Answers the pending request with an empty final reply, which ends it without drawing.
        // The next id is then raised, so that a later request can be told from this one.
        const int64_t id = wnd->PendingRequest();
        ASSERT_GT(id, 0);
        ASSERT_EQ(Reply(wnd, uint32_t(id), 0, {}), QEL_OK);
        ++requests.nextId;
    }
};

// Declare it before the window: locals are destroyed in reverse order, so the window goes first
// and FakeNow is taken out when no window of the test can ask for the time any more.
struct FakeClock {
    FakeClock() {
        g_now = 10000;
        QELSetWindowClock(&FakeNow);
    }
    ~FakeClock() { QELSetWindowClock(nullptr); }
};

TEST(ClnWndPacing, ThePauseAfterAReplyFollowsTheKindOfWindow) {
    FakeClock clock;
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t pause;
        int ticks; // 0: the announcement itself asks at once
    };
    // pause is what PendingRequest gives after the reply, and ticks is how long an announced
    // change then waits. A pause of -3 takes three ticks, while with -1 the request goes out from
    // inside the announcement.
    const Case cases[] = {
        {"desktop", 0x41, -1, 0},     {"flag 0x1000000", 0x1000001, -1, 0},
        {"flag 0x20", 0x21, -3, 3},   {"flag 0x20 cancelled by 0x80 still pauses as forced", 0xA1, -3, 3},
        {"flag 0x800", 0x801, -4, 4}, {"ordinary without an application", 0x1, -1, 0},
    };
    for (const Case& c : cases) {
        Paced w(c.flags);
        ASSERT_EQ(w.TicksUntilRequest(1), 1) << c.name << ": the first full request on the first tick";
        w.Answer();
        EXPECT_EQ(w.wnd->PendingRequest(), c.pause) << c.name;
        // Ten ticks without a change send nothing, and they do not use up the pause either: the
        // window with flag 0x800 still needs its four ticks after the announcement that follows.
        EXPECT_EQ(w.TicksUntilRequest(10), -1) << c.name << ": nothing to ask";
        const size_t before = w.Sent();
        ASSERT_EQ(w.wnd->ProcessPeerEvent(QELCC("weup"), nullptr), QEL_OK);
        if (c.ticks == 0)
            EXPECT_EQ(w.Sent(), before + 1) << c.name;
        else
            EXPECT_EQ(w.TicksUntilRequest(10), c.ticks) << c.name;
        EXPECT_TRUE(w.requests.seen_.back().kinds.empty())
            << c.name << ": an announced change asks for no rectangle";
    }
}

TEST(ClnWndPacing, TheSharedGapAndTheQuietTimeHoldRequestsBack) {
    FakeClock clock;
    struct Case {
        const char* name;
        int32_t pace;
        uint32_t flags;
        bool moved;
        double earliest; // ms after the full request
    };
    // Ticks come every 40 ms, so a request goes out on the first multiple of 40 past the limit: 65
    // gives 80, 300 gives 320, 100 gives 120 and 50 gives 80. The loop checks this as a range from
    // the limit up to 40 ms more.
    const Case cases[] = {
        {"pace 1: no gap", 1, 0x41, false, 0},
        {"pace 0: 65 ms", 0, 0x41, false, 65},
        {"pace -1: 300 ms", -1, 0x41, false, 300},
        {"a move quiets for 100 ms", 1, 0x41, true, 100},
        {"a move of a fast window quiets for 50 ms", 1, 0x4041, true, 50},
    };
    for (const Case& c : cases) {
        Paced w(c.flags, c.pace);
        ASSERT_EQ(w.TicksUntilRequest(1), 1) << c.name;
        const double sentAt = g_now;
        w.Answer();
        // Stands for the move and starts the quiet time at the present moment. The clock has not
        // moved since the request was sent, so both kinds of wait can be measured from sentAt.
        if (c.moved) w.wnd->SetNextRequestDelay(0);
        w.wnd->ProcessPeerEvent(QELCC("weup"), nullptr);
        // Without a gap the announcement itself sends the second request, and there is no waiting
        // left to measure.
        if (c.earliest == 0) {
            EXPECT_EQ(w.Sent(), 2u) << c.name;
            continue;
        }
        EXPECT_EQ(w.Sent(), 1u) << c.name << ": held back";
        const int ticks = w.TicksUntilRequest(20);
        ASSERT_GT(ticks, 0) << c.name;
        EXPECT_GE(g_now - sentAt, c.earliest) << c.name;
        EXPECT_LT(g_now - sentAt, c.earliest + 40) << c.name << ": on the first tick after the gap";
    }
}

TEST(ClnWndPacing, TheRefreshCountdownAsksAfterSevenTicks) {
    FakeClock clock;
    Paced w(0x41);
    ASSERT_EQ(w.TicksUntilRequest(1), 1);
    w.Answer();
    // 250 ms are not over at the sixth tick (240 ms) but are at the seventh (280 ms). Had the
    // second call restarted the countdown with 1000 ms, the request would not have come within the
    // 20 ticks.
    w.wnd->ScheduleRefresh(true, 250);
    w.wnd->ScheduleRefresh(true, 1000); // a running countdown is not restarted
    EXPECT_EQ(w.TicksUntilRequest(20), 7);
}

// The peer sends the request from inside the event, so on a fast link the reply can arrive, on
// the receive thread, before the window has stored the request's id: it is drawn all the same.
TEST(ClnWndPacing, AReplyThatOvertakesTheRequestIdIsDrawn) {
    struct Answering : QELBundleEventImpl<iQELBundleEvent> {
        QELClnWnd* wnd = nullptr;
        std::vector<uint8_t> record;
        std::thread replier;
        QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
            if (code != QEL_BUNDLE_EVENT_DOOPER || QELGetListCount(args) < 3) return QEL_OK;
            auto* out = static_cast<iQELVars*>(QELGetVarAddress(QELGetListVar(args, 2)));
            // The id is handed over before the thread starts, but the window can read it only when
            // this call returns. The reply with id 77 thus arrives while the window has a request
            // under way and no id to compare it with.
            out->Append(new QELVarImpl<iQELVar>(uint32_t(77)));
            std::atomic<bool> replied{false};
            replier = std::thread([this, &replied] {
                Reply(wnd, 77, 0, {record});
                replied = true;
            });
            // Gives the reply its chance to come first; a window that waits for the store makes
            // this run to its bound.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (!replied.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            return QEL_OK;
        }
    };
    Window w(20, 10, 0x41);
    Answering answering;
    answering.wnd = w.wnd;
    answering.record = Record(0, 0, 20, 10, 4, 0, 800, Solid(20, 10, {0, 255, 0, 255}));
    w.wnd->RemoveEvent(&w.requests);
    w.wnd->AddEvent(&answering, nullptr, 0);
    const auto before = w.Pixels();
    w.wnd->RequestImage();
    // The reply may still be running when RequestImage returns, if the wait above ended at its
    // bound. Joining makes sure it has been handled before the pixels and the pending request are
    // checked.
    answering.replier.join();
    EXPECT_NE(w.Pixels(), before) << "the reply was dropped";
    // Storing the id after the reply has been handled must not bring the request back to life: 77
    // left here would wait for an answer that has already come.
    EXPECT_LE(w.wnd->PendingRequest(), 0) << "the reply ended the request";
    // The subscriber was declared after the window and is destroyed before it, so it has to leave
    // the window's list here.
    w.wnd->RemoveEvent(&answering);
}

TEST(ClnWndPacing, ALostReplyTimesOutAndTheWholeWindowIsAskedAgain) {
    FakeClock clock;
    Paced w(0x41);
    objects_test::Logs logs;
    ASSERT_EQ(w.TicksUntilRequest(1), 1);
    const int64_t lost = w.wnd->PendingRequest();
    // Gives the repeated request the id 101, so that the checks can tell it from the lost one,
    // which keeps 100.
    ++w.requests.nextId;
    // Partial replies keep the request alive past the time-out.
    for (int i = 0; i < 3; ++i) {
        // Each step stays 100 ms below the time-out, but the three together go well past it. The
        // request survives only if a reply with status 8 starts the time-out afresh, even one that
        // carries no record.
        g_now += kQELImageReplyTimeoutMs - 100;
        ASSERT_EQ(Reply(w.wnd, uint32_t(lost), 8, {}), QEL_OK);
        w.wnd->Tick();
        EXPECT_EQ(w.wnd->PendingRequest(), lost);
    }
    const int ticks = w.TicksUntilRequest(100);
    ASSERT_GT(ticks, 0) << "the window keeps asking";
    // The time-out is noticed on a tick, and the repeated request may need one more, hence the
    // allowance of two ticks, 80 ms.
    EXPECT_LE(ticks * 40, kQELImageReplyTimeoutMs + 80);
    EXPECT_EQ(w.requests.seen_.back().kinds, std::vector<uint32_t>{69u}) << "in full";
    const int64_t again = w.wnd->PendingRequest();
    EXPECT_NE(again, lost);
    EXPECT_TRUE(logs.Contains("Image request 100 of window 327687 timed out"));

    // A slow link: the reply to the request given up comes late, and is drawn; the request
    // asked again stays pending.
    const auto red = Record(0, 0, 20, 10, 4, 0, 800, Solid(20, 10, {255, 0, 0, 255}));
    const auto before = w.Pixels();
    // The id is no longer the pending one, but the window still remembers it as given up. Drawing
    // the late reply uses that memory up, so the second delivery further down is passed over like
    // any unknown id.
    EXPECT_EQ(Reply(w.wnd, uint32_t(lost), 0, {red}), QEL_OK);
    EXPECT_NE(w.Pixels(), before) << "the late reply is drawn";
    EXPECT_EQ(w.wnd->PendingRequest(), again);
    // Its second delivery is no reply to anything any more.
    const auto blue = Record(0, 0, 20, 10, 4, 0, 800, Solid(20, 10, {0, 0, 255, 255}));
    const auto drawn = w.Pixels();
    EXPECT_EQ(Reply(w.wnd, uint32_t(lost), 0, {blue}), QEL_OK);
    EXPECT_EQ(w.Pixels(), drawn);

    // The time-out has doubled, and counts from the late reply's bytes.
    ++w.requests.nextId;
    // Request 101 is never answered, so this waits for its time-out. The bounds allow two ticks
    // either way around twice the first limit; a time-out that had not doubled would come far too
    // early.
    const int slower = w.TicksUntilRequest(200);
    ASSERT_GT(slower, 0);
    EXPECT_GT(slower * 40, 2 * kQELImageReplyTimeoutMs - 80);
    EXPECT_LE(slower * 40, 2 * kQELImageReplyTimeoutMs + 80);
}

// A large reply still arriving on a slow link keeps its request alive: the time-out counts from
// the last bytes the channel reported for it. Bytes of the reply to another request, or to
// another operation, are no sign of it.
TEST(ClnWndPacing, BytesOfAReplyStillArrivingKeepItsRequestAlive) {
    FakeClock clock;
    Paced w(0x41);
    ASSERT_EQ(w.TicksUntilRequest(1), 1);
    const int64_t pending = w.wnd->PendingRequest();
    ++w.requests.nextId;
    // Reports 32768 bytes received of a reply that is not complete yet. The operation and the id
    // are both parameters, because the window has to check the two before it counts the bytes as a
    // sign of life.
    const auto arriving = [&](uint32_t operation, int64_t id) {
        QELVarImpl<iQELVar> op{operation}, requestId{uint32_t(id)}, bytes{uint32_t(32768)};
        QELVarsImpl<iQELVars> args(1);
        args.Append(&op);
        args.Append(&requestId);
        args.Append(&bytes);
        return w.wnd->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY_PROGRESS, &args);
    };
    for (int i = 0; i < 4; ++i) {
        g_now += kQELImageReplyTimeoutMs - 100;
        ASSERT_EQ(arriving(QEL_WND_OPER_IMAGE, pending), QEL_OK);
        w.wnd->Tick();
        EXPECT_EQ(w.wnd->PendingRequest(), pending) << "given up after " << i + 1 << " reports";
    }
    // Two reports that must not count: the right operation with another id, then the right id with
    // another operation. With the 200 ms that follow, the time since the last valid report is the
    // time-out plus 100 ms, so the next tick gives the request up.
    g_now += kQELImageReplyTimeoutMs - 100;
    arriving(QEL_WND_OPER_IMAGE, pending + 1);
    arriving(QELCC("woiv"), pending);
    g_now += 200;
    w.wnd->Tick();
    EXPECT_NE(w.wnd->PendingRequest(), pending) << "other bytes kept the request alive";
}

} // namespace

namespace {

constexpr uint32_t kMouseMove = 0x200, kLeftDown = 0x201, kLeftUp = 0x202, kRightUp = 0x205,
                   kMiddleDown = 0x207, kWheel = 0x20A, kHWheel = 0x20E;

intptr_t Point(int x, int y) {
    // Packs a position as mouse messages carry it, x in the low 16 bits and y in the high ones.
    // Going through uint16_t first keeps a negative x from spilling into y: Point(-5, -7) is
    // 0xFFF9FFFB.
    return intptr_t(uint32_t(uint16_t(x)) | (uint32_t(uint16_t(y)) << 16));
}

// A window of an application of a started system, whose mouse and key records are recorded.
struct InputWindow {
    explicit InputWindow(uint32_t flags = 0x1) {
        app = new QELClnApp(started.sys, 5, 105, "app", "exe", 0, 1);
        QELWindowInit init;
        init.id = 0x50001;
        init.flags = flags;
        init.state = 0x21;
        init.bounds = {0, 0, 100, 100};
        wnd = new QELClnWnd(app, init);
    }
    // The window is released before its application, and both before the started system, which is
    // a member and goes after this body.
    ~InputWindow() {
        wnd->Release();
        app->Release();
    }
    // The mouse records sent since the last call.
    std::vector<std::vector<uint8_t>> Records() {
        // Reads the system's event log from where the last call stopped and keeps the mouse
        // events. seen moves past the other events too, so a record is handed out once, and a call
        // whose result is ignored serves to clear the list.
        std::vector<std::vector<uint8_t>> out;
        const auto calls = started.events.log.Calls();
        for (size_t i = seen; i < calls.size(); ++i)
            if (calls[i].code == QEL_SYS_EVENT_MOUSE && !calls[i].values.empty())
                out.push_back(calls[i].values[0].bytes);
        seen = calls.size();
        return out;
    }
    void Buttons(bool left, bool right, bool middle = false) {
        // Sets the key state that the window reads through the host: indexes 1, 2 and 4 are the
        // Win32 codes of the left, right and middle button, and the top bit means held. Call it
        // before the message, since the records follow from this state and not from the message
        // alone.
        started.host.keys[1] = left ? int16_t(0x8000) : 0;
        started.host.keys[2] = right ? int16_t(0x8000) : 0;
        started.host.keys[4] = middle ? int16_t(0x8000) : 0;
    }
    objects_test::StartedSys started;
    QELClnApp* app = nullptr;
    QELClnWnd* wnd = nullptr;
    size_t seen = 0;
};

std::vector<uint8_t> Mouse(int x, int y, uint8_t action, uint8_t b5, uint8_t b6) {
    // Builds the expected 8-byte record: x and y with the low byte first, then the action, two
    // bytes whose meaning depends on it, and a 0. Actions in these tests are 1 press, 2 release, 3
    // move and 4 wheel; -5 becomes 0xFB, 0xFF.
    return {uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8), action, b5, b6, 0};
}

TEST(ClnWndInput, MouseMessagesSendOneRecordPerChange) {
    InputWindow w;
    struct Step {
        const char* name;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        bool left, right;
        std::vector<std::vector<uint8_t>> records;
        bool middle = false;
    };
    // For a press or a release the last two bytes are the button's number and the buttons held
    // after it: left 1, right 2, middle 4. With all three pressed the held value grows 1, 3, 7. A
    // wheel turn of 30, less than a step of 120, still counts as 1, and 20000 is cut to 127. Wheel
    // records repeat the last position, 12, 21.
    const Step steps[] = {
        {"a new window's first move is sent",
         kMouseMove,
         0,
         Point(10, 20),
         false,
         false,
         {Mouse(10, 20, 3, 0, 0)}},
        {"an unchanged move is not", kMouseMove, 0, Point(10, 20), false, false, {}},
        {"left and right together: one record each, in that order",
         kLeftDown,
         0,
         Point(10, 20),
         true,
         true,
         {Mouse(10, 20, 1, 1, 1), Mouse(10, 20, 1, 2, 3)}},
        {"neither change is reported again",
         kMouseMove,
         0,
         Point(12, 21),
         true,
         true,
         {Mouse(12, 21, 3, 0, 3)}},
        {"releasing right", kRightUp, 0, Point(12, 21), true, false, {Mouse(12, 21, 2, 2, 1)}},
        {"releasing left", kLeftUp, 0, Point(12, 21), false, false, {Mouse(12, 21, 2, 1, 0)}},
        {"all three at once",
         kMiddleDown,
         0,
         Point(12, 21),
         true,
         true,
         {Mouse(12, 21, 1, 1, 1), Mouse(12, 21, 1, 2, 3), Mouse(12, 21, 1, 3, 7)},
         true},
        {"left and middle released, right kept",
         kLeftUp,
         0,
         Point(12, 21),
         false,
         true,
         {Mouse(12, 21, 2, 1, 6), Mouse(12, 21, 2, 3, 2)}},
        {"right released", kRightUp, 0, Point(12, 21), false, false, {Mouse(12, 21, 2, 2, 0)}},
        {"wheel below one step", kWheel, uintptr_t(30) << 16, 0, false, false, {Mouse(12, 21, 4, 0, 1)}},
        {"wheel back below one step",
         kWheel,
         uintptr_t(uint16_t(-30)) << 16,
         0,
         false,
         false,
         {Mouse(12, 21, 4, 0, 0xFF)}},
        {"wheel clamped", kWheel, uintptr_t(20000) << 16, 0, false, false, {Mouse(12, 21, 4, 0, 127)}},
        {"horizontal wheel", kHWheel, uintptr_t(120) << 16, 0, false, false, {Mouse(12, 21, 4, 2, 0)}},
        {"wheel without delta", kWheel, 0, 0, false, false, {}},
        {"negative coordinates", kMouseMove, 0, Point(-5, -7), false, false, {Mouse(-5, -7, 3, 0, 0)}},
    };
    // All steps go to the same window, since each one is judged against the buttons and the
    // position left by the step before. Reordering them changes the expected records.
    for (const Step& s : steps) {
        w.Buttons(s.left, s.right, s.middle);
        w.wnd->MouseMessage(s.message, s.wParam, s.lParam);
        EXPECT_EQ(w.Records(), s.records) << s.name;
    }
    w.started.host.active = false;
    EXPECT_FALSE(w.wnd->MouseMessage(kMouseMove, 0, Point(50, 50)));
    EXPECT_TRUE(w.Records().empty()) << "only while the application is active";

    // Runs while the host is still inactive: unlike mouse messages, the key messages are sent all
    // the same. Key down (0x100) and key up (0x101) give a record each; the character message
    // 0x102 is not handled.
    EXPECT_TRUE(w.wnd->KeyMessage(0x100, 0x24, 0));
    EXPECT_TRUE(w.wnd->KeyMessage(0x101, 0x24, 0));
    EXPECT_FALSE(w.wnd->KeyMessage(0x102, 0x24, 0));
    EXPECT_EQ(w.started.events.log.Count(QEL_SYS_EVENT_KEY), 2u);
}

TEST(ClnWndInput, DraggingTheWorldMovesItOnceAndStopsAtTheMinimumSize) {
    InputWindow w(0x8001);
    _HQEL_WORLD world{};
    world.rect = {0, 0, 800, 600};
    w.started.sys->SetWorld(&world);
    // Reads the world back from the system, because the drag changes it there and the window keeps
    // no rectangle that a test could ask for.
    auto rect = [&] {
        _HQEL_WORLD now{};
        w.started.sys->GetWorld(&now);
        return std::array<int, 4>{now.rect.left, now.rect.top, now.rect.right, now.rect.bottom};
    };
    w.Buttons(true, false);
    w.wnd->MouseMessage(kLeftDown, 0, Point(400, 300));
    EXPECT_EQ(w.Records().size(), 1u) << "the press in the middle is the server's";
    // The pointer moves by 10, 5 from the press, and the world must move by just that. Counting
    // the step again, because the world under the pointer has moved too, would double it.
    w.wnd->MouseMessage(kMouseMove, 0, Point(410, 305));
    EXPECT_EQ(rect(), (std::array<int, 4>{10, 5, 810, 605})) << "moved once by the pointer's movement";
    EXPECT_TRUE(w.Records().empty()) << "a drag step sends nothing";
    w.Buttons(false, false);
    w.wnd->MouseMessage(kLeftUp, 0, Point(410, 305));
    // Clears what the release sent, so that the empty list expected after the resize speaks for
    // the corner drag alone.
    w.Records();

    // The top-right corner resizes; the world stops at 360 x 240.
    w.wnd->MouseMessage(kMouseMove, 0, Point(806, 8));
    w.Buttons(true, false);
    w.wnd->MouseMessage(kLeftDown, 0, Point(806, 8));
    // From the press at 806, 8 the pointer goes far left and 1992 down. The left edge stays at 10
    // and the width stops at 360, so right is 370; the top moves to 5 + 1992 = 1997, and the
    // height stops at 240, so the bottom is 2237.
    w.wnd->MouseMessage(kMouseMove, 0, Point(-2000, 2000));
    EXPECT_EQ(rect(), (std::array<int, 4>{10, 1997, 370, 2237}));
    EXPECT_TRUE(w.Records().empty()) << "no mouse record while the corner is held";
    w.Buttons(false, false);
    w.wnd->MouseMessage(kLeftUp, 0, Point(-2000, 2000));
}

// Over the world's top corners of a world-drag window the grip cursors show; elsewhere, and in any
// other window, the remote cursor when the server shows it, else the default one.
TEST(ClnWndInput, MouseMessagesApplyTheGripOrTheRemoteCursor) {
    struct Case {
        const char* name;
        uint32_t windowFlags;
        uint32_t sysFlags;
        int16_t x, y;
        int entry; // the cursor table's entry, 0: the remote cursor, -1: none given (the default)
    };
    const Case cases[] = {
        {"top-right corner", 0x8001, 0, 796, 4, 10},
        {"top-left corner", 0x8001, 0, 4, 8, 12},
        {"the middle of the world", 0x8001, 0, 400, 300, -1},
        {"the middle, remote cursor shown", 0x8001, kSysFlagRemoteCursor, 400, 300, 0},
        {"an ordinary window's corner", 0x1, 0, 796, 4, -1},
        {"an ordinary window, remote cursor shown", 0x1, kSysFlagRemoteCursor, 796, 4, 0},
    };
    // The server's cursor: hot spot, rectangle, then a 32 x 32 image record of format 3.
    std::vector<uint8_t> record;
    // Writes the hot spot 3, 4 and the rectangle 0, 0, 32, 32 as 16-bit numbers with the low byte
    // first; eight zero bytes follow before the image record starts.
    for (int16_t v : {3, 4, 0, 0, 32, 32})
        record.insert(record.end(), {uint8_t(v), uint8_t(uint16_t(v) >> 8)});
    record.insert(record.end(), 8, 0);
    // Fills the whole buffer with 0xFF, making opaque white pixels, and then writes the header
    // over its start. The sizes in that header are both 32 * 32 * 4, since the pixels are not
    // compressed.
    std::vector<uint8_t> image(kQELImageRecordHeaderSize + 32 * 32 * 4, 0xFF);
    WriteImageRecordHeader({0, 0, 32, 32, 3, 0, 32 * 32 * 4, 32 * 32 * 4}, image.data());
    record.insert(record.end(), image.begin(), image.end());
    for (const Case& c : cases) {
        InputWindow w(c.windowFlags);
        _HQEL_WORLD world{};
        world.rect = {0, 0, 800, 600};
        w.started.sys->SetWorld(&world);
        w.started.sys->SetFlags(w.started.Flags() | c.sysFlags);
        ASSERT_EQ(w.started.sys->ProcessPeerEvent(kSysSetCursor, Values().Bytes(64, record)), QEL_OK)
            << c.name;
        ASSERT_EQ(w.started.host.cursorsMade, 1) << c.name;
        // Setting the world, the flags and the cursor may itself apply a cursor. Clearing the list
        // leaves what the mouse message applied, and the last entry is the one that shows.
        w.started.host.applied.clear();
        w.wnd->MouseMessage(kMouseMove, 0, Point(c.x, c.y));
        ASSERT_FALSE(w.started.host.applied.empty()) << c.name;
        // The fake host's cursors point to a number, and 1 is the first one made, here the
        // server's. A null pointer is the default cursor, so the comparison looks at the pointer
        // before it reads the number.
        const std::shared_ptr<void>& applied = w.started.host.applied.back();
        if (c.entry > 0)
            EXPECT_EQ(applied, w.started.host.SystemCursor(c.entry)) << c.name;
        else if (c.entry == 0)
            EXPECT_TRUE(applied && *static_cast<int*>(applied.get()) == 1)
                << c.name << ": the server's cursor";
        else
            EXPECT_EQ(applied, nullptr) << c.name;
    }
}

// A window of an application of a system whose transforms and world the test sets.
struct Placed {
    objects_test::StartedSys s{false};
    // Uses s, so the system has to stay declared above the application: members are initialised in
    // the order of their declaration. The window is made in the constructor's body, when both
    // exist.
    QELClnApp* app = new QELClnApp(s.sys, 5, 1, "app", "exe", 0, 0);
    QELClnWnd* wnd = nullptr;
    std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
    Requests requests;
    Placed(_QEL_RECT bounds, uint32_t flags, uint32_t state) {
        // No local window is attached here. The layout test reads the target frame from the window
        // itself and needs none; a test that wants requests sent on ticks attaches local on its
        // own.
        QELWindowInit init;
        init.id = 0x50009;
        init.flags = flags;
        init.state = state;
        init.bounds = bounds;
        wnd = new QELClnWnd(app, init);
        wnd->AddEvent(&requests, nullptr, 0);
    }
    ~Placed() {
        wnd->RemoveEvent(&requests);
        wnd->Release();
        app->Release();
    }
};

TEST(ClnWndLayout, TheTargetFrameCombinesTheSystemApplicationAndEdgeRules) {
    struct Case {
        const char* name;
        _QEL_RECT bounds;
        uint32_t flags, state;
        QELTransform sys, app;
        _HQEL_WORLD world;
        RECT area;
        RECT target;
        float appX, appY; // the application's offsets afterwards
    };
    const QELTransform id{20, 0, 0, 1, 1};
    const _HQEL_WORLD noWorld{0x2, {0, 0, 1000, 800}, {0, 0, 1000, 800}};
    // An edge is scaled and then shifted: with scale 2 and offset 5, left 10 gives 25 and right
    // 110 gives 225. The application's offset of 100 comes on top, giving 125. The right edge rule
    // shifts 50..150 back by 50 to end at 100. At the left, -30 has to reach 20, and the
    // application takes the 50. Centring a 100 x 100 window in 1000 x 800 gives 450, 350.
    const Case cases[] = {
        {"identity", {10, 20, 110, 70}, 0x1, 0x21, id, id, noWorld, {}, {10, 20, 110, 70}, 0, 0},
        {"system offset and scale",
         {10, 20, 110, 70},
         0x1,
         0x21,
         {20, 5, 7, 2, 2},
         id,
         noWorld,
         {},
         {25, 47, 225, 147},
         0,
         0},
        {"then the application's offset",
         {10, 20, 110, 70},
         0x1,
         0x21,
         {20, 5, 7, 2, 2},
         {20, 100, 0, 1, 1},
         noWorld,
         {},
         {125, 47, 325, 147},
         100,
         0},
        {"state 0x4000 leaves the application out",
         {10, 20, 110, 70},
         0x1,
         0x4021,
         {20, 5, 7, 2, 2},
         {20, 100, 0, 1, 1},
         noWorld,
         {},
         {25, 47, 225, 147},
         100,
         0},
        {"right edge rule moves the window itself",
         {50, 0, 150, 50},
         0x1,
         0x1421,
         id,
         id,
         {0x2, {0, 0, 1000, 800}, {0, 0, 100, 800}},
         {},
         {0, 0, 100, 50},
         0,
         0},
        {"left edge rule moves the whole application",
         {-30, 0, 70, 50},
         0x1,
         0x2121,
         id,
         id,
         {0x2, {0, 0, 1000, 800}, {20, 0, 1000, 800}},
         {},
         {20, 0, 120, 50},
         50,
         0},
        {"bottom then top rule: the top one wins",
         {0, -10, 100, 900},
         0x1,
         0x1A21,
         id,
         id,
         {0x2, {0, 0, 1000, 800}, {0, 0, 1000, 800}},
         {},
         {0, 0, 100, 910},
         0,
         0},
        {"state 0x8000 clears the application's offsets",
         {10, 20, 110, 70},
         0x1,
         0x8021,
         id,
         {20, 100, 40, 1, 1},
         noWorld,
         {},
         {10, 20, 110, 70},
         0,
         0},
        {"a world-drag window stays inside the world area",
         {0, 0, 100, 50},
         0x8001,
         0x21,
         id,
         id,
         noWorld,
         {10, 0, 80, 50},
         {10, 0, 80, 50},
         0,
         0},
        {"a centred window moves its application to the world's centre",
         {0, 0, 100, 100},
         0x4000001,
         0x21,
         id,
         id,
         noWorld,
         {},
         {450, 350, 550, 450},
         450,
         350},
        {"a centred window close to the centre stays",
         {420, 330, 520, 430},
         0x4000001,
         0x21,
         id,
         id,
         noWorld,
         {},
         {420, 330, 520, 430},
         0,
         0},
    };
    for (const Case& c : cases) {
        // The system's and the application's values are written straight into their records after
        // the window is made, and Layout then works from them. A new system for each case keeps
        // one case's offsets out of the next.
        Placed p(c.bounds, c.flags, c.state);
        *p.s.sys->GetTransform() = c.sys;
        *p.s.sys->GetWorldRecord() = c.world;
        *p.s.sys->GetWorldArea() = c.area;
        *p.app->GetAppTransform() = c.app;
        p.wnd->Layout();
        const RECT t = p.wnd->TargetFrame();
        EXPECT_EQ(t.left, c.target.left) << c.name;
        EXPECT_EQ(t.top, c.target.top) << c.name;
        EXPECT_EQ(t.right, c.target.right) << c.name;
        EXPECT_EQ(t.bottom, c.target.bottom) << c.name;
        // Read after the layout, because some rules write into the application's offsets in place
        // of moving the window alone. Checking both tells these rules apart where the target frame
        // would be the same.
        const QELTransform app = p.app->AppTransform();
        EXPECT_EQ(app.offsetX, c.appX) << c.name;
        EXPECT_EQ(app.offsetY, c.appY) << c.name;
    }
}

TEST(ClnWndLayout, IncrementalRequestsAskForThePartsOutsideTheWorld) {
    FakeClock clock;
    struct Case {
        const char* name;
        _QEL_RECT bounds;
        float scale;
        std::vector<std::array<int16_t, 4>> strips;
    };
    // Strips are in the window's own pixels. At the right, a window from 50 to 130 leaves the
    // world at 100, so its strip starts at 50 and ends at its width, 80. With scale 2 the left
    // edge -10 lies 20 local pixels outside, which maps back to a strip 10 wide, and the bottom at
    // 100 maps back to 50.
    const Case cases[] = {
        {"inside: an empty request", {10, 10, 90, 90}, 1, {}},
        {"out at the left and the bottom", {-20, 0, 80, 150}, 1, {{0, 0, 20, 150}, {20, 100, 120, 150}}},
        {"out at the right; no strip at the top", {50, -30, 130, 60}, 1, {{50, 0, 80, 90}}},
        {"strips are mapped back through the scales",
         {-10, 0, 40, 60},
         2,
         {{0, 0, 10, 60}, {10, 50, 60, 60}}},
    };
    for (const Case& c : cases) {
        Placed p(c.bounds, 0x1, 0x21);
        *p.s.sys->GetTransform() = {20, 0, 0, c.scale, c.scale};
        *p.s.sys->GetWorldRecord() = {0x2, {0, 0, 100, 100}, {0, 0, 100, 100}};
        p.wnd->AttachLocal(p.local);
        p.requests.nextId = 7;
        // Steps of a whole second are longer than the gaps and quiet times between requests, so
        // these cannot hold back the requests looked at here.
        g_now += 1000;
        p.wnd->RequestImage(); // the first, full request
        ASSERT_EQ(p.requests.seen_.size(), 1u) << c.name;
        // Ends the full request. While it is pending no second one goes out, and the strips are
        // asked for only after a full picture has been requested once.
        ASSERT_EQ(Reply(p.wnd, 7, 0, {}), QEL_OK);
        p.requests.nextId = 8;
        p.wnd->ScheduleRefresh(true, 0);
        // The countdown and the pause after the reply may take a few ticks, so up to four are
        // tried, stopping at the request. If none comes, the count checked below fails.
        for (int tick = 0; tick < 4 && p.requests.seen_.size() < 2; ++tick) {
            g_now += 1000;
            p.wnd->Tick();
        }
        ASSERT_EQ(p.requests.seen_.size(), 2u) << c.name;
        const auto& rects = p.requests.seen_[1].rects;
        ASSERT_EQ(rects.size(), c.strips.size()) << c.name;
        for (size_t i = 0; i < rects.size(); ++i) {
            const std::array<int16_t, 4> got{rects[i].left, rects[i].top, rects[i].right, rects[i].bottom};
            EXPECT_EQ(got, c.strips[i]) << c.name << " strip " << i;
        }
    }
}

TEST(ClnWndLayout, TitlesCarryTheWordAndTheZoomSuffix) {
    struct Case {
        const char* title;
        float scale;
        const char* local;
        const char* menu;
    };
    // The suffix is left out for scale 0 and for scales that are within about one percent of 1. A
    // title that starts with the word already is used as it is, without a suffix even at scale 2.
    // The two words are checked separately, so "Connection 2" gets a prefix in the local title and
    // none in the menu. Percent signs in a title must come through unchanged.
    const Case cases[] = {
        {"", 1, "Remote Desktop", "Connection"},
        {"calc", 0, "Remote Desktop: calc", "Connection: calc"},
        {"calc", 0.996f, "Remote Desktop: calc", "Connection: calc"},
        {"calc", 1.009f, "Remote Desktop: calc", "Connection: calc"},
        {"calc", 0.5f, "Remote Desktop: calc - 50%", "Connection: calc"},
        {"calc", 2, "Remote Desktop: calc - 200%", "Connection: calc"},
        {"Remote Desktop of bob", 2, "Remote Desktop of bob", "Connection: Remote Desktop of bob"},
        {"Connection 2", 1, "Remote Desktop: Connection 2", "Connection 2"},
        {"100%1 %s", 0.5f, "Remote Desktop: 100%1 %s - 50%", "Connection: 100%1 %s"},
    };
    for (const Case& c : cases) {
        QELWindowInit init;
        init.title = c.title;
        init.flags = 0x41;
        init.state = 0x21;
        auto* wnd = new QELClnWnd(nullptr, init);
        EXPECT_EQ(wnd->LocalTitle(c.scale), c.local) << c.title << " at " << c.scale;
        EXPECT_EQ(wnd->MenuTitle(), c.menu) << c.title;
        wnd->Release();
    }

    // The words are the program's translations.
    qelp::setLocalizedStringSource([](const std::string& key, const std::string& value) -> std::string {
        if (key == "Remote Desktop") return "Bureau distant";
        if (key == "Connection") return "Connexion";
        return value.empty() ? key : value;
    });
    // The check for a title that already carries the word goes by the translation: "Bureau distant
    // de bob" is left alone, while the English "Remote Desktop" is now an ordinary title and gets
    // the prefix.
    const Case translated[] = {
        {"", 1, "Bureau distant", "Connexion"},
        {"calc", 0.5f, "Bureau distant: calc - 50%", "Connexion: calc"},
        {"Bureau distant de bob", 2, "Bureau distant de bob", "Connexion: Bureau distant de bob"},
        {"Remote Desktop", 1, "Bureau distant: Remote Desktop", "Connexion: Remote Desktop"},
    };
    for (const Case& c : translated) {
        QELWindowInit init;
        init.title = c.title;
        init.flags = 0x41;
        init.state = 0x21;
        auto* wnd = new QELClnWnd(nullptr, init);
        EXPECT_EQ(wnd->LocalTitle(c.scale), c.local) << c.title << " at " << c.scale;
        EXPECT_EQ(wnd->MenuTitle(), c.menu) << c.title;
        wnd->Release();
    }
    // Takes the French words out again for the tests that run after this one in the same process.
    // The checks in the loop above are EXPECT and not ASSERT, so a failure there does not skip
    // this line.
    qelp::setLocalizedStringSource(nullptr);
}

} // namespace

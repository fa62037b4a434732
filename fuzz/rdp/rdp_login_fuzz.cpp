// The login screen fed with a client's input: the session shows the screen and hands it the
// keys, pointer events and refresh requests of the PDUs that follow, until the user logs in or
// cancels or the input ends. Every update is drawn; when the last PDU is a refresh request, one
// part of the final screen is sent as a bitmap.
//
// The first byte picks the desktop size (bits 0-1, one smaller than the screen's frame) and the
// colour depth (bits 2-3). Then PDUs, each a share data type selector (input, refresh rect,
// suppress output, shutdown request), a 16-bit little-endian length and the body.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fuzz/support/memory_socket.h"
#include "net/rdp/rdp_canvas.h"
#include "net/rdp/rdp_login.h"
#include "net/rdp/rdp_session.h"

namespace {

struct Template {
    uint8_t* state = nullptr;
    uint32_t size = 0;
    Template() {
        RdpSession s;
        if (s.Init(nullptr, nullptr) == 0) size = s.SaveState(0, &state);
        // Each run shows a new screen on a canvas of one of four sizes: their pixels are reused
        // rather than mapped, faulted in and unmapped again for every run.
        RdpCanvas::KeepFreedPixels(true);
    }
};

// Appends a share data PDU of the given type on the I/O channel at security level 0: TPKT,
// X.224 data, MCS send data request (with a two-byte PER length), the basic security header,
// the share control header and the share data header.
void PutPacket(std::vector<uint8_t>& out, uint8_t type, const uint8_t* body, size_t n) {
    const size_t at = out.size();
    out.resize(at + 37 + n);
    uint8_t* p = out.data() + at;
    auto le = [&p](size_t v) { *p++ = uint8_t(v), *p++ = uint8_t(v >> 8); };
    auto be = [&p](size_t v) { *p++ = uint8_t(v >> 8), *p++ = uint8_t(v); };
    auto bytes = [&p](std::initializer_list<uint8_t> b) {
        for (uint8_t v : b)
            *p++ = v;
    };
    bytes({3, 0}), be(37 + n), bytes({2, 0xF0, 0x80});
    bytes({0x64, 0x00, 0x01, 0x03, 0xEB, 0x70}), be((22 + n) | 0x8000), bytes({0, 0, 0, 0});
    le(18 + n), le(0x17), le(1002);
    bytes({0xEA, 0x03, 0x01, 0x00, 0, 1}), le(n + 4), bytes({type, 0}), le(0);
    if (n) std::memcpy(p, body, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Template base;
    static const uint8_t types[4] = {28, 33, 35, 36};
    // Small desktops: the screen is drawn whole for each update.
    static const uint16_t sizes[4][2] = {{480, 270}, {512, 300}, {496, 284}, {320, 200}};
    static const uint16_t depths[4] = {16, 24, 32, 15};
    static std::vector<uint8_t> stream;
    if (size < 1 || size > 30000 || !base.state) return 0;

    stream.clear();
    uint8_t last = 0;
    for (size_t at = 1; at + 3 <= size;) {
        last = types[data[at] & 3];
        size_t n = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        n = std::min({n, size - at, size_t(0x4000)});
        PutPacket(stream, last, data + at, n);
        at += n;
    }
    MemorySocket socket;
    socket.Feed(stream);
    RdpSession session;
    if (session.RestoreState(base.state, base.size, &socket, nullptr) != 0) return 0;
    session.SetSecurityLevel(0);
    session.userId = 1;
    session.userChannelId = 1002;
    session.shareId = 0x103EA;
    session.desktopWidth = sizes[data[0] & 3][0];
    session.desktopHeight = sizes[data[0] & 3][1];
    session.userName = "name";
    // Encoding the whole screen for each update took nearly all of a run: while the screen runs,
    // the session has a depth it sends no bitmap in, so each update is drawn on the canvas and
    // its sending stops there, as it does for a client whose depth the encoder has no form for.
    session.colorDepth = 0;
    const int r = session.RunLoginWindow();
    // A last refresh request has the screen as the input left it sent, in part: the start of both
    // fields (or of what shows in their place), in the depth the first byte picked. The frame is
    // 480 by 270 and centred; the fields start 204 across and 116 up from its corner, the part 8
    // before them. The encoder reads only what the screen drew and gives no coverage feedback:
    // running it on these inputs, not on all, keeps it under the sanitizers at a fraction of the
    // cost.
    RdpLoginWindow* window = session.LoginWindow();
    if (window && last == 33) {
        session.colorDepth = depths[(data[0] >> 2) & 3];
        const float left = std::floor((float(session.desktopWidth) - 480) / 2 + 112) + 84;
        const float bottom = std::floor((float(session.desktopHeight) - 270) / 2 + 116);
        window->Update(left, bottom, 64, 59);
    }
    // A login gives the screen's fields, which hold what fits them.
    if (r == 0 && (std::strlen(session.UserName()) > 255 || std::strlen(session.Password()) > 255))
        std::abort();
    session.CloseLoginWindow();
    return 0;
}

// The font library keeps what it loads for the process and frees none of it: not the screen's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

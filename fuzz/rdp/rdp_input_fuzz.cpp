// The client's input and display-control PDUs (Input, Refresh Rect, Suppress Output, Shutdown
// Request) through the session's dispatcher at security level 0. The first byte picks the share
// data type, the rest is its body, framed as a client sends it. A recording sink stands in for
// the adapter and checks what reaches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/support/memory_socket.h"
#include "net/rdp/rdp_session.h"

namespace {

struct Template {
    uint8_t* state = nullptr;
    uint32_t size = 0;
    Template() {
        RdpSession s;
        if (s.Init(nullptr, nullptr) == 0) size = s.SaveState(0, &state);
    }
};

struct Sink : RdpInputSink {
    void OnKey(uint32_t key, uint32_t mask, bool) override {
        if (key >= 255 || mask > 0xFF) std::abort();
    }
    void OnMouse(uint16_t, uint16_t, uint16_t) override {}
    void OnRedraw(int32_t left, int32_t top, int32_t right, int32_t bottom) override {
        if (right <= left || bottom <= top || right > 0x10000 || bottom > 0x10000) std::abort();
    }
};

void Put16(std::vector<uint8_t>& b, uint32_t v, bool big) {
    if (big)
        b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
    else
        b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Template base;
    static const uint8_t types[4] = {28, 33, 35, 36};
    if (size < 1 || size > 16000 || !base.state) return 0;
    // Share Data header, then Share Control, security header, MCS Send Data Request, X.224, TPKT.
    std::vector<uint8_t> sd = {0xEA, 0x03, 0x01, 0x00, 0, 1};
    Put16(sd, uint32_t(size - 1 + 4), false);
    sd.push_back(types[data[0] % 4]), sd.push_back(0), Put16(sd, 0, false);
    sd.insert(sd.end(), data + 1, data + size);
    std::vector<uint8_t> pdu;
    Put16(pdu, uint32_t(sd.size() + 6), false), Put16(pdu, 0x17, false), Put16(pdu, 1002, false);
    pdu.insert(pdu.end(), sd.begin(), sd.end());
    std::vector<uint8_t> mcs = {0x64, 0x00, 0x01, 0x03, 0xEB, 0x70};
    Put16(mcs, uint32_t(pdu.size() + 4) | 0x8000, true);
    mcs.insert(mcs.end(), 4, 0);
    mcs.insert(mcs.end(), pdu.begin(), pdu.end());
    std::vector<uint8_t> packet = {3, 0};
    Put16(packet, uint32_t(mcs.size() + 7), true);
    packet.insert(packet.end(), {2, 0xF0, 0x80});
    packet.insert(packet.end(), mcs.begin(), mcs.end());

    {
        MemorySocket socket;
        socket.Feed(packet);
        RdpSession session;
        Sink sink;
        if (session.RestoreState(base.state, base.size, &socket, nullptr) == 0) {
            session.SetSecurityLevel(0);
            session.userId = 1;
            session.userChannelId = 1002;
            session.shareId = 0x103EA;
            session.SetAdapterInput(&sink);
            session.SetLoggedIn(true);
            session.ProcessPdu();
        }
    }
    return 0;
}

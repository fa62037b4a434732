// Feeds arbitrary server messages to a running session peer, as its channel's receive pool
// would deliver them. The input is a sequence of messages:
//   u16 type selector, u8 part count, then per part: u16 kind, u16 size, that many bytes.
// A selector below 0x100 picks one of the server's message types (0x8000 + selector % 11); any
// other selector is the type itself. A part whose size its kind refuses is left out, as the
// native framing would refuse it.
//
// The running session lives from one input to the next while an input leaves it as it found it:
// still running, the system neither stopped nor started again nor given another ready operation
// (which would change its id and flags). Only the doubles' and the channel's records are then
// dropped. An input that changed any of it ends with the session stopped and a new one started,
// so that every input begins from the same state and replays the same.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_msg_impl.h"
#include "peer/cln_peer.h"
#include "framework/iqel_sys.h"
#include "tests/peer/recording_channel.h"
#include "tests/support/session/session_doubles.h"
#include "fuzz/support/fuzz_reader.h"

namespace {

void Deliver(RecordingChannel* channel, uint32_t type, const std::vector<std::vector<uint8_t>>& words) {
    QELMsgImpl<> msg(type, 0);
    iQELVars* parts = nullptr;
    msg.GetVars(&parts);
    for (const auto& bytes : words) {
        auto* v = new QELVarImpl<iQELVar>();
        v->SetData(bytes.size() == 20   ? QEL_KIND_ROUTE
                   : bytes.size() == 24 ? QEL_KIND_SYSOPTS
                                        : 3,
                   uint32_t(bytes.size()), bytes.data());
        parts->Append(v);
    }
    channel->Deliver(&msg);
}

std::vector<uint8_t> Word(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

struct Session {
    QELClnPeer* peer = nullptr;
    session_test::TestSys* sys = nullptr;
    RecordingChannel* channel = nullptr;
    // The session's announced bundles, held by the system while it is not stopped.
    session_test::TestApp* app = nullptr;
    session_test::TestWnd* wnd = nullptr;
    session_test::TestMenu* menu = nullptr;
    session_test::TestPrint* print = nullptr;
    session_test::TestSound* sound = nullptr;
    uint32_t starts = 0, stops = 0, flags = 0, id = 0;

    void Start() {
        using namespace session_test;
        peer = new QELClnPeer();
        sys = new TestSys();
        channel = new RecordingChannel();
        peer->SetSys(sys);
        peer->SetChannel(channel);
        peer->Connect();
        // A running session with an application, one of its windows and the feature components.
        Deliver(channel, QELMSG_SERVER_READY,
                {Word(0x51), Word(7), Word(0x41), Word(QEL_SYS_FLAG_CLIENT), Word(9), Word(1)});
        Deliver(channel, QELMSG_SERVER_OPTIONS, {std::vector<uint8_t>(24)});
        app = sys->AddApp(5, 1);
        wnd = app->AddWindow(0x00050001, 1);
        menu = sys->AddMenu(8, 1);
        print = sys->AddPrint(10);
        sound = sys->AddSound(11);
        starts = sys->StartCount();
        stops = sys->StopCalls();
        sys->GetFlags(&flags);
        sys->GetId(&id);
        Forget();
    }

    void Stop() {
        peer->Disconnect(0x10, 0, nullptr);
        peer->Release();
        sys->Release();
        channel->Release();
    }

    // True when the session is as Start left it, records aside.
    bool Unchanged() {
        uint32_t state = 0, nowFlags = 0, nowId = 0;
        peer->GetState(&state);
        sys->GetFlags(&nowFlags);
        sys->GetId(&nowId);
        return state != 0 && sys->StartCount() == starts && sys->StopCalls() == stops && nowFlags == flags &&
               nowId == id && sys->operations.Count(QEL_SYS_OPER_READY) == 0;
    }

    void Forget() {
        channel->Forget();
        sys->operations.Clear();
        sys->peerEvents.Clear();
        app->operations.Clear();
        app->peerEvents.Clear();
        wnd->operations.Clear();
        wnd->peerEvents.Clear();
        menu->operations.Clear();
        menu->peerEvents.Clear();
        print->operations.Clear();
        print->peerEvents.Clear();
        sound->operations.Clear();
        sound->peerEvents.Clear();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Session* session = [] {
        auto* s = new Session();
        s->Start();
        return s;
    }();
    QELClnPeer* peer = session->peer;
    RecordingChannel* channel = session->channel;

    FuzzReader in(data, size);
    while (in.Left() >= 3) {
        const uint32_t selector = in.U16();
        const uint32_t type = selector < 0x100 ? 0x8000 + selector % 11 : selector;
        const uint32_t count = in.U8();
        QELMsgImpl<> msg(type, 0);
        iQELVars* parts = nullptr;
        msg.GetVars(&parts);
        for (uint32_t i = 0; i < count && in.Left() >= 4; ++i) {
            const uint32_t kind = in.U16();
            size_t got = 0;
            const uint8_t* bytes = in.Take(in.U16(), &got);
            auto* v = new QELVarImpl<iQELVar>();
            if (v->SetData(kind, uint32_t(got), bytes) != QEL_OK) {
                v->Release();
                continue;
            }
            parts->Append(v);
        }
        channel->Deliver(&msg);
        // A refused message ends the session: start it again, so that later messages count.
        uint32_t state = 0;
        peer->GetState(&state);
        if (state == 0) peer->Connect();
    }

    if (session->Unchanged()) {
        session->Forget();
    } else {
        session->Stop();
        session->Start();
    }
    return 0;
}

// Feeds arbitrary server messages to a running session peer, as its channel's receive pool
// would deliver them. The input is a sequence of messages:
//   u16 type selector, u8 part count, then per part: u16 kind, u16 size, that many bytes.
// A selector below 0x100 picks one of the server's message types (0x8000 + selector % 11); any
// other selector is the type itself. A part whose size its kind refuses is left out, as the
// native framing would refuse it.
//
// The running session lives from one input to the next while an input leaves it as it found it:
// still running, the system neither stopped nor started again nor given another ready operation
// (which would change its id and flags). Only the doubles' records are then dropped. An input
// that changed any of it ends with the session stopped and started again from nothing, so that
// every input begins from the same state and replays the same.
//
// Everything runs on the fuzzing thread, and per message only the peer's own work is done: the
// channel hands the message straight to its subscribers and reads what the peer sends without
// keeping it, and a stopped session is started again on the same peer, system and channel.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_msg_impl.h"
#include "peer/cln_peer.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_channel.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_list_impl.h"
#include "tests/support/session/connected_channel.h"
#include "tests/support/session/session_doubles.h"
#include "fuzz/support/fuzz_reader.h"

namespace {

QEL_DEFINE_CLASS_INFO(FuzzChannel, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B20", iQELChannel, QEL_IID_CHANNEL);

// The session's channel, reduced to what the peer's handling needs: it hands over server
// messages as the receive pool does and takes the peer's messages without keeping them. Every
// byte of what the peer sends is read, so that a value whose size its buffer lacks is found.
class FuzzChannel : public session_test::ConnectedChannel<FuzzChannel_Info<>> {
public:
    FuzzChannel() : m_ref(new QELVarImpl<iQELVar>(QELAddressKind::ReceivedMessage, nullptr)) {
        m_refs.Append(m_ref);
    }

    QELResult Close() override { return QEL_OK; }
    QELResult Stop() override { return QEL_OK; }
    QELResult GetStatus(uint32_t* out) override { return out ? (*out = 0x2, QEL_OK) : QEL_E_ARG; }
    QELResult Flush(uint32_t, uint32_t) override { return QEL_OK; }
    QELResult Send(iQELVars* messages, int32_t) override {
        if (!messages) return QEL_E_ARG;
        const uint32_t count = QELGetListCount(messages);
        for (uint32_t i = 0; i < count; ++i) {
            iQELVar* ref = QELGetListVar(messages, i);
            auto* msg = QELGetVarKind(ref) == uint32_t(QELAddressKind::Message)
                            ? static_cast<iQELMsg*>(QELGetVarAddress(ref))
                            : nullptr;
            if (!msg) return QEL_E_CRITICAL;
            iQELVars* parts = nullptr;
            msg->GetVars(&parts);
            const uint32_t n = QELGetListCount(parts);
            for (uint32_t k = 0; k < n; ++k) {
                iQELVar* v = QELGetListVar(parts, k);
                uint32_t size = 0;
                void* data = nullptr;
                if (!v || v->GetSize(&size) != 0 || v->GetData(&data) != 0 || !data || size == 0) continue;
                if (m_scratch.size() < size) m_scratch.resize(size);
                std::memcpy(m_scratch.data(), data, size);
            }
        }
        return QEL_OK;
    }

    // Subscriptions go to the bundle's own list too (for its other events); those that take
    // received messages are also kept here, so that a delivery calls them without the general
    // dispatch, which the peer's handling does not depend on.
    QELResult AddEvent(iQELBundleEvent* handler, const uint32_t* codes, uint32_t order) override {
        const QELResult result = QELBundleSimpleImpl::AddEvent(handler, codes, order);
        DropReceiver(handler);
        bool takes = !codes || !codes[0];
        for (const uint32_t* c = codes; c && *c && !takes; ++c)
            takes = *c == QEL_CHANNEL_EVENT_RECEIVED;
        if (result == QEL_OK && takes) m_receivers.push_back(handler);
        return result;
    }
    QELResult RemoveEvent(iQELBundleEvent* handler) override {
        DropReceiver(handler);
        return QELBundleSimpleImpl::RemoveEvent(handler);
    }

    // Delivers one server message as the receive pool does, in a list of one message reference,
    // to each handler subscribed when the delivery starts and still subscribed when its turn comes.
    void Deliver(iQELMsg* msg) {
        m_ref->SetData(uint32_t(QELAddressKind::ReceivedMessage), sizeof(msg), &msg);
        if (m_receivers.size() == 1) {
            m_receivers[0]->OnEvent(this, QEL_CHANNEL_EVENT_RECEIVED, &m_refs);
            return;
        }
        const std::vector<iQELBundleEvent*> now = m_receivers;
        for (iQELBundleEvent* handler : now)
            if (std::find(m_receivers.begin(), m_receivers.end(), handler) != m_receivers.end())
                handler->OnEvent(this, QEL_CHANNEL_EVENT_RECEIVED, &m_refs);
    }

private:
    void DropReceiver(iQELBundleEvent* handler) {
        m_receivers.erase(std::remove(m_receivers.begin(), m_receivers.end(), handler), m_receivers.end());
    }

    std::vector<iQELBundleEvent*> m_receivers;
    QELVarsImpl<iQELVars> m_refs{0};
    QELVarImpl<iQELVar>* m_ref;
    std::vector<uint8_t> m_scratch;
};

// A server message of the session's start: kind-3 words, or one options record of 24 bytes.
void Deliver(FuzzChannel* channel, uint32_t type, std::initializer_list<uint32_t> words) {
    QELMsgImpl<> msg(type, 0);
    iQELVars* parts = nullptr;
    msg.GetVars(&parts);
    if (words.size() == 0) {
        const uint8_t options[24] = {};
        parts->Append(new QELVarImpl<iQELVar>(QEL_KIND_SYSOPTS, sizeof(options), options));
    }
    for (uint32_t w : words)
        parts->Append(new QELVarImpl<iQELVar>(w));
    channel->Deliver(&msg);
}

struct Session {
    QELClnPeer* peer = nullptr;
    session_test::TestSys* sys = nullptr;
    FuzzChannel* channel = nullptr;
    // The session's announced bundles, held by the system while it is not stopped.
    session_test::TestApp* app = nullptr;
    session_test::TestWnd* wnd = nullptr;
    session_test::TestMenu* menu = nullptr;
    session_test::TestPrint* print = nullptr;
    session_test::TestSound* sound = nullptr;
    uint32_t starts = 0, stops = 0, flags = 0, id = 0;

    void Start() {
        peer = new QELClnPeer();
        sys = new session_test::TestSys();
        channel = new FuzzChannel();
        peer->SetSys(sys);
        peer->SetChannel(channel);
        Ready();
    }

    // A running session with an application, one of its windows and the feature components.
    void Ready() {
        peer->Connect();
        Deliver(channel, QELMSG_SERVER_READY, {0x51, 7, 0x41, QEL_SYS_FLAG_CLIENT, 9, 1});
        Deliver(channel, QELMSG_SERVER_OPTIONS, {});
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

    // The session stopped and started again. The objects stay when the stop left them as they
    // were made: the peer idle (its stop unhooked it from the system's tree), the system stopped
    // with no bundles, and the start's ready operation sets every field of the system that an
    // input can change. Otherwise they are made anew.
    void Restart() {
        peer->Disconnect(0x10, 0, nullptr);
        uint32_t state = 0, nowFlags = 0;
        peer->GetState(&state);
        sys->GetFlags(&nowFlags);
        iQELList* children = nullptr;
        // A ready operation among the input's may have cleared the started flag, and the system's
        // stop then kept its bundles: they go as a stop would have removed them.
        if (state == 0 && !(nowFlags & QEL_SYS_FLAG_STARTED)) sys->DeleteAllChildren();
        const bool bare = state == 0 && !(nowFlags & QEL_SYS_FLAG_STARTED) &&
                          sys->GetList(&children, QEL_BUNDLE_LIST_CHILDREN) == QEL_OK &&
                          QELGetListCount(children) == 0;
        if (!bare) {
            Stop();
            Start();
            return;
        }
        Ready();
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
    FuzzChannel* channel = session->channel;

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
        session->Restart();
    }
    return 0;
}

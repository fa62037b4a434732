#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/iqel_socket.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "framework/xtl_mutex.h"
#include "framework/xtl_thread.h"
#include "net/rdp/channels/rdp_channels.h"
#include "net/rdp/rdp_session.h"
#include "net/transport/xtl_socket.h"

// The RDP protocol's tag in the adapter's state block.
constexpr uint32_t QEL_RDP_PROTOCOL_TAG = QELCC("rdpp");

// The 24-byte state block at the head of the detached state, little-endian.
struct RdpSocketState {
    uint32_t flags = 0;
    uint32_t type = 0;
    uint32_t tag = QEL_RDP_PROTOCOL_TAG;
    uint32_t reserved1 = 0;
    uint32_t version = 0;
    uint32_t reserved2 = 0;

    static constexpr uint32_t SIZE = 24;
    void encode(uint8_t out[SIZE]) const;
    static RdpSocketState decode(const uint8_t in[SIZE]);
};

// The message socket that serves one RDP client for a native server: the accept runs the RDP
// connection sequence and the credentials exchange on the calling thread; the client's input is
// read by a thread of its own, started by the native server's ready message, and queued as
// native messages for ReceiveMessage.
class RDPSocket : public QELBundleSimpleImpl<iQELSocket, RDPSocket_Info<>>,
                  private RdpInputSink,
                  private RdpChannelSink {
public:
    static constexpr uint32_t kDetachedSize = RdpSocketState::SIZE + RdpSession::kSavedSize;

    RDPSocket();
    // An adapter whose connection is the given socket (which it owns): one that writes
    // somewhere other than a descriptor, as a fuzz harness's does.
    explicit RDPSocket(std::unique_ptr<xtl::socket_impl<int>> transport);
    ~RDPSocket() override;

    QELResult GetParam(iQELVar** out, uint32_t code) override;

    QELResult Connect(const char* host, uint32_t port) override;
    QELResult Accept(int32_t descriptor) override;
    QELResult Detach(int32_t* outDescriptor, iQELVar* outState) override;
    QELResult Attach(int32_t descriptor, iQELVar* state) override;
    QELResult Renegotiate(uint32_t unused) override;
    QELResult Close() override;
    QELResult Shutdown() override;
    QELResult SendMessage(iQELMsg* message, uint32_t flush) override;
    QELResult ReceiveMessage(iQELMsg** out) override;
    QELResult GetFlags(uint32_t* out) override;
    QELResult EnableStatistics(uint32_t enable, uint32_t reset) override;

    // Queues a client->server message; the queue takes the caller's reference. -35 (and the
    // message released) once the connection is gone.
    QELResult PostClientMessage(iQELMsg* message);
    void SetDisconnectReason(uint32_t hint);
    uint32_t DisconnectReason() const { return m_reason; }
    bool IsOutputSuspended();
    bool ReaderRunning() { return m_reader.is_running(); }
    // The time limits of the connections accepted from now on.
    void SetLimits(const RdpSession::Limits& limits) { m_limits = limits; }

    // The mode word of the ready answer's system options: the adapter's own, so that a server
    // can tell an RDP client from a native one (whose word is 0x2001FF00).
    static constexpr uint32_t kReadyMode = 0x2000FF01;

    // The error-info code for a session hint; 0 when the hint leaves the reason unchanged.
    static uint32_t ReasonForHint(uint32_t hint);

private:
    class Reader : public xtl::thread_impl<int> {
    public:
        explicit Reader(RDPSocket* owner) : m_owner(owner) {}
        ~Reader() override { join(); }
        void run() override;

    private:
        RDPSocket* m_owner;
    };

    // The client's input, on the reader thread.
    void OnKey(uint32_t key, uint32_t mask, bool down) override;
    void OnMouse(uint16_t pointerFlags, uint16_t x, uint16_t y) override;
    void OnRedraw(int32_t left, int32_t top, int32_t right, int32_t bottom) override;
    void OnDisplayUpdates(bool allowed) override;
    void OnDisplayReady() override;

    // What the client's virtual channels report, on the reader thread (print replies also on
    // the send thread). Channels call these while holding their own locks, so the adapter never
    // calls into a channel while it holds its lock.
    void OnClipboardFormats(const std::vector<uint32_t>& kinds) override;
    void OnClipboardData(uint32_t requester, const std::vector<uint8_t>* record) override;
    void OnSoundState(bool playing) override;
    void OnWaveConfirmed(uint16_t timeStamp) override;
    void OnPrinterState(bool available) override;
    void OnDevicesAnnounced(uint32_t typeMask) override;
    void OnPrintJobReceived(uint32_t jobId, uint32_t sequenceId) override;
    void OnPrintJobCompleted(uint32_t jobId) override;
    void OnPrintJobFailed(uint32_t jobId) override;

    // An event of the given module and sender with values of one kind each.
    QELResult PostEvent(uint16_t module, uint32_t bundle, uint32_t event, uint32_t kind,
                        const std::vector<RdpBytes>& values);
    QELResult PostSystemEvent(uint32_t event, uint32_t kind, const uint8_t* record, uint32_t size);
    QELResult SendReadyAnswer();
    QELResult AnswerRequest(iQELVars* parts);
    QELResult HandleServerEvent(iQELVars* parts);
    QELResult HandleReply(iQELVars* parts);
    QELResult PostOperation(uint16_t module, uint32_t bundle, uint32_t requestId, uint32_t operation,
                            int32_t result, iQELVar* value, uint32_t type = 8);
    QELResult HandleRemoteOperation(iQELVars* parts);
    QELResult HandleChannelEvent(const _HQEL_MEVENT& head, iQELVars* parts);
    // The client's desktop at a new size: 0 when it was reactivated, 1 when the size is the same
    // or could not be changed.
    QELResult SetDesktopSize(int32_t width, int32_t height);
    void SetOutputEnabled(bool enabled);
    QELResult SendScreenChanged();
    void SetCursor(iQELVar* value);
    QELResult StartChannels();
    void PlaySound(iQELVar* value);
    void PrintChunk(iQELVar* value);
    void SetClientClipboard(iQELVars* parts);
    QELResult ReplyClipboardRead(uint32_t requester, const std::vector<uint8_t>* record);
    QELResult SoundOperation(bool start);
    QELResult PrinterOperation(bool start);
    QELResult SetWindow(uint32_t id);
    // An image request when one is due; afterReply ends the request in flight.
    QELResult RequestImage(bool afterReply);
    QELResult InvalidateRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
    // True when the value was an image that went out (the caller then releases it).
    bool DrawImage(iQELVar* value);
    static uint32_t NewRequestId();

    bool AttachDescriptor(int32_t descriptor);
    int32_t DetachDescriptor();
    // withKey false leaves the session's key to a RestoreState that follows.
    bool PrepareSession(uint32_t type, bool withKey);
    void FreeChannels();
    // True when a session had been prepared.
    bool Reset();
    QELResult Negotiate();
    QELResult TranslateServerMessage(iQELMsg* message);
    QELResult CloseWithError(QELResult code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    QELResult ShutdownWithError(QELResult code, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    void ReportError(QELResult code, const char* format, va_list args);

    std::unique_ptr<xtl::socket_impl<int>> m_transport;
    xtl::socket_impl<int>& m_socket;
    QELVarImpl<iQELVar> m_params[QEL_SOCKET_PARAM_COUNT];
    // The receive queue; its condition stands for the queue semaphore, and closed for its
    // destruction, which wakes every waiter.
    std::mutex m_queueLock;
    std::condition_variable m_queueReady;
    std::deque<iQELMsg*> m_queue;
    bool m_queueOpen = false;
    Reader m_reader{this};
    RdpSocketState m_state;
    xtl::mutex_impl<int> m_lock;
    std::unique_ptr<RdpSession> m_session;
    uint32_t m_reason = 0;
    // The image cycle: at most one image request in flight; changes announced meanwhile are
    // folded into one further request.
    uint32_t m_window = 0;
    bool m_updatePending = false;
    uint32_t m_outstanding = 0;
    uint32_t m_outputState = 0;
    // The last mouse record sent: x, y, action, button, held buttons (or wheel step), 0.
    uint8_t m_pointer[8] = {};
    // The native bundles that the client's sound and printer channels serve; read without the
    // lock by the hooks that take none.
    std::atomic<uint32_t> m_soundOutput{0}, m_soundInput{0}, m_printer{0};
    // Guards the channels' setup and release, which closes on several threads may run at once.
    std::mutex m_channelsLock;
    RdpChannels m_channels;
    RdpSession::Limits m_limits;
    // Accept runs its sequence and the login on its own thread.
    std::atomic<bool> m_accepting{false};
};

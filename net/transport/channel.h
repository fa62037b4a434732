#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/iqel_channel.h"
#include "framework/iqel_socket.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_result.h"
#include "framework/qel_var_impl.h"
#include "net/transport/channel_threads.h"

// Carries native-protocol messages between its subscribers and one socket: a receive thread opens
// the connection and reads, a receive-pool thread delivers what was read as 'cerv', a send thread
// writes what Send queued. Every event of the socket is raised again on the channel.
//
// The last Release does not destroy the channel: it closes it and hands it to the module's
// garbage pool, whose thread destroys it, so that no thread of the channel (nor a subscriber
// running on one) ever destroys it under itself.
class QELChannel : public QELBundleSimpleImpl<iQELChannel, QELChannel_Info<int>> {
public:
    enum State : int32_t { Idle = 0, Connecting = 1, Accepting = 2, Continuing = 3, Established = 4 };

    // Raises every event of the socket again on its owner.
    class ehook_t : public QELBundleEventImpl<iQELBundleEvent> {
    public:
        QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;
        QELChannel* owner = nullptr;
    };

    QELChannel();
    ~QELChannel() override;

    QELResult Release() override;
    QELResult GetList(iQELList** out, uint32_t code) override;
    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult SetParam(uint32_t code, iQELVar* value) override;
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;

    QELResult GetFlags(uint32_t* out) override;
    QELResult SetFlags(uint32_t flags) override;
    QELResult SetSocket(iQELSocket* socket) override;
    QELResult GetSocket(iQELSocket** out, uint32_t addRef) override;
    QELResult Connect(const char* host, uint32_t port, uint32_t option) override;
    QELResult Accept(uint32_t descriptor, uint32_t option) override;
    QELResult ContinueSession(uint32_t option) override;
    QELResult Close() override;
    QELResult Stop() override;
    QELResult GetStatus(uint32_t* out) override;
    QELResult Send(iQELVars* messages, int32_t queue) override;
    QELResult Flush(uint32_t flags, uint32_t timeoutMs) override;

    // For the worker threads.
    bool open_for_receive();
    bool open_for_send(const send_thread_t& sender);
    // The end of the receive thread: the send thread is aborted and the channel closed.
    void end_of_receive();
    iQELSocket* socket() const { return m_socket.load(std::memory_order_acquire); }
    int32_t state() const { return m_state.load(std::memory_order_acquire); }

private:
    bool IsActive();
    // The common part of Connect and Accept.
    QELResult Open(State state, const char* host, uint32_t port, uint32_t option, const char* activeText);
    QELResult StartWorkers();
    // Under the object lock: stores the new socket and subscribes the hook to it. The old one is
    // returned with its reference, for DropSocket after the lock is released.
    iQELSocket* ReplaceSocket(iQELSocket* s);
    // Unsubscribes the hook from a socket that ReplaceSocket returned and releases it.
    void DropSocket(iQELSocket* old);

    send_thread_t m_send;
    recv_thread_t m_recv;
    // Written under the object lock while the channel is inactive; the workers read it unlocked.
    std::atomic<iQELSocket*> m_socket{nullptr};
    std::string m_host;
    uint32_t m_port = 0;
    uint32_t m_option = 0;
    std::atomic<uint32_t> m_flags{0};
    QELVarImpl<iQELVar> m_status_value;
    QELVarImpl<iQELVar> m_flags_value;
    std::atomic<int32_t> m_state{Idle};
    bool m_releasing = false;
    ehook_t m_hook;
};

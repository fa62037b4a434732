#pragma once

// A channel that records what the peer does with it: the messages it is given to send (deep
// copies, as the real channel queues), and the calls that end a connection, in order. Tests hand
// it server messages as the channel's receive pool would: 'cerv' with message references.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_msg_impl.h"

#include "tests/support/session/connected_channel.h"
#include "tests/support/session/session_doubles.h"

QEL_DEFINE_CLASS_INFO(RecordingChannel, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B10", iQELChannel, QEL_IID_CHANNEL);

// A message as it was handed to Send.
struct SentMessage {
    uint32_t type = 0;
    std::vector<session_test::SeenValue> parts;
};

class RecordingChannel : public session_test::ConnectedChannel<RecordingChannel_Info<>> {
public:
    uint32_t status = 0x2;
    QELResult sendResult = QEL_OK;
    // Runs inside every Send, on the sending thread, before the messages are recorded.
    std::function<void()> onSend;

    QELResult Close() override { return Note("Close"); }
    QELResult Stop() override { return Note("Stop"); }
    QELResult GetStatus(uint32_t* out) override {
        if (!out) return QEL_E_ARG;
        *out = status;
        return QEL_OK;
    }
    QELResult Send(iQELVars* messages, int32_t queue) override {
        if (!messages) return QEL_E_ARG;
        if (onSend) onSend();
        const uint32_t count = QELGetListCount(messages);
        for (uint32_t i = 0; i < count; ++i) {
            iQELVar* ref = QELGetListVar(messages, i);
            auto* msg = QELGetVarKind(ref) == 68 ? static_cast<iQELMsg*>(QELGetVarAddress(ref)) : nullptr;
            if (!msg) return QEL_E_CRITICAL;
            SentMessage sent;
            msg->GetType(&sent.type);
            iQELVars* parts = nullptr;
            msg->GetVars(&parts);
            sent.parts = session_test::CopyValues(parts);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back(std::move(sent));
        }
        return sendResult;
    }
    QELResult Flush(uint32_t flags, uint32_t timeoutMs) override {
        return Note("Flush " + std::to_string(flags) + " " + std::to_string(timeoutMs));
    }
    QELResult AddEvent(iQELBundleEvent* handler, const uint32_t* codes, uint32_t order) override {
        Note("AddEvent " + std::to_string(order));
        return QELBundleSimpleImpl::AddEvent(handler, codes, order);
    }
    QELResult RemoveEvent(iQELBundleEvent* handler) override {
        const QELResult r = QELBundleSimpleImpl::RemoveEvent(handler);
        Note(r == QEL_OK ? "RemoveEvent" : "RemoveEvent none");
        return r;
    }

    // Delivers one server message as the receive pool does.
    void Deliver(iQELMsg* msg) {
        QELVarsImpl<iQELVars> refs(0);
        refs.Append(new QELVarImpl<iQELVar>(QELAddressKind::ReceivedMessage, msg));
        FireEvent(QEL_CHANNEL_EVENT_RECEIVED, &refs);
    }

    std::vector<SentMessage> Sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SentMessage>().swap(m_sent);
        std::vector<std::string>().swap(m_calls);
    }

private:
    QELResult Note(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        return QEL_OK;
    }

    std::mutex m_mutex;
    std::vector<SentMessage> m_sent;
    std::vector<std::string> m_calls;
};

// A server message with the given parts, for Deliver. The parts are the message's own.
class ServerMessage {
public:
    explicit ServerMessage(uint32_t type) : m_msg(type, 0) { m_msg.GetVars(&m_parts); }
    ServerMessage& U32(uint32_t v) { return Add(new QELVarImpl<iQELVar>(v)); }
    ServerMessage& Text(const char* s) { return Add(new QELVarImpl<iQELVar>(s)); }
    ServerMessage& Bytes(uint32_t kind, const std::vector<uint8_t>& bytes) {
        auto* v = new QELVarImpl<iQELVar>();
        v->SetData(kind, uint32_t(bytes.size()), bytes.data());
        return Add(v);
    }
    ServerMessage& Add(iQELVar* v) {
        m_parts->Append(v);
        return *this;
    }
    iQELMsg* Get() { return &m_msg; }
    iQELVars* Parts() { return m_parts; }

private:
    QELMsgImpl<> m_msg;
    iQELVars* m_parts = nullptr;
};

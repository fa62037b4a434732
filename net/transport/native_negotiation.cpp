/*
 * Carries out the opening exchange of a native connection for both ends, before ordinary messages
 * flow. The connecting side sends a hello and its version, then answers requests until a done
 * record arrives; the accepting side drives the security, credentials and notice stages in that
 * order. Each request is a list [word, id, answer] shown to event subscribers, who steer the
 * outcome by rewriting its parts, so values are read again after the event. The side, version,
 * connection id and TLS context are shared with the socket, and Activate must set them up first.
 * Error codes go back to Connect or Accept, which close the socket.
 */
#include "net/transport/native_negotiation.h"

#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "net/transport/native_framing.h"
#include "net/transport/native_message_io.h"
#include "net/transport/native_socket.h"

namespace native {

uint32_t part_count(iQELVars* parts) {
    return QELGetListCount(parts);
}

uint32_t part_u32(iQELVars* parts, uint32_t index) {
    return QELGetVarU32(QELGetListVar(parts, index));
}

// Overwrites the value inside the list, so whoever holds the same list sees the change. A missing
// index gives false and leaves the list alone.
bool set_part_u32(iQELVars* parts, uint32_t index, uint32_t value) {
    iQELVar* v = QELGetListVar(parts, index);
    return v && v->SetData(3, 4, &value) == QEL_OK;
}

// The new value is released here when the list is null or rejects it; after a successful Append it
// is left to the list.
bool append_u32(iQELVars* parts, uint32_t value) {
    auto* v = new (std::nothrow) QELVarImpl<iQELVar>(value);
    if (!v) return false;
    if (!parts || parts->Append(v) != QEL_OK) {
        v->Release();
        return false;
    }
    return true;
}

// Callers do not release the result: it is used as part of the message, while that message is
// held. Null stands for both a null message and a failed GetVars.
iQELVars* parts_of(iQELMsg* message) {
    iQELVars* parts = nullptr;
    if (!message || message->GetVars(&parts) != QEL_OK) return nullptr;
    return parts;
}

iQELMsg* new_message(uint32_t type) {
    return new (std::nothrow) QELMsgImpl<iQELMsg>(type, 0);
}

// Init comes first because callers reuse one message for many requests. Part 2 starts as
// ANSWER_NONE and is the slot where a subscriber or the peer writes its answer. A version refusal
// with id 1 becomes [0x04020002, 1, 0, 2].
void build_request(iQELMsg* message, uint32_t word, uint32_t id, bool with_hint, uint32_t hint) {
    message->Init(QELMSG_REQUEST, nullptr);
    iQELVars* parts = parts_of(message);
    append_u32(parts, word);
    append_u32(parts, id);
    append_u32(parts, ANSWER_NONE);
    if (with_hint) append_u32(parts, hint);
}

// For version 0x00070000 and id 0 the bytes are 00 00 07 00 00 00 00 00. If the value cannot be
// allocated the message stays without parts, which read_record reports as false.
void build_record(iQELMsg* message, uint32_t type, uint32_t kind, uint32_t a, uint32_t b) {
    message->Init(type, nullptr);
    uint8_t bytes[8];
    put_u32(bytes, a);
    put_u32(bytes + 4, b);
    auto* v = new (std::nothrow) QELVarImpl<iQELVar>(kind, 8, bytes);
    if (!v) return;
    if (parts_of(message)->Append(v) != QEL_OK) v->Release();
}

namespace {

// The process's throw-away certificate: made once, like its key, since signing one costs a few
// milliseconds and every activation prepares a context. Kept until the process ends.
struct identity {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    identity() {
        // Both pointers are nulled together on failure, which is what prepare_context tests. As
        // the object is built once, a failure here lasts for the life of the process.
        if (!xtl::make_certificate(&certificate, &key, true, nullptr, 2048, 1))
            certificate = nullptr, key = nullptr;
    }
    // Freed when the module is unloaded.
    ~identity() {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

} // namespace

bool prepare_context(xtl::ssl3_context_impl<int>& context, uint32_t role) {
    // Built on the first call, with the language guaranteeing a single construction when several
    // threads arrive together; later calls reuse it for either role.
    static const identity id;
    if (!id.certificate || !id.key) return false;
    return context.init(role, id.certificate, id.key, true, 0);
}

// The event is fired even when a value could not be created or appended, so a subscriber may find
// fewer than two arguments.
void fire_error(iQELBundle* bundle, QELResult code, const char* text) {
    QELVarsImpl<iQELVars> args(0);
    auto* c = new (std::nothrow) QELVarImpl<iQELVar>(int32_t(code));
    if (c && args.Append(c) != QEL_OK) c->Release();
    auto* t = new (std::nothrow) QELVarImpl<iQELVar>(text);
    if (t && args.Append(t) != QEL_OK) t->Release();
    bundle->FireEvent(QEL_SOCKET_EVENT_ERROR, &args);
}

} // namespace native

using namespace native;

namespace {

// Owns a message for the length of a scope.
struct msg_owner {
    iQELMsg* m = nullptr;
    explicit msg_owner(iQELMsg* message = nullptr) : m(message) {}
    ~msg_owner() { reset(); }
    // Takes over the caller's reference without adding one, after releasing the message held
    // before.
    void reset(iQELMsg* message = nullptr) {
        if (m) m->Release();
        m = message;
    }
    // A copy would release the same message twice.
    msg_owner(const msg_owner&) = delete;
    msg_owner& operator=(const msg_owner&) = delete;
};

uint32_t type_of(iQELMsg* m) {
    uint32_t t = 0;
    if (!m || m->GetType(&t) != QEL_OK) return 0;
    return t;
}

// The first 8 bytes of part 0 as (word, id); false when part 0 is missing or shorter.
bool read_record(iQELMsg* m, uint32_t& a, uint32_t& b, bool exactly_eight) {
    // On failure a and b keep their values, and the accepting side relies on that to retain the
    // version set by Activate. It also passes exactly_eight as false, so a longer version record
    // is accepted, while the done record must be 8 bytes long.
    iQELVar* v = QELGetListVar(parts_of(m), 0);
    uint32_t size = 0;
    void* data = nullptr;
    if (!v || v->GetSize(&size) != QEL_OK || v->GetData(&data) != QEL_OK || !data) return false;
    if (exactly_eight ? size != 8 : size < 8) return false;
    a = get_u32(static_cast<const uint8_t*>(data));
    b = get_u32(static_cast<const uint8_t*>(data) + 4);
    return true;
}

} // namespace

// ---- connecting side -------------------------------------------------------------------------

QELResult QELSocket::NegotiateAsClient() {
    // Fails when the socket already has a side, so a negotiation cannot start on top of an active
    // connection.
    if (!Activate(QEL_SOCKET_SIDE_CONNECTING)) return QEL_E_CONTEXT;
    msg_owner out(new_message());
    if (!out.m) return QEL_E_CONNECT;

    out.m->Init(QELMSG_HELLO, nullptr);
    if (SendNow(out.m) != QEL_OK) return QEL_E_CONNECT;
    {
        iQELMsg* reply = nullptr;
        if (Receive(&reply) != QEL_OK) return QEL_E_CONNECT;
        // The type is taken before the release, since the message may be gone afterwards.
        uint32_t type = type_of(reply);
        reply->Release();
        if (type != QELMSG_HELLO_REPLY) return QEL_E_PROTOCOL;
    }

    // This is a proposal: the done record later replaces both fields with the values the accepting
    // side settled on.
    m_version = PROTOCOL_VERSION;
    m_connection_id = 0;
    build_record(out.m, QELMSG_VERSION, 64, m_version, m_connection_id);
    if (SendNow(out.m) != QEL_OK) return QEL_E_CONNECT;

    // The accepting side sets the pace. The loop ends with the done record or an error, and
    // message types without a case here are skipped.
    for (;;) {
        iQELMsg* received = nullptr;
        if (Receive(&received) != QEL_OK) return QEL_E_CONNECT;
        // Releases the received message at the end of every pass, including the early returns.
        msg_owner in(received);
        switch (type_of(received)) {
        case QELMSG_NEGOTIATION_FAILED:
            // The next receive fails on the closed connection.
            CloseWithReport(QEL_OK, nullptr);
            break;
        case QELMSG_NEGOTIATION_DONE: {
            uint32_t version = 0, id = 0;
            if (!read_record(received, version, id, true)) return QEL_E_PROTOCOL;
            m_version = version;
            m_connection_id = id;
            return QEL_OK;
        }
        case QELMSG_REQUEST: {
            QELResult r = HandleRequest(received, out.m);
            if (r != QEL_OK) return r;
            break;
        }
        default:
            break;
        }
    }
}

// Shows the request to the subscribers with an empty answer slot, then sends the list back as the
// answer. The request message stays owned by the caller.
QELResult QELSocket::HandleRequest(iQELMsg* request, iQELMsg* out) {
    iQELVars* parts = parts_of(request);
    uint32_t count = part_count(parts);
    if (count < 3) return QEL_E_PROTOCOL;
    uint32_t code = part_u32(parts, 0) & 0xFFFF;
    if (code < 1 || code > 4) return QEL_E_PROTOCOL;
    // Clears whatever the peer put in the answer slot, so a value found there after the event was
    // written on this side.
    set_part_u32(parts, 2, ANSWER_NONE);
    FireEvent(QEL_SOCKET_EVENT_REQUEST, parts);

    // Subscribers may have changed any part, so the word and code are taken afresh.
    uint32_t word = part_u32(parts, 0);
    uint32_t answer = part_u32(parts, 2);
    code = word & 0xFFFF;
    // Nothing is sent on a cancel; the code travels up to Connect, which closes the connection.
    if (answer == ANSWER_CANCEL) return RESULT_CANCELLED;
    // Nobody answered an offer of encryption: decline it explicitly. The accepting side counts an
    // answer of 0 as acceptance and would start its TLS handshake, while this side switches only on
    // an answer of 1; with the offer flag cleared both go on in plain TCP.
    if (code == REQUEST_SECURITY && answer == ANSWER_NONE && (word & FLAG_TLS_OFFERED)) {
        // For example 0x01000003 becomes 0x00000003: still the security code, with no flags.
        word &= ~FLAG_TLS_OFFERED;
        set_part_u32(parts, 0, word);
    }

    // The answer carries the request's own values, not copies; they are taken out again before
    // the outgoing message is reused, since they belong to the request.
    out->Init(QELMSG_ANSWER, nullptr);
    iQELVars* echo = parts_of(out);
    // An unanswered request goes back as its first three parts, so a refusal loses its hint. An
    // answered one carries the whole list, including parts a subscriber appended.
    uint32_t n = answer == ANSWER_NONE ? 3 : part_count(parts);
    for (uint32_t i = 0; i < n; ++i)
        echo->Append(QELGetListItem(parts, i));
    // The result is kept rather than returned at once, because the borrowed values must leave the
    // outgoing message even when the send fails.
    QELResult result = SendNow(out) == QEL_OK ? QEL_OK : QEL_E_CONNECT;
    echo->RemoveAll();

    // TLS starts after the answer has been sent, since the peer has to read that answer in plain
    // form before it switches too.
    if (code == REQUEST_SECURITY && answer == ANSWER_ACCEPT && (word & FLAG_TLS_OFFERED)) {
        if (!context_ready() || !m_socket.start_tls(m_context.get(), true)) return QEL_E_SECURITY;
        add_flags(QEL_SOCKET_TLS);
    }
    return result;
}

// ---- accepting side --------------------------------------------------------------------------

void QELSocket::SendRefusal(iQELMsg* out, uint32_t id, uint32_t hint) {
    // The word 0x04020002 has the notice code 2 in its low half, so the connecting side handles a
    // refusal like any other request. The send result is ignored because each caller goes on to
    // shut the connection down.
    build_request(out, WORD_REFUSAL, id, true, hint);
    SendNow(out);
}

// On QEL_OK the caller owns the message and must release it; otherwise nothing is stored in
// answer. The checks guarantee three parts and a matching id, so callers read parts 0 and 2
// without testing again.
QELResult QELSocket::ReceiveAnswer(uint32_t id, iQELMsg** answer) {
    iQELMsg* m = nullptr;
    if (Receive(&m) != QEL_OK) return QEL_E_CONNECT;
    iQELVars* parts = parts_of(m);
    if (type_of(m) != QELMSG_ANSWER || part_count(parts) < 3 || part_u32(parts, 1) != id) {
        m->Release();
        return QEL_E_PROTOCOL;
    }
    *answer = m;
    return QEL_OK;
}

QELResult QELSocket::NegotiateAsServer() {
    // A plain error return from here on leaves the closing to Accept. The paths that close or shut
    // down themselves do so because they report the reason or have sent a refusal first.
    if (!Activate(QEL_SOCKET_SIDE_ACCEPTING)) return QEL_E_CONTEXT;
    msg_owner out(new_message());
    if (!out.m) return QEL_E_CONNECT;

    {
        iQELMsg* hello = nullptr;
        if (Receive(&hello) != QEL_OK) return QEL_E_CONNECT;
        uint32_t type = type_of(hello);
        hello->Release();
        if (type != QELMSG_HELLO) return QEL_E_PROTOCOL;
    }
    out.m->Init(QELMSG_HELLO_REPLY, nullptr);
    if (SendNow(out.m) != QEL_OK) return QEL_E_CONNECT;
    {
        iQELMsg* version = nullptr;
        if (Receive(&version) != QEL_OK) return QEL_E_CONNECT;
        uint32_t word = 0, ignored = 0;
        if (read_record(version, word, ignored, false)) m_version = word;
        uint32_t type = type_of(version);
        version->Release();
        // The id is made on this side, ignoring the one in the peer's record, and reaches the peer
        // in the done record.
        m_connection_id = QELCoreGenId(nullptr);
        if (type != QELMSG_VERSION) return QEL_E_PROTOCOL;
    }

    uint32_t next_id = 1;
    // The major number is the high half: 0x00080000 gives 8 and is refused, while 0x00070005 gives
    // 7 and passes. Lower majors pass as well.
    if ((m_version >> 16) > PROTOCOL_MAJOR) {
        QELCoreLogFn()(34, QEL_LOG_ERROR, QEL_E_VERSION, "Client protocol is unsupported, version=%d",
                       int(m_version >> 16));
        SendRefusal(out.m, next_id++, HINT_VERSION);
        out.m->Init(QELMSG_NEGOTIATION_FAILED, nullptr);
        SendNow(out.m);
        return ShutdownWithReport(QEL_E_VERSION, nullptr);
    }

    // Security stage.
    {
        // TLS is offered when Activate managed to prepare a context; otherwise the plain security
        // word goes out.
        build_request(out.m, context_ready() ? WORD_SECURITY_TLS : WORD_SECURITY, next_id);
        iQELVars* request = parts_of(out.m);
        FireEvent(QEL_SOCKET_EVENT_REQUEST, request);
        uint32_t word = part_u32(request, 0);
        uint32_t id = part_u32(request, 1);
        uint32_t answer = part_u32(request, 2);
        // Numbering continues from the id in the list, which a subscriber may have changed.
        next_id = id + 1;
        if (answer != ANSWER_SKIP) {
            // Apart from skipping, a subscriber has to leave the answer empty and the code
            // unchanged for the request to be sent.
            if (answer != ANSWER_NONE || (word & 0xFFFF) != REQUEST_SECURITY) return QEL_E_SECURITY;
            if (SendNow(out.m) != QEL_OK) return QEL_E_CONNECT;
            iQELMsg* reply = nullptr;
            QELResult r = ReceiveAnswer(id, &reply);
            if (r != QEL_OK) return r;
            iQELVars* parts = parts_of(reply);
            FireEvent(QEL_SOCKET_EVENT_RESPONSE, parts);
            uint32_t reply_word = part_u32(parts, 0);
            uint32_t verdict = part_u32(parts, 2);
            reply->Release();
            if (verdict == ANSWER_NONE) verdict = ANSWER_ACCEPT;
            bool refused = false;
            if (verdict == ANSWER_ACCEPT) {
                // A reply word of 0x01000003 gives 0x0100 and starts TLS; 0x00000003 gives 0 and
                // stays plain. Other bits without 0x0100 count as a refusal.
                uint32_t flags = reply_word >> 16;
                if (flags & 0x0100) {
                    if (!context_ready() || !m_socket.start_tls(m_context.get(), true)) return QEL_E_SECURITY;
                    add_flags(QEL_SOCKET_TLS);
                } else if (flags != 0) {
                    refused = true;
                }
            } else if (verdict == ANSWER_CANCEL) {
                return CloseWithReport(RESULT_CANCELLED, nullptr);
            } else {
                refused = true;
            }
            if (refused) {
                SendRefusal(out.m, next_id++, HINT_NO_ENCRYPTION);
                return ShutdownWithReport(QEL_E_SECURITY, nullptr);
            }
        }
    }

    // Credentials stage, repeated while the verdict is "ask again".
    for (;;) {
        // Checked on every pass, since a subscriber or the peer may have ended the connection
        // during the previous one.
        if (!m_socket.is_connected()) return QEL_E_CONNECT;
        uint32_t id = next_id++;
        build_request(out.m, WORD_CREDENTIALS, id);
        iQELVars* request = parts_of(out.m);
        FireEvent(QEL_SOCKET_EVENT_REQUEST, request);
        uint32_t word = part_u32(request, 0);
        uint32_t answer = part_u32(request, 2);
        if (answer == ANSWER_SKIP) break;
        if (answer == ANSWER_CANCEL) return CloseWithReport(RESULT_CANCELLED, nullptr);
        if (answer != ANSWER_NONE || (word & 0xFFFF) != REQUEST_CREDENTIALS) return QEL_E_AUTH;
        if (SendNow(out.m) != QEL_OK) return QEL_E_CONNECT;
        iQELMsg* reply = nullptr;
        QELResult r = ReceiveAnswer(id, &reply);
        if (r != QEL_OK) return r;
        iQELVars* parts = parts_of(reply);
        // The verdict must come from the accepting application: the connecting side's own answer
        // in part 2 is replaced by "denied" before the 'oers' subscribers see the list, so a login
        // that nobody checks is refused rather than granted.
        set_part_u32(parts, 2, ANSWER_DENIED);
        FireEvent(QEL_SOCKET_EVENT_RESPONSE, parts);
        uint32_t verdict = part_u32(parts, 2);
        reply->Release();
        if (verdict == ANSWER_ACCEPT) break;
        if (verdict == ANSWER_CANCEL) return CloseWithReport(RESULT_CANCELLED, nullptr);
        if (verdict == ANSWER_DENIED) {
            SendRefusal(out.m, next_id++, HINT_ACCESS_DENIED);
            return ShutdownWithReport(QEL_E_ACCESS, nullptr);
        }
        // ANSWER_AGAIN falls through to another pass, which asks again under a new id.
        if (verdict != ANSWER_AGAIN) return QEL_E_AUTH;
    }

    // Notice stage: ends at once unless a subscriber clears the end flag.
    for (;;) {
        if (!m_socket.is_connected()) return QEL_E_CONNECT;
        uint32_t id = next_id++;
        build_request(out.m, WORD_NOTICE, id);
        iQELVars* request = parts_of(out.m);
        FireEvent(QEL_SOCKET_EVENT_REQUEST, request);
        uint32_t word = part_u32(request, 0);
        uint32_t answer = part_u32(request, 2);
        // WORD_NOTICE is 0x00010002, so the end flag is set from the start and the loop normally
        // breaks before sending. If a subscriber clears it, 0x00000002 is sent and an answer
        // awaited.
        if ((word & 0xFFFF) != REQUEST_NOTICE || (word & FLAG_NOTICE_END) || answer == ANSWER_SKIP) break;
        if (answer == ANSWER_CANCEL) return CloseWithReport(RESULT_CANCELLED, nullptr);
        if (SendNow(out.m) != QEL_OK) return QEL_E_CONNECT;
        // With 0x00020002 the next notice is prepared at once, without waiting for a reply.
        if (word & FLAG_NOTICE_NO_ANSWER) continue;
        iQELMsg* reply = nullptr;
        QELResult r = ReceiveAnswer(id, &reply);
        if (r != QEL_OK) return r;
        FireEvent(QEL_SOCKET_EVENT_RESPONSE, parts_of(reply));
        reply->Release();
    }

    // Sent after all stages have passed; the connecting side leaves its loop on this record.
    build_record(out.m, QELMSG_NEGOTIATION_DONE, 76, m_version, m_connection_id);
    if (SendNow(out.m) != QEL_OK) return QEL_E_CONNECT;
    return QEL_OK;
}

#pragma once

// Writing a message object as a framed message and reading one back (layout: native_framing.h).
// Socket provides is_connected(), write_all(), read_all() and send_buffer_size(); the caller
// (QELSocket) closes the connection on every result other than 0 and -8.

#include <algorithm>
#include <chrono>

#include "framework/qel_result.h"
#include "net/transport/native_framing.h"
#include "framework/qel_msg.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_msg_impl.h"

namespace native {

template <typename Socket>
QELResult send_message(Socket& socket, write_buffer<Socket>& buffer, iQELMsg* message, uint32_t flush) {
    if (!message) return QEL_E_ARG;
    if (!socket.is_connected()) return QEL_E_SEND;
    uint32_t type = 0;
    if (message->GetType(&type) != QEL_OK) type = 0;
    iQELVars* parts = nullptr;
    uint32_t count = 0;
    if (message->GetVars(&parts) != QEL_OK || !parts || parts->GetCount(&count) != QEL_OK) count = 0;
    if (type >= TYPE_LIMIT || count >= COUNT_LIMIT) return QEL_E_PROTOCOL;

    uint8_t head[PARTHDR_SIZE];
    encode_msghdr(head, {type, count});
    if (!buffer.append(head, MSGHDR_SIZE)) return QEL_E_SEND;
    for (uint32_t i = 0; i < count; ++i) {
        iQELVar* value = QELGetListVar(parts, i);
        uint32_t kind = 0, size = 0;
        void* data = nullptr;
        // A value that holds an address of this process never goes on the wire.
        bool readable = value && value->GetKind(&kind) == QEL_OK && value->GetSize(&size) == QEL_OK &&
                        value->GetData(&data) == QEL_OK && (size == 0 || data) && size < SIZE_LIMIT &&
                        !QELValueKindIsAddress(kind);
        // An unreadable part goes out as an empty part of kind 0, so the count stays right.
        encode_parthdr(head, readable ? parthdr{kind, size} : parthdr{0, 0});
        if (!buffer.append(head, PARTHDR_SIZE)) return QEL_E_SEND;
        if (!readable || size == 0) continue;
        // A large value goes out from its own storage behind what the buffer holds.
        if (!(size >= write_buffer<Socket>::DIRECT_BYTES ? buffer.write_through(data, size)
                                                         : buffer.append(data, size)))
            return QEL_E_SEND;
    }
    if (flush && !buffer.flush()) return QEL_E_SEND;
    return QEL_OK;
}

// Told how far a message that is taking its time has come: whoever waits for it (a reply on a
// slow link) learns that its bytes are arriving. Called on the reading thread, between reads.
class receive_progress {
public:
    // type: the message's; first: its first part once whole, else NULL; bytes: the part bytes
    // received so far.
    virtual void on_progress(uint32_t type, iQELVar* first, uint64_t bytes) = 0;

    // Part data is read in slices, so that a large part reports on its way. A slice has this
    // size after each report and doubles with each slice between reports: a slow link reports
    // at least every slice of this size (or every few intervals), a fast one reads a large part
    // in a few calls.
    static constexpr uint32_t SLICE_BYTES = 32u << 10;
    static constexpr uint32_t SLICE_LIMIT = 1u << 30;
    // No report before a message has taken this long since its header, nor more often.
    static constexpr auto INTERVAL = std::chrono::milliseconds(100);

protected:
    ~receive_progress() = default;
};

// Reads one whole message. The declared sizes are checked before anything is allocated for them:
// each part below SIZE_LIMIT and all parts together at most max_bytes. With progress, a message
// that takes longer than its interval is reported on the way.
template <typename Socket>
QELResult receive_message(Socket& socket, iQELMsg** out, uint32_t max_bytes = MAX_MESSAGE_BYTES,
                          receive_progress* progress = nullptr) {
    if (!out) return QEL_E_ARG;
    if (!socket.is_connected()) return QEL_E_RECEIVE;
    uint8_t head[PARTHDR_SIZE];
    if (!socket.read_all(head, MSGHDR_SIZE)) return QEL_E_RECEIVE;
    msghdr mh = decode_msghdr(head);
    if (!msghdr_valid(mh)) return QEL_E_PROTOCOL;

    auto* message = new (std::nothrow) QELMsgImpl<iQELMsg>(mh.type, 0);
    if (!message) return QEL_E_RECEIVE;
    iQELVars* parts = nullptr;
    message->GetVars(&parts);
    uint64_t total = 0;
    uint64_t received = 0;
    using clock = std::chrono::steady_clock;
    clock::time_point reported = progress ? clock::now() : clock::time_point{};
    uint32_t slice_size = receive_progress::SLICE_BYTES;
    const auto report = [&](uint32_t whole) {
        if (!progress) return;
        const clock::time_point now = clock::now();
        if (now - reported < receive_progress::INTERVAL) return;
        reported = now;
        slice_size = receive_progress::SLICE_BYTES;
        progress->on_progress(mh.type, whole ? QELGetListVar(parts, 0) : nullptr, received);
    };
    QELResult result = QEL_OK;
    for (uint32_t i = 0; i < mh.count && result == QEL_OK; ++i) {
        report(i);
        if (!socket.read_all(head, PARTHDR_SIZE)) {
            result = QEL_E_RECEIVE;
            break;
        }
        parthdr ph = decode_parthdr(head);
        total += ph.size;
        if (ph.size >= SIZE_LIMIT || total > max_bytes) {
            result = QEL_E_PROTOCOL;
            break;
        }
        // A peer must never hand this process an address: such parts are refused.
        if (QELValueKindIsAddress(ph.kind)) {
            result = QEL_E_VAR;
            break;
        }
        auto* value = new (std::nothrow) QELVarImpl<iQELVar>();
        if (!value) {
            result = QEL_E_VAR;
            break;
        }
        if (parts->Append(value) != QEL_OK) {
            value->Release();
            result = QEL_E_VAR;
            break;
        }
        // The part's storage grows with what arrives (doubling from the first slice), so that a
        // peer that announces a large part and sends little makes this process hold little.
        uint32_t held = std::min(ph.size, receive_progress::SLICE_BYTES);
        void* data = nullptr;
        if (value->SetData(ph.kind, held, nullptr) != QEL_OK || value->GetData(&data) != QEL_OK ||
            (held && !data)) {
            result = QEL_E_VAR;
            break;
        }
        auto* bytes = static_cast<uint8_t*>(data);
        for (uint32_t done = 0; done < ph.size;) {
            if (done == held) {
                held = uint32_t(std::min<uint64_t>(ph.size, uint64_t(held) * 2));
                if (value->Resize(held) != QEL_OK || value->GetData(&data) != QEL_OK || !data) {
                    result = QEL_E_VAR;
                    break;
                }
                bytes = static_cast<uint8_t*>(data);
            }
            uint32_t slice = progress ? std::min(ph.size - done, slice_size) : ph.size - done;
            slice = std::min(slice, held - done);
            if (!socket.read_all(bytes + done, slice)) {
                result = QEL_E_RECEIVE;
                break;
            }
            done += slice;
            received += slice;
            if (done == ph.size) break;
            slice_size = std::min(slice_size * 2, receive_progress::SLICE_LIMIT);
            report(i);
        }
    }
    if (result != QEL_OK) {
        message->Release();
        return result;
    }
    *out = message;
    return QEL_OK;
}

} // namespace native

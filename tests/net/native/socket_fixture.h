#pragma once

// What the QELSocket tests share: an event recorder with answer hooks, a log capture, and a way
// to make an established plain socket on one end of a loopback connection.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/qel_bundle.h"
#include "net/transport/native_socket.h"
#include "support/bounded.h"
#include "support/raw_peer.h"

namespace fixture {

struct Event {
    uint32_t code;
    int32_t error = 0; // 'oeer' result
    std::string text;  // 'oeer' text
};

std::string code_name(uint32_t code);

// Subscribes to a bundle and records every event in order. Hooks may answer 'oerq' and 'oers'.
class Recorder : public iQELBundleEvent {
public:
    explicit Recorder(iQELBundle* bundle);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    QELResult Release() override { return 0; }
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;

    std::function<void(iQELVars*)> on_request;
    std::function<void(iQELVars*)> on_response;
    std::function<void(iQELVars*)> on_progress;

    std::vector<Event> events();
    int count(uint32_t code);
    // The codes in order, as text: "oecn oeer oecl".
    std::string sequence();
    std::vector<Event> errors();

private:
    iQELBundle* m_bundle;
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// Collects the core's log lines while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines(); // "level flags code text"
    bool contains(const std::string& part);
};

uint32_t u32_at(iQELVars* parts, uint32_t index);
void set_u32(iQELVars* parts, uint32_t index, uint32_t value);
void append_text(iQELVars* parts, const char* text);
std::string text_at(iQELVars* parts, uint32_t index);

// A 20-byte session-state record.
std::vector<uint8_t> state_record(uint32_t flags, uint32_t side, uint32_t tag = QEL_NATIVE_PROTOCOL_TAG,
                                  uint32_t version = 0x00070000, uint32_t id = 0);

// A call on socket that may wait for its peer, with a bounded wait: past limit the socket is
// closed, which ends the call, and the result is nothing.
template <typename Op>
std::optional<std::invoke_result_t<Op>> within(QELSocket& socket, Op op,
                                               std::chrono::milliseconds limit = bounded::kLimit) {
    return bounded::run_stopped_by([&socket] { socket.Close(); }, std::move(op), limit);
}

// Makes socket established on fd (plain, side 1) through Attach; true on success.
bool attach_established(QELSocket& socket, int fd, uint32_t side = 1);

} // namespace fixture

#pragma once

// The server's half of a session on loopback, built on the project's own accepting side: a
// native socket and a channel made by class id from libqelnet, loaded through the core. It
// accepts one connection, negotiates it (TLS when the client asks for it, and a login checked
// against the expected credentials), and then plays a script of steps: send a message, expect a
// message, answer a request. Every wait is bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_session_msgs.h"
#include "tests/support/session/session_doubles.h"

namespace session_test {

using std::chrono::milliseconds;
constexpr milliseconds kServerWait{30000};

// One part of a message the server sends.
struct Part {
    uint32_t kind = 0;
    std::vector<uint8_t> bytes;

    static Part U32(uint32_t value);
    static Part Text(const std::string& text); // kind 66, with its NUL
    static Part Route(uint16_t module, uint32_t bundleId, uint32_t id, uint32_t operation, int32_t result);
    static Part SysOptions(uint32_t mode); // kind 75, 24 bytes
};

// A message the client sent, as the server received it.
struct Received {
    uint32_t type = 0;
    std::vector<SeenValue> parts;
    // The route at the head of a routed message; false when part 0 is not one.
    bool Route(_HQEL_ROUTE* out) const;
};

// One step of a script.
struct Step {
    enum class Kind { Send, Expect, Answer };
    Kind kind = Kind::Send;
    uint32_t type = 0;                          // sent, or expected
    std::vector<Part> parts;                    // Send
    std::function<void(const Received&)> check; // Expect and Answer: the test's assertions
    // Answer: the message sent in reply to the one expected.
    std::function<std::pair<uint32_t, std::vector<Part>>(const Received&)> reply;

    static Step Send(uint32_t type, std::vector<Part> parts = {});
    static Step Expect(uint32_t type, std::function<void(const Received&)> check = {});
    static Step Answer(uint32_t type,
                       std::function<std::pair<uint32_t, std::vector<Part>>(const Received&)> reply,
                       std::function<void(const Received&)> check = {});
};

class ScriptedServer {
public:
    // The login the server accepts.
    ScriptedServer(std::string user, std::string password);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Loads libqelnet, makes the socket and the channel, and starts accepting one connection on a
    // loopback port (the given one, else any free one). False, with the reason, when any of that
    // fails.
    bool Start(std::string* error, uint16_t port = 0);
    uint16_t Port() const { return m_port; }

    // The negotiation has ended with the connection accepted.
    bool WaitAccepted(milliseconds timeout = kServerWait);
    // The connection is switched to TLS.
    bool Encrypted();
    // How many logins the client offered, and how many matched.
    int LoginsOffered() const { return m_loginsOffered.load(); }
    int LoginsAccepted() const { return m_loginsAccepted.load(); }

    QELResult Send(uint32_t type, const std::vector<Part>& parts);
    // The client's next message, in arrival order.
    bool Next(Received* out, milliseconds timeout = kServerWait);
    // True when nothing arrives within the time.
    bool Quiet(milliseconds timeout);
    // The connection has been closed.
    bool WaitClosed(milliseconds timeout = kServerWait);

    // Runs the steps in order; false, with the failed step and its reason, at the first failure.
    bool Run(const std::vector<Step>& steps, std::string* failure);

    // The server's channel, for tests that send their own messages.
    iQELChannel* Channel() const { return m_channel; }

    // Ends the connection at the given step of the negotiation: when the channel raises the
    // event code for the occurrence-th time (from 1), the connection's socket is shut down
    // inside that event, before the channel goes on. Call before Start.
    void EndAt(uint32_t code, int occurrence) {
        m_endCode = code;
        m_endOccurrence = occurrence;
    }

private:
    class Events : public QELBundleEventImpl<iQELBundleEvent> {
    public:
        QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;
        ScriptedServer* m_owner = nullptr;
    };

    void OnChannelEvent(uint32_t code, iQELVars* args);
    void Accept();

    std::string m_user;
    std::string m_password;
    iQELChannel* m_channel = nullptr;
    Events m_events;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_acceptor;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Received> m_received;
    bool m_accepted = false;
    bool m_closed = false;
    std::atomic<int> m_loginsOffered{0};
    std::atomic<int> m_loginsAccepted{0};
    std::atomic<int> m_fd{-1};
    uint32_t m_endCode = 0;
    int m_endOccurrence = 0;
    std::atomic<int> m_endSeen{0};
};

} // namespace session_test

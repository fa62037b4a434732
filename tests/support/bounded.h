#pragma once

// Bounded waits for blocking socket operations in tests. The operation runs on its own thread;
// when its time is up, or when the Pending object goes before the result was taken (after a
// failed ASSERT, say), the socket is closed, which ends any wait inside the operation, and the
// thread is joined. A peer that stops answering thus fails a test in seconds instead of hanging
// it until the test runner's time-out.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace bounded {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kLimit = 10s;

template <typename R> class Pending {
public:
    // stop must end any wait inside op (closing the socket that op uses does).
    template <typename Op>
    Pending(std::function<void()> stop, Op op)
        : m_stop(std::move(stop)), m_done(std::async(std::launch::async, std::move(op))) {}
    ~Pending() { abandon(); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Waits without giving up: ready, or timeout when op is still running.
    std::future_status wait_for(std::chrono::milliseconds time) const { return m_done.wait_for(time); }

    // The result, or nothing when it did not come within limit (the socket is closed then).
    std::optional<R> get(std::chrono::milliseconds limit = kLimit) {
        if (!m_done.valid()) return std::nullopt;
        if (m_done.wait_for(limit) != std::future_status::ready) {
            abandon();
            return std::nullopt;
        }
        return m_done.get();
    }

private:
    void abandon() {
        if (!m_done.valid()) return;
        m_stop();
        // A close that does not end the operation is a fault of its own; waiting for the thread
        // would hang, so the test program stops with a message instead.
        if (m_done.wait_for(kLimit) != std::future_status::ready) {
            std::fprintf(stderr, "bounded: the operation did not end after its socket was closed\n");
            std::abort();
        }
        m_done = std::future<R>();
    }

    std::function<void()> m_stop;
    std::future<R> m_done;
};

// op's result within limit, or nothing; stop() must end op (it runs when the time is up).
template <typename Stop, typename Op>
std::optional<std::invoke_result_t<Op>> run_stopped_by(Stop stop, Op op,
                                                       std::chrono::milliseconds limit = kLimit) {
    return Pending<std::invoke_result_t<Op>>(std::move(stop), std::move(op)).get(limit);
}

// op on its own thread; s.close() ends it when the wait is over.
template <typename Socket, typename Op> Pending<std::invoke_result_t<Op>> start(Socket& s, Op op) {
    return Pending<std::invoke_result_t<Op>>([&s] { s.close(); }, std::move(op));
}

// op's result within limit, or nothing (and s closed).
template <typename Socket, typename Op>
std::optional<std::invoke_result_t<Op>> run(Socket& s, Op op, std::chrono::milliseconds limit = kLimit) {
    return start(s, std::move(op)).get(limit);
}

} // namespace bounded

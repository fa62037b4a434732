// Host names to IPv4 addresses without holding the caller: the system's resolver can take its
// time-outs (or, with a stalled name service, never answer), so a lookup runs on a thread of its
// own and the caller waits only as long as it chooses to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qelc {

// The host part of a connection address: the text before its first ':'.
std::string connectionHost(const std::string& connectionAddress);

// The address of a dotted IPv4 text (network byte order), without asking any resolver.
std::optional<std::uint32_t> numericIPv4(const std::string& host);

// The IPv4 address of `host` in network byte order, 0 when it has none. A dotted address is read
// as it stands; a name is asked of the resolver, and the call blocks until it answers.
std::uint32_t lookUpIPv4(const std::string& host);

// The resolver's part of lookUpIPv4, replaced by a test (nothing restores the system's).
using HostResolver = std::function<std::uint32_t(const std::string& host)>;
void setHostResolverForTesting(HostResolver resolver);

// One lookup under way on its own thread. The thread holds only this object, so a caller that
// stops waiting leaves nothing behind that could touch it; at most kMaxRunningLookups names are
// being resolved at once, and a lookup beyond them answers 0 at once.
class HostLookup {
public:
    static constexpr int kMaxRunningLookups = 8;

    // Starts the lookup; `done`, when given, is called once with the answer on the lookup's
    // thread, or with 0 on the caller's for an empty host or a refused lookup.
    static std::shared_ptr<HostLookup> start(const std::string& host,
                                             std::function<void(std::uint32_t address)> done = {});

    // The answer, once there is one.
    std::optional<std::uint32_t> answer();
    // Waits up to `span` for the answer.
    std::optional<std::uint32_t> waitFor(std::chrono::milliseconds span);

private:
    void finish(std::uint32_t address);

    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::optional<std::uint32_t> m_answer;
    std::function<void(std::uint32_t)> m_done;
};

} // namespace qelc

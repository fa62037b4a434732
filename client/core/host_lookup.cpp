#include "client/core/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace qelc {

namespace {

std::uint32_t systemResolver(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return 0;
    }
    std::uint32_t result = 0;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            result = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    ::freeaddrinfo(found);
    return result;
}

// Never destroyed: a lookup thread may still be resolving while the process exits.
struct Resolver {
    std::mutex mutex;
    HostResolver resolve = systemResolver;
};
Resolver& resolver() {
    static Resolver* const r = new Resolver;
    return *r;
}

std::atomic<int> g_running{0};

} // namespace

std::string connectionHost(const std::string& connectionAddress) {
    return connectionAddress.substr(0, connectionAddress.find(':'));
}

std::optional<std::uint32_t> numericIPv4(const std::string& host) {
    in_addr numeric{};
    if (!host.empty() && ::inet_aton(host.c_str(), &numeric)) {
        return numeric.s_addr;
    }
    return std::nullopt;
}

std::uint32_t lookUpIPv4(const std::string& host) {
    if (host.empty()) {
        return 0;
    }
    if (const auto numeric = numericIPv4(host)) {
        return *numeric;
    }
    HostResolver resolve;
    {
        std::lock_guard lock(resolver().mutex);
        resolve = resolver().resolve;
    }
    return resolve ? resolve(host) : 0;
}

void setHostResolverForTesting(HostResolver resolve) {
    std::lock_guard lock(resolver().mutex);
    resolver().resolve = resolve ? std::move(resolve) : HostResolver(systemResolver);
}

std::shared_ptr<HostLookup> HostLookup::start(const std::string& host,
                                              std::function<void(std::uint32_t address)> done) {
    auto lookup = std::make_shared<HostLookup>();
    lookup->m_done = std::move(done);
    if (host.empty()) {
        lookup->finish(0);
        return lookup;
    }
    // A resolver that never answers keeps its threads: past the bound, a lookup is refused.
    if (g_running.fetch_add(1) >= kMaxRunningLookups) {
        g_running.fetch_sub(1);
        lookup->finish(0);
        return lookup;
    }
    try {
        // Detached: a resolver cannot be interrupted, and nothing may wait for one. The thread
        // owns what it uses.
        // The count comes down before the answer is seen, so that whoever has the answer may
        // start another lookup at once.
        std::thread([lookup, host] {
            const std::uint32_t address = lookUpIPv4(host);
            g_running.fetch_sub(1);
            lookup->finish(address);
        }).detach();
    } catch (const std::system_error&) {
        g_running.fetch_sub(1);
        lookup->finish(0);
    }
    return lookup;
}

std::optional<std::uint32_t> HostLookup::answer() {
    std::lock_guard lock(m_mutex);
    return m_answer;
}

std::optional<std::uint32_t> HostLookup::waitFor(std::chrono::milliseconds span) {
    std::unique_lock lock(m_mutex);
    m_answered.wait_for(lock, span, [this] { return m_answer.has_value(); });
    return m_answer;
}

void HostLookup::finish(std::uint32_t address) {
    std::function<void(std::uint32_t)> done;
    {
        std::lock_guard lock(m_mutex);
        m_answer = address;
        done.swap(m_done);
    }
    m_answered.notify_all();
    if (done) {
        done(address);
    }
}

} // namespace qelc

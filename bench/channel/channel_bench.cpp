// Messages per second and round-trip time through two channels of the network plug-in connected
// over loopback, beside a raw TCP socket pair that carries the same framed bytes in the same run.
// Ends with `ratio channel_throughput_64B`, `ratio channel_throughput_1MiB` (channel over raw,
// messages per second: higher is better) and `ratio channel_rtt_64B` (channel over raw, round-trip
// time: lower is better).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "tests/support/bench_ratio.h"
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_classes.h"
#include "framework/qel_core_api.h"
#include "framework/qel_list.h"
#include "framework/qel_msg_impl.h"
#include "framework/qel_var.h"
#include "framework/qel_var_impl.h"
#include "support/native_wire.h"

namespace {

// Both sides use this type: the channel's messages get it in Batch, and the raw side's framed
// bytes carry it too.
constexpr uint32_t kType = 8;
// End::OnEvent compares argument 0 of the negotiation's request and response with this value; for
// other values it leaves the arguments as they are.
constexpr uint32_t kCredentials = 0x01000001;
// Upper limit for a wait on the counters, so that a lost message ends a benchmark with an error
// instead of hanging it.
constexpr auto kWait = std::chrono::seconds(60);

// QEL_LIBRARY_BIN must be set, since the result of getenv goes straight into a string. main sets
// it before the benchmarks run.
std::string LibPath(const char* name) {
    return std::string(std::getenv("QEL_LIBRARY_BIN")) + "/" + name;
}

// Opens the core, lets the core load the plug-in, and returns the core's creation function,
// through which the plug-in's classes are then made. A failed step gives null. The core's handle
// stays open, because the returned function lives in that library.
QELCreateBundleEntryFn LoadNet() {
    void* core = dlopen(LibPath("libqelcom.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!core) return nullptr;
    auto load = reinterpret_cast<QELLoadModuleEntryFn>(dlsym(core, "QELLoadModuleEntry"));
    void* module = nullptr;
    if (!load || load(LibPath("libqelnet.so").c_str(), &module) != 0) return nullptr;
    return reinterpret_cast<QELCreateBundleEntryFn>(dlsym(core, "QELCreateBundleEntry"));
}

// Overwrites the value already at that index; if there is none, the list stays unchanged.
void SetU32(iQELVars* parts, uint32_t index, uint32_t value) {
    iQELObj* item = nullptr;
    if (parts->GetAt(&item, index) == 0) static_cast<iQELVar*>(item)->SetData(3, sizeof(value), &value);
}

// A null list or a missing index reads as 0, which can't match kCredentials, so OnEvent needs no
// check of its own for short argument lists.
uint32_t U32At(iQELVars* parts, uint32_t index) {
    iQELObj* item = nullptr;
    return parts && parts->GetAt(&item, index) == 0 ? QELGetVarU32(static_cast<iQELVar*>(item)) : 0;
}

// Counts what one end receives; answers the login of the negotiation; the echoing end sends every
// message it receives straight back.
class End : public QELBundleEventImpl<> {
public:
    // If the channel can't be created, `channel` stays null, which is what ChannelPair tests
    // before it connects.
    End(QELCreateBundleEntryFn create, bool accepting, bool echo) : m_accepting(accepting), m_echo(echo) {
        void* out = nullptr;
        if (create(QELChannel_Info<>::ClassId(), QELChannel_Info<>::InterfaceId(), &out) != 0) return;
        channel = static_cast<iQELChannel*>(out);
        if (create(QELSocket_Info<>::ClassId(), QELSocket_Info<>::InterfaceId(), &out) != 0) return;
        auto* socket = static_cast<iQELSocket*>(out);
        // The sink is registered before any connection exists, so that the login events of the
        // negotiation already reach OnEvent.
        channel->AddEvent(this, nullptr, 0);
        channel->SetSocket(socket);
        // End keeps no pointer to the socket: its own reference ends here, and from now on the
        // socket is used through the channel.
        socket->Release();
    }
    // Close comes first, and Flush then waits for the inactive state while this object is still
    // registered. Events raised during the shutdown still find a working mutex and condition
    // variable, because members are destroyed after this body. Only then is the sink removed and
    // the channel released.
    ~End() override {
        if (channel) {
            channel->Close();
            channel->Flush(QEL_FLUSH_INACTIVE, 10000);
            channel->RemoveEvent(this);
            channel->Release();
        }
    }

    // The two negotiation events are answered by editing args in place, and they leave at the
    // check for the received event. Only received messages get as far as the echo and the counter.
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        if (code == QEL_SOCKET_EVENT_RESPONSE && m_accepting && U32At(args, 0) == kCredentials)
            SetU32(args, 2, 1);
        // The connecting end sets argument 2 as the accepting end does, then appends the name and
        // the password behind the existing arguments, in that order.
        if (code == QEL_SOCKET_EVENT_REQUEST && !m_accepting && U32At(args, 0) == kCredentials) {
            SetU32(args, 2, 1);
            args->Append(new QELVarImpl<iQELVar>("user"));
            args->Append(new QELVarImpl<iQELVar>("secret"));
        }
        if (code != QEL_CHANNEL_EVENT_RECEIVED) return 0;
        const uint32_t n = QELGetListCount(args);
        // The answer is a new list that refers to the received messages by address, so the parts
        // are not rebuilt here. Send runs before the lock is taken, so m_mutex is not held during
        // a call into the channel.
        if (m_echo) {
            QELVarsImpl<iQELVars> back(0);
            for (uint32_t i = 0; i < n; ++i)
                back.Append(new QELVarImpl<iQELVar>(QELAddressKind::Message,
                                                    QELGetVarAddress(QELGetListVar(args, i))));
            channel->Send(&back, 0);
        }
        // The count changes under the mutex that WaitFor holds while it tests the count, so a
        // wake-up can't slip in between its test and its sleep. One event may carry several
        // messages: a batch of 1000 may arrive as 600 and 400.
        std::lock_guard<std::mutex> lock(m_mutex);
        received += n;
        m_cv.notify_all();
        return 0;
    }

    // count is a running total since this End was made, not a number of new messages, because
    // received is never reset. With batches of 1000, the third iteration waits for 3000. Returns
    // at once if they have already arrived, and false on timeout.
    bool WaitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kWait, [&] { return received >= count; });
    }

    iQELChannel* channel = nullptr;
    // Guarded by m_mutex.
    uint64_t received = 0;

private:
    bool m_accepting, m_echo;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// The destructor closes just the listening descriptor. An accepted connection has a descriptor of
// its own and lives on, so both kinds of pair can keep the listener as a local of their
// constructor.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The port in the zeroed address is 0, so bind picks a free one and getsockname writes it
        // back into addr. If a step fails, port stays 0.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    uint16_t port = 0;
};

// A client and a server channel, negotiated over loopback with a login and without TLS.
struct ChannelPair {
    // Only the server end may echo. If both did, a message would travel back and forth without
    // end.
    explicit ChannelPair(QELCreateBundleEntryFn create, bool echo)
        : client(create, false, false), server(create, true, echo) {
        if (!client.channel || !server.channel) return;
        Listener listener;
        // accept4 blocks, so it waits on a thread of its own while this one connects. The join
        // below must come before the listener and the captured references go out of scope.
        std::thread accepting([&] {
            const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) server.channel->Accept(uint32_t(fd), 0);
        });
        client.channel->Connect("127.0.0.1", listener.port, 1);
        accepting.join();
        // The return of Connect is not taken as success: the pair counts as usable only once both
        // ends report the established state, which includes the login.
        ok = client.channel->Flush(QEL_FLUSH_ESTABLISHED, 10000) == QEL_OK &&
             server.channel->Flush(QEL_FLUSH_ESTABLISHED, 10000) == QEL_OK;
    }
    End client, server;
    bool ok = false;
};

// Messages of one part of kind 64 with size bytes, and the list of references that Send takes.
struct Batch {
    // Builds the messages once, outside the timed loops, which then pass the same refs to Send in
    // each iteration. The raw side needs just one framed copy, with the same type, part kind, size
    // and fill byte.
    Batch(uint32_t count, uint32_t size) {
        const std::vector<uint8_t> payload(size, 0x5A);
        for (uint32_t i = 0; i < count; ++i) {
            auto* m = new QELMsgImpl<>(kType, 0);
            iQELVars* vars = nullptr;
            m->GetVars(&vars);
            auto* part = new QELVarImpl<iQELVar>();
            part->SetData(64, size, payload.data());
            vars->Append(part);
            msgs.push_back(m);
            refs.Append(new QELVarImpl<iQELVar>(QELAddressKind::Message, static_cast<iQELMsg*>(m)));
        }
        wire::Message w;
        w.type = kType;
        w.parts.push_back(wire::Part{64, 0, wire::Bytes(size, 0x5A)});
        framed = wire::encode(w);
    }
    // Gives up the reference that each message was created with.
    ~Batch() {
        for (auto* m : msgs)
            m->Release();
    }
    std::vector<QELMsgImpl<>*> msgs;
    QELVarsImpl<iQELVars> refs{0};
    wire::Bytes framed; // one message in the native framing
};

// Loads the libraries on the first call and remembers the result, a failure included, so later
// benchmarks skip at once instead of trying again.
QELCreateBundleEntryFn Net() {
    static const QELCreateBundleEntryFn create = LoadNet();
    return create;
}

// Both sides of a ratio must move the same number of messages per iteration, or their times could
// not be compared. Small messages go 1000 at a time (64,000 payload bytes at size 64), those of 1
// MiB 16 at a time (16 MiB).
uint32_t BatchFor(uint32_t size) {
    return size >= (1u << 20) ? 16 : 1000;
}

void BM_ChannelThroughput(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    // Must come before the pair is built, because End calls the creation function without testing
    // it.
    if (!Net()) return state.SkipWithError("cannot load libqelnet through the core");
    ChannelPair pair(Net(), false);
    if (!pair.ok) return state.SkipWithError("the channels did not connect");
    Batch batch(BatchFor(size), size);
    uint64_t sent = 0;
    for (auto _ : state) {
        pair.client.channel->Send(&batch.refs, 0);
        // Follows the server's running total, so that the iteration ends when its whole batch has
        // arrived.
        sent += batch.msgs.size();
        if (!pair.server.WaitFor(sent)) return state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(int64_t(sent));
}

void BM_ChannelRtt(benchmark::State& state) {
    if (!Net()) return state.SkipWithError("cannot load libqelnet through the core");
    ChannelPair pair(Net(), true);
    if (!pair.ok) return state.SkipWithError("the channels did not connect");
    // A single message: the server end sends it back, and the client's own counter, one higher per
    // trip, shows the answer.
    Batch one(1, uint32_t(state.range(0)));
    uint64_t trips = 0;
    for (auto _ : state) {
        pair.client.channel->Send(&one.refs, 0);
        if (!pair.client.WaitFor(++trips)) return state.SkipWithError("no answer");
    }
}

// The reference: a loopback TCP pair, the same framed bytes written with one send per message,
// read back and split into header, part headers and parts, each part into storage of its own.
struct RawPair {
    // One thread is enough here: the kernel completes the connection in the listen queue, so
    // connect returns before accept4 is called. If a step fails, server stays -1, and that is what
    // the benchmarks test.
    RawPair() {
        Listener listener;
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(listener.port);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        // Without this, the kernel may hold back small segments to merge them, which would distort
        // the 64-byte figures.
        for (int fd : {client, server})
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    ~RawPair() {
        for (int fd : {client, server})
            if (fd >= 0) ::close(fd);
    }
    int client = -1, server = -1;
};

// recv may deliver less than asked, so this loops until n bytes are in. A closed connection or an
// error gives false. With n at 0 it succeeds without calling recv, so an empty part is not
// mistaken for a closed connection.
bool ReadAll(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) return false;
        out += r;
        n -= size_t(r);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE that
// would end the program.
bool WriteAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        data += r;
        n -= size_t(r);
    }
    return true;
}

// One framed message off the descriptor, its parts kept until the next.
bool ReadMessage(int fd, std::vector<std::vector<uint8_t>>& parts) {
    // Four bytes of message header hold the part count at offset 2; each part follows as an 8-byte
    // header, with its size at offset 4, and then its data. A message with one part of 64 bytes
    // thus takes 4 + 8 + 64 = 76 bytes.
    uint8_t head[4];
    if (!ReadAll(fd, head, 4)) return false;
    const uint16_t count = wire::get16(head + 2);
    parts.assign(count, {});
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t ph[8];
        if (!ReadAll(fd, ph, 8)) return false;
        parts[i].resize(wire::get32(ph + 4));
        if (!ReadAll(fd, parts[i].data(), parts[i].size())) return false;
    }
    return true;
}

void BM_RawThroughput(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    RawPair pair;
    if (pair.server < 0) return state.SkipWithError("no loopback pair");
    // Needed just for its framed bytes, which are copied below.
    Batch batch(1, size);
    const uint32_t perBatch = BatchFor(size);
    // As many buffers as the channel's batch has messages: the same bytes, each in memory of its
    // own, so that both sides read their batch from the same amount of memory.
    const std::vector<wire::Bytes> framed(perBatch, batch.framed);
    std::atomic<uint64_t> received{0};
    std::mutex mutex;
    std::condition_variable cv;
    // Reads while the main thread writes. Without it, a batch of 16 MiB could fill the socket
    // buffers and block the writer for good.
    std::thread reader([&] {
        std::vector<std::vector<uint8_t>> parts;
        while (ReadMessage(pair.server, parts)) {
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            cv.notify_all();
        }
    });
    uint64_t sent = 0;
    for (auto _ : state) {
        for (const auto& bytes : framed)
            WriteAll(pair.client, bytes.data(), bytes.size());
        sent += perBatch;
        // Taken only after the whole batch is written, so the reader can count messages in the
        // meantime.
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, kWait, [&] { return received >= sent; })) {
            // Leaves the loop rather than the function, because the reader must still be joined:
            // destroying a joinable thread ends the program.
            state.SkipWithError("bytes lost");
            break;
        }
    }
    ::shutdown(pair.client, SHUT_RDWR);
    // The shutdown above makes the reader's recv fail or return 0, which ends its loop; otherwise
    // this join would not return.
    reader.join();
    state.SetItemsProcessed(int64_t(sent));
}

void BM_RawRtt(benchmark::State& state) {
    RawPair pair;
    if (pair.server < 0) return state.SkipWithError("no loopback pair");
    Batch one(1, uint32_t(state.range(0)));
    // Splits each message and frames it again instead of returning the bytes as they came, so the
    // raw round trip includes the work of parsing and encoding.
    std::thread echo([&] {
        std::vector<std::vector<uint8_t>> parts;
        while (ReadMessage(pair.server, parts)) {
            wire::Message back;
            back.type = kType;
            // The parts are moved out, not copied; the next ReadMessage sets up the list afresh.
            for (auto& p : parts)
                back.parts.push_back(wire::Part{64, 0, std::move(p)});
            const wire::Bytes bytes = wire::encode(back);
            if (!WriteAll(pair.server, bytes.data(), bytes.size())) break;
        }
    });
    std::vector<std::vector<uint8_t>> parts;
    for (auto _ : state) {
        WriteAll(pair.client, one.framed.data(), one.framed.size());
        // A blocking read on this thread replaces the counter and condition variable of the other
        // benchmarks.
        if (!ReadMessage(pair.client, parts)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    ::shutdown(pair.client, SHUT_RDWR);
    echo.join();
}

} // namespace

// The variable has to be set before the first call of Net. The final 0 of setenv keeps a value
// that the caller has already set.
int main(int argc, char** argv) {
    // Where the framework's loader and this program find the core and the plug-in.
    setenv("QEL_LIBRARY_BIN", QEL_BENCH_LIB_DIR, 0);
    // The library appends the argument to the name, so 1 << 20 shows up as
    // channel_throughput/1048576. The lookups below depend on these exact names.
    std::vector<benchmark::internal::Benchmark*> registered = {
        benchmark::RegisterBenchmark("channel_throughput", BM_ChannelThroughput)->Arg(64)->Arg(1 << 20),
        benchmark::RegisterBenchmark("raw_throughput", BM_RawThroughput)->Arg(64)->Arg(1 << 20),
        benchmark::RegisterBenchmark("channel_rtt", BM_ChannelRtt)->Arg(64),
        benchmark::RegisterBenchmark("raw_rtt", BM_RawRtt)->Arg(64),
    };
    // Wall-clock time is needed because part of the work runs on other threads, which the main
    // thread's CPU time would miss.
    for (auto* b : registered) b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
    const auto times = benchsupport::RunFastest(argc, argv, registered);

    // Throughput: messages per second, ours over raw, which is raw time over ours per batch of the
    // same size. Round trip: our time over raw.
    benchsupport::PrintRatio(times, "channel_throughput_64B", "channel_throughput/64", "raw_throughput/64", true);
    benchsupport::PrintRatio(times, "channel_throughput_1MiB", "channel_throughput/1048576",
                             "raw_throughput/1048576", true);
    benchsupport::PrintRatio(times, "channel_rtt_64B", "channel_rtt/64", "raw_rtt/64");
    // The raw socket's own figures, so that a slow machine shows apart from a slow channel.
    benchsupport::PrintReference("channel_throughput_64B", "raw_throughput/64", BatchFor(64), "messages/s (raw)");
    // One iteration carries a whole batch, so the batch size turns iterations per second into
    // messages per second.
    benchsupport::PrintReference("channel_throughput_1MiB", "raw_throughput/1048576", BatchFor(1 << 20),
                                 "messages/s (raw)");
    benchsupport::PrintReference("channel_rtt_64B", "raw_rtt/64", 1, "round trips/s (raw)");
    return 0;
}

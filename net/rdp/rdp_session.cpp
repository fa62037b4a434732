/*
 * Runs one client's connection on the server side and keeps the state that belongs to it. Init
 * prepares the random and the RSA key, then Run walks the fixed handshake and feeds packets to
 * ProcessPdu until EndConnectionSequence sets the finished flag. SaveState and RestoreState carry
 * the state over through a fixed byte layout. ResizeDesktop works beside the packet thread and
 * meets it in the atomic capabilities flag. A watcher thread shared by the process bounds slow
 * clients: it shuts down the socket of an expired deadline, so the blocked read fails and the
 * sequence ends on its usual error path.
 */
#include "net/rdp/rdp_session.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "net/rdp/rdp_login.h"

void RdpLog(int flags, int code, const char* format, ...) {
    // Longer messages are cut to 511 characters. The finished text goes on as an argument of "%s",
    // so a percent sign in it is not read as a format again.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    QELCoreLogFn()(34, flags, code, "%s", text);
}

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from what it has. On any other error the buffer may be partly filled and must not be used.
bool fill_random(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = getrandom(out + done, n - done, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(r);
    }
    return true;
}

// OPENSSL_cleanse comes before clear, because clear just sets the length to zero and leaves the
// characters in memory.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

} // namespace

// Starts with Free, so a session object can be initialised again. The receiver and the sender both
// get a pointer to this session's own reader. After a failure the members stay half set up until
// the next Free.
int RdpSession::Init(Socket* socket, void* adapter) {
    Free();
    m_socket = socket;
    m_adapter = adapter;
    m_security.Init();
    m_reader.Init(socket);
    m_receiver.Init(&m_reader, this);
    m_sender.Init(this, &m_reader);
    shareId = 0x103EA;
    SetSecurityLevel(1);
    // A predictable server random would make the session keys guessable: no random, no session.
    if (!fill_random(m_security.serverRandom, 32)) {
        RdpLog(0x2, -1, "RDP: no random source could be read");
        return 1;
    }
    // Checked here so that a missing cipher shows up before the client is answered, not in the
    // middle of the handshake.
    if (!RdpSecurity::Available()) {
        RdpLog(0x2, -1, "RDP: RC4 is not available (OpenSSL legacy provider missing)");
        return 1;
    }
    return MakeKey();
}

// Makes the RSA key and signs its public half for the proprietary certificate. The result turns 0
// only after the last step, so a failure anywhere in the chain reports 1.
int RdpSession::MakeKey() {
    // The size is a variadic argument that OpenSSL reads as size_t; a plain int would be undefined
    // behaviour.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(512));
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    int result = 1;
    // The BIGNUM pointers start as null, so OpenSSL allocates them and they are freed below;
    // freeing one that is still null does nothing. The size checks make the numbers fit the
    // session's fields: exactly 64 bytes of modulus and an exponent of at most 32 bits. Modulus
    // and private exponent are stored little-endian, padded to 64 bytes.
    if (key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) && BN_num_bytes(n) == 64 &&
        BN_num_bytes(e) <= 4 && BN_bn2lebinpad(n, modulus, 64) == 64 &&
        BN_bn2lebinpad(d, privateExponent, 64) == 64) {
        publicExponent = uint32_t(BN_get_word(e));
        RdpStream signedPart(64, 64);
        if (!RdpPutCertificateSignedPart(signedPart, publicExponent, modulus) &&
            !m_security.SignCertificate(signedPart, signature, 64))
            result = 0;
    }
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    EVP_PKEY_free(key);
    if (result) RdpLog(0x2, -1, "RDP: the session key could not be made");
    return result;
}

// Every armed deadline, and the thread that ends the connections whose deadline passed. It lives
// as long as the process: its thread never ends.
class RdpDeadlineWatcher {
public:
    // Deliberately not deleted: the detached thread goes on using the object, so it must not be
    // destroyed at process exit.
    static RdpDeadlineWatcher& Get() {
        static RdpDeadlineWatcher* watcher = new RdpDeadlineWatcher;
        return *watcher;
    }

    // Guards the armed set and wake time here, and also the end time and expired flag inside each
    // RdpDeadline, whose methods take it themselves.
    std::mutex lock;

    // Under the lock.
    void Arm(RdpDeadline* d) {
        m_armed.insert(d);
        if (!m_started) {
            std::thread([this] { Run(); }).detach();
            m_started = true;
        }
        // The thread sleeps until the earliest end it knew of; a later one does not wake it.
        if (d->m_end < m_wake) m_changed.notify_all();
    }
    // Under the lock: no shutdown of the deadline's socket is under way once it returns.
    void Disarm(RdpDeadline* d) { m_armed.erase(d); }

private:
    void Run() {
        // The lock is held except while waiting, so an Arm or Disarm cannot fall between the scan
        // and the sleep.
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (auto it = m_armed.begin(); it != m_armed.end();) {
                RdpDeadline* d = *it;
                if (now < d->m_end) {
                    next = std::min(next, d->m_end);
                    ++it;
                    continue;
                }
                // An expired deadline leaves the set and so fires once. A later Extend moves its
                // end but does not arm it again, and Expired stays true.
                it = m_armed.erase(it);
                d->m_expired = true;
                // Milliseconds are rounded up to whole seconds: 1500 gives 2499 / 1000 = 2.
                RdpLog(0x2, -1, "RDP: %s within %lld s; the connection ends", d->m_what,
                       static_cast<long long>((d->m_limit.count() + 999) / 1000));
                // Ends the read that the session's thread is blocked in.
                if (d->m_socket) d->m_socket->shutdown();
            }
            m_wake = next;
            if (next == std::chrono::steady_clock::time_point::max())
                m_changed.wait(hold);
            else
                m_changed.wait_until(hold, next);
        }
    }

    std::condition_variable m_changed;
    std::set<RdpDeadline*> m_armed;
    // The maximum stands for a sleep without a timeout. Any real end is earlier, so the first
    // deadline armed during such a sleep wakes the thread.
    std::chrono::steady_clock::time_point m_wake = std::chrono::steady_clock::time_point::max();
    bool m_started = false;
};

RdpDeadline::RdpDeadline(RdpReader::Socket* socket, std::chrono::milliseconds limit, const char* what)
    : m_socket(socket), m_limit(limit), m_what(what) {
    RdpDeadlineWatcher& w = RdpDeadlineWatcher::Get();
    std::lock_guard<std::mutex> hold(w.lock);
    // Set before Arm, which compares it with the thread's wake time.
    m_end = std::chrono::steady_clock::now() + limit;
    w.Arm(this);
}

RdpDeadline::~RdpDeadline() {
    RdpDeadlineWatcher& w = RdpDeadlineWatcher::Get();
    std::lock_guard<std::mutex> hold(w.lock);
    w.Disarm(this);
}

// Needs no wake-up, because the end only moves later. With a limit of 120 s, armed at 0 and
// extended at 50, the thread wakes at 120, finds the end at 170 and sleeps again.
void RdpDeadline::Extend() {
    std::lock_guard<std::mutex> hold(RdpDeadlineWatcher::Get().lock);
    m_end = std::chrono::steady_clock::now() + m_limit;
}

bool RdpDeadline::Expired() {
    std::lock_guard<std::mutex> hold(RdpDeadlineWatcher::Get().lock);
    return m_expired;
}

int RdpSession::DropBeforeLogin(uint32_t bytes) {
    m_droppedBeforeLogin += bytes;
    // A total of exactly 1048576 bytes still passes; the next byte ends the connection.
    if (m_droppedBeforeLogin <= kMaxPreLoginData) return 0;
    RdpLog(0x2, -1,
           "RDP: the client sent more than %u bytes of input and channel data before login; "
           "the connection ends",
           kMaxPreLoginData);
    return 1;
}

void RdpSession::WipePassword() {
    wipe(password);
}

// Clears what belongs to one connection. The channel handler, the adapter's input sink and the
// limits are left as they were set.
void RdpSession::Reset() {
    m_sender.Free();
    m_reader.Free();
    m_security.Free();
    OPENSSL_cleanse(privateExponent, sizeof privateExponent);
    wipe(userName);
    wipe(domain);
    wipe(password);
    userId = userChannelId = 0;
    shareId = clientVersion = 0;
    desktopWidth = desktopHeight = desktopResizeFlag = 0;
    keyboardLayout = keyboardType = keyboardSubType = 0;
    colorDepth = supportedColorDepths = generalExtraFlags = 0;
    std::memset(clientName, 0, sizeof clientName);
    requestedProtocols = 0;
    publicExponent = 0;
    std::memset(modulus, 0, sizeof modulus);
    std::memset(signature, 0, sizeof signature);
    channelCount = 0;
    for (Channel& c : channels)
        c = Channel();
    clipboardChannel = soundChannel = audioInputChannel = deviceChannel = 0;
    std::memset(locks, 0, sizeof locks);
    m_finished = false;
    m_capabilitiesConfirmed.store(false);
    m_loggedIn.store(false);
    m_droppedBeforeLogin = 0;
    m_loginInputs = 0;
    m_unicodeLogged = false;
}

// Defined here and not in the header, where RdpLoginWindow is just a forward declaration: the
// unique_ptr member needs the complete type to destroy it.
RdpSession::RdpSession() = default;

RdpSession::~RdpSession() {
    Free();
}

void RdpSession::Free() {
    m_login.reset();
    Reset();
    m_socket = nullptr;
    m_adapter = nullptr;
}

int RdpSession::SetSecurityLevel(int n) {
    // Each row is {method, level}: n = 2 gives method 1 and level 2. Level 0 makes Run skip the
    // security exchange. An n out of range falls back to the row for 1 and returns 1.
    static const uint32_t map[4][2] = {{0, 0}, {1, 1}, {1, 2}, {2, 2}};
    if (n < 0 || n > 3) {
        m_security.method = 1;
        m_security.level = 1;
        return 1;
    }
    m_security.method = map[n][0];
    m_security.level = map[n][1];
    return 0;
}

uint16_t RdpSession::ChannelIdByName(const char* name) const {
    // Channel ids follow the I/O channel 1003 in the order of the array, so index 2 is 1006. Case
    // is ignored, and 0 means not found.
    for (uint32_t i = 0; i < channelCount && i < kMaxChannels; ++i)
        if (strcasecmp(channels[i].name, name) == 0) return uint16_t(1004 + i);
    return 0;
}

uint32_t RdpSession::SaveState(uint32_t h, uint8_t** out) const {
    *out = nullptr;
    // Zeroed memory keeps the caller's header space and the gaps between the fields at zero. The
    // sum is made in size_t so that a large h cannot wrap it.
    auto* buffer = static_cast<uint8_t*>(std::calloc(1, size_t(h) + kSavedSize));
    if (!buffer) return 0;
    uint8_t* p = buffer + h;
    qel_wire::PutU16(p + 0, userId);
    qel_wire::PutU16(p + 2, userChannelId);
    qel_wire::PutU32(p + 4, shareId);
    qel_wire::PutU32(p + 8, clientVersion);
    qel_wire::PutU16(p + 12, desktopWidth.load());
    qel_wire::PutU16(p + 14, desktopHeight.load());
    qel_wire::PutU16(p + 16, desktopResizeFlag);
    qel_wire::PutU32(p + 20, keyboardLayout);
    qel_wire::PutU32(p + 24, keyboardType);
    qel_wire::PutU32(p + 28, keyboardSubType);
    qel_wire::PutU16(p + 32, colorDepth);
    qel_wire::PutU16(p + 34, supportedColorDepths);
    std::memcpy(p + 36, clientName, 32);
    qel_wire::PutU16(p + 68, generalExtraFlags);
    p[92] = requestedProtocols;
    qel_wire::PutU32(p + 96, publicExponent);
    std::memcpy(p + 100, modulus, 64);
    std::memcpy(p + 164, signature, 64);
    std::memcpy(p + 228, privateExponent, 64);
    qel_wire::PutU32(p + 292, channelCount);
    // All 32 slots are written whatever the count, which keeps the later offsets fixed: names fill
    // 296 to 583, options 584 to 711. RestoreState must use the same offsets.
    for (uint32_t i = 0; i < kMaxChannels; ++i) {
        std::memcpy(p + 296 + 9 * i, channels[i].name, 9);
        qel_wire::PutU32(p + 584 + 4 * i, channels[i].options);
    }
    qel_wire::PutU32(p + 712, clipboardChannel);
    qel_wire::PutU32(p + 716, soundChannel);
    qel_wire::PutU32(p + 720, audioInputChannel);
    qel_wire::PutU32(p + 724, deviceChannel);
    std::memcpy(p + 728, locks, 8);
    m_security.Save(p + kPersistentSize);
    *out = buffer;
    return h + kSavedSize;
}

int RdpSession::RestoreState(const uint8_t* p, uint32_t length, Socket* socket, void* adapter) {
    if (!p || length < kSavedSize) return 1;
    uint32_t count = qel_wire::GetU32(p + 292);
    if (count > kMaxChannels) return 1;
    // A trial restore into a throwaway object: bad security data is refused before Free destroys
    // the live session.
    RdpSecurity probe;
    if (probe.Restore(p + kPersistentSize)) return 1;
    Free();
    m_socket = socket;
    m_adapter = adapter;
    m_reader.Init(socket);
    m_receiver.Init(&m_reader, this);
    m_sender.Init(this, &m_reader);
    m_security.Restore(p + kPersistentSize);
    userId = qel_wire::GetU16(p + 0);
    userChannelId = qel_wire::GetU16(p + 2);
    shareId = qel_wire::GetU32(p + 4);
    clientVersion = qel_wire::GetU32(p + 8);
    desktopWidth = qel_wire::GetU16(p + 12);
    desktopHeight = qel_wire::GetU16(p + 14);
    desktopResizeFlag = qel_wire::GetU16(p + 16);
    keyboardLayout = qel_wire::GetU32(p + 20);
    keyboardType = qel_wire::GetU32(p + 24);
    keyboardSubType = qel_wire::GetU32(p + 28);
    colorDepth = qel_wire::GetU16(p + 32);
    supportedColorDepths = qel_wire::GetU16(p + 34);
    std::memcpy(clientName, p + 36, 32);
    generalExtraFlags = qel_wire::GetU16(p + 68);
    requestedProtocols = p[92];
    publicExponent = qel_wire::GetU32(p + 96);
    std::memcpy(modulus, p + 100, 64);
    std::memcpy(signature, p + 164, 64);
    std::memcpy(privateExponent, p + 228, 64);
    channelCount = count;
    for (uint32_t i = 0; i < kMaxChannels; ++i) {
        std::memcpy(channels[i].name, p + 296 + 9 * i, 8);
        // The ninth byte is set here and not taken from the buffer, so the name is terminated
        // whatever was saved.
        channels[i].name[8] = 0;
        channels[i].options = qel_wire::GetU32(p + 584 + 4 * i);
    }
    clipboardChannel = qel_wire::GetU32(p + 712);
    soundChannel = qel_wire::GetU32(p + 716);
    audioInputChannel = qel_wire::GetU32(p + 720);
    deviceChannel = qel_wire::GetU32(p + 724);
    std::memcpy(locks, p + 728, 8);
    return 0;
}

int RdpSession::Run() {
    RdpReceiver& r = m_receiver;
    auto fail = [](const char* step) {
        RdpLog(0x2, -1, "RDP: connection sequence failed at the %s", step);
        return 1;
    };
    // Covers the whole handshake, including activation, and is cancelled when Run returns.
    RdpDeadline deadline(m_socket, m_limits.sequence, "the connection sequence did not finish");
    if (r.ReceiveConnectionRequest()) return fail("connection request");
    m_sender.SendConnectionConfirm();
    if (r.ReceiveConnectInitial()) return fail("MCS connect initial");
    userId = 1;
    userChannelId = 1002;
    m_sender.SendConnectResponse();
    if (r.ReceiveErectDomain()) return fail("erect domain request");
    if (r.ReceiveAttachUser()) return fail("attach user request");
    m_sender.SendAttachUserConfirm();
    for (;;) {
        uint16_t initiator = 0, channel = 0;
        int j = r.ReceiveChannelJoin(&initiator, &channel);
        // A result of 25 ends the join phase without being a failure; the client chooses how many
        // channels it joins before that.
        if (j == 25) break;
        if (j != 0 || initiator != userId) return fail("channel join");
        m_sender.SendChannelJoinConfirm(channel);
    }
    if (m_security.level != 0 && r.ReceiveSecurityExchange()) return fail("security exchange");
    m_finished = false;
    int result = 0;
    while (!m_finished) {
        result = ProcessPdu();
        if (result) return fail("activation");
    }
    return result;
}

void RdpSession::EndConnectionSequence() {
    m_finished = true;
    if (m_adapterInput) m_adapterInput->OnDisplayReady();
}

// Reads one packet and dispatches it. The client info flag is tested before the channel, and its
// answer starts the activation. Share control types other than 7 and 3, packets on the user's own
// channel, and channel packets without a handler fall through to SkipRest.
int RdpSession::ProcessPdu() {
    uint16_t channel = 0;
    uint32_t flags = 0;
    int r = m_receiver.ReceiveSendData(m_security, &channel, &flags);
    if (r) return 1;
    if (flags & 0x0040) {
        if (m_receiver.ReceiveClientInfo()) return Malformed("client info", channel);
        return m_sender.SendLicenseValidClient() || m_sender.SendDemandActive();
    }
    if (channel == RdpSender::kIoChannel) {
        uint16_t type;
        if (m_receiver.ReadShareControlHeader(&type)) return Malformed("share control header", channel);
        if (type == 7) return m_receiver.ReceiveShareData() ? Malformed("share data", channel) : 0;
        if (type == 3) return m_receiver.ReceiveConfirmActive() ? Malformed("confirm active", channel) : 0;
    } else if (channel != userChannelId && !LoggedIn()) {
        // Nothing of a channel counts before login: the channels start only after it.
        const uint32_t size = m_reader.Remaining();
        m_reader.SkipRest();
        return DropBeforeLogin(size);
    } else if (m_channelHandler && channel != userChannelId) {
        if (m_channelHandler->ReceiveChannel(channel)) return Malformed("channel message", channel);
    }
    return m_reader.SkipRest();
}

int RdpSession::Malformed(const char* what, uint16_t channel) {
    RdpLog(0x2, -1, "RDP: %s on channel %u malformed or not answered; the connection ends", what, channel);
    m_reader.SkipRest();
    return 1;
}

namespace {

// Reports 0 when the socket is missing, closed or cannot be asked, so a drain loop ends instead of
// waiting on a dead connection.
int bytes_waiting(RdpReader::Socket* socket) {
    int n = 0;
    if (!socket || !socket->is_connected() || ::ioctl(socket->handle(), FIONREAD, &n) != 0) return 0;
    return n;
}

} // namespace

int RdpSession::ResizeDesktop(uint16_t width, uint16_t height) {
    using namespace std::chrono_literals;
    if (!CanResize()) {
        RdpLog(0x4, 0, "Changing client desktop size is not supported by client.");
        return 1;
    }
    // Cleared before the deactivation; a value left from the previous activation would end the
    // final wait at once.
    m_capabilitiesConfirmed.store(false);
    if (m_sender.SendDeactivateAll()) return 1;
    // Let the client's packets sent before it saw the deactivation drain. A client that never
    // stops sending must not hold the resize for ever: each wait is bounded.
    for (int pass = 0; pass < 2; ++pass) {
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 50 && bytes_waiting(m_socket) > 0; ++i)
            std::this_thread::sleep_for(100ms);
    }
    desktopWidth = width;
    desktopHeight = height;
    if (m_sender.SendDemandActive()) return 1;
    // Waits up to 5 s for the packet thread to set the flag. The result is 0 even if no
    // confirmation came; CapabilitiesConfirmed tells the difference.
    for (int i = 0; i < 50 && !m_capabilitiesConfirmed.load() && m_socket && m_socket->is_connected(); ++i)
        std::this_thread::sleep_for(100ms);
    return 0;
}

int RdpSession::Disconnect(uint32_t errorCode) {
    int result = 0;
    if (errorCode) result = m_sender.SendSetErrorInfo(errorCode);
    // Every step is tried; a failure of any is the result.
    result |= m_sender.SendDeactivateAll();
    // An error code of 0 skips the error PDU and marks the disconnect as requested by the user.
    result |= m_sender.SendDisconnectUltimatum(errorCode == 0);
    return result;
}

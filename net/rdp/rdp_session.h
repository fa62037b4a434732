#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/rdp/rdp_receiver.h"
#include "net/rdp/rdp_security.h"
#include "net/rdp/rdp_sender.h"
#include "net/rdp/rdp_stream.h"

// Where the client's input and redraw requests go: the login screen while it shows, else the
// socket adapter. Rectangles are screen pixels with right and bottom exclusive.
class RdpLoginWindow;

class RdpInputSink {
public:
    virtual ~RdpInputSink() = default;
    virtual void OnKey(uint32_t key, uint32_t mask, bool down) = 0;
    virtual void OnMouse(uint16_t pointerFlags, uint16_t x, uint16_t y) = 0;
    virtual void OnRedraw(int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;
    virtual void OnDisplayUpdates(bool /*allowed*/) {}
    // The client's (re)activation ended: it shows what it is sent from now on.
    virtual void OnDisplayReady() {}
};

// Modifier mask bits that go with every key.
constexpr uint32_t kRdpModCapsLock = 0x01;
constexpr uint32_t kRdpModNumLock = 0x02;
constexpr uint32_t kRdpModScrollLock = 0x04;
constexpr uint32_t kRdpModShift = 0x08;
constexpr uint32_t kRdpModAlt = 0x10;
constexpr uint32_t kRdpModControl = 0x20;
constexpr uint32_t kRdpModWindows = 0x40;
constexpr uint32_t kRdpModExtended = 0x80;

// Takes the packets of the static virtual channels. ReceiveChannel reads the packet of the
// given channel; 1 when it was malformed, which ends the connection.
class RdpChannelHandler {
public:
    virtual ~RdpChannelHandler() = default;
    virtual int ReceiveChannel(uint16_t channelId) = 0;
};

// Ends a connection that takes too long: unless it is cancelled (by its destruction) or moved
// on (Extend) in time, it logs why and shuts the socket down, which ends every blocked read. One
// thread of the process watches every deadline, started with the first.
class RdpDeadline {
public:
    RdpDeadline(RdpReader::Socket* socket, std::chrono::milliseconds limit, const char* what);
    ~RdpDeadline();
    RdpDeadline(const RdpDeadline&) = delete;
    RdpDeadline& operator=(const RdpDeadline&) = delete;
    // The limit counts again from now.
    void Extend();
    bool Expired();

private:
    friend class RdpDeadlineWatcher;

    RdpReader::Socket* m_socket;
    const std::chrono::milliseconds m_limit;
    const char* m_what;
    // Under the watcher's lock.
    std::chrono::steady_clock::time_point m_end;
    bool m_expired = false;
};

// One RDP client connection on the server side: the connection sequence, the per-packet
// dispatcher, everything the client announced and the server's per-session key.
class RdpSession {
public:
    using Socket = RdpReader::Socket;

    // How long a client may take before it is logged in: the connection sequence as a whole,
    // and the login screen without any input.
    struct Limits {
        std::chrono::milliseconds sequence{30000};
        std::chrono::milliseconds loginIdle{120000};
    };
    // What a client may send before it is logged in that neither the sequence nor the login
    // screen takes (input for the desktop, channel messages): it is dropped and counted, and
    // the connection ends beyond this.
    static constexpr uint32_t kMaxPreLoginData = 1u << 20;

    static constexpr uint32_t kMaxChannels = 32;
    static constexpr uint32_t kPersistentSize = 736;
    static constexpr uint32_t kSavedSize = kPersistentSize + RdpSecurity::kSavedSize;

    struct Channel {
        char name[9] = {};
        uint32_t options = 0;
    };

    RdpSession();
    ~RdpSession();
    RdpSession(const RdpSession&) = delete;
    RdpSession& operator=(const RdpSession&) = delete;

    // 0, or 1 when no random could be read or no key made: such a session must not run.
    int Init(Socket* socket, void* adapter);
    void Free();
    int SetSecurityLevel(int n);

    // A buffer of h + kSavedSize bytes (released with free by the caller) with the persistent
    // state at h; its size, 0 when it could not be allocated. It holds the session's keys.
    uint32_t SaveState(uint32_t headerSize, uint8_t** out) const;
    // 0, or 1 when length is short or a saved field is out of range (the session is unchanged).
    int RestoreState(const uint8_t* state, uint32_t length, Socket* socket, void* adapter);

    int Run();
    int ProcessPdu();
    void EndConnectionSequence();
    void ConfirmCapabilities() { m_capabilitiesConfirmed.store(true); }
    int Disconnect(uint32_t errorCode);
    // Reactivates the client at a new desktop size; 1 when the client cannot resize or a send
    // fails. Runs beside the thread that handles the client's packets, which sets the
    // capabilities-confirmed flag this waits for.
    int ResizeDesktop(uint16_t width, uint16_t height);
    bool CanResize() const { return desktopResizeFlag != 0; }
    uint16_t DesktopWidth() const { return desktopWidth; }
    uint16_t DesktopHeight() const { return desktopHeight; }
    bool SupportsLargePointers() const { return false; }
    uint16_t ChannelIdByName(const char* name) const;
    void SetChannelHandler(RdpChannelHandler* handler) { m_channelHandler = handler; }
    int SendShareData(RdpStream& stream, uint8_t pduType2) {
        return m_sender.SendShareData(stream, pduType2);
    }

    // Key code (the system's own, Windows virtual-key numbering) for a scan code under a
    // modifier mask, and the US character of a key code; 255 when there is none.
    static uint32_t ScancodeToKey(uint32_t scancode, uint32_t mask);
    static uint32_t KeyToCharacter(uint32_t key, uint32_t mask);
    // The mask from the lock and key-down flags.
    uint32_t ModifierMask() const;

    void SetAdapterInput(RdpInputSink* sink) { m_adapterInput = sink; }
    // While the login screen shows the form, input and redraw requests go to it; else, once
    // the user is logged in, to the adapter; before that nowhere (nullptr).
    bool IsLoginWindowShown() const;
    RdpInputSink* Input() const;
    // The owner accepted the user: input and channel messages are handled from now on.
    void SetLoggedIn(bool loggedIn) { m_loggedIn.store(loggedIn); }
    bool LoggedIn() const { return m_loggedIn.load(); }
    // Counts client data dropped before login; 1 (logged) once the total passes the bound.
    int DropBeforeLogin(uint32_t bytes);
    uint64_t DroppedBeforeLogin() const { return m_droppedBeforeLogin; }
    void SetLimits(const Limits& limits) { m_limits = limits; }
    const Limits& GetLimits() const { return m_limits; }
    // Overwrites the password of the Client Info PDU, once the login screen has taken it or the
    // logon was refused.
    void WipePassword();

    // Bitmap updates of the picture at (x, y) in the session's colour depth.
    int SendBitmap(const RdpPixels& pixels, uint16_t x, uint16_t y, bool flush) {
        return m_sender.SendBitmap(pixels, x, y, flush);
    }
    int SendPointer(uint16_t cacheIndex, const RdpPointerImage& pointer) {
        return m_sender.SendPointer(cacheIndex, pointer);
    }

    // Shows the login screen (with the credentials from the Client Info PDU the first time) and
    // handles the client's packets while it shows the form. 0 once the user logs in (or the
    // client's credentials were complete), 1 when the screen cannot be made, the user cancels
    // or a packet fails.
    int RunLoginWindow();
    // Releases the screen's resources and wipes the password it holds.
    void CloseLoginWindow();
    RdpLoginWindow* LoginWindow() { return m_login.get(); }
    const char* UserName();
    const char* Password();
    const char* Domain();
    uint16_t PointerX() const { return m_pointerX; }
    uint16_t PointerY() const { return m_pointerY; }

    bool Finished() const { return m_finished; }
    bool CapabilitiesConfirmed() const { return m_capabilitiesConfirmed.load(); }

    RdpReader& reader() { return m_reader; }
    RdpSender& sender() { return m_sender; }
    RdpSecurity& security() { return m_security; }
    const RdpSecurity& security() const { return m_security; }

    // Persistent state (saved field by field in the 736-byte layout).
    uint16_t userId = 0;
    uint16_t userChannelId = 0;
    uint32_t shareId = 0;
    uint32_t clientVersion = 0;
    // Written by ResizeDesktop while the packet thread may read them for a Demand Active.
    std::atomic<uint16_t> desktopWidth{0};
    std::atomic<uint16_t> desktopHeight{0};
    std::atomic<uint16_t> desktopResizeFlag{0};
    uint32_t keyboardLayout = 0;
    uint32_t keyboardType = 0;
    uint32_t keyboardSubType = 0;
    uint16_t colorDepth = 0;
    uint16_t supportedColorDepths = 0;
    uint8_t clientName[32] = {};
    uint16_t generalExtraFlags = 0;
    uint8_t requestedProtocols = 0;
    uint32_t publicExponent = 0;
    uint8_t modulus[64] = {};
    uint8_t signature[64] = {};
    uint8_t privateExponent[64] = {};
    uint32_t channelCount = 0;
    Channel channels[kMaxChannels];
    uint32_t clipboardChannel = 0;
    uint32_t soundChannel = 0;
    uint32_t audioInputChannel = 0;
    uint32_t deviceChannel = 0;
    // Scroll, num, caps and kana lock on; shift, alt, control and Windows key down.
    uint8_t locks[8] = {};
    enum { kScrollLock, kNumLock, kCapsLock, kKanaLock, kShiftDown, kAltDown, kControlDown, kWindowsDown };

    // From the Client Info PDU; wiped with the session.
    std::string userName;
    std::string domain;
    std::string password;

private:
    friend class RdpReceiver;

    int MakeKey();
    // Logs a PDU that could not be handled, drops its rest and returns 1.
    int Malformed(const char* what, uint16_t channel);
    void Reset();

    Socket* m_socket = nullptr;
    void* m_adapter = nullptr;
    RdpChannelHandler* m_channelHandler = nullptr;
    RdpReader m_reader;
    RdpSecurity m_security;
    RdpReceiver m_receiver;
    RdpSender m_sender;
    bool m_finished = false;
    std::atomic<bool> m_capabilitiesConfirmed{false};
    RdpInputSink* m_adapterInput = nullptr;
    std::atomic<bool> m_loggedIn{false};
    // Key and pointer events the login screen was given.
    uint32_t m_loginInputs = 0;
    // An unsupported Unicode event was logged: the log gets one line, not one per event.
    bool m_unicodeLogged = false;
    uint64_t m_droppedBeforeLogin = 0;
    Limits m_limits;
    std::unique_ptr<RdpLoginWindow> m_login;
    uint16_t m_pointerX = 0;
    uint16_t m_pointerY = 0;
};

// Writes one log line of the RDP server through the core's log.
void RdpLog(int flags, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

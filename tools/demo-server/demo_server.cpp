/*
 * Serves painted, animated windows to clients that connect on the loopback interface. An accept
 * thread gives each connection a Session, which has its own channel and its own thread. Channel
 * events copy incoming messages into an inbox under a mutex, or judge a login on the spot; the
 * session's thread then drains the inbox, answers requests and sends change notices at the frame
 * rate. Start must succeed before clients can connect, and Stop ends the acceptor before the
 * sessions so that none is added meanwhile. Replay drives the same handlers without a channel, so
 * nothing is sent.
 */
#include "tools/demo-server/demo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/iqel_app.h"
#include "framework/iqel_socket.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_launch_record.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_msg_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "sys/util/qel_image.h"
#include "sys/util/qel_image_record.h"

namespace qel_demo {

namespace {

constexpr uint32_t kReceived = QELCC("cerv");
constexpr uint32_t kAccepted = QELCC("oeac");
constexpr uint32_t kClosed = QELCC("oecl");
constexpr uint32_t kAnswered = QELCC("oers");
// Argument 0 of a kAnswered event that carries a login; OnChannelEvent leaves other kAnswered
// events untouched.
constexpr uint32_t kCredentialsWord = 0x01000001;
constexpr uint32_t kVerdictAccepted = 1;
constexpr uint32_t kVerdictDenied = 10;

constexpr uint32_t kKindU32 = 3, kKindText = 66, kKindRect = 69, kKindImage = 71, kKindClipboard = 74;
constexpr uint32_t kSysOperClipboard = QELCC("socb"), kWndUpdate = QELCC("weup"),
                   kWndInvalidate = QELCC("woiv");
constexpr uint32_t kSysFlagClipboard = 0x2;
constexpr uint32_t kWndFlagDesktop = 0x40;
// As a route's result in a request, this asks for a reply: AnswerLaunch replies when it sees it,
// and ClipboardOffered sets it.
constexpr int32_t kAskReply = 4;

// kAppId also forms the high half of every window id built here, so the first default window is
// 0x610001.
constexpr uint32_t kSysId = 0x51, kDeskId = 0x60, kAppId = 0x61;
// Windows that launch requests may add to a session, beyond those it starts with.
constexpr size_t kMaxLaunchedWindows = 8;
// What the client may send back in one clipboard reply before the rest is dropped.
constexpr size_t kMaxClipboardBytes = 16u << 20;

// The bytes go low first whatever the host's order: 0x12345678 becomes 78 56 34 12.
Value U32(uint32_t v) {
    return {kKindU32, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

// The closing zero counts in the value's size, so "Demo" takes 5 bytes. TextOf stops at the zero
// or at the size, whichever comes first.
Value Text(const std::string& text) {
    Value v{kKindText, std::vector<uint8_t>(text.begin(), text.end())};
    v.bytes.push_back(0);
    return v;
}

// Builds the part that stands first in a message and says which module and object it concerns.
// ReadRoute is the reverse for incoming messages.
Value Route(uint16_t module, uint32_t bundleId, uint32_t id, uint32_t operation, int32_t result) {
    _HQEL_ROUTE route;
    route.module = module;
    route.bundleId = bundleId;
    route.id = id;
    route.operation = operation;
    route.result = result;
    Value v{QEL_KIND_ROUTE, std::vector<uint8_t>(_HQEL_ROUTE::SIZE)};
    route.Encode(v.bytes.data());
    return v;
}

constexpr uint32_t kSysMonitors = QELCC("selm");
constexpr uint32_t kKindMonitor = 72;
constexpr size_t kMonitorHead = 72, kModeSize = 16;
constexpr uint16_t kModeApplied = 0x1;

struct Mode {
    uint16_t width, height;
};
// The demo monitor's display modes, at 32 bits and 60 Hz.
constexpr Mode kModes[] = {{800, 600}, {1024, 768}, {1280, 800}};

// Encodes a whole options record just to have its encoder lay out the display mode, then copies
// the 16 bytes of the mode from offset 8. The caller must have kModeSize bytes free at out.
void PutMode(uint8_t* out, uint16_t width, uint16_t height, uint16_t flags) {
    _HQEL_SYSOPTS options;
    options.display = {width, height, 32, flags, 60.0};
    uint8_t record[_HQEL_SYSOPTS::SIZE];
    options.Encode(record);
    std::memcpy(out, record + 8, kModeSize);
}

// The monitor record: the current mode at 8, the monitor's rectangle at 24 (its width and height
// size the client's world), a name, the mode count at 68 and the modes after the head.
Value MonitorRecord(uint16_t width, uint16_t height, uint16_t modeFlags) {
    // With three modes the record is 72 + 3 * 16 = 120 bytes. The vector starts zeroed, so
    // whatever is not written below stays zero, including the byte after the name that ends it.
    Value v{kKindMonitor, std::vector<uint8_t>(kMonitorHead + kModeSize * std::size(kModes))};
    uint8_t* p = v.bytes.data();
    p[4] = 6;
    PutMode(p + 8, width, height, modeFlags);
    // Left, top, right and bottom, low byte first. The right side is at offset 28, so a width of
    // 1024 (0x0400) is stored there as 00 04.
    const uint16_t sides[4] = {0, 0, width, height};
    for (int i = 0; i < 4; ++i) {
        p[24 + 2 * i] = uint8_t(sides[i]);
        p[25 + 2 * i] = uint8_t(sides[i] >> 8);
    }
    std::memcpy(p + 32, "Demo monitor", 12);
    p[68] = uint8_t(std::size(kModes));
    for (size_t i = 0; i < std::size(kModes); ++i)
        PutMode(p + kMonitorHead + kModeSize * i, kModes[i].width, kModes[i].height, 0);
    return v;
}

Value Rect(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    Value v{kKindRect, std::vector<uint8_t>(8)};
    // Each side goes through uint16_t before the shift, so negative positions keep their two's
    // complement bytes: -1 is stored as FF FF and I16 reads it back as -1.
    const int16_t sides[4] = {left, top, right, bottom};
    for (int i = 0; i < 4; ++i) {
        v.bytes[2 * i] = uint8_t(uint16_t(sides[i]));
        v.bytes[2 * i + 1] = uint8_t(uint16_t(sides[i]) >> 8);
    }
    return v;
}

int16_t I16(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

// False for a message without parts, a first part of another kind or one that does not decode.
// Handlers take false as "not mine" and leave the message alone, so out may be used only after
// true.
bool ReadRoute(const Message& m, _HQEL_ROUTE* out) {
    return !m.parts.empty() && m.parts[0].kind == QEL_KIND_ROUTE &&
           out->Decode(m.parts[0].bytes.data(), uint32_t(m.parts[0].bytes.size()));
}

// The text of a kind-66 value, never beyond its bytes.
std::string TextOf(iQELVar* value) {
    uint32_t size = 0;
    void* data = nullptr;
    if (QELGetVarKind(value) != kKindText || value->GetSize(&size) != 0 || value->GetData(&data) != 0 ||
        !data)
        return {};
    const char* text = static_cast<const char*>(data);
    return std::string(text, strnlen(text, size));
}

// Compares in time that depends on the lengths only, not on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Differences pile up in diff by OR, and no byte can clear what an earlier one set: 'a'
    // against 'b' leaves 0x03, and the result is false whatever follows.
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= unsigned(uint8_t(a[i]) ^ uint8_t(b[i]));
    return diff == 0;
}

// Keeps one entry per part even when a part is null or empty, because the handlers find parts by
// position; dropping one would shift those after it.
std::vector<Value> CopyParts(iQELVars* parts) {
    std::vector<Value> out;
    const uint32_t count = QELGetListCount(parts);
    for (uint32_t i = 0; i < count; ++i) {
        iQELVar* var = QELGetListVar(parts, i);
        Value v;
        v.kind = QELGetVarKind(var);
        uint32_t size = 0;
        void* data = nullptr;
        if (var && var->GetSize(&size) == 0 && size && var->GetData(&data) == 0 && data)
            v.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        out.push_back(std::move(v));
    }
    return out;
}

// The layout of the 32-bit pixels of a record's format 1 to 4.
uint16_t LayoutOf(uint16_t format) {
    switch (format) {
    case kQELImageRGBABottomUp:
        return kQELLayoutRGBABottomUp;
    case kQELImageBGRABottomUp:
        return kQELLayoutBGRABottomUp;
    case kQELImageRGBATopDown:
        return kQELLayoutRGBATopDown;
    // ImageRecord handles the planar formats before it gets here, so this case serves BGRA from
    // the top, the layout Paint already produces.
    default:
        return kQELLayoutBGRATopDown;
    }
}

// A window's content at a frame, in BGRA rows from the top: a drifting gradient under a bar that
// sweeps across, so that every frame differs from the one before.
void Paint(const Window& w, int16_t left, int16_t top, int32_t width, int32_t height, uint32_t frame,
           uint8_t* out) {
    // The bar moves 7 pixels a frame and wraps at the window's width: at frame 50 in a window 320
    // wide it starts at 350 % 320 = 30 and covers columns 30 to 41.
    const int32_t bar = w.width > 0 ? int32_t((frame * 7u) % uint32_t(w.width)) : 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Colours depend on the position in the window, not in the rectangle, so a partial
            // image matches the same area of a full one at the same frame.
            const int32_t wx = left + x, wy = top + y;
            uint8_t* px = out + (size_t(y) * size_t(width) + size_t(x)) * 4;
            const bool inBar = wx >= bar && wx < bar + 12;
            px[0] = inBar ? 255 : uint8_t(wx * 2 + int32_t(frame) * 3);
            // The cast keeps the low byte, so the sums wrap at 256. The application's half of the
            // id multiplies to a multiple of 256 and drops out: window 0x610002 shifts this
            // channel by 80.
            px[1] = inBar ? 255 : uint8_t(wy * 3 + int32_t(w.id) * 40);
            px[2] = inBar ? 255 : uint8_t((wx + wy) + int32_t(frame));
            px[3] = 255;
        }
    }
}

} // namespace

// One client's connection: its channel, its session state and the thread that serves it.
class DemoServer::Session {
public:
    // m_windows and m_launchModel are built from m_options, which works because m_options is
    // declared before them. The launch model comes from the ordinary windows even in desktop mode,
    // so a launched window is not a second desktop.
    explicit Session(DemoServer* owner)
        : m_owner(owner), m_options(owner->m_options), m_windows(WindowsFor(m_options)),
          m_launchModel((m_options.rdp ? RdpWindows() : DefaultWindows()).front()) {
        m_events.m_session = this;
    }
    ~Session() {
        // The thread must be told and joined before the channel is touched, since m_channel
        // belongs to it. Run closes the channel on its way out, and CloseChannel then finds null
        // and returns.
        Stop();
        if (m_thread.joinable()) m_thread.join();
        CloseChannel(0);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Takes the accepted descriptor and starts serving it; false (the descriptor closed) when no
    // channel could take it.
    bool Open(int fd);
    // Asks the thread to end without waiting for it; the destructor does the waiting. The server
    // can therefore tell all its sessions first and join them afterwards.
    void Stop() {
        m_stop = true;
        m_changed.notify_all();
    }
    // True once Run has closed the channel, so joining the thread after that takes hardly any
    // time. A session whose thread was not started stays false.
    bool Done() const { return m_done.load(); }
    void Replay(const std::vector<Message>& messages, const std::vector<Window>& windows);

private:
    class Events : public QELBundleEventImpl<iQELBundleEvent> {
    public:
        QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
            if (m_session) m_session->OnChannelEvent(code, args);
            return QEL_OK;
        }
        Session* m_session = nullptr;
    };

    void OnChannelEvent(uint32_t code, iQELVars* args);
    void Run();
    bool OpenChannel();
    // Closes the channel, waiting at most waitMs for it to go inactive.
    void CloseChannel(uint32_t waitMs);
    void Handle(const Message& message);
    void StartSession();
    void AnswerImage(const Message& message);
    // A display-mode change: applied when the mode is one the monitor offers; the answer
    // ('semm') says which, and an applied mode is announced in a new monitor list.
    bool AnswerMonitorMode(const Message& message);
    void SendMonitors();
    void AnnounceWindow(const Window& w);
    // A launch request ('socm'): each whole launch record starts one more window, up to a bound.
    bool AnswerLaunch(const Message& message);
    void ClipboardOffered(const Message& message);
    void ClipboardArrived(const Message& message);
    void Tick();
    QELResult Send(uint32_t type, const std::vector<Value>& parts);

    DemoServer* const m_owner;
    const Options m_options;
    Events m_events;
    std::thread m_thread;
    // Atomic because other threads use them without m_mutex: the server sets m_stop through Stop
    // and reads m_done through Done.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};

    // Owned by the session's thread.
    iQELChannel* m_channel = nullptr;
    bool m_started = false;
    // The last mode AnswerMonitorMode accepted, or 1024 x 768 before that. StartSession sizes a
    // desktop session's window from it.
    uint16_t m_modeWidth = 1024, m_modeHeight = 768;
    uint32_t m_frame = 0;
    uint32_t m_nextRequest = 1;
    // Id of the latest clipboard request. A newer offer overwrites it, so a late answer to the
    // older request no longer matches and is ignored.
    uint32_t m_clipboardRequest = 0;
    std::vector<Window> m_windows;
    Window m_launchModel; // what a launch request starts a copy of
    // Launches since StartSession. It enforces the bound and also gives each launched window its
    // id and offset.
    size_t m_launched = 0;

    // Guards m_inbox, m_accepted and m_closed, which channel events write and the session's thread
    // reads.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Message> m_inbox;
    bool m_accepted = false;
    bool m_closed = false;
};

DemoServer::DemoServer(Options options) : m_options(std::move(options)) {
    // Run divides 1000 by this rate, so it must not be zero. The bounds give periods from 1000 ms
    // at 1 frame a second to 16 ms at 60.
    m_options.framesPerSecond = std::clamp(m_options.framesPerSecond, 1, 60);
}

DemoServer::~DemoServer() {
    Stop();
}

std::vector<Window> DemoServer::DefaultWindows() {
    // Window ids carry the application's id in their high half.
    return {
        {(kAppId << 16) | 1, "Gradient (BGRA)", 80, 60, 320, 200, kQELImageBGRATopDown, kQELCompressionNone,
         true},
        {(kAppId << 16) | 2, "Gradient (RGBA, zlib)", 440, 60, 240, 180, kQELImageRGBABottomUp,
         kQELCompressionZlib, true},
        {(kAppId << 16) | 3, "Gradient (planar 4:2:0)", 80, 320, 256, 160, kQELImagePlanar420,
         kQELCompressionNone, true},
        {(kAppId << 16) | 4, "Gradient (planar 4:4:4, zlib)", 440, 300, 200, 150, kQELImagePlanar444,
         kQELCompressionZlib, true},
    };
}

std::vector<Window> DemoServer::DesktopWindows(int16_t width, int16_t height) {
    return {{(kAppId << 16) | 0x40, "Demo desktop", 0, 0, width, height, kQELImageBGRATopDown,
             kQELCompressionNone, true, true}};
}

// The rdp option wins over desktop when both are set; StartSession and OpenChannel keep to the
// same order.
std::vector<Window> DemoServer::WindowsFor(const Options& options) {
    if (options.rdp) return RdpWindows();
    return options.desktop ? DesktopWindows(1024, 768) : DefaultWindows();
}

// Returns a header followed by the pixel data, or an empty vector when the rectangle is empty,
// reaches outside the window or a conversion fails. Right and bottom are exclusive: 0, 0, 320, 200
// covers a window of 320 x 200, which is 256000 bytes of 32-bit pixels.
std::vector<uint8_t> DemoServer::ImageRecord(const Window& window, int16_t left, int16_t top, int16_t right,
                                             int16_t bottom, uint32_t frame) {
    if (left < 0 || top < 0 || right > window.width || bottom > window.height || left >= right ||
        top >= bottom)
        return {};
    const int32_t width = right - left, height = bottom - top;
    std::vector<uint8_t> pixels(ImageByteSize(uint32_t(width), height, 32));
    if (pixels.empty()) return {};
    Paint(window, left, top, width, height, frame, pixels.data());
    QELImageDesc src{pixels.data(), width, height, 32, kQELLayoutBGRATopDown};

    std::vector<uint8_t> data;
    if (window.format == kQELImagePlanar420 || window.format == kQELImagePlanar444) {
        const uint16_t layout = window.format == kQELImagePlanar420 ? 0 : 1;
        // Sized for the largest result first, then cut to what the encoder reports it wrote; 0
        // written means failure.
        data.resize(MaxPlanarByteSize(uint32_t(width), uint32_t(height), layout));
        QELPlanarDesc planar{data.data(), width, height, layout, 0, data.size()};
        const size_t written = ImageToPlanar32(&src, &planar, 255);
        if (!written) return {};
        data.resize(written);
    } else {
        // Source and destination share one buffer, so the conversion happens in place, and src no
        // longer describes the pixels afterwards.
        QELImageDesc dst{pixels.data(), width, height, 32, LayoutOf(window.format)};
        if (!ConvertImageLayout(&src, &dst)) return {};
        data = std::move(pixels);
    }
    // Taken before compression, because the header carries both the unpacked and the stored size.
    // Without compression the two are equal.
    const uint32_t raw = uint32_t(data.size());
    if (window.compression == kQELCompressionZlib) {
        // On input size is the room in packed, on return the bytes used, hence the second resize.
        uLongf size = compressBound(raw);
        std::vector<uint8_t> packed(size);
        if (compress2(packed.data(), &size, data.data(), raw, 6) != Z_OK) return {};
        packed.resize(size);
        data = std::move(packed);
    }
    const QELImageRecordHeader header{
        left, top, right, bottom, window.format, window.compression, raw, uint32_t(data.size())};
    std::vector<uint8_t> record(kQELImageRecordHeaderSize);
    WriteImageRecordHeader(header, record.data());
    record.insert(record.end(), data.begin(), data.end());
    return record;
}

bool DemoServer::Start(const std::string& libraryDir, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    void* module = nullptr;
    const std::string path = libraryDir + "/libqelnet.so";
    // QEL_EXISTS: a server of this process loaded it before, and its classes are registered.
    if (const int r = QELCoreLoadModule(path.c_str(), &module); r != 0 && r != QEL_EXISTS)
        return fail("libqelnet could not be loaded from " + path + ": " + std::to_string(r));

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return fail(std::string("no socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binds to the loopback address, so clients must run on this machine.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_options.port);
    socklen_t length = sizeof(address);
    // getsockname yields the port really bound. With an option of 0 the system picks a free one,
    // and m_port then differs from m_options.port.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail("cannot listen on 127.0.0.1:" + std::to_string(m_options.port) + ": " +
                    std::strerror(errno));
    m_port = ntohs(address.sin_port);
    // Started last, because the thread polls m_listener as soon as it runs.
    m_acceptor = std::thread([this] { Accept(); });
    return true;
}

// The acceptor is joined first, so no session can join the list after the others were told to
// stop, and the listener is closed once nothing polls it. A second call, such as the destructor's
// after an explicit one, finds nothing left to do.
void DemoServer::Stop() {
    m_stop = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    // Every session is told first, so that they close their channels side by side.
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        for (auto& session : m_sessions)
            session->Stop();
    }
    Reap(true);
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
}

std::vector<std::vector<uint8_t>> DemoServer::Clipboard() {
    // Session threads replace the records under the same mutex, so the caller gets a copy that no
    // longer changes.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clipboard;
}

int DemoServer::Sessions() {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    // A session that has ended stays in the list until the next Reap, so the list's size alone
    // could count too many.
    return int(std::count_if(m_sessions.begin(), m_sessions.end(), [](const auto& s) { return !s->Done(); }));
}

// Takes ended sessions off the list, or every session when all is true, and destroys them, which
// blocks until their threads have finished.
void DemoServer::Reap(bool all) {
    std::vector<std::unique_ptr<Session>> ended;
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (all || (*it)->Done()) {
                ended.push_back(std::move(*it));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock: each joins its thread.
    ended.clear();
}

void DemoServer::Accept() {
    while (!m_stop) {
        Reap(false);
        pollfd ready{m_listener, POLLIN, 0};
        // The timeout lets the loop notice m_stop and reap ended sessions at least about every 200
        // ms, even when nobody connects.
        if (::poll(&ready, 1, 200) != 1) continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        // Sessions that ended after this round's Reap still count towards the limit until the next
        // round.
        if (m_sessions.size() >= kMaxSessions) {
            QELCoreLogFn()(20, QEL_LOG_WARNING, 0, "Demo server: %zu sessions already, connection closed",
                           m_sessions.size());
            ::close(fd);
            continue;
        }
        // If Open fails it has already closed the descriptor, so dropping the session is all that
        // remains.
        auto session = std::make_unique<Session>(this);
        if (session->Open(fd)) m_sessions.push_back(std::move(session));
    }
}

// Feeds messages to a session that has no channel and no thread, on the caller's thread. Send
// returns QEL_E_STATE there, so the answers are built, images included, but go nowhere and do not
// count in m_imagesSent.
void DemoServer::Replay(const std::vector<Message>& messages, const std::vector<Window>& windows) {
    Session session(this);
    session.Replay(messages, windows);
}

void DemoServer::Session::OnChannelEvent(uint32_t code, iQELVars* args) {
    if (code == kReceived) {
        // Copied at once: the pool's messages live only while the event runs.
        std::vector<Message> batch;
        const uint32_t count = QELGetListCount(args);
        for (uint32_t i = 0; i < count; ++i) {
            auto* msg = static_cast<iQELMsg*>(QELGetVarAddress(QELGetListVar(args, i)));
            if (!msg) continue;
            Message m;
            msg->GetType(&m.type);
            iQELVars* parts = nullptr;
            msg->GetVars(&parts);
            m.parts = CopyParts(parts);
            batch.push_back(std::move(m));
        }
        // The batch is copied before the lock is taken, so the session's thread is held up just
        // for the moves.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& m : batch)
            m_inbox.push_back(std::move(m));
        m_changed.notify_all();
        return;
    }
    if (code == kAnswered && QELGetListCount(args) >= 3 &&
        QELGetVarU32(QELGetListVar(args, 0)) == kCredentialsWord) {
        // The login: parts 3 and 4 are the user name and the password.
        const bool match = QELGetListCount(args) >= 5 &&
                           SameSecret(TextOf(QELGetListVar(args, 3)), m_options.user) &&
                           SameSecret(TextOf(QELGetListVar(args, 4)), m_options.password);
        ++(match ? m_owner->m_loginsAccepted : m_owner->m_loginsRefused);
        QELCoreLogFn()(20, match ? QEL_LOG_INFO : QEL_LOG_WARNING, 0,
                       match ? "Demo server: login accepted" : "Demo server: login refused");
        const uint32_t verdict = match ? kVerdictAccepted : kVerdictDenied;
        // The verdict is returned in the event's own argument, so it has to be set before this
        // handler returns and cannot wait for the session's thread.
        QELGetListVar(args, 2)->SetData(kKindU32, sizeof(verdict), &verdict);
        return;
    }
    // These events just raise a flag. StartSession and CloseChannel work on state that belongs to
    // the session's thread, so Run acts on the flags there.
    if (code == kAccepted || code == kClosed) {
        std::lock_guard<std::mutex> lock(m_mutex);
        (code == kAccepted ? m_accepted : m_closed) = true;
        m_changed.notify_all();
    }
}

bool DemoServer::Session::OpenChannel() {
    void* out = nullptr;
    if (QELCoreCreateBundle(QELChannel_Info<>::ClassId(), QEL_IID_CHANNEL, &out) != 0 || !out) return false;
    m_channel = static_cast<iQELChannel*>(out);
    out = nullptr;
    const char* socketClass = m_options.rdp ? RDPSocket_Info<>::ClassId() : QELSocket_Info<>::ClassId();
    if (QELCoreCreateBundle(socketClass, QEL_IID_SOCKET, &out) != 0 || !out) {
        CloseChannel(0);
        return false;
    }
    auto* socket = static_cast<iQELSocket*>(out);
    // Attached before the socket is set and long before Accept, so events raised from then on
    // reach m_events.
    m_channel->AddEvent(&m_events, nullptr, 0);
    const QELResult set = m_channel->SetSocket(socket);
    // Gives up this function's own reference whether or not SetSocket succeeded.
    socket->Release();
    if (set != QEL_OK) {
        CloseChannel(0);
        return false;
    }
    return true;
}

void DemoServer::Session::CloseChannel(uint32_t waitMs) {
    // Makes repeated calls harmless: failure paths, the end of Run and the destructor may each
    // come here.
    if (!m_channel) return;
    m_channel->Close();
    if (waitMs) m_channel->Flush(QEL_FLUSH_INACTIVE, waitMs);
    // m_events is a member of this session, so it is detached before the reference to the channel
    // is given up.
    m_channel->RemoveEvent(&m_events);
    // The last reference: the plug-in's garbage pool destroys the channel.
    m_channel->Release();
    m_channel = nullptr;
    m_started = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inbox.clear();
    m_accepted = m_closed = false;
}

bool DemoServer::Session::Open(int fd) {
    if (!OpenChannel()) {
        ::close(fd);
        return false;
    }
    // The channel's receive thread adopts the descriptor and negotiates.
    if (m_channel->Accept(uint32_t(fd), 0) != QEL_OK) {
        ::close(fd);
        CloseChannel(0);
        return false;
    }
    // Events may come in before the thread runs; they wait in the inbox and the flags, and Run
    // finds them on its first pass.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void DemoServer::Session::Run() {
    // Whole milliseconds: 30 frames a second give 33 ms.
    const auto period = std::chrono::milliseconds(1000 / m_options.framesPerSecond);
    auto nextTick = std::chrono::steady_clock::now() + period;
    bool closed = false;
    while (!m_stop && !closed) {
        std::deque<Message> inbox;
        bool accepted = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Ends on a stop, a message, a close or the next tick. Acceptance alone does not end
            // the wait, so the session starts with the first message or tick after it, at most one
            // period later.
            m_changed.wait_until(lock, nextTick, [this] { return m_stop || !m_inbox.empty() || m_closed; });
            // The whole inbox is taken under the lock and handled outside it, so painting and
            // compressing images does not block the channel's events.
            inbox.swap(m_inbox);
            accepted = m_accepted;
            closed = m_closed;
        }
        // Messages taken together with a close are dropped, as nobody is left to answer.
        if (closed || m_stop) break;
        if (accepted && !m_started) StartSession();
        for (const Message& m : inbox)
            Handle(m);
        if (std::chrono::steady_clock::now() >= nextTick) {
            // Advancing from the planned time instead of the current one keeps the average rate.
            // After a long stall the waits return at once and ticks follow one another until they
            // have caught up.
            nextTick += period;
            if (m_started) Tick();
        }
    }
    // A server being stopped gives the channel a short while to go, so that Stop stays quick.
    CloseChannel(closed ? 5000 : 500);
    // Set last, so that Reap's join does not have to wait for the channel to close.
    m_done = true;
}

void DemoServer::Session::Replay(const std::vector<Message>& messages, const std::vector<Window>& windows) {
    if (m_channel) return;
    StartSession();
    // Must follow StartSession, which resets m_windows. An empty list keeps the windows the
    // options call for.
    if (!windows.empty()) {
        m_windows = windows;
        m_launchModel = windows.front();
    }
    for (const Message& message : messages)
        Handle(message);
}

void DemoServer::Session::StartSession() {
    m_started = true;
    m_frame = 0;
    m_launched = 0;
    m_windows = m_options.rdp || !m_options.desktop
                    ? WindowsFor(m_options)
                    : DesktopWindows(int16_t(m_modeWidth), int16_t(m_modeHeight));
    // A native session is a full one in both modes: the server answers display-mode requests and
    // launch lists, and the client sends those only in a full session. Through the RDP adapter
    // no client asks either.
    const uint32_t flags = kSysFlagClipboard | (m_options.rdp ? 0 : QEL_SYS_FLAG_FULL_SESSION);
    // Opens the conversation. The client's QELMSG_READY_ANSWER is what brings the options,
    // monitors, desk, application and windows from Handle.
    Send(QELMSG_SERVER_READY, {U32(kSysId), U32(7), Text(m_options.user), U32(flags), U32(9), U32(0x11)});
}

void DemoServer::Session::Handle(const Message& m) {
    switch (m.type) {
    // Windows come last because they are announced through the application's id, which the client
    // has to know by then.
    case QELMSG_READY_ANSWER: {
        _HQEL_SYSOPTS options;
        options.flags = kSysFlagClipboard;
        Value opts{QEL_KIND_SYSOPTS, std::vector<uint8_t>(_HQEL_SYSOPTS::SIZE)};
        options.Encode(opts.bytes.data());
        Send(QELMSG_SERVER_OPTIONS, {opts});
        SendMonitors();
        Send(QELMSG_SERVER_EVENT, {Route(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_DESK, 0, 0), U32(kDeskId),
                                   Text("Demo desktop"), U32(0), U32(2)});
        Send(QELMSG_SERVER_EVENT, {Route(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_APP, 0, 0), U32(kAppId),
                                   U32(::getpid()), Text("Demo"), Text("qel-demo-server"), U32(0), U32(1)});
        for (const Window& w : m_windows)
            AnnounceWindow(w);
        return;
    }
    case QELMSG_OPERATION_REQUEST:
        // The first two return true when the request was theirs, even if they refused it, so a
        // request is answered once. AnswerImage gets what remains and ignores routes to other
        // modules.
        if (!AnswerMonitorMode(m) && !AnswerLaunch(m)) AnswerImage(m);
        return;
    case QELMSG_MODULE_EVENT:
        ClipboardOffered(m);
        return;
    case QELMSG_OPERATION_RESULT:
        ClipboardArrived(m);
        return;
    default:
        return;
    }
}

// The rectangle carries far edges, not sizes: the first default window, 320 x 200 at 80, 60, is
// sent as 80, 60, 400, 260.
void DemoServer::Session::AnnounceWindow(const Window& w) {
    Send(QELMSG_SERVER_EVENT,
         {Route(QEL_MODULE_APP, kAppId, QEL_APP_EVENT_NEW_WINDOW, 0, 0), U32(w.id), U32(0), Text(w.title),
          U32(w.desktop ? 0x1 | kWndFlagDesktop : 0x1), U32(0x21),
          Rect(w.left, w.top, int16_t(w.left + w.width), int16_t(w.top + w.height)), U32(0), U32(0), U32(0)});
}

bool DemoServer::Session::AnswerLaunch(const Message& m) {
    _HQEL_ROUTE route;
    if (!ReadRoute(m, &route) || route.module != QEL_MODULE_SYS || route.operation != QEL_SYS_OPER_COMMAND)
        return false;
    // Whatever the record names, the demo's one application starts one more of its windows.
    for (size_t i = 1; i < m.parts.size() && m_launched < kMaxLaunchedWindows; ++i) {
        QELLaunchRecord launch;
        if (m.parts[i].kind != QELLaunchRecord::KIND ||
            !launch.Decode(m.parts[i].bytes.data(), m.parts[i].bytes.size()))
            continue;
        // Counting first makes the first launched window 0x610101, moved by 24 pixels both ways,
        // and the eighth 0x610108, moved by 192. The low halves start past those of the starting
        // windows, so ids do not clash.
        ++m_launched;
        Window w = m_launchModel;
        w.id = (kAppId << 16) | uint32_t(0x100 + m_launched);
        w.title = "Gradient (launched)";
        w.left = int16_t(w.left + 24 * m_launched);
        w.top = int16_t(w.top + 24 * m_launched);
        // Lets the next Tick announce the window as changed, without the client asking first.
        w.asked = true;
        m_windows.push_back(w);
        AnnounceWindow(w);
    }
    // The reply comes after the new windows' announcements and reports 0 however many were
    // started, even none.
    if (route.result == kAskReply)
        Send(QELMSG_OPERATION_REPLY, {Route(QEL_MODULE_SYS, route.bundleId, route.id, route.operation, 0)});
    return true;
}

void DemoServer::Session::SendMonitors() {
    Send(QELMSG_SERVER_EVENT,
         {Route(QEL_MODULE_SYS, kSysId, kSysMonitors, 0, 0), MonitorRecord(m_modeWidth, m_modeHeight, 0)});
}

bool DemoServer::Session::AnswerMonitorMode(const Message& m) {
    _HQEL_ROUTE route;
    if (!ReadRoute(m, &route) || route.module != QEL_MODULE_SYS ||
        route.operation != QEL_SYS_OPER_MONITOR_MODE)
        return false;
    bool applied = false;
    // The requested mode sits at offset 8 of a monitor record, as in MonitorRecord, so a part
    // shorter than the head is refused unread.
    if (m.parts.size() >= 2 && m.parts[1].bytes.size() >= kMonitorHead) {
        const uint8_t* mode = m.parts[1].bytes.data() + 8;
        // Low byte first: 00 05 20 03 asks for 1280 x 800. Both numbers must match an offered mode
        // exactly; there is no nearest match.
        const uint16_t width = uint16_t(mode[0] | mode[1] << 8), height = uint16_t(mode[2] | mode[3] << 8);
        for (const Mode& offered : kModes) {
            if (offered.width != width || offered.height != height) continue;
            m_modeWidth = width;
            m_modeHeight = height;
            applied = true;
        }
    }
    Send(QELMSG_OPERATION_REPLY,
         {Route(QEL_MODULE_SYS, route.bundleId, route.id, route.operation, applied ? 0 : QEL_E_ARG)});
    // After a refusal the record still names the mode in force, without kModeApplied.
    Send(QELMSG_SERVER_EVENT, {Route(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_MONITOR_MODE, 0, 0),
                               MonitorRecord(m_modeWidth, m_modeHeight, applied ? kModeApplied : 0)});
    if (applied) SendMonitors();
    return true;
}

void DemoServer::Session::AnswerImage(const Message& m) {
    _HQEL_ROUTE route;
    if (!ReadRoute(m, &route) || route.module != QEL_MODULE_WND) return;
    auto window = std::find_if(m_windows.begin(), m_windows.end(),
                               [&](const Window& w) { return w.id == route.bundleId; });
    // An invalidated window is announced as changed with the next frame; its requests follow.
    if (route.operation == kWndInvalidate && window != m_windows.end()) window->asked = true;
    // An invalidation ends here without a reply; the change notice from Tick is its answer.
    if (route.operation != QEL_WND_OPER_IMAGE) return;
    std::vector<uint8_t> record;
    if (window != m_windows.end()) {
        // Without a rectangle the client asks for what changed: here always the whole window.
        int16_t left = 0, top = 0, right = window->width, bottom = window->height;
        if (m.parts.size() >= 2 && m.parts[1].kind == kKindRect && m.parts[1].bytes.size() >= 8) {
            const uint8_t* r = m.parts[1].bytes.data();
            // A rectangle reaching past the window is cut to it.
            left = std::max<int16_t>(I16(r), 0);
            top = std::max<int16_t>(I16(r + 2), 0);
            // In a window of 320 x 200 a request for -10, 0, 400, 50 becomes 0, 0, 320, 50. One
            // that lies wholly outside, such as columns 350 to 400, ends with left past right, and
            // ImageRecord returns nothing.
            right = std::min(I16(r + 4), window->width);
            bottom = std::min(I16(r + 6), window->height);
        }
        record = ImageRecord(*window, left, top, right, bottom, m_frame);
        // Asking for an image earns the window its next change notice. A slow client thus gets one
        // notice per window until it asks again, instead of one per frame.
        window->asked = true;
    }
    // An unknown window, an empty rectangle and a failed conversion all end in the same error
    // reply.
    if (record.empty()) {
        Send(QELMSG_OPERATION_REPLY,
             {Route(QEL_MODULE_WND, route.bundleId, route.id, route.operation, QEL_E_ARG)});
        return;
    }
    if (Send(QELMSG_OPERATION_REPLY, {Route(QEL_MODULE_WND, route.bundleId, route.id, route.operation, 0),
                                      Value{kKindImage, std::move(record)}}) == QEL_OK)
        ++m_owner->m_imagesSent;
}

// The client announces its clipboard with the format ids it holds; the server asks for them.
void DemoServer::Session::ClipboardOffered(const Message& m) {
    if (m.parts.empty() || m.parts[0].kind != QEL_KIND_ROUTE) return;
    _HQEL_MEVENT event;
    if (!event.Decode(m.parts[0].bytes.data(), uint32_t(m.parts[0].bytes.size())) ||
        event.module != QEL_MODULE_SYS || event.event != QEL_SYS_EVENT_CLIPBOARD)
        return;
    // Slot 0 is held for the route, which needs a request id. The id is drawn after the check
    // below, so an offer without usable formats uses none up and sends nothing.
    std::vector<Value> ask{Value{}};
    for (size_t i = 1; i < m.parts.size(); ++i)
        if (m.parts[i].kind == kKindU32 && m.parts[i].bytes.size() == 4) ask.push_back(m.parts[i]);
    if (ask.size() == 1) return;
    m_clipboardRequest = m_nextRequest++;
    ask[0] = Route(QEL_MODULE_SYS, kSysId, m_clipboardRequest, kSysOperClipboard, kAskReply);
    Send(QELMSG_REMOTE_OPERATION, ask);
}

void DemoServer::Session::ClipboardArrived(const Message& m) {
    _HQEL_ROUTE route;
    if (!ReadRoute(m, &route) || route.operation != kSysOperClipboard || route.id != m_clipboardRequest ||
        route.result != 0)
        return;
    std::vector<std::vector<uint8_t>> records;
    size_t total = 0;
    for (size_t i = 1; i < m.parts.size(); ++i) {
        if (m.parts[i].kind != kKindClipboard) continue;
        total += m.parts[i].bytes.size();
        // The record that crosses the bound is dropped with all after it, while earlier ones stay:
        // of 10 MiB and 7 MiB, just the first is kept. total then exceeds the bound, so the log
        // line caps it.
        if (total > kMaxClipboardBytes) break;
        records.push_back(m.parts[i].bytes);
    }
    QELCoreLogFn()(20, QEL_LOG_INFO, 0, "Demo server: clipboard of %zu records, %zu bytes", records.size(),
                   std::min(total, kMaxClipboardBytes));
    std::lock_guard<std::mutex> lock(m_owner->m_mutex);
    // Replaces the earlier records instead of adding to them, so with several sessions the last
    // answer counts.
    m_owner->m_clipboard = std::move(records);
}

// The content moves: each window that asked since its last notice hears that it changed.
void DemoServer::Session::Tick() {
    // Images asked for between two ticks are painted with the same frame number, so rectangles
    // fetched separately fit together.
    ++m_frame;
    for (Window& w : m_windows) {
        if (!w.asked) continue;
        w.asked = false;
        Send(QELMSG_SERVER_EVENT, {Route(QEL_MODULE_WND, w.id, kWndUpdate, 0, 0)});
    }
}

// Wraps the parts in a message and hands it to the channel. Returns QEL_E_STATE without a channel,
// which Replay relies on, and QEL_E_SIZE when a part cannot be stored; in both cases nothing is
// sent.
QELResult DemoServer::Session::Send(uint32_t type, const std::vector<Value>& parts) {
    if (!m_channel) return QEL_E_STATE;
    QELMsgImpl<> msg(type, 0);
    iQELVars* vars = nullptr;
    msg.GetVars(&vars);
    for (const Value& part : parts) {
        auto* value = new QELVarImpl<iQELVar>();
        if (value->SetData(part.kind, uint32_t(part.bytes.size()), part.bytes.data()) != QEL_OK) {
            // Not in the list yet, so it is released here; once appended, a value is left to the
            // list.
            value->Release();
            return QEL_E_SIZE;
        }
        vars->Append(value);
    }
    QELVarsImpl<iQELVars> list(0);
    // The channel gets a list of message addresses, the same shape OnChannelEvent receives. msg
    // lives on this stack frame, so its address holds just until Send returns.
    list.Append(new QELVarImpl<iQELVar>(QELAddressKind::Message, static_cast<iQELMsg*>(&msg)));
    return m_channel->Send(&list, 0);
}

} // namespace qel_demo

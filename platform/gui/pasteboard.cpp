#include "platform/gui/pasteboard.h"

#include <atomic>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QEventLoop>
#include <QMimeData>
#include <QTimer>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/dispatch.h"
#include "platform/base/run_loop.h"

namespace qelp {

struct Pasteboard::State {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> observers;
    std::uint64_t next = 1;
    bool connected = false;
};

Pasteboard& Pasteboard::general() {
    static Pasteboard* board = new Pasteboard();
    return *board;
}

Pasteboard::State& Pasteboard::state() {
    static State* s = new State();
    return *s;
}

namespace {

QClipboard* Clipboard() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}

// Runs on the main thread, waiting; false when there is no application or its loop has closed.
bool OnMain(const std::function<void(QClipboard*)>& work) {
    if (!QCoreApplication::instance()) return false;
    bool ran = false;
    const bool done = performOnMainAndWait([&] {
        if (QClipboard* clipboard = Clipboard()) {
            work(clipboard);
            ran = true;
        }
    });
    return done && ran;
}

// The promises that one promiseTypes call put on the clipboard, shared by its mime data and by
// keepPromises, which may run on any thread.
struct PromiseState {
    std::mutex mutex;
    std::vector<std::string> types;
    std::map<std::string, QByteArray> kept;
    Pasteboard::PromiseProvider provider;
    bool onClipboard = true; // until the toolkit drops the mime data
};

std::mutex g_promiseMutex;
std::weak_ptr<PromiseState> g_promises; // under g_promiseMutex

// Main thread only. While a provider runs, the toolkit is inside a call on the promised mime
// data and uses it again after the call returns: replacing the clipboard would delete it under
// that call. A replacement asked for meanwhile waits here (the latest one wins) and is put on the
// clipboard from the main queue once no provider runs any more.
int g_keeping = 0;
QMimeData* g_deferred = nullptr;

void applyDeferred() {
    if (g_keeping > 0 || !g_deferred) return;
    QMimeData* mime = std::exchange(g_deferred, nullptr);
    if (QClipboard* clipboard = Clipboard()) {
        clipboard->setMimeData(mime, QClipboard::Clipboard);
    } else {
        delete mime;
    }
}

// Puts the mime data on the clipboard, or keeps it for later while a provider runs.
void Replace(QClipboard* clipboard, QMimeData* mime) {
    if (g_keeping == 0) {
        clipboard->setMimeData(mime, QClipboard::Clipboard);
        return;
    }
    delete std::exchange(g_deferred, mime);
}

class PromisedMimeData : public QMimeData {
public:
    explicit PromisedMimeData(std::shared_ptr<PromiseState> state) : m_state(std::move(state)) {
        setData(Pasteboard::kOwnMarkerType, QByteArray("1"));
    }
    ~PromisedMimeData() override {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->onClipboard = false;
        m_state->provider = nullptr;
    }

    QStringList formats() const override {
        QStringList out = QMimeData::formats();
        std::lock_guard<std::mutex> guard(m_state->mutex);
        for (const std::string& type : m_state->types)
            out.append(QString::fromStdString(type));
        for (const auto& [type, bytes] : m_state->kept)
            if (std::find(m_state->types.begin(), m_state->types.end(), type) == m_state->types.end())
                out.append(QString::fromStdString(type));
        return out;
    }
    bool hasFormat(const QString& type) const override { return formats().contains(type); }

protected:
    QVariant retrieveData(const QString& type, QMetaType metaType) const override {
        const std::string key = type.toStdString();
        // The state, not this object, is read after the provider: the toolkit may drop the mime
        // data while the provider runs the main loop.
        const std::shared_ptr<PromiseState> state = m_state;
        Pasteboard::PromiseProvider provider;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            if (auto it = state->kept.find(key); it != state->kept.end()) return it->second;
            if (std::find(state->types.begin(), state->types.end(), key) != state->types.end())
                provider = state->provider;
        }
        if (!provider) return QMimeData::retrieveData(type, metaType);
        if (!isMainThread()) return {};
        ++g_keeping;
        provider(key);
        if (--g_keeping == 0 && g_deferred) mainQueue().async(applyDeferred);
        std::lock_guard<std::mutex> guard(state->mutex);
        auto it = state->kept.find(key);
        return it != state->kept.end() ? QVariant(it->second) : QVariant();
    }

private:
    std::shared_ptr<PromiseState> m_state;
};

// The image in the encoding of an image MIME type ("image/png" as PNG); empty when the toolkit
// cannot write it.
QByteArray Encode(const QImage& image, const std::string& mimeType) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    const QByteArray format = QByteArray::fromStdString(mimeType.substr(6)).toUpper();
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format.constData())) return {};
    return bytes;
}

} // namespace

std::vector<std::string> Pasteboard::types() {
    std::vector<std::string> out;
    OnMain([&](QClipboard* clipboard) {
        const QMimeData* mime = clipboard->mimeData(QClipboard::Clipboard);
        if (!mime) return;
        for (const QString& format : mime->formats())
            out.push_back(format.toStdString());
    });
    return out;
}

bool Pasteboard::data(const std::string& mimeType, std::vector<std::uint8_t>* out) {
    if (!out) return false;
    bool found = false;
    OnMain([&](QClipboard* clipboard) {
        const QMimeData* mime = clipboard->mimeData(QClipboard::Clipboard);
        const QString type = QString::fromStdString(mimeType);
        if (!mime || !mime->hasFormat(type)) return;
        const QByteArray bytes = mime->data(type);
        if (bytes.isEmpty()) return;
        out->assign(bytes.begin(), bytes.end());
        found = true;
    });
    return found;
}

bool Pasteboard::imageAsBMP(std::vector<std::uint8_t>* out) {
    if (!out) return false;
    bool found = false;
    OnMain([&](QClipboard* clipboard) {
        const QImage image = clipboard->image(QClipboard::Clipboard);
        if (image.isNull()) return;
        QByteArray bytes;
        QBuffer buffer(&bytes);
        if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "BMP") || bytes.isEmpty()) return;
        out->assign(bytes.begin(), bytes.end());
        found = true;
    });
    return found;
}

bool Pasteboard::writeItems(const std::vector<Item>& items) {
    if (items.empty()) return false;
    bool written = false;
    OnMain([&](QClipboard* clipboard) {
        auto* mime = new QMimeData();
        for (const Item& item : items) {
            const QByteArray bytes(reinterpret_cast<const char*>(item.bytes.data()),
                                   qsizetype(item.bytes.size()));
            if (item.mimeType == "text/plain") {
                mime->setText(QString::fromUtf8(bytes));
            } else if (item.mimeType == "image/bmp") {
                mime->setData("image/bmp", bytes);
                const QImage image = QImage::fromData(bytes, "BMP");
                if (!image.isNull()) mime->setImageData(image);
            } else {
                mime->setData(QString::fromStdString(item.mimeType), bytes);
            }
        }
        // The marker travels with the contents, so that the change announced for this write,
        // whenever it arrives, is recognised as our own.
        mime->setData(kOwnMarkerType, QByteArray("1"));
        Replace(clipboard, mime);
        written = true;
    });
    return written;
}

bool Pasteboard::promiseTypes(const std::vector<std::string>& mimeTypes, PromiseProvider provider) {
    auto state = std::make_shared<PromiseState>();
    state->types = mimeTypes;
    state->provider = std::move(provider);
    bool written = false;
    OnMain([&](QClipboard* clipboard) {
        Replace(clipboard, new PromisedMimeData(state));
        std::lock_guard<std::mutex> guard(g_promiseMutex);
        g_promises = state;
        written = true;
    });
    return written;
}

bool Pasteboard::keepPromises(const std::vector<Item>& items) {
    std::shared_ptr<PromiseState> state;
    {
        std::lock_guard<std::mutex> guard(g_promiseMutex);
        state = g_promises.lock();
    }
    if (!state) return false;
    std::map<std::string, QByteArray> kept;
    for (const Item& item : items) {
        const QByteArray bytes(reinterpret_cast<const char*>(item.bytes.data()),
                               qsizetype(item.bytes.size()));
        kept[item.mimeType] = bytes;
        if (item.mimeType != "image/bmp") continue;
        const QImage image = QImage::fromData(bytes, "BMP");
        if (image.isNull()) continue;
        std::lock_guard<std::mutex> guard(state->mutex);
        for (const std::string& type : state->types)
            if (type.rfind("image/", 0) == 0 && type != "image/bmp")
                if (QByteArray encoded = Encode(image, type); !encoded.isEmpty()) kept[type] = encoded;
    }
    std::lock_guard<std::mutex> guard(state->mutex);
    if (!state->onClipboard) return false;
    for (auto& [type, bytes] : kept)
        state->kept[type] = std::move(bytes);
    return true;
}

void Pasteboard::dropPromiseProvider() {
    std::shared_ptr<PromiseState> state;
    {
        std::lock_guard<std::mutex> guard(g_promiseMutex);
        state = g_promises.lock();
    }
    if (!state) return;
    Pasteboard::PromiseProvider provider;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        provider.swap(state->provider);
    }
}

bool Pasteboard::waitWhileKeeping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || !isMainThread()) {
        return RunLoop::main().runUntil(done, timeout) || done();
    }
    // The toolkit's own loop: painting, timers, the window system's events (a later request among
    // them) and the main queue go on; user input stays queued, so that nothing the user does can
    // replace the clipboard under the toolkit's call.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(timeout, &loop, [&] { loop.quit(); });
    poll.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return done();
}

std::uint64_t Pasteboard::addChangeObserver(std::function<void()> observer) {
    State& s = state();
    std::uint64_t token;
    bool connect = false;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        token = s.next++;
        s.observers[token] = std::make_shared<std::function<void()>>(std::move(observer));
        connect = !s.connected;
    }
    if (!connect) return token;
    OnMain([&s](QClipboard* clipboard) {
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            if (s.connected) return;
            s.connected = true;
        }
        QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [&s, clipboard] {
            const QMimeData* mime = clipboard->mimeData(QClipboard::Clipboard);
            if (mime && mime->hasFormat(kOwnMarkerType) && clipboard->ownsClipboard()) return;
            std::vector<std::shared_ptr<std::function<void()>>> calls;
            {
                std::lock_guard<std::mutex> guard(s.mutex);
                for (auto& entry : s.observers)
                    calls.push_back(entry.second);
            }
            // Out of the toolkit's signal, so that an observer may read the new contents.
            mainQueue().async([calls] {
                for (auto& call : calls)
                    (*call)();
            });
        });
    });
    return token;
}

void Pasteboard::removeChangeObserver(std::uint64_t token) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.observers.erase(token);
}

} // namespace qelp

namespace qelp {

namespace {
std::atomic<long> g_changes{0};
std::atomic<bool> g_counting{false};
} // namespace

void Pasteboard::startCounting() {
    if (g_counting.exchange(true)) {
        return;
    }
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        QObject::connect(clipboard, &QClipboard::dataChanged, [] { g_changes.fetch_add(1); });
    }
}

long Pasteboard::changeCount() {
    return g_changes.load();
}

void Pasteboard::setText(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(QString::fromStdString(text));
    }
}

} // namespace qelp

#include "platform/gui/pasteboard.h"

#include <atomic>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <map>
#include <memory>
#include <mutex>

#include "platform/base/dispatch.h"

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
        clipboard->setMimeData(mime, QClipboard::Clipboard);
        written = true;
    });
    return written;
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

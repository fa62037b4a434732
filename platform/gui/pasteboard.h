#pragma once

// The general pasteboard over the system clipboard. Every call may come from any thread; the
// clipboard itself is touched on the main thread only, where calls from other threads wait for it
// (a call made before the application exists, or after its loop has closed, finds nothing).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/api.h"

namespace qelp {

class QEL_PLATFORM_API Pasteboard {
public:
    static Pasteboard& general();

    // The clipboard's change counter: it counts the clipboard's change signals since the first
    // call of startCounting(), which must run on the main thread once the Qt application exists.
    // changeCount() may be read from any thread.
    static void startCounting();
    static long changeCount();
    // Main thread only: the clipboard's text.
    static void setText(const std::string& text);

    // The MIME types the clipboard offers, in its own order.
    std::vector<std::string> types();
    // The bytes of one MIME type; false when it is not there or is empty.
    bool data(const std::string& mimeType, std::vector<std::uint8_t>* out);
    // The clipboard's image as a whole BMP file; false without an image.
    bool imageAsBMP(std::vector<std::uint8_t>* out);

    // One format written by writeItems.
    struct Item {
        std::string mimeType; // "text/plain" is written as text, "image/bmp" also as an image
        std::vector<std::uint8_t> bytes;
    };
    // Replaces the clipboard's contents. The change this causes is not reported to the change
    // observers, however late the system announces it. False when nothing could be written.
    bool writeItems(const std::vector<Item>& items);

    // Promises: the clipboard offers MIME types whose bytes are made only when another client asks
    // for one. Then, on the main thread, the provider is called with the type; it may run the main
    // loop while it waits for them and keep the promise from inside or from another thread. What
    // has been kept for the type when it returns is the answer, and stays for later requests.
    // Replaces the clipboard's contents (an empty list leaves it empty); false when nothing could
    // be written. The provider is dropped with the promises.
    using PromiseProvider = std::function<void(const std::string& mimeType)>;
    bool promiseTypes(const std::vector<std::string>& mimeTypes, PromiseProvider provider);
    // Gives the current promises their bytes, each item under its own type; an "image/bmp" item
    // also answers the promised image types in their own encodings. Any thread, without waiting
    // for the main thread. False when the clipboard no longer holds promises made here.
    bool keepPromises(const std::vector<Item>& items);
    // For a provider that waits for its answer: runs until done() or the time-out, on the main
    // thread with the toolkit's events but user input (which waits), elsewhere the main run loop.
    // A clipboard replacement asked for while a provider runs is made once none runs.
    static bool waitWhileKeeping(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // The current promises ask their provider no more (call it before the provider's code goes
    // away); they answer with what was kept. Any thread.
    void dropPromiseProvider();

    // Called on the main thread, from the main queue, after every change that writeItems did not
    // make.
    std::uint64_t addChangeObserver(std::function<void()> observer);
    void removeChangeObserver(std::uint64_t token);

    // The type that marks the clipboard's contents as written by this process.
    static constexpr const char* kOwnMarkerType = "application/x-qelclient-written";

private:
    Pasteboard() = default;
    struct State;
    State& state();
};

} // namespace qelp

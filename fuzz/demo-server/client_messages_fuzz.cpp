// What the demo server reads from a client: any sequence of messages with any parts, played
// into a session. The input is a list of messages, each a u32 type and a u8 part count, each
// part a u32 kind, a u16 size and that many bytes; a short input ends the list. The session's
// windows are the demo's own at an eighth of their size: the same formats and compressions, odd
// and even sizes, but images that cost little to paint and encode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/demo-server/demo_server.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    bool take(void* out, size_t n) {
        if (n > size) return false;
        if (n == 0) return true; // an empty part has no storage to copy into
        std::memcpy(out, data, n);
        data += n;
        size -= n;
        return true;
    }
};

std::vector<qel_demo::Window> SmallWindows() {
    std::vector<qel_demo::Window> windows = qel_demo::DemoServer::DefaultWindows();
    for (qel_demo::Window& w : windows) {
        w.width = int16_t(w.width / 8);
        w.height = int16_t(w.height / 8);
    }
    return windows;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    std::vector<qel_demo::Message> messages;
    uint32_t type = 0;
    uint8_t count = 0;
    while (in.take(&type, sizeof type) && in.take(&count, sizeof count)) {
        qel_demo::Message message;
        message.type = type;
        for (uint8_t i = 0; i < count; ++i) {
            qel_demo::Value value;
            uint16_t length = 0;
            if (!in.take(&value.kind, sizeof value.kind) || !in.take(&length, sizeof length) ||
                length > in.size)
                break;
            value.bytes.resize(length);
            in.take(value.bytes.data(), length);
            message.parts.push_back(std::move(value));
        }
        messages.push_back(std::move(message));
    }
    qel_demo::DemoServer server(qel_demo::Options{"user", "password", 0, 10});
    static const std::vector<qel_demo::Window> windows = SmallWindows();
    server.Replay(messages, windows);
    (void)server.Clipboard();
    return 0;
}

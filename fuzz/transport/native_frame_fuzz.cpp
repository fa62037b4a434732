// Reading one framed message from peer bytes. Every message the reader accepts must be written
// back as exactly the bytes it was read from (with the reserved fields as 0), and the reader must
// stay within the bytes it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/transport/native_message_io.h"

namespace {

// A connected stream over the fuzzer's bytes that records what is written to it.
struct MemoryStream {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    std::vector<uint8_t> written;

    bool is_connected() const { return true; }
    uint32_t send_buffer_size() const { return 8760; }
    bool read_all(void* out, size_t n) {
        if (n > size - at) return false;
        std::memcpy(out, data + at, n);
        at += n;
        return true;
    }
    bool write_all(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        written.insert(written.end(), b, b + n);
        return true;
    }
};

// The reader allocates a part's declared size before its bytes arrive; a small cap keeps the
// fuzzer fast, and the cap's check is the same code whatever its value.
constexpr uint32_t kCap = 1u << 20;

// Passed to the reader so that parts are read in slices, as the socket reads them; a report
// never counts more bytes than the stream has given.
struct Progress final : native::receive_progress {
    const MemoryStream* stream;
    explicit Progress(const MemoryStream* s) : stream(s) {}
    void on_progress(uint32_t, iQELVar*, uint64_t bytes) override {
        if (bytes > stream->at) std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryStream in{data, size, 0, {}};
    iQELMsg* message = nullptr;
    Progress progress(&in);
    if (native::receive_message(in, &message, kCap, &progress) != QEL_OK) return 0;

    MemoryStream out{nullptr, 0, 0, {}};
    native::write_buffer<MemoryStream> buffer(out);
    if (native::send_message(out, buffer, message, 1) != QEL_OK) std::abort();
    message->Release();

    std::vector<uint8_t> expected(data, data + in.at);
    // Reserved fields are not read and are written as 0.
    uint32_t count = native::get_u16(expected.data() + 2);
    size_t at = native::MSGHDR_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        expected[at + 2] = expected[at + 3] = 0;
        at += native::PARTHDR_SIZE + native::get_u32(expected.data() + at + 4);
    }
    if (out.written != expected) std::abort();
    return 0;
}

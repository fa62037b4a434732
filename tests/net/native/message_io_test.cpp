// Reading a message whose part is announced larger than what the peer sends: the part's storage
// grows with the bytes that arrive, so a few bytes cannot make the reader hold the announced size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "net/transport/native_message_io.h"
#include "support/native_wire.h"

namespace {

// Serves the scripted bytes, then an end of stream. A read never asks for more than the storage
// the reader holds, so the largest request bounds what the announcement made it allocate.
struct ScriptedStream {
    wire::Bytes in;
    size_t at = 0;
    size_t largest_request = 0;
    size_t largest_ahead = 0; // the most a request asked beyond the bytes that had come

    bool is_connected() const { return true; }
    bool read_all(void* buffer, size_t length) {
        largest_request = std::max(largest_request, length);
        largest_ahead = std::max(largest_ahead, at + length > in.size() ? at + length - in.size() : 0);
        if (in.size() - at < length) return false;
        std::memcpy(buffer, in.data() + at, length);
        at += length;
        return true;
    }
};

wire::Bytes announced(uint32_t declared, size_t sent) {
    wire::Bytes b = wire::header(0x10, 1);
    auto h = wire::part_header(64, declared);
    b.insert(b.end(), h.begin(), h.end());
    for (size_t i = 0; i < sent; ++i)
        b.push_back(uint8_t(i * 13));
    return b;
}

} // namespace

TEST(NativeMessageIo, PartStorageGrowsWithTheBytesThatArrive) {
    const struct {
        uint32_t declared;
        size_t sent;
    } cases[] = {
        {200u << 20, 0},      // 200 MiB announced, nothing sent
        {200u << 20, 100000}, // a little sent
        {200u << 20, 3u << 20},
        {40000, 39999}, // one byte short of a part just above the first slice
    };
    for (auto& c : cases) {
        ScriptedStream s;
        s.in = announced(c.declared, c.sent);
        iQELMsg* m = nullptr;
        EXPECT_EQ(native::receive_message(s, &m), QEL_E_RECEIVE) << c.declared << " " << c.sent;
        EXPECT_EQ(m, nullptr);
        // Storage at most the first slice or twice what has come.
        EXPECT_LE(s.largest_ahead, std::max<size_t>(32u << 10, c.sent)) << c.declared << " " << c.sent;
    }
}

TEST(NativeMessageIo, LargePartArrivesWhole) {
    for (uint32_t size : {0u, 1u, 32768u, 32769u, 1000000u}) {
        ScriptedStream s;
        s.in = announced(size, size);
        iQELMsg* m = nullptr;
        ASSERT_EQ(native::receive_message(s, &m), QEL_OK) << size;
        iQELVars* parts = nullptr;
        ASSERT_EQ(m->GetVars(&parts), QEL_OK);
        iQELVar* part = QELGetListVar(parts, 0);
        ASSERT_NE(part, nullptr);
        uint32_t kind = 0, got = 0;
        void* data = nullptr;
        part->GetKind(&kind);
        part->GetSize(&got);
        part->GetData(&data);
        EXPECT_EQ(kind, 64u);
        ASSERT_EQ(got, size);
        EXPECT_TRUE(size == 0 || std::memcmp(data, s.in.data() + 12, size) == 0) << size;
        EXPECT_EQ(s.at, s.in.size());
        m->Release();
    }
}

#pragma once

#include <cstddef>
#include <cstdint>

// Reads a fuzzer's input front to back, little-endian; past the end every number reads 0 and
// every run of bytes is cut to what is left.
class FuzzReader {
public:
    FuzzReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    size_t Left() const { return m_size - m_pos; }
    uint32_t U8() { return Left() >= 1 ? m_data[m_pos++] : 0; }
    uint32_t U16() {
        const uint32_t lo = U8();
        return lo | (U8() << 8);
    }
    uint32_t U32() {
        const uint32_t lo = U16();
        return lo | (U16() << 16);
    }
    const uint8_t* Take(size_t n, size_t* got) {
        *got = n < Left() ? n : Left();
        const uint8_t* p = m_data + m_pos;
        m_pos += *got;
        return p;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

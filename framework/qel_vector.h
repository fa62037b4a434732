#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

struct QELVectorTestAccess;

// The framework's growable array. It grows in steps of 16 elements and gives memory back only
// when more than 64 elements are spare, so that lists which grow and shrink by a few elements do
// not reallocate each time. It lives on the C library heap and never leaves the module that made
// it. Elements are plain data: they are moved as raw bytes.
template <typename T>
class QELVector {
    static_assert(std::is_trivially_copyable_v<T>, "QELVector holds plain data only");

public:
    using iterator = T*;

    QELVector() { SetCapacity(0); }
    ~QELVector() {
        Clear();
        std::free(m_data);
    }
    QELVector(const QELVector&) = delete;
    QELVector& operator=(const QELVector&) = delete;

    static constexpr uint32_t MaxSize() { return uint32_t(0xFFFFFFFFu / sizeof(T)); }

    uint32_t Size() const { return m_count; }
    uint32_t Capacity() const { return m_capacity; }
    T* At(uint32_t index) { return m_data + index; }
    const T* At(uint32_t index) const { return m_data + index; }
    T& operator[](uint32_t index) { return m_data[index]; }
    const T& operator[](uint32_t index) const { return m_data[index]; }
    iterator Begin() { return m_data; }
    iterator End() { return m_data + m_count; }

    void PushBack(const T& x) {
        const T copy = x; // x may live in the block that growing moves
        Grow(1);
        m_data[m_count] = copy;
        ++m_count;
    }

    iterator Insert(iterator it, const T& x) {
        const uint32_t index = Check(it);
        const T copy = x;
        Grow(1);
        std::memmove(m_data + index + 1, m_data + index, size_t(m_count - index) * sizeof(T));
        m_data[index] = copy;
        ++m_count;
        return m_data + index;
    }

    iterator Erase(iterator it) {
        const uint32_t index = Check(it);
        if (index == m_count)
            return it;
        --m_count;
        std::memmove(m_data + index, m_data + index + 1, size_t(m_count - index) * sizeof(T));
        Shrink();
        return m_data + index;
    }

    iterator Erase(iterator first, iterator last) {
        const uint32_t a = Check(first);
        const uint32_t b = Check(last);
        if (b < a)
            throw std::runtime_error("Second iterator less than first iterator");
        if (a == b)
            return first;
        const uint32_t n = b - a;
        std::memmove(m_data + a, m_data + b, size_t(m_count - b) * sizeof(T));
        m_count -= n;
        Shrink();
        return m_data + a;
    }

    void Clear() {
        if (m_count == 0)
            return;
        m_count = 0;
        Shrink();
    }

    void Swap(QELVector& other) {
        if (&other == this)
            return;
        std::swap(m_data, other.m_data);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_count, other.m_count);
    }

private:
    friend struct QELVectorTestAccess;

    // Returns the index of an iterator, which must lie between the first element and the end.
    uint32_t Check(iterator it) const {
        if (it < m_data || it > m_data + m_count)
            throw std::runtime_error("Iterator out of range");
        return uint32_t(it - m_data);
    }

    void Grow(uint32_t n) {
        if (uint64_t(m_count) + n > MaxSize())
            throw std::runtime_error("Vector has maximal size");
        if (m_capacity - m_count < n) {
            uint64_t c = 16 * ((uint64_t(m_count) + n) / 16 + 1);
            if (c > MaxSize())
                c = MaxSize();
            SetCapacity(uint32_t(c));
        }
    }

    void Shrink() {
        if (m_capacity - m_count > 64)
            SetCapacity(m_count + 16);
    }

    // Changes the block; on failure the array keeps its old block and capacity.
    void SetCapacity(uint32_t c) {
        if (c < m_count)
            c = m_count;
        if (m_data && c == m_capacity)
            return;
        T* block;
        if (c == 0) {
            block = static_cast<T*>(std::malloc(4));
            if (!block)
                throw std::bad_alloc();
            std::free(m_data);
        } else if (!m_data || c < m_capacity) {
            block = static_cast<T*>(std::malloc(size_t(c) * sizeof(T)));
            if (!block)
                throw std::bad_alloc();
            if (m_count)
                std::memcpy(block, m_data, size_t(m_count) * sizeof(T));
            std::free(m_data);
        } else {
            block = static_cast<T*>(std::realloc(m_data, size_t(c) * sizeof(T)));
            if (!block)
                throw std::bad_alloc();
        }
        m_data = block;
        m_capacity = c;
    }

    T* m_data = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_count = 0;
};

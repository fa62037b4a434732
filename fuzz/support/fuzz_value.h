#pragma once

// A value from the peer as a target hands it to a component, without heap blocks of its own for
// each value: made afresh, hundreds of values an input cost more than the component's work on
// them. A target keeps its values for the whole run and shows each one new bytes.
//
// A value is what a fresh QELVarImpl holds after SetData(kind, size, bytes): bytes fewer than the
// kind's fixed size leave it empty, of kind 0; no bytes, no buffer. The bytes are copied to the
// end of a heap block of the value's own, so that a read past them is reported as a read past
// that block, as with a value's own buffer; the part of the block before them is poisoned (all
// but the few bytes that share an 8-byte granule with the first one). What a component writes to
// the value goes to a value of its own, as it would to the value it was given.

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "framework/qel_var_impl.h"

// The value's own branches are the target's, no coverage of the component's: untraced, they cost
// a value a few instructions instead of a call per comparison.
#define QEL_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))

class FuzzValue : public QELObjImpl<iQELVar> {
public:
    // The largest value a target shows: a u16 size.
    static constexpr uint32_t kCapacity = 65536;

    QEL_FUZZ_UNTRACED FuzzValue() : m_block(new uint8_t[kCapacity]) {
        ASAN_POISON_MEMORY_REGION(m_block.get(), kCapacity);
    }
    FuzzValue(const FuzzValue&) = delete;
    FuzzValue& operator=(const FuzzValue&) = delete;

    // Release is the target's alone: a component that released a value it was lent would free
    // it under the target, whose next use of it is then reported.

    QEL_FUZZ_UNTRACED void Show(uint32_t kind, uint32_t size, const uint8_t* bytes) {
        m_owned = false;
        const uint32_t fixed = QELValueKindSize(kind);
        if (size > kCapacity || (fixed != 0 && fixed > size)) kind = size = 0;
        Open(size);
        m_kind = kind;
        m_size = size;
        m_data = size ? m_block.get() + (kCapacity - size) : nullptr;
        if (size) std::memcpy(m_data, bytes, size);
    }

    QEL_FUZZ_UNTRACED QELResult CopyFrom(iQELVar* src) override {
        if (src == static_cast<iQELVar*>(this)) return QEL_E_ARG;
        return Own().CopyFrom(src);
    }
    QEL_FUZZ_UNTRACED QELResult Clone(iQELVar** out) override {
        if (m_owned) return m_own.Clone(out);
        if (!out) return QEL_E_ARG;
        auto* copy = new QELVarImpl<iQELVar>();
        if (const QELResult r = copy->SetData(m_kind, m_size, m_data); r != 0) {
            copy->Release();
            *out = nullptr;
            return r;
        }
        *out = copy;
        return QEL_OK;
    }
    QEL_FUZZ_UNTRACED QELResult GetKind(uint32_t* out) override {
        if (m_owned) return m_own.GetKind(out);
        if (!out) return QEL_E_ARG;
        *out = m_kind;
        return QEL_OK;
    }
    QEL_FUZZ_UNTRACED QELResult GetSize(uint32_t* out) override {
        if (m_owned) return m_own.GetSize(out);
        if (!out) return QEL_E_ARG;
        *out = m_size;
        return QEL_OK;
    }
    QEL_FUZZ_UNTRACED QELResult GetData(void** out) override {
        if (m_owned) return m_own.GetData(out);
        if (!out) return QEL_E_ARG;
        *out = m_data;
        return QEL_OK;
    }
    QEL_FUZZ_UNTRACED QELResult AttachData(uint32_t kind, uint32_t size, void* buffer) override {
        return Own().AttachData(kind, size, buffer);
    }
    QEL_FUZZ_UNTRACED QELResult SetData(uint32_t kind, uint32_t size, const void* data) override {
        return Own().SetData(kind, size, data);
    }
    QEL_FUZZ_UNTRACED QELResult CopyData(uint32_t* inOutSize, void* buffer) override {
        if (m_owned) return m_own.CopyData(inOutSize, buffer);
        if (m_size == 0 || !inOutSize) return QEL_E_ARG;
        const uint32_t capacity = *inOutSize;
        *inOutSize = m_size;
        if (!buffer) return QEL_OK;
        if (capacity < m_size) return QEL_E_SIZE;
        std::memcpy(buffer, m_data, m_size);
        return QEL_OK;
    }
    QEL_FUZZ_UNTRACED QELResult Resize(uint32_t size) override { return Own().Resize(size); }

private:
    // The value as a QELVarImpl of its own, for a component that changes it.
    QEL_FUZZ_UNTRACED QELVarImpl<iQELVar>& Own() {
        if (!m_owned) {
            m_own.CopyFrom(nullptr);
            if (m_size) m_own.SetData(m_kind, m_size, m_data);
            m_owned = true;
        }
        return m_own;
    }

    // Makes the last size bytes of the block addressable and the rest not, changing only the
    // shadow between the old and the new start.
    QEL_FUZZ_UNTRACED void Open(uint32_t size) {
        uint8_t* const end = m_block.get() + kCapacity;
        if (size > m_open) {
            ASAN_UNPOISON_MEMORY_REGION(end - size, size - m_open);
        } else if (size < m_open) {
            // From the granule of the old start: the poisoning leaves a granule it only begins in
            // addressable.
            auto from = reinterpret_cast<uintptr_t>(end - m_open) & ~uintptr_t(7);
            ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(from),
                                      reinterpret_cast<uintptr_t>(end - size) - from);
        }
        m_open = size;
    }

    std::unique_ptr<uint8_t[]> m_block;
    uint32_t m_open = 0;
    uint32_t m_kind = 0;
    uint32_t m_size = 0;
    uint8_t* m_data = nullptr;
    bool m_owned = false;
    QELVarImpl<iQELVar> m_own;
};

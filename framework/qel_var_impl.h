#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "framework/qel_core.h"
#include "framework/qel_obj.h"
#include "framework/qel_var.h"

// Fixed-size records that the typed constructor copies from a pointer.
enum class QELRecordKind : uint32_t {
    Record8 = 76,   // an 8-byte record
    Mouse = 77,     // an 8-byte mouse record
    Key = 78,       // a 4-byte key record
    Record136 = 81, // a 136-byte record
};

// Values that hold an address in this process without owning what it points to.
enum class QELAddressKind : uint32_t {
    Message = 68,         // a message handed to a channel's Send
    ReceivedMessage = 84, // a received message
    Vars = 86,            // a value list
};

// A monitor record (kind 72): 72 bytes whose last u32 (at offset 68) counts the 16-byte records
// that follow. available is how many bytes the caller holds at record, which bounds that count.
struct QELMonitorSource {
    const void* record;
    size_t available;
};

// The framework's typed value. The buffer always comes from the core's allocator, so a value
// made in one deliverable can be resized and destroyed by another. A value never keeps a size
// that its buffer lacks: an allocation that fails leaves it as it was and reports -1, and a
// constructor whose allocation fails leaves an empty value of kind 0.
template <typename I = iQELVar>
class QELVarImpl : public QELObjImpl<I> {
public:
    QELVarImpl() = default;

    // Copies size bytes of data (data NULL: a buffer of size bytes); a size below the kind's
    // fixed size leaves the value empty with kind 0.
    QELVarImpl(uint32_t kind, uint32_t size, const void* data) { SetData(kind, size, data); }

    explicit QELVarImpl(uint32_t value) { SetData(3, sizeof(value), &value); }   // kind 3
    explicit QELVarImpl(uint8_t byte) { SetData(5, sizeof(byte), &byte); }       // kind 5
    explicit QELVarImpl(int32_t value) { SetData(34, sizeof(value), &value); }   // kind 34
    explicit QELVarImpl(double value) { SetData(69, sizeof(value), &value); }    // kind 69
    // A char would silently become a 32-bit integer of kind 34: say uint8_t for one byte.
    explicit QELVarImpl(char) = delete;

    // Kind 66: the characters and their NUL; NULL gives the single NUL byte.
    explicit QELVarImpl(const char* text) {
        static const char empty = '\0';
        if (!text)
            text = &empty;
        const size_t length = std::strlen(text) + 1;
        if (length <= UINT32_MAX)
            SetData(66, uint32_t(length), text);
    }

    // Copies the record's fixed size; a NULL record leaves the value empty.
    QELVarImpl(QELRecordKind kind, const void* record) {
        if (record)
            SetData(uint32_t(kind), QELValueKindSize(uint32_t(kind)), record);
    }

    // Kind 72 with its trailing records, copied only when they lie within source.available.
    explicit QELVarImpl(const QELMonitorSource& source) {
        if (!source.record || source.available < kMonitorHeadSize)
            return;
        uint32_t trailing;
        std::memcpy(&trailing, static_cast<const uint8_t*>(source.record) + 68, sizeof(trailing));
        const uint64_t size = uint64_t(kMonitorHeadSize) + 16u * uint64_t(trailing);
        if (size > source.available || size > UINT32_MAX)
            return;
        SetData(72, uint32_t(size), source.record);
    }

    // The address itself, pointer-sized; the value does not own what it points to.
    QELVarImpl(QELAddressKind kind, const void* address) {
        SetData(uint32_t(kind), sizeof(address), &address);
    }

    // An independent copy of src's kind, size and bytes.
    explicit QELVarImpl(iQELVar* src) { CopyFrom(src); }

    ~QELVarImpl() override { QELCoreFree(m_data); }

    QELVarImpl& operator=(iQELVar* src) {
        CopyFrom(src);
        return *this;
    }
    QELVarImpl& operator=(const QELVarImpl& src) {
        CopyFrom(const_cast<QELVarImpl*>(&src));
        return *this;
    }

    QELResult CopyFrom(iQELVar* src) override {
        if (src == static_cast<iQELVar*>(this))
            return QEL_E_ARG;
        if (!src) {
            QELCoreFree(m_data);
            m_data = nullptr;
            m_size = 0;
            m_kind = 0;
            return QEL_OK;
        }
        uint32_t kind = 0, size = 0;
        void* data = nullptr;
        if (src->GetKind(&kind) != 0 || src->GetSize(&size) != 0 || src->GetData(&data) != 0)
            return QEL_E_CRITICAL;
        return SetData(kind, size, data);
    }

    QELResult Clone(iQELVar** out) override {
        if (!out)
            return QEL_E_ARG;
        *out = nullptr;
        auto* copy = new (std::nothrow) QELVarImpl<I>();
        if (!copy)
            return QEL_E_CRITICAL;
        const QELResult r = copy->SetData(m_kind, m_size, m_data);
        if (r != 0) {
            copy->Release();
            return r;
        }
        *out = copy;
        return QEL_OK;
    }

    QELResult GetKind(uint32_t* out) override {
        if (!out)
            return QEL_E_ARG;
        *out = m_kind;
        return QEL_OK;
    }

    QELResult GetSize(uint32_t* out) override {
        if (!out)
            return QEL_E_ARG;
        *out = m_size;
        return QEL_OK;
    }

    QELResult GetData(void** out) override {
        if (!out)
            return QEL_E_ARG;
        *out = m_data;
        return QEL_OK;
    }

    QELResult AttachData(uint32_t kind, uint32_t size, void* buffer) override {
        if (!buffer && size != 0)
            return QEL_E_ARG;
        // Re-attaching the value's own buffer keeps its size: a fixed-size kind must fit in that.
        if (TooShort(kind, size) || (buffer && buffer == m_data && TooShort(kind, m_size)))
            return QEL_E_SIZE;
        m_kind = kind;
        if (buffer != m_data) {
            QELCoreFree(m_data);
            m_data = static_cast<uint8_t*>(buffer);
            m_size = buffer ? size : 0;
        }
        return QEL_OK;
    }

    QELResult SetData(uint32_t kind, uint32_t size, const void* data) override {
        if (TooShort(kind, size))
            return QEL_E_SIZE;
        const auto* src = static_cast<const uint8_t*>(data);
        if (src && size != 0 && m_data && src >= m_data && src < m_data + m_size) {
            // The source lies in this value's own buffer, which resizing may move or free: copy
            // it into a fresh buffer first. A range that runs past the buffer is refused.
            if (size > size_t(m_data + m_size - src))
                return QEL_E_ARG;
            void* fresh = QELCoreMalloc(size);
            if (!fresh)
                return QEL_E_CRITICAL;
            std::memcpy(fresh, src, size);
            QELCoreFree(m_data);
            m_data = static_cast<uint8_t*>(fresh);
            m_size = size;
            m_kind = kind;
            return QEL_OK;
        }
        const QELResult r = Resize(size);
        if (r != 0)
            return r;
        m_kind = kind;
        if (size != 0 && src)
            std::memcpy(m_data, src, size);
        return QEL_OK;
    }

    QELResult CopyData(uint32_t* inOutSize, void* buffer) override {
        if (m_size == 0 || !inOutSize)
            return QEL_E_ARG;
        const uint32_t capacity = *inOutSize;
        *inOutSize = m_size;
        if (!buffer)
            return QEL_OK;
        if (capacity < m_size)
            return QEL_E_SIZE;
        std::memcpy(buffer, m_data, m_size);
        return QEL_OK;
    }

    // -1, with buffer and size as they were, when the core cannot give the memory.
    QELResult Resize(uint32_t size) override {
        if (size == m_size)
            return QEL_OK;
        if (size == 0) {
            QELCoreFree(m_data);
            m_data = nullptr;
            m_size = 0;
            return QEL_OK;
        }
        void* grown = QELCoreRealloc(m_data, size);
        if (!grown)
            return QEL_E_CRITICAL;
        m_data = static_cast<uint8_t*>(grown);
        m_size = size;
        return QEL_OK;
    }

private:
    static constexpr uint32_t kMonitorHeadSize = 72;

    static bool TooShort(uint32_t kind, uint32_t size) {
        const uint32_t fixed = QELValueKindSize(kind);
        return fixed != 0 && fixed > size;
    }

    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_kind = 0;
};

#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "framework/qel_bundle.h"
#include "framework/qel_list.h"
#include "framework/qel_obj.h"
#include "framework/qel_var.h"
#include "framework/qel_vector.h"

// Compares the two pointer values as unsigned numbers.
template <typename I = iQELCompare>
class QELComparePtrImpl : public QELObjImpl<I> {
public:
    QELResult Compare(int32_t* result, const void* key, iQELObj* item) override {
        if (!result)
            return QEL_E_ARG;
        const auto k = reinterpret_cast<uintptr_t>(key);
        const auto i = reinterpret_cast<uintptr_t>(static_cast<const void*>(item));
        *result = k > i ? 1 : (k < i ? -1 : 0);
        return QEL_OK;
    }
};

// Compares two values: key is an iQELVar* passed as a plain pointer, item the list's value.
// Values of different kinds never match; text (kind 66) compares as C strings, bounded by both
// sizes; other kinds compare by size first and then byte by byte.
template <typename I = iQELCompare>
class QELCompareVarImpl : public QELObjImpl<I> {
public:
    QELResult Compare(int32_t* result, const void* key, iQELObj* item) override {
        if (!result || !key || !item)
            return QEL_E_ARG;
        auto* k = static_cast<iQELVar*>(const_cast<void*>(key));
        auto* v = static_cast<iQELVar*>(item);
        void* kData = nullptr;
        void* vData = nullptr;
        uint32_t kKind = 0, vKind = 0, kSize = 0, vSize = 0;
        if (k->GetData(&kData) != 0 || k->GetKind(&kKind) != 0 || k->GetSize(&kSize) != 0 ||
            v->GetData(&vData) != 0 || v->GetKind(&vKind) != 0 || v->GetSize(&vSize) != 0)
            return QEL_E_CRITICAL;
        *result = Order(kData, kKind, kSize, vData, vKind, vSize);
        return QEL_OK;
    }

private:
    static int32_t Sign(int x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

    static int32_t Order(const void* kData, uint32_t kKind, uint32_t kSize, const void* vData,
                         uint32_t vKind, uint32_t vSize) {
        if (kKind != vKind)
            return -1;
        if (!vData)
            return kData ? 1 : 0;
        if (!kData)
            return -1;
        if (kKind == 66 && kSize != 0 && vSize != 0)
            return BoundedTextOrder(static_cast<const uint8_t*>(kData), kSize,
                                    static_cast<const uint8_t*>(vData), vSize);
        if (vSize < kSize)
            return 1;
        if (kSize < vSize)
            return -1;
        if (kSize == 0)
            return 0;
        return Sign(std::memcmp(kData, vData, kSize));
    }

    // A text value need not end in NUL (a peer can send any bytes): the end of a buffer counts
    // as its NUL, so the comparison never reads past either value.
    static int32_t BoundedTextOrder(const uint8_t* a, uint32_t aSize, const uint8_t* b, uint32_t bSize) {
        for (uint32_t i = 0;; ++i) {
            const uint8_t ca = i < aSize ? a[i] : 0;
            const uint8_t cb = i < bSize ? b[i] : 0;
            if (ca != cb)
                return ca > cb ? 1 : -1;
            if (ca == 0)
                return 0;
        }
    }
};

// An ordered list of iQELObj pointers. Tag bit 0 clear: the list owns its items and releases
// those left at its destruction; bit 0 set: it only borrows them. The operations take no lock:
// users who share a list guard it with Lock/Unlock.
template <typename I = iQELList>
class QELListImpl : public QELRefImpl<I> {
public:
    explicit QELListImpl(uint32_t tag) : m_tag(tag) {}

    ~QELListImpl() override {
        if (!(m_tag & 1u))
            QELListImpl::DeleteAll();
    }

    QELResult GetCount(uint32_t* out) override {
        if (!out)
            return QEL_E_ARG;
        *out = m_items.Size();
        return QEL_OK;
    }

    QELResult GetAt(iQELObj** out, uint32_t index) override {
        if (!out || index >= m_items.Size())
            return QEL_E_ARG;
        *out = m_items[index];
        return QEL_OK;
    }

    QELResult Append(iQELObj* item) override {
        if (!item)
            return QEL_E_ARG;
        m_items.PushBack(item);
        return QEL_OK;
    }

    QELResult AppendFrom(iQELList* src, uint32_t start, uint32_t count, uint32_t continueOnError) override {
        if (count == 0)
            return QEL_OK;
        if (!src || src == static_cast<iQELList*>(this))
            return QEL_E_ARG;
        return AppendWalk(src, start, count, continueOnError,
                          [src](uint32_t i, iQELObj** item) { return src->GetAt(item, i); });
    }

    QELResult InsertAt(iQELObj* item, uint32_t index) override {
        if (!item || index > m_items.Size())
            return QEL_E_ARG;
        m_items.Insert(m_items.Begin() + index, item);
        return QEL_OK;
    }

    // Releasing the old item when it is the new one too would leave a dangling item in the list:
    // then nothing is released.
    QELResult ReplaceAt(iQELObj* item, uint32_t index, uint32_t release) override {
        if (!item || index >= m_items.Size())
            return QEL_E_ARG;
        iQELObj* old = m_items[index];
        m_items[index] = item;
        if (release && old != item)
            old->Release();
        return QEL_OK;
    }

    QELResult RemoveAt(uint32_t index) override {
        if (index >= m_items.Size())
            return QEL_E_ARG;
        m_items.Erase(m_items.Begin() + index);
        return QEL_OK;
    }

    QELResult DeleteAt(uint32_t index) override {
        if (index >= m_items.Size())
            return QEL_E_ARG;
        iQELObj* item = m_items[index];
        m_items.Erase(m_items.Begin() + index);
        item->Release();
        return QEL_OK;
    }

    QELResult RemoveRange(uint32_t start, uint32_t count) override {
        uint32_t taken = 0;
        if (const QELResult r = RangeOf(start, count, &taken); r != 0 || taken == 0)
            return r;
        m_items.Erase(m_items.Begin() + start, m_items.Begin() + start + taken);
        return QEL_OK;
    }

    // The items leave the list before the first of them is released.
    QELResult DeleteRange(uint32_t start, uint32_t count) override {
        uint32_t taken = 0;
        if (const QELResult r = RangeOf(start, count, &taken); r != 0 || taken == 0)
            return r;
        QELVector<iQELObj*> aside;
        for (uint32_t i = 0; i < taken; ++i)
            aside.PushBack(m_items[start + i]);
        m_items.Erase(m_items.Begin() + start, m_items.Begin() + start + taken);
        for (uint32_t i = 0; i < aside.Size(); ++i)
            aside[i]->Release();
        return QEL_OK;
    }

    QELResult RemoveAll() override {
        m_items.Clear();
        return QEL_OK;
    }

    // The list is empty before the first item is released, so a release that reaches back into
    // the list finds it empty.
    QELResult DeleteAll() override {
        QELVector<iQELObj*> former;
        former.Swap(m_items);
        for (uint32_t i = 0; i < former.Size(); ++i)
            former[i]->Release();
        return QEL_OK;
    }

    QELResult GetTag(uint32_t* out) override {
        if (!out)
            return QEL_E_ARG;
        *out = m_tag;
        return QEL_OK;
    }

    QELResult SetTag(uint32_t tag) override {
        m_tag = tag;
        return QEL_OK;
    }

    QELResult Find(int32_t* outIndex, const void* key, iQELCompare* cmp) override {
        if (outIndex)
            *outIndex = -1;
        if (!key)
            return QEL_NOT_FOUND;
        QELComparePtrImpl<> byPointer;
        iQELCompare* compare = cmp ? cmp : &byPointer;
        for (uint32_t i = 0; i < m_items.Size(); ++i) {
            int32_t r = 1;
            if (compare->Compare(&r, key, m_items[i]) == 0 && r == 0) {
                if (outIndex)
                    *outIndex = int32_t(i);
                return QEL_OK;
            }
        }
        return QEL_NOT_FOUND;
    }

protected:
    // The walk of the appending operations: from start, while src has items and count lasts,
    // take(i, &item) gives the item to append; a failure ends the walk unless continueOnError.
    template <typename Take>
    QELResult AppendWalk(iQELList* src, uint32_t start, uint32_t count, uint32_t continueOnError, Take take) {
        uint32_t n = 0;
        if (const QELResult r = src->GetCount(&n); r != 0)
            return r;
        for (uint32_t i = start; i < n && count != 0; ++i, --count) {
            iQELObj* item = nullptr;
            const QELResult r = take(i, &item);
            if (r == 0 && item)
                m_items.PushBack(item);
            else if (r != 0 && !continueOnError)
                return r;
        }
        return QEL_OK;
    }

    // The number of items a range operation takes: 0 for an empty list or a count of 0, -8 for a
    // start beyond the items, else up to the end of the list.
    QELResult RangeOf(uint32_t start, uint32_t count, uint32_t* taken) const {
        *taken = 0;
        const uint32_t n = m_items.Size();
        if (n == 0 || count == 0)
            return QEL_OK;
        if (start >= n)
            return QEL_E_ARG;
        *taken = count < n - start ? count : n - start;
        return QEL_OK;
    }

    uint32_t m_tag;
    QELVector<iQELObj*> m_items;
};

// A list of iQELVar values.
template <typename I = iQELVars>
class QELVarsImpl : public QELListImpl<I> {
public:
    explicit QELVarsImpl(uint32_t tag) : QELListImpl<I>(tag) {}

    QELResult AppendCopies(iQELVars* src, uint32_t start, uint32_t count, uint32_t continueOnError) override {
        if (count == 0 || !src)
            return QEL_OK;
        if (src == static_cast<iQELVars*>(this))
            return QEL_E_ARG;
        return this->AppendWalk(src, start, count, continueOnError, [src](uint32_t i, iQELObj** copy) {
            iQELObj* item = nullptr;
            QELResult r = src->GetAt(&item, i);
            iQELVar* clone = nullptr;
            if (r == 0)
                r = item ? static_cast<iQELVar*>(item)->Clone(&clone) : QEL_E_ARG;
            *copy = clone;
            return r;
        });
    }
};

// A list of bundles. Reading takes a reference only when asked (addRef).
template <typename I = iQELBundles>
class QELBundlesImpl : public QELListImpl<I> {
public:
    explicit QELBundlesImpl(uint32_t tag) : QELListImpl<I>(tag) {}

    QELResult GetBundleAt(iQELBundle** out, uint32_t index, uint32_t addRef) override {
        iQELObj* item = nullptr;
        if (!out)
            return QEL_E_ARG;
        if (const QELResult r = this->GetAt(&item, index); r != 0)
            return r;
        auto* bundle = static_cast<iQELBundle*>(item);
        if (!bundle || (addRef && bundle->AddRef() < 1)) {
            *out = nullptr;
            return QEL_NOT_FOUND;
        }
        *out = bundle;
        return QEL_OK;
    }

    QELResult FindById(iQELBundle** out, uint32_t id, uint32_t addRef) override {
        if (!out)
            return QEL_E_ARG;
        *out = nullptr;
        for (uint32_t i = 0; i < this->m_items.Size(); ++i) {
            auto* bundle = static_cast<iQELBundle*>(this->m_items[i]);
            uint32_t bundleId = 0;
            if (bundle->GetId(&bundleId) != 0 || bundleId != id)
                continue;
            if (addRef && bundle->AddRef() < 1)
                return QEL_NOT_FOUND;
            *out = bundle;
            return QEL_OK;
        }
        return QEL_NOT_FOUND;
    }

    QELResult FindByParam(iQELBundle** out, uint32_t code, iQELVar* value, uint32_t addRef) override {
        if (!value || (!out && addRef))
            return QEL_E_ARG;
        if (out)
            *out = nullptr;
        QELCompareVarImpl<> compare;
        for (uint32_t i = 0; i < this->m_items.Size(); ++i) {
            auto* bundle = static_cast<iQELBundle*>(this->m_items[i]);
            iQELVar* param = nullptr;
            if (bundle->GetParam(&param, code) != 0 || !param)
                continue;
            int32_t r = 1;
            if (compare.Compare(&r, value, param) != 0 || r != 0)
                continue;
            if (!out)
                return QEL_OK;
            if (addRef && bundle->AddRef() < 1)
                return QEL_NOT_FOUND;
            *out = bundle;
            return QEL_OK;
        }
        return QEL_NOT_FOUND;
    }

    QELResult AppendBundles(iQELBundles* src, uint32_t start, uint32_t count, uint32_t addRef,
                            uint32_t continueOnError) override {
        if (count == 0)
            return QEL_OK;
        if (!src || src == static_cast<iQELBundles*>(this))
            return QEL_E_ARG;
        return this->AppendWalk(src, start, count, continueOnError, [src, addRef](uint32_t i, iQELObj** item) {
            iQELBundle* bundle = nullptr;
            const QELResult r = src->GetBundleAt(&bundle, i, addRef);
            *item = bundle;
            return r;
        });
    }
};

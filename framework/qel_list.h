#pragma once

#include <cstdint>

#include "framework/qel_obj.h"
#include "framework/qel_var.h"

class iQELBundle;

// "All items" for the count argument of the walking operations.
constexpr uint32_t QEL_LIST_ALL = 0xFFFFFFFFu;

// A comparison used by the list searches. Not reference counted.
// Compare stores 0 when key equals item, above 0 when key sorts after item, below 0 before it.
class iQELCompare : public iQELObj {
public:
    virtual QELResult Compare(int32_t* result, const void* key, iQELObj* item) = 0; // slot 1

protected:
    ~iQELCompare() = default;
};

// An ordered list of framework objects. Putting an item in takes no reference; the delete
// operations release the items. Tag bit 0 clear: the list owns its items and releases those left
// when it is destroyed; bit 0 set: it only borrows them.
class iQELList : public iQELRef {
public:
    virtual QELResult GetCount(uint32_t* out) = 0;                                           // 4
    virtual QELResult GetAt(iQELObj** out, uint32_t index) = 0;                              // 5
    virtual QELResult Append(iQELObj* item) = 0;                                             // 6
    virtual QELResult AppendFrom(iQELList* src, uint32_t start, uint32_t count,
                                 uint32_t continueOnError) = 0;                              // 7
    virtual QELResult InsertAt(iQELObj* item, uint32_t index) = 0;                           // 8
    virtual QELResult ReplaceAt(iQELObj* item, uint32_t index, uint32_t release) = 0;        // 9
    virtual QELResult RemoveAt(uint32_t index) = 0;                                          // 10
    virtual QELResult DeleteAt(uint32_t index) = 0;                                          // 11
    virtual QELResult RemoveRange(uint32_t start, uint32_t count) = 0;                       // 12
    virtual QELResult DeleteRange(uint32_t start, uint32_t count) = 0;                       // 13
    virtual QELResult RemoveAll() = 0;                                                       // 14
    virtual QELResult DeleteAll() = 0;                                                       // 15
    virtual QELResult GetTag(uint32_t* out) = 0;                                             // 16
    virtual QELResult SetTag(uint32_t tag) = 0;                                              // 17
    // cmp NULL compares the pointers themselves.
    virtual QELResult Find(int32_t* outIndex, const void* key, iQELCompare* cmp) = 0;        // 18

protected:
    ~iQELList() = default;
};

// A list of iQELVar values.
class iQELVars : public iQELList {
public:
    // Appends a clone of each source value, so that this list owns independent copies.
    virtual QELResult AppendCopies(iQELVars* src, uint32_t start, uint32_t count,
                                   uint32_t continueOnError) = 0;                            // 19

protected:
    ~iQELVars() = default;
};

// A list of bundles.
class iQELBundles : public iQELList {
public:
    virtual QELResult GetBundleAt(iQELBundle** out, uint32_t index, uint32_t addRef) = 0;    // 19
    virtual QELResult FindById(iQELBundle** out, uint32_t id, uint32_t addRef) = 0;          // 20
    // out may be NULL when addRef is 0: the call then only tests for a match.
    virtual QELResult FindByParam(iQELBundle** out, uint32_t code, iQELVar* value,
                                  uint32_t addRef) = 0;                                      // 21
    virtual QELResult AppendBundles(iQELBundles* src, uint32_t start, uint32_t count, uint32_t addRef,
                                    uint32_t continueOnError) = 0;                           // 22

protected:
    ~iQELBundles() = default;
};

// Inline accessors: each returns 0 (NULL) when the list is NULL or the operation fails.

inline uint32_t QELGetListCount(iQELList* list) {
    uint32_t count = 0;
    if (!list || list->GetCount(&count) != 0)
        return 0;
    return count;
}

// The item at index; no reference is taken.
inline iQELObj* QELGetListItem(iQELList* list, uint32_t index) {
    iQELObj* item = nullptr;
    if (!list || list->GetAt(&item, index) != 0)
        return nullptr;
    return item;
}

// The value at index of a value list; no copy, no ownership.
inline iQELVar* QELGetListVar(iQELVars* list, uint32_t index) {
    return static_cast<iQELVar*>(QELGetListItem(list, index));
}

// The bundle with that id, with a reference when addRef is set.
inline iQELBundle* QELFindBundleById(iQELBundles* list, uint32_t id, uint32_t addRef) {
    iQELBundle* bundle = nullptr;
    if (!list || list->FindById(&bundle, id, addRef) != 0)
        return nullptr;
    return bundle;
}

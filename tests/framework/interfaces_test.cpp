/*
 * Pins the position of interface methods in their vtables. A call through an interface pointer
 * goes by slot number, so inserting, removing or reordering a virtual method shifts the ones after
 * it and breaks separately built callers. One helper turns a member pointer into its slot index,
 * and the tests compare the results with fixed numbers. A failure here means the binary interface
 * has changed, not merely the source.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "framework/qel_interfaces.h"

namespace {

// The vtable slot of a virtual member function, read from its Itanium-ABI member pointer
// (the pointer field holds 1 + the byte offset into the vtable).
template <typename F>
long SlotOf(F f) {
    // Such a member pointer is two words, a pointer field and an adjustment to this; the copy
    // below relies on that size.
    static_assert(sizeof(F) == 2 * sizeof(void*));
    uintptr_t raw[2];
    std::memcpy(raw, &f, sizeof(raw));
    // The low bit marks a virtual method. For a non-virtual one the field holds the function's
    // address, and the slot computed below would mean nothing.
    EXPECT_EQ(raw[0] & 1u, 1u) << "not a virtual function";
    // With 8-byte pointers, a field of 17 means byte offset 16, which is slot 2.
    return long((raw[0] - 1) / sizeof(void*));
}

TEST(InterfaceSlots, BundleSlotsKeepTheirFixedOrder) {
    EXPECT_EQ(SlotOf(&iQELBundle::Release), 0);
    EXPECT_EQ(SlotOf(&iQELBundle::AddRef), 1);
    EXPECT_EQ(SlotOf(&iQELBundle::Lock), 2);
    EXPECT_EQ(SlotOf(&iQELBundle::Unlock), 3);
    EXPECT_EQ(SlotOf(&iQELBundle::GetParent), 4);
    EXPECT_EQ(SlotOf(&iQELBundle::SetParent), 5);
    EXPECT_EQ(SlotOf(&iQELBundle::AddChild), 6);
    EXPECT_EQ(SlotOf(&iQELBundle::DeleteChild), 7);
    EXPECT_EQ(SlotOf(&iQELBundle::DeleteAllChildren), 8);
    EXPECT_EQ(SlotOf(&iQELBundle::RemoveChild), 9);
    EXPECT_EQ(SlotOf(&iQELBundle::RemoveAllChildren), 10);
    EXPECT_EQ(SlotOf(&iQELBundle::FindChild), 11);
    EXPECT_EQ(SlotOf(&iQELBundle::GetId), 12);
    EXPECT_EQ(SlotOf(&iQELBundle::SetId), 13);
    EXPECT_EQ(SlotOf(&iQELBundle::GetInterfaceName), 14);
    EXPECT_EQ(SlotOf(&iQELBundle::GetInterfaceId), 15);
    EXPECT_EQ(SlotOf(&iQELBundle::GetClassName), 16);
    EXPECT_EQ(SlotOf(&iQELBundle::GetClassId), 17);
    EXPECT_EQ(SlotOf(&iQELBundle::GetList), 18);
    EXPECT_EQ(SlotOf(&iQELBundle::GetParam), 19);
    EXPECT_EQ(SlotOf(&iQELBundle::SetParam), 20);
    EXPECT_EQ(SlotOf(&iQELBundle::GetUserData), 21);
    EXPECT_EQ(SlotOf(&iQELBundle::SetUserData), 22);
    EXPECT_EQ(SlotOf(&iQELBundle::DoOper), 23);
    EXPECT_EQ(SlotOf(&iQELBundle::AddEvent), 24);
    EXPECT_EQ(SlotOf(&iQELBundle::RemoveEvent), 25);
    EXPECT_EQ(SlotOf(&iQELBundle::FireEvent), 26);
    EXPECT_EQ(SlotOf(&iQELBundle::ProcessPeerEvent), 27);
    EXPECT_EQ(SlotOf(&iQELBundle::DoAction), 28);
}

// The list's own methods begin at slot 4, after four earlier virtuals. The value list and the
// bundle list each continue after Find at 18, so AppendCopies and GetBundleAt both take slot 19 in
// their separate tables.
TEST(InterfaceSlots, ListSlotsKeepTheirFixedOrder) {
    EXPECT_EQ(SlotOf(&iQELList::GetCount), 4);
    EXPECT_EQ(SlotOf(&iQELList::GetAt), 5);
    EXPECT_EQ(SlotOf(&iQELList::Append), 6);
    EXPECT_EQ(SlotOf(&iQELList::AppendFrom), 7);
    EXPECT_EQ(SlotOf(&iQELList::InsertAt), 8);
    EXPECT_EQ(SlotOf(&iQELList::ReplaceAt), 9);
    EXPECT_EQ(SlotOf(&iQELList::RemoveAt), 10);
    EXPECT_EQ(SlotOf(&iQELList::DeleteAt), 11);
    EXPECT_EQ(SlotOf(&iQELList::RemoveRange), 12);
    EXPECT_EQ(SlotOf(&iQELList::DeleteRange), 13);
    EXPECT_EQ(SlotOf(&iQELList::RemoveAll), 14);
    EXPECT_EQ(SlotOf(&iQELList::DeleteAll), 15);
    EXPECT_EQ(SlotOf(&iQELList::GetTag), 16);
    EXPECT_EQ(SlotOf(&iQELList::SetTag), 17);
    EXPECT_EQ(SlotOf(&iQELList::Find), 18);
    EXPECT_EQ(SlotOf(&iQELVars::AppendCopies), 19);
    EXPECT_EQ(SlotOf(&iQELBundles::GetBundleAt), 19);
    EXPECT_EQ(SlotOf(&iQELBundles::FindById), 20);
    EXPECT_EQ(SlotOf(&iQELBundles::FindByParam), 21);
    EXPECT_EQ(SlotOf(&iQELBundles::AppendBundles), 22);
}

// Here the interface's own methods start at slot 1, directly after Release, with no slots for
// reference counting or locking in between.
TEST(InterfaceSlots, UncountedInterfacesFollowRelease) {
    EXPECT_EQ(SlotOf(&iQELVar::Release), 0);
    EXPECT_EQ(SlotOf(&iQELVar::CopyFrom), 1);
    EXPECT_EQ(SlotOf(&iQELVar::Clone), 2);
    EXPECT_EQ(SlotOf(&iQELVar::GetKind), 3);
    EXPECT_EQ(SlotOf(&iQELVar::GetSize), 4);
    EXPECT_EQ(SlotOf(&iQELVar::GetData), 5);
    EXPECT_EQ(SlotOf(&iQELVar::AttachData), 6);
    EXPECT_EQ(SlotOf(&iQELVar::SetData), 7);
    EXPECT_EQ(SlotOf(&iQELVar::CopyData), 8);
    EXPECT_EQ(SlotOf(&iQELVar::Resize), 9);
    EXPECT_EQ(SlotOf(&iQELCompare::Compare), 1);
    EXPECT_EQ(SlotOf(&iQELBundleEvent::OnEvent), 1);
    EXPECT_EQ(SlotOf(&iQELMsg::Init), 1);
    EXPECT_EQ(SlotOf(&iQELMsg::GetType), 2);
    EXPECT_EQ(SlotOf(&iQELMsg::GetVars), 3);
    EXPECT_EQ(SlotOf(&iQELMsg::CopyFrom), 4);
}

} // namespace

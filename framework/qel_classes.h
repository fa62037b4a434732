#pragma once

#include <cstring>
#include <new>

#include "framework/qel_bundle.h"
#include "framework/qel_core_api.h"
#include "framework/qel_result.h"

// The component classes of the system: one Info class per class, with the class and interface
// names and ids that the bundle templates answer from and that create functions and registration
// entries use. Ids are compared exactly everywhere but in the registry, so each is written exactly
// as the system uses it; three of them have a group in lower case.
//
// An Info class is a template over a dummy parameter so that it can live in a header that every
// deliverable compiles: QELClnSys_Info<int> (or QELClnSys_Info<>).

#define QEL_DEFINE_CLASS_INFO(cls, clsid, iface, iid)                      \
    template <typename = int>                                              \
    struct cls##_Info {                                                    \
        static constexpr const char* ClassId() { return clsid; }           \
        static constexpr const char* ClassName() { return #cls; }          \
        static constexpr const char* InterfaceId() { return iid; }         \
        static constexpr const char* InterfaceName() { return #iface; }    \
    }

// Interface ids.
#define QEL_IID_SYS "9E6CDC35-8DE3-4EA7-804D-E0FF5AFC4702"
#define QEL_IID_APP "5A155A66-EBB9-4539-8BAC-E2C44A68AFE6"
#define QEL_IID_DESK "5606A7B4-9018-4C09-B687-A42EEEB05097"
#define QEL_IID_WND "51CF93F2-1F27-414A-A7A7-B10FF7E98F7F"
#define QEL_IID_SOCKET "9C6BE62C-B5C8-47B9-9BFA-8591A3E81AC9"
#define QEL_IID_CHANNEL "E291DAB8-3285-40CE-9213-258471A38086"
#define QEL_IID_PEER "4418CAC3-E9E2-449B-AD87-747E9BC6AE3A"
#define QEL_IID_SOUND "ED3880F4-9A58-4c6a-8032-E1BFE2DB91A4"
#define QEL_IID_PRINT "A26C3BB3-9DC6-437D-8E68-02051A19FF1E"
#define QEL_IID_MENU "8AB449D6-0F4E-4808-A518-EF4022D96B36"

// libqelcsys
QEL_DEFINE_CLASS_INFO(QELClnSys, "1DAE8F3D-691D-46D0-A401-4F98A91F01D9", iQELSys, QEL_IID_SYS);
QEL_DEFINE_CLASS_INFO(QELSvrSys, "8CBD3066-AFC2-4588-A49C-F1CABE4D246A", iQELSys, QEL_IID_SYS);
// Created directly by the system object and by applications; not registered.
QEL_DEFINE_CLASS_INFO(QELClnApp, "F7D71C93-3323-4F1E-BD00-64F8C2537E47", iQELApp, QEL_IID_APP);
QEL_DEFINE_CLASS_INFO(QELClnDesk, "D76E293A-96A0-40C4-85E2-4FE1313C1F66", iQELDesk, QEL_IID_DESK);
QEL_DEFINE_CLASS_INFO(QELClnWnd, "5A2F51D9-5FAD-4B30-95C4-6AB1DADABEEF", iQELWnd, QEL_IID_WND);
// libqelnet
QEL_DEFINE_CLASS_INFO(QELSocket, "F919DEA2-AAA4-44CA-8951-231539C39001", iQELSocket, QEL_IID_SOCKET);
QEL_DEFINE_CLASS_INFO(QELChannel, "CDDE1C2B-3DE9-47A9-B01C-51144BACE412", iQELChannel, QEL_IID_CHANNEL);
QEL_DEFINE_CLASS_INFO(RDPSocket, "E10DE281-B3FA-4bf5-9440-B0ECE14BEE92", iQELSocket, QEL_IID_SOCKET);
// libqelcpeer
QEL_DEFINE_CLASS_INFO(QELClnPeer, "F253C467-3C21-44A0-B85B-3C3EEBD6269F", iQELPeer, QEL_IID_PEER);
// libqelcsound
QEL_DEFINE_CLASS_INFO(QELCSoundIn, "DE354796-A185-4C06-BDEB-592F6A804AA3", iQELSound, QEL_IID_SOUND);
// libqelcprint
QEL_DEFINE_CLASS_INFO(QELClnPrint, "39B81E68-BAB1-43FB-BCB0-04778E501599", iQELPrint, QEL_IID_PRINT);
// libqelcmenu
QEL_DEFINE_CLASS_INFO(QELMenu, "1151B18E-D926-4001-B624-9D9684D3848B", iQELMenu, QEL_IID_MENU);
QEL_DEFINE_CLASS_INFO(QELMenuMirror, "12DA3FC1-8058-49df-8692-2AFCDA22B55F", iQELMenu, QEL_IID_MENU);

// The classes each module's registration entry registers, in this order.
inline constexpr const char* QEL_CSYS_CLASS_ORDER[] = {QELClnSys_Info<>::ClassId(), QELSvrSys_Info<>::ClassId()};
inline constexpr const char* QEL_NET_CLASS_ORDER[] = {QELSocket_Info<>::ClassId(), QELChannel_Info<>::ClassId(),
                                                      RDPSocket_Info<>::ClassId()};
inline constexpr const char* QEL_CMENU_CLASS_ORDER[] = {QELMenu_Info<>::ClassId(), QELMenuMirror_Info<>::ClassId()};
inline constexpr const char* QEL_CSOUND_CLASS_ORDER[] = {QELCSoundIn_Info<>::ClassId()};
inline constexpr const char* QEL_CPEER_CLASS_ORDER[] = {QELClnPeer_Info<>::ClassId()};
inline constexpr const char* QEL_CPRINT_CLASS_ORDER[] = {QELClnPrint_Info<>::ClassId()};

// The create function of a component class T (a QELCreateInstanceFn), built on the class's Info:
// - 0: out holds the new object, as its interface pointer, with one reference for the caller;
// - -8: out is NULL;
// - -14: classId is NULL or not exactly the class's id, or interfaceId is given and is not exactly
//   the class's interface id (a base interface's id is refused too); the object made for the
//   check is destroyed at once;
// - -1: no memory for the object.
// An exception thrown by T's constructor passes out to the caller, the memory freed.
template <typename T>
int QELCreateInstance(const char* classId, const char* interfaceId, void** out) {
    using Info = typename T::info_type;
    using Interface = typename T::interface_type;
    if (!out)
        return QEL_E_ARG;
    if (!classId || std::strcmp(classId, Info::ClassId()) != 0)
        return QEL_E_CLASS_ID;
    T* object = new (std::nothrow) T();
    if (!object)
        return QEL_E_CRITICAL;
    Interface* iface = object;
    if (interfaceId) {
        const char* iid = QELGetBundleIid(iface);
        if (!iid || std::strcmp(iid, interfaceId) != 0) {
            // Never handed out, so it is destroyed directly rather than released.
            delete object;
            return QEL_E_CLASS_ID;
        }
    }
    *out = static_cast<void*>(iface);
    return QEL_OK;
}

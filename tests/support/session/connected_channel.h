#pragma once

// The part of a channel that a session peer only sets up and asks about: a channel stand-in
// that is connected from the start, has no socket and takes every set-up call. Stand-ins derive
// from it and supply Close, Stop, GetStatus, Flush and Send, where they differ.

#include <cstdint>

#include "framework/iqel_channel.h"
#include "framework/qel_bundle_simple.h"

namespace session_test {

template <class Info> class ConnectedChannel : public QELBundleSimpleImpl<iQELChannel, Info> {
public:
    QELResult GetFlags(uint32_t* out) override { return out ? (*out = 0, QEL_OK) : QEL_E_ARG; }
    QELResult SetFlags(uint32_t) override { return QEL_OK; }
    QELResult SetSocket(iQELSocket*) override { return QEL_OK; }
    QELResult GetSocket(iQELSocket**, uint32_t) override { return QEL_E_SOCKET; }
    QELResult Connect(const char*, uint32_t, uint32_t) override { return QEL_OK; }
    QELResult Accept(uint32_t, uint32_t) override { return QEL_OK; }
    QELResult ContinueSession(uint32_t) override { return QEL_OK; }
};

} // namespace session_test

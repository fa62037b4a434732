#pragma once

// The session's route and module-event records, written and read byte by byte with the
// independent codec of tests/support/native_wire.h rather than with the product's own record
// code, so that a fault shared by the writer and the reader cannot cancel itself out.

#include <cstdint>

#include "framework/qel_session_msgs.h"
#include "support/native_wire.h"

namespace session_records {

// module u16, reserved u16, bundle id, request id (or event code), operation, result.
inline wire::Bytes RouteBytes(const _HQEL_ROUTE& r) {
    wire::Bytes b;
    wire::put16(b, r.module);
    wire::put16(b, r.reserved);
    wire::put32(b, r.bundleId);
    wire::put32(b, r.id);
    wire::put32(b, r.operation);
    wire::put32(b, uint32_t(r.result));
    return b;
}

inline bool ReadRoute(const wire::Bytes& b, _HQEL_ROUTE* r) {
    if (b.size() < 20) return false;
    r->module = wire::get16(&b[0]);
    r->reserved = wire::get16(&b[2]);
    r->bundleId = wire::get32(&b[4]);
    r->id = wire::get32(&b[8]);
    r->operation = wire::get32(&b[12]);
    r->result = int32_t(wire::get32(&b[16]));
    return true;
}

// module u16, reserved u16, bundle id, event code.
inline bool ReadEvent(const wire::Bytes& b, _HQEL_MEVENT* e) {
    if (b.size() < 12) return false;
    e->module = wire::get16(&b[0]);
    e->reserved = wire::get16(&b[2]);
    e->bundleId = wire::get32(&b[4]);
    e->event = wire::get32(&b[8]);
    return true;
}

} // namespace session_records

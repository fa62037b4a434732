#pragma once

#include <cstdint>

#include "framework/qel_result.h"

// The four-character codes that the framework itself defines. Letter 1 names the object family
// ('b' for any bundle), letter 2 the kind: 'l' list, 'p' parameter, 'o' operation, 'e' event.
constexpr uint32_t QEL_BUNDLE_PARAM_ID = QELCC("bpid");       // the bundle id, a value of kind 3
constexpr uint32_t QEL_BUNDLE_PARAM_USERDATA = QELCC("bpud"); // the user data, any kind
constexpr uint32_t QEL_BUNDLE_LIST_CHILDREN = QELCC("blch");  // the children list
constexpr uint32_t QEL_BUNDLE_EVENT_CREATED = QELCC("becr");  // raised by the constructor
// Raised by the destructor while the handlers are still subscribed: the bundle is going away.
constexpr uint32_t QEL_BUNDLE_EVENT_DESTROY = QELCC("beds");
// A component asks for an operation on the server: var 0 holds the operation code, the others
// its inputs.
constexpr uint32_t QEL_BUNDLE_EVENT_DOOPER = QELCC("bedo");
// The server's reply to such an operation, through ProcessPeerEvent: operation code, request id
// and result, followed by the reply's values.
constexpr uint32_t QEL_BUNDLE_PEER_REPLY = QELCC("bero");
// Such a reply is still arriving, through ProcessPeerEvent on the channel's receive thread:
// operation code, request id, and the reply's bytes received so far. Only a sign of life.
constexpr uint32_t QEL_BUNDLE_PEER_REPLY_PROGRESS = QELCC("bepg");

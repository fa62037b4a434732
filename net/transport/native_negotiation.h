#pragma once

// Shared pieces of the two sides of the native negotiation.

#include <cstdint>

#include "framework/iqel_socket.h"
#include "framework/qel_bundle.h"
#include "framework/qel_msg.h"
#include "framework/qel_result.h"
#include "net/transport/xtl_ssl.h"

namespace native {

// Request words: low u16 the code, high u16 flags.
enum : uint32_t {
    REQUEST_CREDENTIALS = 1,
    REQUEST_NOTICE = 2,
    REQUEST_SECURITY = 3,

    FLAG_TLS_OFFERED = 0x01000000,      // 0x0100 in the high u16, with the security code
    FLAG_NOTICE_END = 0x00010000,       // 0x0001: the notice stage ends without sending
    FLAG_NOTICE_NO_ANSWER = 0x00020000, // 0x0002: no answer is awaited

    WORD_SECURITY = 0x00000003,
    WORD_SECURITY_TLS = 0x01000003,
    WORD_CREDENTIALS = 0x01000001,
    WORD_NOTICE = 0x00010002,
    WORD_REFUSAL = 0x04020002,
};

// Answers and verdicts.
enum : uint32_t {
    ANSWER_NONE = 0,
    ANSWER_ACCEPT = 1,
    ANSWER_AGAIN = 4,
    ANSWER_SKIP = 5,
    ANSWER_DENIED = 10,
    ANSWER_CANCEL = 11,
};

// Refusal hints.
enum : uint32_t { HINT_VERSION = 2, HINT_ACCESS_DENIED = 15, HINT_NO_ENCRYPTION = 17 };

// The result of a negotiation cancelled by either side.
constexpr QELResult RESULT_CANCELLED = 11;

constexpr uint32_t PROTOCOL_VERSION = 0x00070000;
constexpr uint32_t PROTOCOL_MAJOR = 7;

// Prepares the context in the role (xtl::ssl_role_server or ssl_role_client) with the process's
// throw-away key and a certificate for it, asking the peer for its certificate; false, the context
// left unprepared, when they cannot be made: the connection then cannot be encrypted.
bool prepare_context(xtl::ssl3_context_impl<int>& context, uint32_t role);

// Fires 'oeer' on the bundle with [code as kind 34, text as kind 66].
void fire_error(iQELBundle* bundle, QELResult code, const char* text);

// Value helpers over a message's parts.
uint32_t part_u32(iQELVars* parts, uint32_t index);
uint32_t part_count(iQELVars* parts);
// Sets part index to a u32 of kind 3; false when there is no such part.
bool set_part_u32(iQELVars* parts, uint32_t index, uint32_t value);
bool append_u32(iQELVars* parts, uint32_t value);
iQELVars* parts_of(iQELMsg* message);

// Fills message with a request: [word, id, 0] and, for a refusal, [hint].
void build_request(iQELMsg* message, uint32_t word, uint32_t id, bool with_hint = false, uint32_t hint = 0);
// Fills message with type and one 8-byte part of kind holding (a, b), little-endian.
void build_record(iQELMsg* message, uint32_t type, uint32_t kind, uint32_t a, uint32_t b);

// A new empty message of type 0 that owns its parts, or NULL.
iQELMsg* new_message(uint32_t type = 0);

} // namespace native

#pragma once

// Size limits that several components must agree on: what the transport accepts of a peer must
// hold the largest record that the components behind it accept.

#include <cstdint>

// The largest image, in pixels, that any component accepts from a peer: 8192 x 8192.
constexpr uint64_t QEL_MAX_IMAGE_PIXELS = uint64_t(8192) * 8192;

// The largest native message that a socket reads: an image of QEL_MAX_IMAGE_PIXELS at 4 bytes a
// pixel, plus 1 MiB for its record's head and the message's other parts.
constexpr uint32_t QEL_MAX_MESSAGE_BYTES = uint32_t(QEL_MAX_IMAGE_PIXELS * 4 + (1u << 20));
static_assert(QEL_MAX_IMAGE_PIXELS * 4 + (1u << 20) < 0x7FFFFFFFu, "a message size is a 31-bit field");

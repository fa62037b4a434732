// Datagrams of the kernel's neighbour dump: the first four bytes are the address looked for, the
// rest one datagram. Every message and attribute length must be checked against the datagram; a
// found address must come from an entry inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/core/wake_on_lan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    std::uint32_t address;
    std::memcpy(&address, data, 4);
    data += 4;
    size -= 4;
    // The reader's buffer holds at most 32 KiB.
    if (size > 32768) size = 32768;
    qelwol::NeighbourScan scan;
    qelwol::ParseNeighbourReply(data, size, address, scan);
    if (scan.found) {
        // The address found is somewhere in the datagram.
        bool inside = false;
        for (size_t i = 0; !inside && i + 6 <= size; ++i)
            inside = std::memcmp(data + i, scan.found->data(), 6) == 0;
        if (!inside) __builtin_trap();
    }
    return 0;
}

// The device redirection channel's parsers over whatever a client sends: the core dialogue,
// device announcements and removals, and I/O completions that move a queued print job on.
#include "rdp_channel_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return rdpfuzz::Run(1006, data, size, [](RdpChannels& c) {
        c.devices.Start();
        for (uint32_t job = 1; job <= 2; ++job) {
            std::vector<uint8_t> chunk(20 + 852 + 2000, 0x5A);
            uint32_t payload = 852 + 2000;
            for (int i = 0; i < 4; ++i) {
                chunk[i] = uint8_t(job >> (8 * i));
                chunk[16 + i] = uint8_t(payload >> (8 * i));
                chunk[20 + 8 + i] = 0; // printer 0
            }
            chunk[4] = 1, chunk[5] = chunk[6] = chunk[7] = 0;
            chunk[8] = 0x07, chunk[9] = 0x10;
            chunk[10] = chunk[11] = chunk[12] = chunk[13] = chunk[14] = chunk[15] = 0;
            c.devices.QueuePrintChunk(chunk);
        }
    });
}

// The sound channel's parsers over whatever a client sends: audio formats, training and wave
// confirmations, quality mode, unknown types.
#include "rdp_channel_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return rdpfuzz::Run(1005, data, size, [](RdpChannels& c) { c.sound.Start(); });
}

// The channels together: chunks of the clipboard, sound, device and audio input channels
// interleaved as a client may send them, each channel reassembling its own messages between the
// chunks of the others.
#include "rdp_channel_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return rdpfuzz::Run(0, data, size, [](RdpChannels& c) {
        c.clipboard.Start();
        const char text[] = "line\nnext";
        c.clipboard.SetLocalFormats({RdpClipRecord(1, reinterpret_cast<const uint8_t*>(text), 9)});
        c.sound.Start();
        c.devices.Start();
    });
}

// The clipboard channel's parsers over whatever a client sends: format lists, requests answered
// from native records and data responses converted to native records.
#include "rdp_channel_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return rdpfuzz::Run(
        1004, data, size,
        [](RdpChannels& c) {
            c.clipboard.Start();
            const char text[] = "line\nnext";
            std::vector<uint8_t> image(120, 0x40);
            c.clipboard.SetLocalFormats({RdpClipRecord(1, reinterpret_cast<const uint8_t*>(text), 9),
                                         RdpClipRecord(4, image.data(), 120)});
        },
        [](RdpChannels& c) {
            // Requests in flight once the client has offered its formats, so that data responses
            // are converted: one for an image and one queued behind it for text.
            c.clipboard.RequestData(1, 4);
            c.clipboard.RequestData(2, 1);
        });
}

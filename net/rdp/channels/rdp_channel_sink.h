#pragma once

#include <cstdint>
#include <vector>

// What the channels tell the native side. The adapter implements it; every hook is called on the
// thread that handles the client's packets, except the print replies, which also come from the
// thread that queues a print chunk. A hook must not call back into the channel that called it
// on another thread and wait for it. The printer state, device and print hooks come while the
// device channel holds its locks: a lock a hook takes must never be held around a call into
// the channel.
class RdpChannelSink {
public:
    virtual ~RdpChannelSink() = default;

    // Native clipboard kinds (1 text, 2 Unicode text, 3 rich text, 4 bitmap) the client offers.
    virtual void OnClipboardFormats(const std::vector<uint32_t>& kinds) = 0;
    // The client's data for a request: a native clipboard record (12-byte header and data), or
    // nullptr when the client had none or it could not be converted. Every request gets one call.
    virtual void OnClipboardData(uint32_t requester, const std::vector<uint8_t>* record) = 0;
    virtual void OnSoundState(bool playing) = 0;
    // The client played the wave with this time stamp (milliseconds, wrapping at 16 bits).
    virtual void OnWaveConfirmed(uint16_t timeStamp) = 0;
    virtual void OnPrinterState(bool available) = 0;
    virtual void OnDevicesAnnounced(uint32_t typeMask) = 0;
    virtual void OnPrintJobReceived(uint32_t jobId, uint32_t sequenceId) = 0;
    virtual void OnPrintJobCompleted(uint32_t jobId) = 0;
    virtual void OnPrintJobFailed(uint32_t jobId) = 0;
};

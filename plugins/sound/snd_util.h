#pragma once

// Time stamps, clocks, format tags and flat buffer lists of sound forwarding. The sound plug-in
// exports these by name; the network plug-in links the same code for its sound channel.

#include <cstdint>
#include <vector>

#include "framework/qel_export.h"
#include "plugins/sound/snd_types.h"

// The byte buffer that carries a serialised buffer list; whoever receives one deletes it.
using SndDataRef = std::vector<uint8_t>*;

QEL_EXPORT double SndWaveTimeStampFromNanosec(unsigned long long ns);
// Negative or NaN seconds give 0, seconds beyond the 64-bit range the largest value.
QEL_EXPORT unsigned long long SndWaveTimeStampToNanosec(double s);
QEL_EXPORT double SndWaveTimeStampFromWin(unsigned short ms);
// The low 16 bits of the milliseconds truncated toward zero, for any finite time; NaN gives 0.
QEL_EXPORT unsigned short SndWaveTimeStampToWin(double s);
QEL_EXPORT double SndGetUptime();
QEL_EXPORT unsigned long long SndGetHostTime();
QEL_EXPORT double SndGetWaveTimeStamp();
QEL_EXPORT unsigned short SndGetWinWaveTimeStamp();

QEL_EXPORT unsigned long SndCAAudioFormatIDFromRDP(unsigned long tag);
QEL_EXPORT unsigned long SndCAAudioFormatIDToRDP(unsigned long id);

// The serialised form: the 64-byte time stamp, u32 N, then N times {u32 channels, u32 size S, S
// bytes}. NULL (and *outSize 0) when it cannot be allocated or would exceed INT_MAX bytes.
QEL_EXPORT void* SndAllocateABLSerilizedBuffer(const AudioTimeStamp& stamp,
                                               const AudioStreamBasicDescription& format,
                                               const AudioBufferList& list, int* outSize, bool deinterleave);
// Parses size bytes of a serialised form from a peer; NULL for anything that does not fit.
QEL_EXPORT AudioBufferList* SndAllocateAudioBufferList(void* data, int size, AudioTimeStamp* outStamp,
                                                       bool copyData);
QEL_EXPORT void SndFreeABLPointer(AudioBufferList* list, bool freeData);
QEL_EXPORT SndDataRef CFDataCreateWithABL(const AudioTimeStamp& stamp,
                                          const AudioStreamBasicDescription& format,
                                          const AudioBufferList& list, bool deinterleave);
QEL_EXPORT AudioBufferList* CFDataCopyABL(SndDataRef data, AudioTimeStamp* outStamp, bool copyData);
QEL_EXPORT AudioBufferList* QELAllocateAudioBufferList(unsigned long buffers, unsigned long bytes);
QEL_EXPORT void QELDestroyAudioBufferList(AudioBufferList* list);

namespace snd_detail {
// The uptime against the boot time in a stat file of the proc layout (its "btime" line).
double UptimeFrom(const char* statPath);
} // namespace snd_detail

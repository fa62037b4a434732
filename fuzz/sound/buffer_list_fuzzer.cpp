// Parses arbitrary bytes as a serialised sound buffer list, with and without copying the data.
// Whatever parses must lie within the input and serialise back to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/sound/snd_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    for (bool copy : {false, true}) {
        AudioTimeStamp stamp;
        AudioBufferList* list = SndAllocateAudioBufferList(bytes.data(), int(bytes.size()), &stamp, copy);
        if (!list) continue;
        size_t used = 68;
        for (uint32_t i = 0; i < list->mNumberBuffers; ++i) {
            const AudioBuffer& b = list->mBuffers[i];
            if (!copy && b.mDataByteSize) {
                const auto* p = static_cast<const uint8_t*>(b.mData);
                if (p < bytes.data() || p + b.mDataByteSize > bytes.data() + bytes.size()) std::abort();
            }
            used += 8 + b.mDataByteSize;
        }
        if (used > bytes.size()) std::abort();
        AudioStreamBasicDescription format{};
        int outSize = 0;
        void* again = SndAllocateABLSerilizedBuffer(stamp, format, *list, &outSize, false);
        if (!again || size_t(outSize) != used || std::memcmp(again, bytes.data(), used) != 0) std::abort();
        std::free(again);
        SndFreeABLPointer(list, copy);
    }
    return 0;
}

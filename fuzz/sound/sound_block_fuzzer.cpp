// Drives a sound component with arbitrary server input: the first 24 bytes are the form it is
// started with, the rest a sequence of values, each u8 selector, u16 size, that many bytes:
//   selector 0: a 'veou' block (any size, any byte count)   1: 'vofm' with the value
//   2: 'vomo' with the value   3: 'vomu' with the value   4: a pull of up to 4096 frames
//   5: restart with the current form
// No sound server is reached; the player's ring takes every block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/qel_list_impl.h"
#include "framework/qel_sound_records.h"
#include "framework/qel_var_impl.h"
#include "fuzz/support/fuzz_value.h"
#include "fuzz/sound/ring_pool.h"
#include "plugins/sound/audio_player.h"
#include "plugins/sound/sound_in.h"

namespace {

// One list carries every value, and one value every server value in turn: made afresh for each
// of hundreds of values, they cost more than the component's work on them. The component reads
// the list only during the call.
struct Values {
    QELVarsImpl<iQELVars> list{0};
    FuzzValue* value = new FuzzValue();
    Values() { list.Append(value); }
};

QELResult Send(QELCSoundIn* sound, uint32_t code, uint32_t kind, const uint8_t* bytes, uint32_t size,
               bool oper) {
    static auto* values = new Values();
    values->value->Show(kind, size, bytes);
    return oper ? sound->DoOper(code, &values->list, nullptr) : sound->ProcessPeerEvent(code, &values->list);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PULSE_SERVER", "unix:/nonexistent/qelclient-fuzz/native", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < _HQEL_FSOUND::SIZE) return 0;
    auto* sound = new QELCSoundIn();
    _HQEL_FSOUND form;
    form.Decode(data, _HQEL_FSOUND::SIZE);
    sound->SetForm(&form);
    sound->Start();
    size_t pos = _HQEL_FSOUND::SIZE;
    while (pos + 3 <= size) {
        const uint8_t selector = data[pos];
        uint32_t length = uint32_t(data[pos + 1]) | (uint32_t(data[pos + 2]) << 8);
        pos += 3;
        if (length > size - pos) length = uint32_t(size - pos);
        const uint8_t* bytes = data + pos;
        pos += length;
        switch (selector % 6) {
        case 0:
            Send(sound, QEL_SOUND_EVENT_OUTPUT, 89, bytes, length, false);
            break;
        case 1:
            Send(sound, QEL_SOUND_OPER_FORM, 97, bytes, length, true);
            break;
        case 2:
            Send(sound, QEL_SOUND_OPER_MODE, 88, bytes, length, true);
            break;
        case 3:
            Send(sound, QEL_SOUND_OPER_MUTE, 3, bytes, length, true);
            break;
        case 4:
            if (QELCAudioPlayer* player = sound->Player()) {
                const uint32_t frames = length % 4097;
                const uint32_t frameBytes = player->Format().mBytesPerFrame;
                // The output never asks for more than its own frames; a form that large has no ring.
                if (frameBytes > 1024) break;
                // Kept from input to input: the output's buffer is not cleared either, and the
                // fetch writes every byte it is given (frames or silence).
                static std::vector<uint8_t> pull;
                const size_t need = size_t(frames) * (frameBytes ? frameBytes : 1);
                if (pull.size() < need) pull.resize(need);
                AudioBufferList list{1, {{1, uint32_t(need), pull.data()}}};
                uint32_t flags = 0;
                player->AudioUnitCallback(&flags, nullptr, 0, frames, &list);
            }
            break;
        default:
            sound->Stop();
            sound->Start();
            break;
        }
    }
    sound->Release();
    RingPoolCheckReleased();
    return 0;
}

#pragma once
// The PulseAudio sample spec of a stream format, shared by the output and by anything that
// stands in for it.

#include <pulse/sample.h>

#include "platform/audio/audio_output.h"

namespace qelaudio {

// False, with spec unusable, when the output cannot play the format.
bool PulseSpec(const StreamFormat& format, pa_sample_spec* spec);

} // namespace qelaudio

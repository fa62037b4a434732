/*
 * Translates a StreamFormat into PulseAudio's sample spec and derives frame sizes through the same
 * sample mapping.
 */
#include "platform/audio/pulse_spec.h"

namespace qelaudio {

namespace {

pa_sample_format_t ToPulse(SampleFormat f) {
    switch (f) {
    case SampleFormat::U8:
        return PA_SAMPLE_U8;
    case SampleFormat::S16LE:
        return PA_SAMPLE_S16LE;
    case SampleFormat::S16BE:
        return PA_SAMPLE_S16BE;
    case SampleFormat::S24LE:
        return PA_SAMPLE_S24LE;
    case SampleFormat::S24BE:
        return PA_SAMPLE_S24BE;
    case SampleFormat::S32LE:
        return PA_SAMPLE_S32LE;
    case SampleFormat::S32BE:
        return PA_SAMPLE_S32BE;
    case SampleFormat::Float32LE:
        return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::Float32BE:
        return PA_SAMPLE_FLOAT32BE;
    case SampleFormat::ALaw:
        return PA_SAMPLE_ALAW;
    case SampleFormat::ULaw:
        return PA_SAMPLE_ULAW;
    }
    // A value outside the enumerators ends here, and pa_sample_spec_valid then makes PulseSpec
    // return false.
    return PA_SAMPLE_INVALID;
}

} // namespace

bool PulseSpec(const StreamFormat& format, pa_sample_spec* spec) {
    *spec = pa_sample_spec{ToPulse(format.sample), format.rate, uint8_t(format.channels)};
    // Checks the full channel count because the spec holds only its low eight bits: 257 would be
    // stored as 1 and pass.
    return format.channels != 0 && format.channels <= PA_CHANNELS_MAX && pa_sample_spec_valid(spec);
}

uint32_t StreamFormat::BytesPerFrame() const {
    pa_sample_spec spec{ToPulse(sample), rate, uint8_t(channels)};
    // Stereo S24LE gives 3 * 2 = 6; more than PA_CHANNELS_MAX channels give 0.
    return channels > PA_CHANNELS_MAX ? 0 : uint32_t(pa_sample_size(&spec) * channels);
}

} // namespace qelaudio

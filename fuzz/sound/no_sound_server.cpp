// The audio output as the sound fuzz target sees it: a machine without a sound server. It links in
// place of the PulseAudio output, so that no input starts a main loop's thread or waits for a
// connection that cannot come. It checks a format as the real output does before it connects,
// then fails as the real one does without a server: the player keeps its ring and plays nothing.

#include <pulse/sample.h>

#include "platform/audio/audio_output.h"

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
    return PA_SAMPLE_INVALID;
}

} // namespace

uint32_t StreamFormat::BytesPerFrame() const {
    pa_sample_spec spec{ToPulse(sample), rate, uint8_t(channels)};
    return channels > PA_CHANNELS_MAX ? 0 : uint32_t(pa_sample_size(&spec) * channels);
}

AudioOutput::~AudioOutput() {
    Stop();
}

bool AudioOutput::Open(const StreamFormat& format, PullFn pull) {
    Stop();
    m_error.clear();
    m_format = format;
    m_pull = std::move(pull);
    pa_sample_spec spec{ToPulse(format.sample), format.rate, uint8_t(format.channels)};
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
        m_error = "unsupported stream format";
        return false;
    }
    m_error = "no sound server: Connection refused";
    return false;
}

bool AudioOutput::Start() {
    return false;
}

void AudioOutput::Stop() {
    m_started = false;
}

} // namespace qelaudio

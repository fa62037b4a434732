// The audio output as the sound fuzz target sees it: a machine without a sound server. It links in
// place of the PulseAudio output, so that no input starts a main loop's thread or waits for a
// connection that cannot come. It checks a format as the real output does before it connects,
// then fails as the real one does without a server: the player keeps its ring and plays nothing.

#include "platform/audio/audio_output.h"
#include "platform/audio/pulse_spec.h"

namespace qelaudio {

AudioOutput::~AudioOutput() {
    Stop();
}

bool AudioOutput::Open(const StreamFormat& format, PullFn pull) {
    Stop();
    m_error.clear();
    m_format = format;
    m_pull = std::move(pull);
    pa_sample_spec spec{};
    if (!PulseSpec(format, &spec)) {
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

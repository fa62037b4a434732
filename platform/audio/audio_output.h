#pragma once

// The machine's default audio output, played through PulseAudio's asynchronous API on a threaded
// main loop. The stream asks for data on the loop's thread; the pull function fills the bytes it
// is given there, or says there is nothing to play (the bytes then go out as silence).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace qelaudio {

enum class SampleFormat { U8, S16LE, S16BE, S24LE, S24BE, S32LE, S32BE, Float32LE, Float32BE, ALaw, ULaw };

struct StreamFormat {
    SampleFormat sample = SampleFormat::S16LE;
    uint32_t rate = 0;
    uint32_t channels = 0;
    // Bytes of one frame of all channels.
    uint32_t BytesPerFrame() const;
};

// Fills frames whole frames at bytes; false: nothing to play, the output writes zeros.
using PullFn = std::function<bool(size_t frames, void* bytes)>;

class AudioOutput {
public:
    AudioOutput() = default;
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Connects to the sound server (PULSE_SERVER, else the default) and prepares a playback
    // stream of the format on the default sink (PULSE_SINK picks another). False, with the
    // reason in Error(), when there is no server or the format is refused.
    bool Open(const StreamFormat& format, PullFn pull);
    // The stream starts pulling.
    bool Start();
    // Synchronous: when it returns, the loop's thread has ended and no pull runs or will run.
    void Stop();
    bool IsOpen() const { return m_loop != nullptr; }
    const std::string& Error() const { return m_error; }

private:
    static void OnContextState(pa_context* context, void* self);
    static void OnStreamState(pa_stream* stream, void* self);
    static void OnWrite(pa_stream* stream, size_t bytes, void* self);
    void Write(size_t bytes);
    bool Fail(const std::string& what);
    // Waits, with the loop locked, until ready() or failed() holds or the deadline passes.
    bool WaitFor(const std::function<bool()>& ready, const std::function<bool()>& failed);

    StreamFormat m_format;
    PullFn m_pull;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_started = false;
    std::string m_error;
};

} // namespace qelaudio

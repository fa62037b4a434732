/*
 * Plays sound through PulseAudio by pulling frames from a callback whenever the server asks for
 * more. Open builds a threaded main loop, a context and an unconnected stream; Start connects that
 * stream for playback, and Stop tears it all down. Once the loop runs, its thread calls OnWrite,
 * which goes through Write to the pull function, while the other methods take the loop's lock
 * before touching the context or stream. Failures return false and leave their text in m_error.
 */
#include "platform/audio/audio_output.h"
#include "platform/audio/pulse_spec.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>

namespace qelaudio {

namespace {

// How long a connection or a stream may take to come up before the output gives up.
constexpr auto kSetupTimeout = std::chrono::seconds(5);
// Small requests keep the first output close to the newest data: about 46 ms buffered, asked
// for in pieces of about 512 frames.
constexpr pa_usec_t kTargetLatencyUs = 46000;
constexpr uint32_t kRequestFrames = 512;

} // namespace

// Stop joins the loop's thread, so no callback can reach the object through its self pointer after
// destruction.
AudioOutput::~AudioOutput() {
    Stop();
}

// The reason comes from the live context, so callers that have one must call this before Stop
// clears it. Without a context only the given text is kept.
bool AudioOutput::Fail(const std::string& what) {
    m_error = what;
    if (m_context) m_error += ": " + std::string(pa_strerror(pa_context_errno(m_context)));
    return false;
}

void AudioOutput::OnContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<AudioOutput*>(self)->m_loop, 0);
}

void AudioOutput::OnStreamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<AudioOutput*>(self)->m_loop, 0);
}

void AudioOutput::OnWrite(pa_stream*, size_t bytes, void* self) {
    static_cast<AudioOutput*>(self)->Write(bytes);
}

// Runs on the loop's thread with the loop locked, so the pull function must not call Stop, which
// would wait for its own thread.
void AudioOutput::Write(size_t bytes) {
    const size_t frameBytes = m_format.BytesPerFrame();
    while (bytes >= frameBytes && frameBytes) {
        void* buffer = nullptr;
        size_t size = bytes;
        // The call may change size to what the buffer really holds, which is why the loop goes on
        // until the request is met.
        if (pa_stream_begin_write(m_stream, &buffer, &size) != 0 || !buffer || size < frameBytes) return;
        const size_t frames = size / frameBytes;
        // Only whole frames are written: with 4-byte frames, a request of 1026 bytes gives 256
        // frames, or 1024 bytes, and the 2 left over end the loop.
        size = frames * frameBytes;
        // The output does not skip a buffer that was left alone: silence has to be written.
        if (!m_pull || !m_pull(frames, buffer)) std::memset(buffer, 0, size);
        if (pa_stream_write(m_stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE) != 0) return;
        bytes -= size;
    }
}

// Call with the loop locked; it returns locked too. Both predicates run under the lock, and ready
// is tested first. The lock is released for about 2 ms per round so that the loop's thread can
// advance the state.
bool AudioOutput::WaitFor(const std::function<bool()>& ready, const std::function<bool()>& failed) {
    const auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
    while (!ready()) {
        if (failed() || std::chrono::steady_clock::now() > deadline) return false;
        // The state callbacks signal; a time event would too, but a short poll bounds the wait
        // just as well while the loop is unlocked.
        pa_threaded_mainloop_unlock(m_loop);
        struct timespec pause {
            0, 2000000
        };
        nanosleep(&pause, nullptr);
        pa_threaded_mainloop_lock(m_loop);
    }
    return true;
}

bool AudioOutput::Open(const StreamFormat& format, PullFn pull) {
    // Reopening drops the previous stream first, so the format and pull function are replaced when
    // no callback can be using them.
    Stop();
    m_error.clear();
    m_format = format;
    m_pull = std::move(pull);
    pa_sample_spec spec{};
    if (!PulseSpec(format, &spec)) return Fail("unsupported stream format");

    m_loop = pa_threaded_mainloop_new();
    if (!m_loop) return Fail("no main loop");
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "qelclient");
    if (!m_context) {
        Stop();
        return Fail("no context");
    }
    pa_context_set_state_callback(m_context, &AudioOutput::OnContextState, this);
    // With PA_CONTEXT_NOAUTOSPAWN a missing sound server is a failure; none is launched.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        Fail("cannot connect to the sound server");
        Stop();
        return false;
    }
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        Fail("cannot start the main loop");
        Stop();
        return false;
    }
    pa_threaded_mainloop_lock(m_loop);
    const bool connected = WaitFor([&] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; },
                                   [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); });
    if (!connected) {
        Fail("no sound server");
        pa_threaded_mainloop_unlock(m_loop);
        Stop();
        return false;
    }
    m_stream = pa_stream_new(m_context, "qelclient sound", &spec, nullptr);
    if (!m_stream) {
        Fail("the stream was refused");
        pa_threaded_mainloop_unlock(m_loop);
        Stop();
        return false;
    }
    pa_stream_set_state_callback(m_stream, &AudioOutput::OnStreamState, this);
    pa_threaded_mainloop_unlock(m_loop);
    return true;
}

bool AudioOutput::Start() {
    if (!m_loop || !m_stream) return false;
    if (m_started) return true;
    pa_threaded_mainloop_lock(m_loop);
    // Set before connecting, since requests can arrive while WaitFor has the loop unlocked; the
    // pull function may therefore run before Start returns.
    pa_stream_set_write_callback(m_stream, &AudioOutput::OnWrite, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    // For 48 kHz 16-bit stereo, 46 ms is 2208 frames, or 8832 bytes, and minreq below is 2048
    // bytes. Fields set to uint32_t(-1) leave the choice to the server.
    attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLatencyUs, pa_stream_get_sample_spec(m_stream)));
    attr.prebuf = uint32_t(-1);
    attr.minreq = kRequestFrames * m_format.BytesPerFrame();
    attr.fragsize = uint32_t(-1);
    bool ok =
        pa_stream_connect_playback(m_stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) == 0;
    if (ok)
        ok = WaitFor([&] { return pa_stream_get_state(m_stream) == PA_STREAM_READY; },
                     [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)); });
    if (!ok) Fail("the playback stream did not start");
    m_started = ok;
    pa_threaded_mainloop_unlock(m_loop);
    return ok;
}

void AudioOutput::Stop() {
    if (!m_loop) return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_stream) {
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        if (m_started) pa_stream_disconnect(m_stream);
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
    }
    // The lock must be released before the stop below, which waits for a thread that needs it to
    // finish. The references are dropped only after that join.
    pa_threaded_mainloop_unlock(m_loop);
    // Joins the loop's thread: no callback runs after this.
    pa_threaded_mainloop_stop(m_loop);
    if (m_stream) pa_stream_unref(m_stream);
    if (m_context) pa_context_unref(m_context);
    pa_threaded_mainloop_free(m_loop);
    m_stream = nullptr;
    m_context = nullptr;
    m_loop = nullptr;
    m_started = false;
}

} // namespace qelaudio

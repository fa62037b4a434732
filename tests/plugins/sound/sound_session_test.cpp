// The sound of a whole session: the scripted server sends a 1 kHz tone in real time through the
// client's channel and peer to the sound component that the plug-in's system object made from the
// sound plug-in when the server announced it; the component plays it on a private
// PulseAudio null sink; the sink's monitor is recorded and the recorded tone measured, and every
// block comes back to the server as a confirmation.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/iqel_sound.h"
#include "framework/qel_sound_records.h"
#include "tests/support/session/loopback_session.h"
#include "tests/sys/objects/session_support.h"

extern char** environ;

using namespace session_test;

namespace {

constexpr uint32_t kSoundId = 0x5501;
constexpr int kToneHz = 1000;
// Not the component's default rate: the tone comes out right only when the server's form arrived.
constexpr int kSourceRate = 16000;
constexpr int kSinkRate = 44100;
constexpr int kBlockFrames = 320; // 20 ms
constexpr int kBlocks = 100;      // 2 s
constexpr double kAmplitude = 16384;

std::string RunScript(const std::string& args, int* status) {
    const std::string cmd =
        std::string(std::getenv("QEL_SOURCE_DIR")) + "/tests/support/scripts/pulse_null_sink.sh " + args;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), p))
        out += buffer;
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The private sound server of the test, stopped when the test ends.
class NullSink {
public:
    NullSink() {
        char pattern[] = "/tmp/qel-sound-XXXXXX";
        if (!mkdtemp(pattern)) return;
        m_dir = pattern;
        m_server = RunScript("start " + m_dir + "/pulse", &m_status);
    }
    ~NullSink() {
        if (m_dir.empty()) return;
        int status = 0;
        RunScript("stop " + m_dir + "/pulse", &status);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    int Status() const { return m_status; }
    const std::string& Server() const { return m_server; }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_server;
    int m_status = -1;
};

// parec on the sink's monitor, writing raw 16-bit stereo at the sink's rate.
class Recording {
public:
    bool Start(const std::string& file) {
        m_file = file;
        std::vector<std::string> args = {"parec",
                                         "-d",
                                         "qel_null.monitor",
                                         "--raw",
                                         "--format=s16le",
                                         "--rate=" + std::to_string(kSinkRate),
                                         "--channels=2",
                                         "--latency-msec=20",
                                         file};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawnp(&m_pid, "parec", nullptr, nullptr, argv.data(), environ) == 0;
    }
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    ~Recording() { Stop(); }
    std::vector<int16_t> Left() const {
        std::ifstream in(m_file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> left(bytes.size() / 4);
        for (size_t i = 0; i < left.size(); ++i)
            std::memcpy(&left[i], bytes.data() + 4 * i, 2);
        return left;
    }

private:
    std::string m_file;
    pid_t m_pid = -1;
};

struct Tone {
    double seconds = 0; // of the longest unbroken stretch
    double hz = 0;
    double peak = 0;
};

// The longest stretch of rising zero crossings no more than two periods apart, and the frequency
// and peak within it; crossing times are interpolated between samples.
Tone Measure(const std::vector<int16_t>& x) {
    std::vector<double> rises;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0)
            rises.push_back(double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]));
    const double gap = 2.0 * kSinkRate / kToneHz;
    Tone best;
    size_t first = 0;
    for (size_t i = 1; i <= rises.size(); ++i) {
        if (i < rises.size() && rises[i] - rises[i - 1] <= gap) continue;
        const size_t last = i - 1;
        if (last > first) {
            const double seconds = (rises[last] - rises[first]) / kSinkRate;
            if (seconds > best.seconds) {
                best.seconds = seconds;
                best.hz = double(last - first) / seconds;
                double peak = 0;
                for (size_t s = size_t(rises[first]); s < size_t(rises[last]); ++s)
                    peak = std::max(peak, std::fabs(double(x[s])));
                best.peak = peak;
            }
        }
        first = i;
    }
    return best;
}

std::vector<uint8_t> ToneBlock(int block) {
    QELSoundDataHeader h;
    h.time = block * double(kBlockFrames) / kSourceRate;
    h.byteCount = kBlockFrames * 4;
    std::vector<uint8_t> bytes(QELSoundDataHeader::SIZE + h.byteCount);
    h.Encode(bytes.data());
    for (int i = 0; i < kBlockFrames; ++i) {
        const double t = double(block * kBlockFrames + i) / kSourceRate;
        const auto v = int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * kToneHz * t)));
        uint8_t* frame = bytes.data() + QELSoundDataHeader::SIZE + 4 * i;
        qel_wire::PutU16(frame, uint16_t(v));
        qel_wire::PutU16(frame + 2, uint16_t(v));
    }
    return bytes;
}

bool LoadSoundPlugIn(std::string* error) {
    static void* module = nullptr;
    const std::string path = std::string(std::getenv("QEL_LIBRARY_BIN")) + "/libqelcsound.so";
    if (!module && QELCoreLoadModule(path.c_str(), &module) != 0)
        return *error = "cannot load " + path, false;
    return true;
}

// The session's sound component, as the system object listed it.
iQELSound* ListedSound(objects_test::Session& s) {
    iQELList* sounds = nullptr;
    s.sys->GetList(&sounds, QEL_SYS_LIST_SOUNDS);
    QELRefGuard guard(sounds);
    auto* bundle = static_cast<iQELBundle*>(QELGetListItem(sounds, 0));
    const char* iid = QELGetBundleIid(bundle);
    if (!iid || std::strcmp(iid, QEL_IID_SOUND) != 0) return nullptr;
    bundle->AddRef();
    return static_cast<iQELSound*>(bundle);
}

TEST(SoundSession, ToneFromTheServerIsHeardAndEveryBlockConfirmed) {
    NullSink sink;
    if (sink.Status() == 77) GTEST_SKIP() << "PulseAudio is not installed: no sound server to play on";
    ASSERT_EQ(sink.Status(), 0) << "the private PulseAudio did not start";
    setenv("PULSE_SERVER", sink.Server().c_str(), 1);
    setenv("PULSE_SINK", "qel_null", 1);

    std::string error;
    ASSERT_TRUE(LoadSoundPlugIn(&error)) << error;
    objects_test::Session s;
    ASSERT_TRUE(s.Open()) << s.error;
    // The server announces its sound with the tone's form: the system object makes the component
    // from the plug-in by class id and hands it the form before it lists it.
    _HQEL_FSOUND form;
    form.formatId = QEL_SOUND_FORMAT_LPCM;
    form.channels = 2;
    form.bits = 16;
    form.rate = kSourceRate;
    form.flags = 0x0C;
    Part formPart{_HQEL_FSOUND::KIND, std::vector<uint8_t>(_HQEL_FSOUND::SIZE)};
    form.Encode(formPart.bytes.data());
    ASSERT_EQ(s.server.Send(QELMSG_SERVER_EVENT, {objects_test::Event(QEL_MODULE_SYS, objects_test::kSysId,
                                                                      QEL_SYS_EVENT_NEW_SOUND),
                                                  Part::U32(kSoundId), Part::U32(0x2), formPart}),
              QEL_OK);
    ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_SOUNDS, 1)) << "the sound component was not made";
    iQELSound* sound = ListedSound(s);
    ASSERT_NE(sound, nullptr);
    const std::unique_ptr<iQELSound, void (*)(iQELSound*)> held(sound, [](iQELSound* p) { p->Release(); });
    uint32_t id = 0;
    sound->GetId(&id);
    EXPECT_EQ(id, kSoundId);

    Recording recording;
    ASSERT_TRUE(recording.Start(sink.Dir() + "/monitor.raw"));

    // The server starts playback, then sends the tone in real time.
    ASSERT_EQ(
        s.server.Send(QELMSG_SERVER_EVENT, {Part::Route(QEL_MODULE_SOUND, kSoundId, QELCC("vest"), 0, 0)}),
        QEL_OK);
    ASSERT_TRUE(WaitUntil([&] {
        unsigned state = 0;
        sound->GetState(&state);
        return (state & QEL_SOUND_STATE_PLAYING) != 0;
    }));
    const auto begin = std::chrono::steady_clock::now();
    for (int b = 0; b < kBlocks; ++b) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(b) * 20000));
        Part record;
        record.kind = QELSoundDataHeader::KIND;
        record.bytes = ToneBlock(b);
        ASSERT_EQ(
            s.server.Send(QELMSG_SERVER_EVENT,
                          {Part::Route(QEL_MODULE_SOUND, kSoundId, QEL_SOUND_EVENT_OUTPUT, 0, 0), record}),
            QEL_OK);
    }

    // Every block is confirmed with its time stamp plus one second, as a module event of 'so'.
    std::vector<double> confirmed;
    Received r;
    while (confirmed.size() < size_t(kBlocks) && s.server.Next(&r, kLoopbackWait)) {
        if (r.type != QELMSG_MODULE_EVENT || r.parts.empty()) continue;
        _HQEL_MEVENT event;
        ASSERT_TRUE(event.Decode(r.parts[0].bytes.data(), uint32_t(r.parts[0].bytes.size())));
        if (event.module != QEL_MODULE_SOUND) continue; // the system object's own
        ASSERT_EQ(r.parts.size(), 2u);
        EXPECT_EQ(event.bundleId, kSoundId);
        ASSERT_EQ(event.event, QEL_SOUND_EVENT_PLAYED);
        ASSERT_EQ(r.parts[1].kind, 38u);
        ASSERT_EQ(r.parts[1].bytes.size(), 8u);
        double t = 0;
        std::memcpy(&t, r.parts[1].bytes.data(), 8);
        confirmed.push_back(t);
    }
    ASSERT_EQ(confirmed.size(), size_t(kBlocks));
    for (int b = 0; b < kBlocks; ++b)
        EXPECT_DOUBLE_EQ(confirmed[b], b * double(kBlockFrames) / kSourceRate + 1.0) << b;

    // The tone has reached the sink once the recording holds a long unbroken stretch of it.
    Tone tone;
    WaitUntil(
        [&] {
            tone = Measure(recording.Left());
            return tone.seconds >= 1.2;
        },
        std::chrono::milliseconds(15000));
    recording.Stop();
    tone = Measure(recording.Left());
    std::printf("recorded tone: %.3f s unbroken at %.2f Hz, peak %.0f\n", tone.seconds, tone.hz, tone.peak);
    EXPECT_GE(tone.seconds, 1.0);
    EXPECT_NEAR(tone.hz, kToneHz, 20.0);
    EXPECT_NEAR(tone.peak, kAmplitude, 0.2 * kAmplitude);
}

} // namespace

// The sound component: created through the core from the real plug-in, driven through its
// interface, its operations and the server's events as the system object and the session peer
// drive it. No sound server is reachable here, so its player plays nothing.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>

#include "framework/qel_bundle_event.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_sound_records.h"
#include "framework/qel_var_impl.h"
#include "plugins/sound/audio_player.h"
#include "plugins/sound/sound_in.h"
#include "tests/support/session/loopback_session.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/session_doubles.h"

using session_test::CallLog;
using session_test::Recorder;
using session_test::SeenCall;

namespace {

// Exercises the component's whole outer surface and judges it by return codes, state bits,
// recorded events and log lines. The Component fixture loads the plug-in, creates one object and
// listens to it, while Values and Record build the lists that operations and server events take.
// Such a list belongs to the test, which releases it after the call. State carries over between
// calls on one component, so the order of steps and table rows matters. The last test constructs
// the class directly, because the player cannot be reached through the interface used elsewhere.
constexpr const char* kSoundIid = "ED3880F4-9A58-4c6a-8032-E1BFE2DB91A4";

// Without the environment variable the plug-in is looked for in the current directory.
std::string PluginPath() {
    const char* dir = std::getenv("QEL_LIBRARY_BIN");
    return std::string(dir ? dir : ".") + "/libqelcsound.so";
}

bool LoadPlugin() {
    // A static initialiser runs once per process, so all tests share one load, and a failed load
    // is remembered instead of tried again.
    static const bool loaded = [] {
        void* module = nullptr;
        return QELCoreLoadModule(PluginPath().c_str(), &module) == 0;
    }();
    return loaded;
}

// A component made through the core, with a recorder on all its events.
struct Component {
    iQELSound* sound = nullptr;
    Recorder events;
    // Stays -1 when the plug-in did not load, so a test that asserts 0 catches a failed load as
    // well as a failed creation.
    int created = -1;

    Component() {
        if (!LoadPlugin()) return;
        void* out = nullptr;
        created = QELCoreCreateBundle(QELCSoundIn_Info<>::ClassId(), kSoundIid, &out);
        sound = static_cast<iQELSound*>(out);
        if (sound) sound->AddEvent(&events, nullptr, 0);
    }
    ~Component() {
        if (!sound) return;
        // The recorder is a member and dies with this object, so it is taken off before the
        // reference is given up. Otherwise a component still held elsewhere could call a dead
        // recorder.
        sound->RemoveEvent(&events);
        sound->Release();
    }
    uint32_t State() {
        // Starts at a value that is no expected state, so a GetState that writes nothing is
        // noticed.
        unsigned state = 99;
        sound->GetState(&state);
        return state;
    }
    size_t Count(uint32_t code) { return events.log.Count(code); }
    // Keeps the order of the log, so index 1 is the second event with this code.
    std::vector<SeenCall> Of(uint32_t code) {
        std::vector<SeenCall> out;
        for (auto& c : events.log.Calls())
            if (c.code == code) out.push_back(c);
        return out;
    }
};

// The announced byte count and the real number of sample bytes are separate, so a header can
// promise 100000 bytes while 8 follow.
std::vector<uint8_t> Record(double time, uint32_t byteCount, size_t pcmBytes) {
    QELSoundDataHeader h;
    h.time = time;
    h.byteCount = byteCount;
    std::vector<uint8_t> bytes(QELSoundDataHeader::SIZE + pcmBytes, 0x11);
    // Overwrites the first SIZE bytes of the filler; what stays 0x11 is the sample data.
    h.Encode(bytes.data());
    return bytes;
}

// Returns a list the caller must release. An entry with no bytes is passed as a null pointer with
// size 0, which makes a value without data.
QELVarsImpl<iQELVars>* Values(std::initializer_list<std::pair<uint32_t, std::vector<uint8_t>>> values) {
    auto* list = new QELVarsImpl<iQELVars>(0);
    for (const auto& [kind, bytes] : values)
        list->Append(
            new QELVarImpl<iQELVar>(kind, uint32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data()));
    return list;
}

std::vector<uint8_t> U32Bytes(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Gives 0 unless the event carries exactly one 8-byte value, so a malformed confirmation fails the
// comparison with the expected time.
double TimeOf(const SeenCall& c) {
    double t = 0;
    if (c.values.size() == 1 && c.values[0].bytes.size() == 8) std::memcpy(&t, c.values[0].bytes.data(), 8);
    return t;
}

TEST(SoundComponent, CreatedByExactIdsOnly) {
    ASSERT_TRUE(LoadPlugin()) << PluginPath();
    // Ids are compared letter by letter: the third row differs from the accepted interface id only
    // in a capital C and is refused. A null interface id is accepted, a null class id is not, and
    // a null result pointer is an argument error even when the class id is right.
    const struct {
        const char* clsid;
        const char* iid;
        bool null_out;
        int result;
    } cases[] = {
        {QELCSoundIn_Info<>::ClassId(), kSoundIid, false, 0},
        {QELCSoundIn_Info<>::ClassId(), nullptr, false, 0},
        {QELCSoundIn_Info<>::ClassId(), "ED3880F4-9A58-4C6A-8032-E1BFE2DB91A4", false, QEL_E_CLASS_ID},
        {QELCSoundIn_Info<>::ClassId(), QEL_IID_PRINT, false, QEL_E_CLASS_ID},
        {"de354796-a185-4c06-bdeb-592f6a804aa3", nullptr, false, QEL_E_CLASS_ID},
        {nullptr, nullptr, false, QEL_E_CLASS_ID},
        {QELCSoundIn_Info<>::ClassId(), nullptr, true, QEL_E_ARG},
    };
    // The plug-in's own create function, as its registration entry hands it to the core.
    void* module = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    auto entry = reinterpret_cast<QELRegisterBundlesFn>(dlsym(module, "QELRegisterBundlesEntry"));
    ASSERT_NE(entry, nullptr);
    // Static because the callback below is passed as a plain function pointer: a lambda that
    // captures cannot become one, but it may use statics.
    static QELCreateInstanceFn create = nullptr;
    static std::string registered;
    // The callback returns an arbitrary -5 to show that the entry hands the registration result
    // back unchanged.
    EXPECT_EQ(entry([](const char* clsid, QELCreateInstanceFn fn) {
                  registered = clsid;
                  create = fn;
                  return -5;
              }),
              -5);
    EXPECT_EQ(registered, QELCSoundIn_Info<>::ClassId());
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(dlsym(module, "QELCSoundIn_CreateInstance"), reinterpret_cast<void*>(create))
        << "the registered create function is the one exported by name";
    for (const auto& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(create(c.clsid, c.iid, c.null_out ? nullptr : &out), c.result)
            << (c.iid ? c.iid : "no iid");
        // Only a successful row leaves an object here, and it is released before the module that
        // holds its code is closed.
        if (out) {
            auto* sound = static_cast<iQELSound*>(out);
            const char* name = nullptr;
            sound->GetClassName(&name);
            EXPECT_STREQ(name, "QELCSoundIn");
            sound->Release();
        }
    }
    dlclose(module);
}

TEST(SoundComponent, DefaultsAndParameters) {
    Component c;
    ASSERT_EQ(c.created, 0);
    _HQEL_FSOUND form;
    ASSERT_EQ(c.sound->GetForm(&form), 0);
    EXPECT_EQ(form.formatId, QEL_SOUND_FORMAT_LPCM);
    EXPECT_EQ(form.channels, 2);
    EXPECT_EQ(form.bits, 16);
    EXPECT_EQ(form.rate, 22050u);
    EXPECT_EQ(form.flags, 0x0Cu);
    _HQEL_MSOUND mode;
    ASSERT_EQ(c.sound->GetMode(&mode), 0);
    EXPECT_EQ(mode.mode, QEL_SOUND_MODE_DEFAULT);
    unsigned caps = 9;
    EXPECT_EQ(c.sound->GetCaps(&caps), 0);
    EXPECT_EQ(caps, 0u);
    EXPECT_EQ(c.State(), 0u);

    // Code, kind and size in bytes of each readable parameter. The list of forms is readable too,
    // but comes back as an empty value of kind 0.
    const struct {
        uint32_t code;
        uint32_t kind;
        uint32_t size;
    } params[] = {{QEL_SOUND_PAR_CAPS, 3, 4},   {QEL_SOUND_PAR_STATE, 3, 4}, {QEL_SOUND_PAR_MODE, 88, 4},
                  {QEL_SOUND_PAR_FORM, 97, 24}, {QEL_SOUND_PAR_FORMS, 0, 0}, {QELCC("bpid"), 3, 4}};
    for (const auto& p : params) {
        iQELVar* value = nullptr;
        ASSERT_EQ(c.sound->GetParam(&value, p.code), 0) << p.code;
        ASSERT_NE(value, nullptr);
        // Neither 99 is an expected kind or size, so a getter that leaves its argument alone fails
        // the row.
        uint32_t kind = 99, size = 99;
        value->GetKind(&kind);
        value->GetSize(&size);
        EXPECT_EQ(kind, p.kind) << p.code;
        EXPECT_EQ(size, p.size) << p.code;
    }
    iQELVar* value = nullptr;
    EXPECT_EQ(c.sound->GetParam(&value, QELCC("vpxx")), QEL_E_PARAM);
    EXPECT_EQ(c.sound->GetParam(nullptr, QEL_SOUND_PAR_CAPS), QEL_E_ARG);
    QELVarImpl<iQELVar> any(uint32_t(1));
    // The state can be read but not set, and the code is refused even though a value is supplied.
    EXPECT_EQ(c.sound->SetParam(QEL_SOUND_PAR_STATE, &any), QEL_E_PARAM);
    EXPECT_EQ(c.sound->SetParam(QEL_SOUND_PAR_FORM, nullptr), QEL_E_ARG);
    // A value too short for its record is refused, never read past.
    EXPECT_EQ(c.sound->SetParam(QEL_SOUND_PAR_FORM, &any), QEL_E_SIZE);
    QELVarImpl<iQELVar> empty;
    // A value with no data at all counts as a missing argument, unlike one that is merely too
    // short, which is a size error.
    EXPECT_EQ(c.sound->SetParam(QEL_SOUND_PAR_MODE, &empty), QEL_E_ARG);
    // An unknown action is accepted quietly, whereas an unknown parameter is an error.
    EXPECT_EQ(c.sound->DoAction(QELCC("xxxx")), 0);
    EXPECT_EQ(c.sound->GetForms(&empty), 0);

    // Null pointers everywhere.
    EXPECT_EQ(c.sound->GetCaps(nullptr), QEL_E_ARG);
    EXPECT_EQ(c.sound->GetState(nullptr), QEL_E_ARG);
    EXPECT_EQ(c.sound->GetMode(nullptr), QEL_E_ARG);
    EXPECT_EQ(c.sound->SetMode(nullptr), QEL_E_ARG);
    EXPECT_EQ(c.sound->SetForm(nullptr), QEL_E_ARG);
    EXPECT_EQ(c.sound->GetForm(nullptr), QEL_E_ARG);
    EXPECT_EQ(c.sound->GetForms(nullptr), QEL_E_ARG);
    EXPECT_EQ(c.sound->ProcessPeerEvent(QEL_SOUND_EVENT_OUTPUT, nullptr), QEL_E_ARG);
}

TEST(SoundComponent, StateModeAndMuteEvents) {
    Component c;
    ASSERT_EQ(c.created, 0);
    // Has to exist before the first Start, whose log line is looked for further down.
    session_test::LogCapture log;
    // Start twice: one player, one 'vest' [0x1]. Without a sound server the component still plays.
    EXPECT_EQ(c.sound->Start(), 0);
    EXPECT_EQ(c.sound->Start(), 0);
    ASSERT_EQ(c.Count(QEL_SOUND_EVENT_STATE), 1u);
    // Bit 0x1 means playing and bit 0x2 means muted; the two change independently.
    EXPECT_EQ(c.Of(QEL_SOUND_EVENT_STATE)[0].values.at(0).U32(), 0x1u);
    bool logged = false;
    for (const auto& line : log.Lines())
        logged |= line.text.find("no audio output") != std::string::npos;
    EXPECT_TRUE(logged) << "a missing sound server is reported";

    // Mute twice: one 'vest' with 0x3; muting does not stop playing.
    EXPECT_EQ(c.sound->Mute(1), 0);
    // Any non-zero number mutes, so 5 after 1 changes nothing and fires no event.
    EXPECT_EQ(c.sound->Mute(5), 0);
    ASSERT_EQ(c.Count(QEL_SOUND_EVENT_STATE), 2u);
    EXPECT_EQ(c.Of(QEL_SOUND_EVENT_STATE)[1].values.at(0).U32(), 0x3u);
    EXPECT_EQ(c.State(), 0x3u);

    // Mode: the same one fires nothing, another exactly one 'vecp' with it.
    _HQEL_MSOUND mode;
    mode.mode = QEL_SOUND_MODE_DEFAULT;
    EXPECT_EQ(c.sound->SetMode(&mode), 0);
    EXPECT_EQ(c.Count(QEL_SOUND_EVENT_MODE), 0u);
    mode.mode = QELCC("sqel");
    EXPECT_EQ(c.sound->SetMode(&mode), 0);
    ASSERT_EQ(c.Count(QEL_SOUND_EVENT_MODE), 1u);
    EXPECT_EQ(c.Of(QEL_SOUND_EVENT_MODE)[0].values.at(0).kind, 88u);
    EXPECT_EQ(c.Of(QEL_SOUND_EVENT_MODE)[0].values.at(0).U32(), QELCC("sqel"));

    // Stop twice: one 'vest' with the muted bit left; then the server's 'vest' starts again.
    EXPECT_EQ(c.sound->Stop(), 0);
    EXPECT_EQ(c.sound->Stop(), 0);
    ASSERT_EQ(c.Count(QEL_SOUND_EVENT_STATE), 3u);
    // Stopping clears only the playing bit: 0x3 becomes 0x2.
    EXPECT_EQ(c.Of(QEL_SOUND_EVENT_STATE)[2].values.at(0).U32(), 0x2u);
    auto* none = Values({});
    EXPECT_EQ(c.sound->ProcessPeerEvent(QEL_SOUND_EVENT_STATE, none), 0);
    // The server's event sets the playing bit again and leaves the mute alone: 0x2 becomes 0x3.
    EXPECT_EQ(c.State(), 0x3u);
    EXPECT_EQ(c.sound->ProcessPeerEvent(QEL_SOUND_EVENT_INPUT, none), 0);
    // An event code the component does not know is no error.
    EXPECT_EQ(c.sound->ProcessPeerEvent(QELCC("vexx"), none), 0);
    none->Release();
}

TEST(SoundComponent, Operations) {
    Component c;
    ASSERT_EQ(c.created, 0);
    // The rows run in order on one component, and each starts from the state the row before left.
    // The two refused mutes expect 0x2 because the first row muted, and the rows after "start"
    // expect 0x1 until "stop".
    const struct {
        const char* name;
        uint32_t code;
        // A function, so that each list is built only when its row runs and is released right
        // after; a null result stands for a call without a list.
        std::function<QELVarsImpl<iQELVars>*()> in;
        int result;
        uint32_t state; // afterwards
    } cases[] = {
        {"mute with 7", QEL_SOUND_OPER_MUTE,
         [] {
             return Values({{3, U32Bytes(7)}});
         },
         0, 0x2},
        {"mute without values", QEL_SOUND_OPER_MUTE, [] { return Values({}); }, QEL_E_ARG, 0x2},
        {"mute without a list", QEL_SOUND_OPER_MUTE, [] { return nullptr; }, QEL_E_ARG, 0x2},
        {"unmute with 0", QEL_SOUND_OPER_MUTE,
         [] {
             return Values({{3, U32Bytes(0)}});
         },
         0, 0x0},
        {"mute with an 8-byte value counts as 0", QEL_SOUND_OPER_MUTE,
         [] {
             return Values({{38, std::vector<uint8_t>(8, 1)}});
         },
         0, 0x0},
        {"start", QEL_SOUND_OPER_START, [] { return nullptr; }, 0, 0x1},
        {"form while playing", QEL_SOUND_OPER_FORM,
         [] {
             return Values({{97, std::vector<uint8_t>(24, 0)}});
         },
         0, 0x1},
        {"form too short", QEL_SOUND_OPER_FORM,
         [] {
             return Values({{3, U32Bytes(1)}});
         },
         QEL_E_SIZE, 0x1},
        {"mode", QEL_SOUND_OPER_MODE,
         [] {
             return Values({{88, U32Bytes(QELCC("sqel"))}});
         },
         0, 0x1},
        {"mode without data", QEL_SOUND_OPER_MODE,
         [] {
             return Values({{0, {}}});
         },
         QEL_E_ARG, 0x1},
        {"stop", QEL_SOUND_OPER_STOP, [] { return nullptr; }, 0, 0x0},
        {"unknown", QELCC("voxx"), [] { return nullptr; }, QEL_E_OPER, 0x0},
    };
    for (const auto& k : cases) {
        QELVarsImpl<iQELVars>* in = k.in();
        QELVarsImpl<iQELVars> out(0);
        EXPECT_EQ(c.sound->DoOper(k.code, in, &out), k.result) << k.name;
        EXPECT_EQ(c.State(), k.state) << k.name;
        // None of these operations gives anything back, whether it succeeds or fails.
        EXPECT_EQ(QELGetListCount(&out), 0u) << k.name;
        if (in) in->Release();
    }
    _HQEL_MSOUND mode;
    c.sound->GetMode(&mode);
    // The row without data came after the one that set this mode, so the refused call left the
    // mode as it was.
    EXPECT_EQ(mode.mode, QELCC("sqel"));
    _HQEL_FSOUND form;
    c.sound->GetForm(&form);
    // The row sent 24 zero bytes while playing. They replaced the default rate of 22050 at once as
    // far as GetForm shows, and the too short form after it changed nothing.
    EXPECT_EQ(form.rate, 0u) << "the form applies from the next start";
}

TEST(SoundComponent, BlocksAreConfirmedAndChecked) {
    Component c;
    ASSERT_EQ(c.created, 0);
    // A confirmation carries the block's own time plus one second, so 2.0 comes back as 3.0. It
    // needs only a readable header: a stopped component, a false byte count or a block without
    // samples still confirms, while a value too short for the header does not.
    const struct {
        const char* name;
        std::function<QELVarsImpl<iQELVars>*()> values;
        bool confirmed;
        double time; // of the confirmation
    } cases[] = {
        {"a whole block while stopped",
         [] {
             return Values({{89, Record(2.0, 16, 16)}});
         },
         true, 3.0},
        {"no values", [] { return Values({}); }, false, 0},
        {"a value without data",
         [] {
             return Values({{0, {}}});
         },
         false, 0},
        {"a 4-byte value instead of a record",
         [] {
             return Values({{3, U32Bytes(9)}});
         },
         false, 0},
        {"a byte count beyond the bytes",
         [] {
             return Values({{89, Record(4.25, 100000, 8)}});
         },
         true, 5.25},
        {"a header only",
         [] {
             return Values({{89, Record(7.0, 0, 0)}});
         },
         true, 8.0},
    };
    for (const auto& k : cases) {
        // Counted before each row, so the check demands exactly one new confirmation or none.
        const size_t before = c.Count(QEL_SOUND_EVENT_PLAYED);
        QELVarsImpl<iQELVars>* values = k.values();
        // Bad blocks are no error to the caller either; the missing confirmation is the only sign
        // in this test.
        EXPECT_EQ(c.sound->ProcessPeerEvent(QEL_SOUND_EVENT_OUTPUT, values), 0) << k.name;
        values->Release();
        const auto confirmations = c.Of(QEL_SOUND_EVENT_PLAYED);
        ASSERT_EQ(confirmations.size(), before + (k.confirmed ? 1 : 0)) << k.name;
        if (k.confirmed) {
            EXPECT_EQ(confirmations.back().values.at(0).kind, 38u) << k.name;
            EXPECT_DOUBLE_EQ(TimeOf(confirmations.back()), k.time) << k.name;
        }
    }
}

// The server sends blocks as fast as it likes: a run of bad blocks gives one log line, and the
// next run (after a good block, or of another fault) one more.
TEST(SoundComponent, BadBlocksAreLoggedOncePerRun) {
    Component c;
    session_test::LogCapture log;
    // A 4-byte value is too short for a header, and a record with 8 sample bytes that announces
    // 100000 is overlong. Any letter other than s and o gives a good block.
    const auto block = [&](char kind) {
        QELVarsImpl<iQELVars>* values = kind == 's'   ? Values({{3, U32Bytes(9)}})
                                        : kind == 'o' ? Values({{89, Record(1.0, 100000, 8)}})
                                                      : Values({{89, Record(1.0, 8, 8)}});
        c.sound->ProcessPeerEvent(QEL_SOUND_EVENT_OUTPUT, values);
        values->Release();
    };
    const auto count = [&](const char* text) {
        size_t n = 0;
        for (const auto& line : log.Lines())
            n += line.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    // A line is due whenever the fault differs from that of the block before. In "sosos" every
    // block starts a new run, giving 3 short and 2 overlong lines; in "sssgsss" the good block
    // splits the faults into two runs.
    const struct {
        std::string blocks; // g good, s shorter than its header, o fewer bytes than announced
        size_t shortLines, overlongLines;
    } cases[] = {
        {"g", 0, 0},
        {std::string(1000, 's'), 1, 0},
        {std::string(1000, 'o'), 0, 1},
        {"sssgsss", 2, 0},
        {"sosos", 3, 2},
        {"ooogggooo", 0, 2},
    };
    for (const auto& k : cases) {
        // Only the first letters, since two of the rows are a thousand long.
        SCOPED_TRACE(k.blocks.substr(0, 12));
        // Ends the run the previous row may have left open. Without it "sosos", which follows a
        // row ending in s, would log one short line fewer.
        block('g');
        // Both totals are taken after the good block, so the differences below belong to this row
        // alone.
        const size_t shortBefore = count("shorter than its header");
        const size_t overlongBefore = count("but carries");
        for (char b : k.blocks)
            block(b);
        EXPECT_EQ(count("shorter than its header") - shortBefore, k.shortLines);
        EXPECT_EQ(count("but carries") - overlongBefore, k.overlongLines);
    }
}

// The component's own class, to look into its player.
TEST(SoundComponent, BlocksReachThePlayersRingAsWholeFrames) {
    // Made with new, outside the core, and given up through Release at the end like any other
    // reference.
    auto* sound = new QELCSoundIn();
    Recorder events;
    sound->AddEvent(&events, nullptr, 0);
    ASSERT_EQ(sound->Start(), 0);
    // The player is there after Start even though no sound server answers, so the ring can be
    // looked into.
    ASSERT_NE(sound->Player(), nullptr);
    auto* values = Values({{89, Record(12.5, 4400, 4400)}});
    ASSERT_EQ(sound->ProcessPeerEvent(QEL_SOUND_EVENT_OUTPUT, values), 0);
    values->Release();
    long long start = -1, end = -1, read = -1;
    ASSERT_TRUE(sound->Player()->RingBuffer()->GetBufferStat(start, end, read));
    // The default form has 4-byte frames, so 4400 bytes are 1100 frames.
    EXPECT_EQ(end - start, 1100);
    // A partial last frame is lost, the whole ones are kept.
    values = Values({{89, Record(13.0, 4403, 4403)}});
    sound->ProcessPeerEvent(QEL_SOUND_EVENT_OUTPUT, values);
    values->Release();
    ASSERT_TRUE(sound->Player()->RingBuffer()->GetBufferStat(start, end, read));
    // 4403 bytes hold 1100 whole frames and 3 bytes over. The ring grows from 1100 to 2200, so the
    // leftover bytes neither count as a frame nor shift later ones.
    EXPECT_EQ(end - start, 2200);
    const auto calls = events.log.Calls();
    ASSERT_GE(calls.size(), 3u);
    // Entry 0 is the state event from Start, which makes entry 1 the confirmation of the first
    // block: 12.5 + 1 = 13.5.
    EXPECT_EQ(calls[1].code, QEL_SOUND_EVENT_PLAYED);
    EXPECT_DOUBLE_EQ(TimeOf(calls[1]), 13.5);

    // A form whose frames have no whole byte plays nothing and divides by nothing.
    sound->Stop();
    _HQEL_FSOUND form;
    form.formatId = QEL_SOUND_FORMAT_LPCM;
    // No channels at 16 bits gives frames of 0 bytes, so turning 64 bytes into a number of frames
    // would divide by zero.
    form.channels = 0;
    form.bits = 16;
    form.rate = 22050;
    sound->SetForm(&form);
    // The new form takes effect with this start, which is why the component was stopped before it
    // was set.
    sound->Start();
    values = Values({{89, Record(1.0, 64, 64)}});
    EXPECT_EQ(sound->ProcessPeerEvent(QEL_SOUND_EVENT_OUTPUT, values), 0);
    values->Release();
    // The block was accepted, yet no frame was counted and the running time has not moved.
    EXPECT_EQ(sound->Player()->RunningSampleTime(), 0.0);
    // The recorder is a local variable, so it is taken off while the component still exists.
    sound->RemoveEvent(&events);
    sound->Release();
}

} // namespace

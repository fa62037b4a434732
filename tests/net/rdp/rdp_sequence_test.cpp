// The connection sequence against a scripted client over a socket pair: the whole sequence, the
// cases it must tell apart, and a table of malformed packets that must end it cleanly (this
// file also runs under ASan).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <atomic>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "net/rdp/rdp_session.h"
#include "net/rdp/rdp_text.h"
#include "rdp_font_cleanup.h"
#include "rdp_pipe.h"
#include "rdp_scripted_client.h"

namespace {

using namespace std::chrono_literals;
using namespace rdptest;

uint16_t rd16(const Bytes& b, size_t at) {
    return uint16_t(b.at(at) | b.at(at + 1) << 8);
}

// Runs the sequence against the script; the session stays for the caller to look at.
int runSequence(RdpSession& session, const Script& script, int* received = nullptr) {
    rdptest::Pipe pipe;
    if (session.Init(&pipe.server, nullptr)) return -100;
    auto server = std::async(std::launch::async, [&] {
        int r = session.Run();
        pipe.server.shutdown();
        return r;
    });
    ScriptedClient client(pipe, script);
    client.run();
    pipe.closeClient();
    if (received) *received = client.received;
    if (server.wait_for(30s) != std::future_status::ready) {
        pipe.server.shutdown();
        server.wait();
        return -200;
    }
    return server.get();
}

TEST(RdpSequence, WholeSequenceWithBothMacs) {
    for (bool salted : {true, false}) {
        Script s;
        s.salted = salted;
        RdpSession session;
        rdptest::Pipe pipe;
        ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
        auto server = std::async(std::launch::async, [&] { return session.Run(); });
        ScriptedClient client(pipe, s);
        client.run();
        ASSERT_EQ(server.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(server.get(), 0) << "salted " << salted;
        EXPECT_TRUE(session.Finished());
        EXPECT_TRUE(session.CapabilitiesConfirmed());
        EXPECT_EQ(session.requestedProtocols, 3);
        EXPECT_EQ(session.userName, "tester");
        EXPECT_EQ(session.password, "pw");
        EXPECT_EQ(session.domain, "HOME");
        EXPECT_EQ(session.generalExtraFlags, 0x041D);
        EXPECT_EQ(session.desktopResizeFlag, 1);
        EXPECT_EQ(session.clipboardChannel, 1004u) << "names compare without case";
        EXPECT_EQ(session.soundChannel, 1006u);
        EXPECT_EQ(session.deviceChannel, 0u);
        // Control cooperate, control granted and the font map, after their share data headers.
        ASSERT_EQ(client.controlAnswer.size(), 37u + 8);
        EXPECT_EQ(Bytes(client.controlAnswer.end() - 8, client.controlAnswer.end()),
                  (Bytes{4, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Bytes(client.grantAnswer.end() - 8, client.grantAnswer.end()),
                  (Bytes{2, 0, 0xEA, 0x03, 0xEA, 0x03, 0, 0}));
        ASSERT_EQ(client.fontMap.size(), 37u + 8);
        EXPECT_EQ(client.fontMap[33], 40);
        EXPECT_EQ(Bytes(client.fontMap.end() - 8, client.fontMap.end()), (Bytes{0, 0, 0, 0, 3, 0, 4, 0}));

        // Complete credentials skip the form; the login screen holds the only copy of the
        // password from then on, and closing it wipes that too.
        std::thread drain([&] { pipe.read(size_t(1) << 26, 5s); });
        EXPECT_EQ(session.RunLoginWindow(), 0);
        EXPECT_TRUE(session.password.empty());
        EXPECT_STREQ(session.Password(), "pw");
        session.CloseLoginWindow();
        EXPECT_STREQ(session.Password(), "");
        pipe.server.shutdown();
        drain.join();
    }
}

// A client that stops in the sequence, or leaves the login screen without input, is ended once
// its limit has passed; input at the login screen starts the idle limit anew.
TEST(RdpSession, TimeLimitsEndStalledAndIdleClients) {
    using Clock = std::chrono::steady_clock;
    const auto limit = 1500ms;
    const Bytes request = tpkt({6, 0xE0, 0, 0, 0, 0, 0});
    struct Stall {
        const char* name;
        Bytes sent;
    } stalls[] = {{"nothing sent", {}}, {"half a header", {3, 0}}, {"connection request only", request}};
    for (const Stall& c : stalls) {
        rdptest::Pipe pipe;
        RdpSession session;
        ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
        session.SetLimits({limit, 120s});
        const auto start = Clock::now();
        auto server = std::async(std::launch::async, [&] { return session.Run(); });
        if (!c.sent.empty()) {
            ASSERT_TRUE(pipe.write(c.sent));
        }
        ASSERT_EQ(server.wait_for(30s), std::future_status::ready) << c.name << ": the client was kept";
        EXPECT_EQ(server.get(), 1) << c.name;
        EXPECT_GE(Clock::now() - start, limit - 100ms) << c.name;
    }

    for (bool typing : {false, true}) {
        Script script;
        script.password = "";
        rdptest::Pipe pipe;
        RdpSession session;
        ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
        session.SetLimits({30s, limit});
        std::atomic<bool> shown{false};
        auto server = std::async(std::launch::async, [&] {
            if (session.Run()) return -1;
            shown = true;
            return session.RunLoginWindow();
        });
        ScriptedClient client(pipe, script);
        client.run();
        // Before anything of the screen the client is given the built-in arrow: a colour
        // pointer update (share data type 27, message type 6) of 32 x 32.
        const Bytes pointer = pipe.readPacket();
        ASSERT_GT(pointer.size(), 50u);
        EXPECT_EQ(pointer[33], 27);
        EXPECT_EQ(rd16(pointer, 37), 6);
        EXPECT_EQ(rd16(pointer, 47), 32);
        // The screen's bitmaps are read and dropped, so that the server never waits to write;
        // the reads end with the connection.
        std::thread drain([&] {
            while (!pipe.read(size_t(1) << 16, 60s).empty()) {
            }
        });
        auto start = Clock::now();
        if (typing) {
            // Keys for three times the limit: the screen must still be up after each.
            auto last = start;
            while (Clock::now() - start < 3 * limit) {
                last = Clock::now();
                EXPECT_TRUE(client.sendShare(28, inputPdu({{4, 0, 0x1E, 0}, {4, 0x8000, 0x1E, 0}})));
                std::this_thread::sleep_for(limit / 4);
                if (server.wait_for(0s) != std::future_status::timeout) {
                    ADD_FAILURE() << "ended while typing";
                    break;
                }
            }
            start = last;
        }
        const bool ended = server.wait_for(30s) == std::future_status::ready;
        if (!ended) pipe.server.shutdown();
        drain.join();
        ASSERT_TRUE(ended) << "an idle login screen was kept";
        EXPECT_EQ(server.get(), 1);
        EXPECT_TRUE(shown.load());
        EXPECT_GE(Clock::now() - start, limit - 100ms);
    }
}

// Past 4096 packets the client's key is updated; both MACs must still verify, the salted one
// with a count that goes on across the update.
TEST(RdpSequence, PacketsAcrossTheKeyUpdate) {
    for (bool salted : {true, false}) {
        Script s;
        s.salted = salted;
        RdpSession session;
        rdptest::Pipe pipe;
        ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
        auto server = std::async(std::launch::async, [&] {
            if (session.Run()) return -1;
            for (int i = 0; i < 4200; ++i)
                if (session.ProcessPdu()) return i;
            return 4200;
        });
        ScriptedClient client(pipe, s);
        client.run();
        ASSERT_TRUE(client.sendSynchronizes(4200));
        ASSERT_EQ(server.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(server.get(), 4200) << "salted " << salted;
        // Client Info, Confirm Active, two controls and the font list came before.
        EXPECT_EQ(session.security().decryptTotal, 4205u);
        EXPECT_EQ(session.security().decryptCount, 4205u - 4096);
    }
}

struct DepthCase {
    const char* name;
    std::function<void(Script&)> set;
    int result;
    uint16_t depth;
};

TEST(RdpSequence, ColourDepths) {
    const DepthCase cases[] = {
        {"16", [](Script&) {}, 0, 16},
        {"15 promoted", [](Script& s) { s.highColorDepth = 15, s.supportedColorDepths = 0x0002; }, 0, 16},
        {"15 kept", [](Script& s) { s.highColorDepth = 15, s.supportedColorDepths = 0x0004; }, 0, 15},
        {"32 to 24", [](Script& s) { s.highColorDepth = 32, s.supportedColorDepths = 0x0001; }, 0, 24},
        {"12 refused", [](Script& s) { s.highColorDepth = 12; }, 1, 0},
        {"old client 0xCA03", [](Script& s) { s.omitHighColorDepth = true, s.postBeta2ColorDepth = 0xCA03; },
         0, 16},
        {"old client 0xCA01", [](Script& s) { s.omitHighColorDepth = true; }, 0, 8},
    };
    for (const DepthCase& c : cases) {
        Script s;
        c.set(s);
        RdpSession session;
        EXPECT_EQ(runSequence(session, s), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(session.colorDepth, c.depth) << c.name;
        }
    }
}

// Every case must end the sequence with 1 within the bound; none may read outside a packet.
TEST(RdpSequence, MalformedPacketsEndTheSequence) {
    // Packets the client gets before the failing one: the confirm (1) and, from the Connect
    // Response on, the response (2), the attach confirm (3) and three join confirms (6).
    struct Case {
        const char* name;
        std::function<void(Script&)> set;
        int received = 1;
    };
    const Case cases[] = {
        {"security block of 16 bytes", [](Script& s) { s.securityBlockLength = 16; }},
        // The server's only method is 40-bit; it must not answer with one the client lacks.
        {"only 128-bit offered", [](Script& s) { s.encryptionMethods = 0x2; }},
        {"no method offered", [](Script& s) { s.encryptionMethods = 0; }},
        {"33 channels", [](Script& s) { s.netCountOverride = 33; }},
        {"channel count beyond the block", [](Script& s) { s.netCountOverride = 4; }},
        {"block length beyond the data", [](Script& s) { s.blockLengthOverride = 200; }},
        {"block length below its header", [](Script& s) { s.blockLengthOverride = 2; }},
        {"core block without its fixed part", [](Script& s) { s.coreBlockCut = 30; }},
        {"join with initiator 2", [](Script& s) { s.joinInitiator = 2; }, 3},
        {"client random shorter than 64", [](Script& s) { s.clientRandomLength = 40; }, 6},
        {"client random beyond 4096", [](Script& s) { s.clientRandomLength = 5000; }, 6},
        {"PER length too long", [](Script& s) { s.perLengthDelta = 1; }, 6},
        {"PER length too short", [](Script& s) { s.perLengthDelta = -1; }, 6},
        {"MAC mismatch", [](Script& s) { s.corruptMac = true; }, 6},
        {"unencrypted client info", [](Script& s) { s.plainClientInfo = true; }, 6},
        {"user name beyond its buffer", [](Script& s) { s.cbUserName = 1023; }, 6},
        {"user name beyond the packet", [](Script& s) { s.cbUserName = 200; }, 6},
        {"client disconnects", [](Script& s) { s.disconnectInstead = true; }, 6},
        {"connect initial with trailing byte",
         [](Script& s) {
             s.mutateConnectInitial = [](Bytes b) {
                 b.push_back(0);
                 b[3] = uint8_t(b.size());
                 b[2] = uint8_t(b.size() >> 8);
                 return b;
             };
         }},
        {"connect initial cut short",
         [](Script& s) {
             s.mutateConnectInitial = [](Bytes b) {
                 b.resize(b.size() - 10);
                 b[3] = uint8_t(b.size());
                 b[2] = uint8_t(b.size() >> 8);
                 return b;
             };
         }},
        {"wrong connect initial tag",
         [](Script& s) {
             s.mutateConnectInitial = [](Bytes b) {
                 b[8] = 0x66;
                 return b;
             };
         }},
        {"domain parameters without INTEGER tag",
         [](Script& s) {
             s.mutateConnectInitial = [](Bytes b) {
                 b[23] = 0x03;
                 return b;
             };
         }},
        {"oversized BER length form",
         [](Script& s) {
             s.mutateConnectInitial = [](Bytes b) {
                 b[9] = 0x85;
                 return b;
             };
         }},
        {"fast-path byte instead of TPKT",
         [](Script& s) {
             s.mutateConnectInitial = [](Bytes b) {
                 b[0] = 0x44;
                 return b;
             };
         }},
    };
    for (const Case& c : cases) {
        Script s;
        c.set(s);
        RdpSession session;
        int received = -1;
        EXPECT_EQ(runSequence(session, s, &received), 1) << c.name;
        EXPECT_EQ(received, c.received) << c.name;
        EXPECT_FALSE(session.Finished()) << c.name;
    }
}

TEST(RdpSequence, CasesThatGoOn) {
    const std::pair<const char*, std::function<void(Script&)>> cases[] = {
        {"cookie, then a negotiation request that is not read", [](Script& s) { s.cookie = true; }},
        {"no negotiation request", [](Script& s) { s.negotiationRequest = false; }},
        {"compressed share data skipped", [](Script& s) { s.compressedShareData = true; }},
        {"methods in the French client's word",
         [](Script& s) { s.encryptionMethods = 0, s.extEncryptionMethods = 0x1B; }},
    };
    for (const auto& [name, set] : cases) {
        Script s;
        set(s);
        RdpSession session;
        EXPECT_EQ(runSequence(session, s), 0) << name;
        EXPECT_EQ(session.requestedProtocols, s.cookie || !s.negotiationRequest ? 0 : 3) << name;
    }
    // A font list without the last flag is not answered: the sequence is still waiting when the
    // client goes.
    Script s;
    s.sendFontListLast = false;
    RdpSession session;
    EXPECT_EQ(runSequence(session, s), 1);
    EXPECT_FALSE(session.Finished());
    EXPECT_TRUE(session.CapabilitiesConfirmed());
}

// What reaches the adapter's side of the session, one line per call.
struct RecordingSink : RdpInputSink {
    std::vector<std::string> calls;
    void OnKey(uint32_t key, uint32_t mask, bool down) override {
        calls.push_back(std::string(down ? "down " : "up ") + hex(key) + " " + hex(mask));
    }
    void OnMouse(uint16_t flags, uint16_t x, uint16_t y) override {
        calls.push_back("mouse " + hex(flags) + " " + std::to_string(x) + "," + std::to_string(y));
    }
    void OnRedraw(int32_t l, int32_t t, int32_t r, int32_t b) override {
        calls.push_back("redraw " + std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) +
                        " " + std::to_string(b));
    }
    void OnDisplayUpdates(bool allowed) override { calls.push_back(allowed ? "display on" : "display off"); }
    static std::string hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%02X", v);
        return b;
    }
};

// Runs the sequence, then sends the PDUs, each of share data type and body, and returns what
// the sink saw; the server handles exactly that many packets.
// Unless loggedIn is false the owner is taken to have accepted the user after the sequence.
std::vector<std::string> afterSequence(const std::vector<std::pair<uint8_t, Bytes>>& pdus,
                                       RdpSession& session, Bytes* lastAnswer = nullptr,
                                       bool loggedIn = true) {
    RecordingSink sink;
    rdptest::Pipe pipe;
    if (session.Init(&pipe.server, nullptr)) return {"init failed"};
    session.SetAdapterInput(&sink);
    auto server = std::async(std::launch::async, [&] {
        if (session.Run()) return -1;
        session.SetLoggedIn(loggedIn);
        for (size_t i = 0; i < pdus.size(); ++i)
            if (session.ProcessPdu()) {
                // The client's further sends then fail instead of waiting for a reader.
                pipe.server.shutdown();
                return int(i);
            }
        return int(pdus.size());
    });
    Script script;
    ScriptedClient client(pipe, script);
    client.run();
    for (const auto& [type, body] : pdus)
        client.sendShare(type, body);
    if (server.wait_for(30s) != std::future_status::ready) {
        pipe.server.shutdown();
        server.wait();
        return {"timed out"};
    }
    if (int r = server.get(); r != int(pdus.size())) return {"stopped at " + std::to_string(r)};
    if (lastAnswer) *lastAnswer = pipe.readPacket();
    return sink.calls;
}

TEST(RdpInput, EventsReachTheAdapter) {
    using Calls = std::vector<std::string>;
    const uint16_t kRelease = 0x8000, kExtended = 0x0100;
    struct Case {
        const char* name;
        std::vector<Event> events;
        Calls want;
    } cases[] = {
        {"shift held for one key",
         {{4, 0, 0x2A, 0}, {4, 0, 0x1E, 0}, {4, kRelease, 0x1E, 0}, {4, kRelease, 0x2A, 0}, {4, 0, 0x1E, 0}},
         {"down 10 08", "down 41 08", "up 41 08", "up 10 00", "down 41 00"}},
        {"caps lock twice leaves it off",
         {{4, 0, 0x3A, 0}, {4, kRelease, 0x3A, 0}, {4, 0, 0x3A, 0}, {4, kRelease, 0x3A, 0}, {4, 0, 0x1E, 0}},
         {"down 14 01", "up 14 01", "down 14 00", "up 14 00", "down 41 00"}},
        {"synchronize sets the locks whatever they were",
         {{4, 0, 0x3A, 0}, {0, 0, 0x4 | 0x2, 0}, {4, 0, 0x1E, 0}, {0, 0, 0x1, 0}, {4, 0, 0x1E, 0}},
         {"down 14 01", "down 41 03", "down 41 04"}},
        {"extended key and control",
         {{4, 0, 0x1D, 0}, {4, kExtended, 0x48, 0}},
         {"down 11 20", "down 26 A0"}},
        {"unicode press types, release does not",
         {{5, 0, 'A', 0}, {5, kRelease, 'A', 0}, {5, 0, 'b', 0}},
         {"down 10 08", "down 41 08", "up 41 08", "up 10 00", "down 42 00", "up 42 00"}},
        {"unicode a key cannot give, extended mouse and unknown types are dropped",
         {{5, 0, 0x4E2D, 0}, {0x8002, 1, 2, 3}, {7, 0, 0, 0}, {4, 0, 0xFF, 0}},
         {}},
        {"mouse passes unchanged", {{0x8001, 0x9000, 640, 400}}, {"mouse 9000 640,400"}},
    };
    for (const Case& c : cases) {
        RdpSession session;
        EXPECT_EQ(afterSequence({{28, inputPdu(c.events)}}, session), c.want) << c.name;
    }
    RdpSession session;
    afterSequence({{28, inputPdu({{0x8001, 0x0800, 17, 33}})}}, session);
    EXPECT_EQ(session.PointerX(), 17);
    EXPECT_EQ(session.PointerY(), 33);
}

// Before login only the login screen takes input: nothing reaches the adapter, the locks are
// still followed, and what is dropped is bounded.
TEST(RdpInput, NothingReachesTheAdapterBeforeLogin) {
    RdpSession session;
    EXPECT_EQ(afterSequence({{28, inputPdu({{0, 0, 0x4, 0}, {4, 0, 0x1E, 0}, {0x8001, 0x9000, 5, 6}})},
                             {33, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 9, 0}}},
                            session, nullptr, false),
              std::vector<std::string>{});
    EXPECT_TRUE(session.locks[RdpSession::kCapsLock]);
    EXPECT_EQ(session.DroppedBeforeLogin(), 24u);

    // 2000 events a packet: the packet that passes 1 MiB ends the connection.
    std::vector<Event> flood(2000, Event{0x8001, 0x0800, 1, 1});
    const size_t packets = RdpSession::kMaxPreLoginData / (2000 * 12) + 1;
    std::vector<std::pair<uint8_t, Bytes>> pdus(packets + 5, {28, inputPdu(flood)});
    RdpSession flooded;
    EXPECT_EQ(afterSequence(pdus, flooded, nullptr, false),
              std::vector<std::string>{"stopped at " + std::to_string(packets - 1)});
}

TEST(RdpInput, DisplayControl) {
    Bytes refresh = {2, 0, 0, 0};
    for (uint16_t v : {0, 0, 99, 49, 10, 20, 5, 30, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF})
        le16(refresh, v);
    Bytes suppress = {0, 0, 0, 0}, allow = {1, 0, 0, 0};
    for (uint16_t v : {0, 0, 1023, 767})
        le16(allow, v);
    RdpSession session;
    Bytes answer;
    // The second refresh area is inverted and asks for nothing; the last Shutdown Request is
    // denied with share data type 37.
    Bytes shutdown;
    EXPECT_EQ(afterSequence({{33, refresh}, {35, suppress}, {35, allow}, {36, shutdown}}, session, &answer),
              (std::vector<std::string>{"redraw 0 0 100 50", "display off", "display on"}));
    ASSERT_EQ(answer.size(), 37u);
    EXPECT_EQ(answer[33], 37);

    // Refresh with more areas than the packet holds: the areas read before stay handled, the
    // packet fails.
    Bytes cut = {3, 0, 0, 0};
    for (uint16_t v : {1, 2, 3, 4})
        le16(cut, v);
    RdpSession other;
    EXPECT_EQ(afterSequence({{33, cut}}, other), (std::vector<std::string>{"stopped at 0"}));
}

TEST(RdpInput, KeyTables) {
    struct Case {
        uint32_t scancode, mask, key;
    } scan[] = {{0x1E, 0, 0x41},    {0x1E, 0x08, 0x41}, {0x02, 0, 0x31}, {0x1C, 0, 0x0D}, {0x01, 0, 0x1B},
                {0x48, 0x80, 0x26}, {0x0F, 0, 0x09},    {0xFF, 0, 255},  {0x1000, 0, 255}};
    for (const Case& c : scan)
        EXPECT_EQ(RdpSession::ScancodeToKey(c.scancode, c.mask), c.key) << std::hex << c.scancode;
    struct CharCase {
        uint32_t key, mask, character;
    } chars[] = {{0x41, 0, 'a'}, {0x41, 0x08, 'A'}, {0x41, 0x01, 'A'}, {0x31, 0x08, '!'},
                 {0x31, 0, '1'}, {0xBA, 0, ';'},    {0x100, 0, 255}};
    for (const CharCase& c : chars)
        EXPECT_EQ(RdpSession::KeyToCharacter(c.key, c.mask), c.character) << std::hex << c.key;
    struct FindCase {
        uint16_t character;
        bool found;
        uint32_t key, modifiers;
    } finds[] = {{'a', true, 0x41, 0},    {'A', true, 0x41, 0x08}, {'1', true, 0x31, 0},
                 {'!', true, 0x31, 0x08}, {' ', true, 0x20, 0},    {0x4E2D, false, 255, 0}};
    for (const FindCase& f : finds) {
        uint32_t key = 7, modifiers = 7;
        EXPECT_EQ(FindKeyForChar(f.character, &key, &modifiers), f.found) << f.character;
        EXPECT_EQ(key, f.key) << f.character;
        EXPECT_EQ(modifiers, f.modifiers) << f.character;
    }
    uint32_t key;
    EXPECT_FALSE(FindKeyForChar('a', &key, nullptr));
}

// The login screen over the connection: the client types with scan codes, the server's login
// loop ends with the typed credentials; Escape ends it with a Disconnect Provider Ultimatum.
TEST(RdpLogin, TypedCredentialsAndEscape) {
    struct Case {
        const char* name;
        std::vector<Event> keys;
        int result;
        const char* user;
        const char* password;
    } cases[] = {
        // Name field gets "ab" after the Client Info's "HOME\tester"; Tab, then "Pw" with shift, Return.
        {"typed",
         {{4, 0, 0x1E, 0},
          {4, 0, 0x30, 0},
          {4, 0, 0x0F, 0},
          {4, 0, 0x2A, 0},
          {4, 0, 0x19, 0},
          {4, 0x8000, 0x2A, 0},
          {4, 0, 0x11, 0},
          {4, 0, 0x1C, 0}},
         0,
         "testerab",
         "Pw"},
        {"escape", {{4, 0, 0x01, 0}}, 1, "tester", ""},
    };
    for (const Case& c : cases) {
        rdptest::Pipe pipe;
        RdpSession session;
        ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
        auto server = std::async(std::launch::async, [&] {
            if (session.Run()) return -1;
            // The client's password is dropped so that the form shows.
            session.password.clear();
            return session.RunLoginWindow();
        });
        Script script;
        ScriptedClient client(pipe, script);
        client.run();
        // Bitmap updates of the form go on arriving while the client types; read them away.
        std::atomic<bool> stop{false};
        std::atomic<bool> ultimatum{false};
        std::thread drain([&] {
            while (!stop) {
                Bytes p = pipe.readPacket(std::chrono::milliseconds(200));
                if (p.size() == 9 && p[7] == 0x21 && p[8] == 0x80) ultimatum = true;
            }
        });
        for (const Event& e : c.keys)
            ASSERT_TRUE(client.sendShare(28, inputPdu({e})));
        ASSERT_EQ(server.wait_for(30s), std::future_status::ready) << c.name;
        EXPECT_EQ(server.get(), c.result) << c.name;
        EXPECT_STREQ(session.UserName(), c.user) << c.name;
        EXPECT_STREQ(session.Domain(), "HOME") << c.name;
        EXPECT_STREQ(session.Password(), c.password) << c.name;
        if (c.result) {
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!ultimatum && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_TRUE(ultimatum) << "the session ends with a user-requested ultimatum";
        }
        session.CloseLoginWindow();
        EXPECT_STREQ(session.Password(), "");
        stop = true;
        pipe.server.shutdown();
        drain.join();
    }
}

} // namespace

/*
 * Builds client packets as byte vectors from the inside out and plays them against the server,
 * stopping at the first failed write or missing answer. The little-endian and big-endian appenders
 * fill the bodies, and tpkt and x224data frame them. A Script steers the builders, so a wrong
 * field still travels inside otherwise normal framing. securityExchange sets up the keys, after
 * which share PDUs pass through sendShareData, sendShareControl and sendData, the last of which
 * adds the MAC and encrypts. The send methods meant for use after run() carry on with its keys and
 * packet counter, so run() has to come first.
 */
#pragma once

// A scripted RDP client for the server's tests: the whole connection sequence with standard
// security (either MAC), with fields to make each step misbehave, over a test pipe.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "net/rdp/rdp_security.h"
#include "net/rdp/rdp_text.h"
#include "rdp_pipe.h"

namespace rdptest {

using Bytes = std::vector<uint8_t>;

inline void le16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
}
inline void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline void be16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}
// The two vectors must be different objects, because inserting a vector's own range into itself is
// undefined.
inline void add(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// The big-endian length counts the four header bytes too: a body of 7 bytes gives 3, 0, 0, 11. It
// is cut to 16 bits, so a body has to stay at or below 65531 bytes for the length to be true.
inline Bytes tpkt(const Bytes& body) {
    Bytes p = {3, 0};
    be16(p, uint16_t(body.size() + 4));
    add(p, body);
    return p;
}
inline Bytes x224data(const Bytes& mcs) {
    Bytes b = {2, 0xF0, 0x80};
    add(b, mcs);
    return tpkt(b);
}

// What the scripted client sends; each field defaults to what a well-behaved client sends.
struct Script {
    bool cookie = false;
    bool negotiationRequest = true;
    uint32_t requestedProtocols = 3; // TLS and CredSSP: the server answers with standard security
    uint16_t highColorDepth = 16;
    uint16_t supportedColorDepths = 0x000F;
    bool omitHighColorDepth = false;
    uint16_t postBeta2ColorDepth = 0xCA01;
    // Must not exceed the size of the core data, 142 bytes with the high colour fields. Cutting 6
    // gives the same bytes as omitHighColorDepth.
    uint16_t coreBlockCut = 0; // bytes cut from the end of CS_CORE
    // Counts the block's own 4-byte header and the two method fields, so 12 is the smallest value
    // the builder can take; anything above that is filled with zeros.
    uint16_t securityBlockLength = 12;
    uint32_t encryptionMethods = 3, extEncryptionMethods = 0;
    std::vector<std::string> channels = {"CLIPRDR", "drdynvc", "rdpsnd"};
    // 0 means the real number of channels. Another value changes only the count, not the entries
    // that follow it.
    uint32_t netCountOverride = 0;
    uint16_t blockLengthOverride = 0; // for the CS_NET block
    uint16_t joinInitiator = 1;
    std::vector<uint16_t> joins = {1002, 1003, 2000};
    // 64 bytes of RSA result and 8 of zero padding. Below 64 no encrypted random is written and
    // the field holds only zeros.
    uint32_t clientRandomLength = 72;
    bool salted = true;
    // Added to the length in the MCS header alone; the TPKT length around it stays true.
    int perLengthDelta = 0;
    // Applies to every packet that goes through sendData, not just the client info: no MAC, no
    // encryption and no encryption flag.
    bool plainClientInfo = false;
    bool corruptMac = false;
    uint16_t cbUserName = 0; // 0: the real length
    bool sendFontListLast = true;
    bool compressedShareData = false;
    bool disconnectInstead = false;
    std::string password = "pw"; // empty: the login screen shows its form
    std::function<Bytes(Bytes)> mutateConnectInitial;
};

class ScriptedClient {
public:
    // Both arguments are kept as references, so the pipe and the script must outlive the client; a
    // temporary Script would not do.
    ScriptedClient(rdptest::Pipe& pipe, const Script& s) : m_pipe(pipe), m_s(s) {}

    // Runs the client side to the end or to the first packet that does not come.
    void run() {
        if (!send(connectionRequest()) || receive().empty()) return;
        Bytes ci = connectInitial();
        // The callback gets the finished packet with its TPKT and BER lengths already written, so
        // a change of size leaves those lengths as they were unless the callback adjusts them as
        // well.
        if (m_s.mutateConnectInitial) ci = m_s.mutateConnectInitial(ci);
        if (!send(ci)) return;
        Bytes response = receive();
        // takeServerSecurity reads the last 232 bytes; a shorter response would put its offsets
        // before the start of the buffer.
        if (response.size() < 236) return;
        takeServerSecurity(response);
        // Erect Domain has no answer in MCS, so the two requests go out together and only the
        // Attach User confirm is awaited.
        if (!send(x224data({0x04, 0x01, 0x00, 0x01, 0x00})) || !send(x224data({0x28}))) return;
        if (receive().empty()) return;
        for (uint16_t channel : m_s.joins) {
            Bytes join = {0x38};
            be16(join, m_s.joinInitiator);
            be16(join, channel);
            if (!send(x224data(join)) || receive().empty()) return;
        }
        // Has to come before the first sendData, since this call also derives the keys that
        // sendData uses.
        if (!send(securityExchange())) return;
        if (m_s.disconnectInstead) {
            send(x224data({0x21, 0x80}));
            return;
        }
        if (!sendData(0x0040, clientInfo())) return;
        if (receive().empty() || receive().empty()) return; // licence, demand active
        if (!sendShareControl(3, confirmActive()) || receive().empty()) return;
        // No answer is read for this packet. If the server did answer it, that answer would be
        // taken for controlAnswer below.
        if (m_s.compressedShareData) {
            Bytes junk = {0xFF, 0xFF, 0xFF, 0xFF};
            if (!sendShareData(20, junk, 0x20)) return;
        }
        Bytes cooperate, request, fonts;
        le16(cooperate, 4), le16(cooperate, 0), le32(cooperate, 0);
        le16(request, 1), le16(request, 0), le32(request, 0);
        if (!sendShareData(20, cooperate) || (controlAnswer = receive()).empty()) return;
        if (!sendShareData(20, request) || (grantAnswer = receive()).empty()) return;
        // The third field holds the list flags: 3 is first and last, 1 is first only. The font map
        // is awaited only after a last list, otherwise the read would run into its time limit.
        le16(fonts, 0), le16(fonts, 0), le16(fonts, m_s.sendFontListLast ? 3 : 1), le16(fonts, 0x32);
        if (!sendShareData(39, fonts)) return;
        if (m_s.sendFontListLast) fontMap = receive();
    }

    // After the sequence: n Synchronize PDUs, which the server reads and does not answer.
    bool sendSynchronizes(int n) {
        Bytes sync;
        le16(sync, 1), le16(sync, 1002);
        for (int i = 0; i < n; ++i)
            if (!sendShareData(31, sync)) return false;
        return true;
    }

    bool sendShare(uint8_t type2, const Bytes& body) { return sendShareData(type2, body); }

    // One whole message on a virtual channel (channel header with the first and last flags).
    bool sendChannel(uint16_t channel, const Bytes& pdu) {
        Bytes data;
        // The length is that of the message alone, without these eight header bytes.
        le32(data, uint32_t(pdu.size())), le32(data, 3);
        add(data, pdu);
        return sendData(0, data, channel);
    }

    // The client's part of a reactivation after the server's Demand Active: its capabilities,
    // then the finalisation up to the last font list. The server's answers are left unread.
    bool reactivate() {
        Bytes sync, cooperate, request, fonts;
        le16(sync, 1), le16(sync, 1002);
        le16(cooperate, 4), le16(cooperate, 0), le32(cooperate, 0);
        le16(request, 1), le16(request, 0), le32(request, 0);
        le16(fonts, 0), le16(fonts, 0), le16(fonts, 3), le16(fonts, 0x32);
        // The chain stops at the first write that fails. Answers left in the socket are the first
        // thing a later read on the pipe returns.
        return sendShareControl(3, confirmActive()) && sendShareData(31, sync) &&
               sendShareData(20, cooperate) && sendShareData(20, request) && sendShareData(39, fonts);
    }

    // Whole packets as they arrived, TPKT header included and not decrypted. Each stays empty when
    // the sequence ended before it, and fontMap also when the script does not send the last font
    // list.
    Bytes controlAnswer, grantAnswer, fontMap;

    // Server packets that arrived: shows how far the sequence got before it ended.
    int received = 0;

private:
    bool send(const Bytes& b) { return m_pipe.write(b); }
    // Only whole packets count; a timeout, a closed connection or a cut packet gives an empty
    // vector and leaves the counter alone.
    Bytes receive() {
        Bytes p = m_pipe.readPacket();
        if (!p.empty()) ++received;
        return p;
    }

    Bytes connectionRequest() const {
        Bytes b = {0, 0xE0, 0, 0, 0, 0, 0};
        if (m_s.cookie) {
            const char* c = "Cookie: mstshash=tester\r\n";
            b.insert(b.end(), c, c + std::strlen(c));
        }
        if (m_s.negotiationRequest) {
            add(b, {1, 0, 8, 0});
            le32(b, m_s.requestedProtocols);
        }
        // The X.224 length indicator leaves out its own byte. With the negotiation request and no
        // cookie the body is 7 + 8 = 15 bytes, so it becomes 14.
        b[0] = uint8_t(b.size() - 1);
        return tpkt(b);
    }

    Bytes clientData() const {
        Bytes core;
        le32(core, 0x00080004), le16(core, 1024), le16(core, 768), le16(core, 0xCA01), le16(core, 0xAA03);
        le32(core, 0x409), le32(core, 2600);
        Bytes name(32, 0);
        name[0] = 'q';
        add(core, name);
        le32(core, 4), le32(core, 0), le32(core, 12);
        core.insert(core.end(), 64, 0);
        le16(core, m_s.postBeta2ColorDepth), le16(core, 1), le32(core, 0);
        if (!m_s.omitHighColorDepth)
            le16(core, m_s.highColorDepth), le16(core, m_s.supportedColorDepths), le16(core, 0);
        // The cut comes before the block length is written, so the block is short but consistent:
        // a cut of 2 gives 140 bytes of data and a length of 144.
        core.resize(core.size() - m_s.coreBlockCut);
        Bytes blocks;
        le16(blocks, 0xC001), le16(blocks, uint16_t(core.size() + 4)), add(blocks, core);
        le16(blocks, 0xC002), le16(blocks, m_s.securityBlockLength), le32(blocks, m_s.encryptionMethods);
        le32(blocks, m_s.extEncryptionMethods);
        blocks.insert(blocks.end(), m_s.securityBlockLength - 12u, 0);
        Bytes net;
        le32(net, m_s.netCountOverride ? m_s.netCountOverride : uint32_t(m_s.channels.size()));
        for (const std::string& c : m_s.channels) {
            Bytes n(8, 0);
            // Names fill an 8-byte field and keep a terminating zero, so a longer name is cut to 7
            // characters.
            std::memcpy(n.data(), c.data(), c.size() < 8 ? c.size() : 7);
            add(net, n);
            le32(net, 0x80000000);
        }
        // The true length includes the 4-byte block header: three channels give 4 + 3 * 12 + 4 =
        // 44.
        le16(blocks, 0xC003),
            le16(blocks, m_s.blockLengthOverride ? m_s.blockLengthOverride : uint16_t(net.size() + 4));
        add(blocks, net);
        Bytes user(23, 0x11);
        add(user, blocks);
        return user;
    }

    Bytes connectInitial() const {
        Bytes params;
        for (uint32_t v : {34u, 2u, 0u, 1u, 0u, 1u})
            add(params, {0x02, 0x01, uint8_t(v)});
        add(params, {0x02, 0x02, 0xFF, 0xFF, 0x02, 0x01, 0x02});
        Bytes body = {0x04, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0xFF};
        // The target, minimum and maximum domain parameters are the same 25 bytes, short enough
        // for a one-byte BER length.
        for (int i = 0; i < 3; ++i) {
            add(body, {0x30, uint8_t(params.size())});
            add(body, params);
        }
        Bytes user = clientData();
        // 0x82 announces a length in two bytes, which the user data needs because it is longer
        // than 127 bytes.
        add(body, {0x04, 0x82});
        be16(body, uint16_t(user.size()));
        add(body, user);
        Bytes mcs = {0x7F, 0x65, 0x82};
        be16(mcs, uint16_t(body.size()));
        add(mcs, body);
        return x224data(mcs);
    }

    void takeServerSecurity(const Bytes& response) {
        // Counts back from the end of the packet, so the security data has to be the last block,
        // with a 184-byte certificate: 16 bytes of fields, the 32-byte random, then the
        // certificate. The block's own 4-byte header lies just before this point.
        const uint8_t* sec = response.data() + response.size() - 232;
        std::memcpy(m_serverRandom, sec + 16, 32);
        const uint8_t* cert = sec + 48;
        std::memcpy(&m_exponent, cert + 32, 4);
        std::memcpy(m_modulus, cert + 36, 64);
    }

    Bytes securityExchange() {
        // A fixed random makes every run repeatable; the first bytes are 0x5A and 0x5D.
        Bytes random(32);
        for (int i = 0; i < 32; ++i)
            random[i] = uint8_t(0x5A ^ (i * 7));
        // RDP stores these RSA numbers little-endian, hence the lebin calls. The random is raised
        // to the server's exponent without any padding scheme.
        BIGNUM* m = BN_lebin2bn(random.data(), 32, nullptr);
        BIGNUM* n = BN_lebin2bn(m_modulus, 64, nullptr);
        BIGNUM* e = BN_new();
        BN_set_word(e, m_exponent);
        BIGNUM* c = BN_new();
        BN_CTX* ctx = BN_CTX_new();
        BN_mod_exp(c, m, e, n, ctx);
        Bytes encrypted(m_s.clientRandomLength, 0);
        if (encrypted.size() >= 64) BN_bn2lebinpad(c, encrypted.data(), 64);
        BN_free(m), BN_free(n), BN_free(e), BN_free(c), BN_CTX_free(ctx);

        m_crypto.Init();
        // The method is set here and not read from the server's response, whatever methods the
        // script offers. It and both randoms must be in place before DeriveKeys, which takes no
        // arguments.
        m_crypto.method = 1;
        std::memcpy(m_crypto.clientRandom, random.data(), 32);
        std::memcpy(m_crypto.serverRandom, m_serverRandom, 32);
        m_crypto.DeriveKeys();

        Bytes sec;
        // This packet carries the length and the encrypted random behind a plain security header;
        // it skips sendData because the server cannot have the keys yet.
        le16(sec, 0x0001), le16(sec, 0), le32(sec, uint32_t(encrypted.size()));
        add(sec, encrypted);
        return sendDataPacket(1003, sec);
    }

    // Only builds the packet; the caller has to write it.
    Bytes sendDataPacket(uint16_t channel, const Bytes& payload) const {
        Bytes mcs = {0x64};
        be16(mcs, 1);
        be16(mcs, channel);
        mcs.push_back(0x70);
        // The top bit marks the two-byte form of the PER length: a payload of 10 bytes gives
        // 0x800A, and with a delta of 5 it gives 0x800F.
        be16(mcs, uint16_t((payload.size() + m_s.perLengthDelta) | 0x8000));
        add(mcs, payload);
        return x224data(mcs);
    }

    // A security header, MAC and encrypted body, as the client's settings say.
    bool sendData(uint16_t flags, Bytes data, uint16_t channel = 1003) {
        Bytes payload;
        if (m_s.plainClientInfo) {
            le32(payload, flags);
            add(payload, data);
        } else {
            uint8_t mac[8];
            // The MAC covers the plain text, so it has to be computed before the body is encrypted
            // in place.
            if (m_s.salted)
                m_crypto.SaltedMacSignature(mac, data.data(), uint32_t(data.size()), m_count);
            else
                m_crypto.MacSignature(mac, data.data(), uint32_t(data.size()));
            if (m_s.corruptMac) mac[3] ^= 1;
            // Both ends derive the same keys: the client's encrypt key is the server's decrypt key.
            m_crypto.Decrypt(data.data(), uint32_t(data.size()));
            // The salted MAC takes the number of packets encrypted before this one, so the first
            // uses 0 and the count moves on only afterwards. Packets sent plain do not count.
            ++m_count;
            // 0x0008 marks the body as encrypted and 0x0800 the MAC as salted: client info with
            // flag 0x0040 goes out as 0x0848.
            le32(payload, flags | 0x0008u | (m_s.salted ? 0x0800u : 0));
            payload.insert(payload.end(), mac, mac + 8);
            add(payload, data);
        }
        return send(sendDataPacket(channel, payload));
    }

    bool sendShareControl(uint16_t type, const Bytes& body) {
        Bytes pdu;
        // The length includes this 6-byte header, and 0x10 is the protocol version beside the
        // type, so type 3 becomes 0x13.
        le16(pdu, uint16_t(body.size() + 6)), le16(pdu, uint16_t(type | 0x10)), le16(pdu, 1002);
        add(pdu, body);
        return sendData(0, pdu);
    }

    bool sendShareData(uint8_t type2, const Bytes& body, uint8_t compressed = 0) {
        Bytes sd;
        // The length here counts the body and the last 4 of the 12 header bytes. A Synchronize
        // body of 4 bytes gives 8, while the Share Control length around it is 4 + 12 + 6 = 22.
        le32(sd, 0x103EA), sd.push_back(0), sd.push_back(1), le16(sd, uint16_t(body.size() + 4));
        sd.push_back(type2), sd.push_back(compressed), le16(sd, 0);
        add(sd, body);
        return sendShareControl(7, sd);
    }

    Bytes clientInfo() const {
        // Widens each byte with a zero high byte, which is right for ASCII text only.
        auto utf16 = [](const std::string& s) {
            Bytes b;
            for (char c : s)
                b.push_back(uint8_t(c)), b.push_back(0);
            return b;
        };
        Bytes domain = utf16("HOME"), user = utf16("tester"), password = utf16(m_s.password);
        Bytes b;
        le32(b, 0), le32(b, 0x0010 | 0x0002);
        // The lengths leave out the two-byte terminators that follow each string, so "tester"
        // counts 12. An override changes the number but not the bytes sent.
        le16(b, uint16_t(domain.size())), le16(b, m_s.cbUserName ? m_s.cbUserName : uint16_t(user.size()));
        le16(b, uint16_t(password.size())), le16(b, 0), le16(b, 0);
        for (const Bytes* s : {&domain, &user, &password})
            add(b, *s), add(b, {0, 0});
        // Two empty strings, just their terminators, matching the two zero lengths above.
        add(b, {0, 0, 0, 0});
        return b;
    }

    Bytes confirmActive() const {
        Bytes general, bitmap, sets;
        // Each capability set's length includes its type and length fields: 4 + 18 + 2 = 24 here
        // and 4 + 18 + 6 = 28 for the bitmap set. Changing the values listed means changing these
        // too.
        le16(general, 1), le16(general, 24);
        for (uint16_t v : {1, 3, 0x0200, 0, 0, 0x041D, 0, 0, 0})
            le16(general, v);
        add(general, {0, 0});
        le16(bitmap, 2), le16(bitmap, 28);
        for (uint16_t v : {16, 1, 1, 1, 1024, 768, 0, 1, 1})
            le16(bitmap, v);
        add(bitmap, {0, 0, 1, 0, 0, 0});
        add(sets, general), add(sets, bitmap);
        Bytes b;
        // 6 is the size of the source name with its zero. The next length covers the sets and the
        // 4 bytes of count and padding before them: 52 + 4 = 56.
        le32(b, 0x103EA), le16(b, 1002), le16(b, 6), le16(b, uint16_t(sets.size() + 4));
        add(b, {'M', 'S', 'T', 'S', 'C', 0});
        le16(b, 2), le16(b, 0);
        add(b, sets);
        return b;
    }

    rdptest::Pipe& m_pipe;
    const Script& m_s;
    RdpSecurity m_crypto;
    uint32_t m_count = 0;
    uint8_t m_serverRandom[32] = {};
    uint8_t m_modulus[64] = {};
    uint32_t m_exponent = 0;
};

// The body of an Input PDU: each event is its message type and three 16-bit fields.
struct Event {
    uint16_t type, a, b, c;
};
inline Bytes inputPdu(const std::vector<Event>& events) {
    Bytes b;
    le16(b, uint16_t(events.size())), le16(b, 0);
    // Each event takes 12 bytes, starting with a zero time, so two events make a body of 4 + 24 =
    // 28 bytes.
    for (const Event& e : events)
        le32(b, 0), le16(b, e.type), le16(b, e.a), le16(b, e.b), le16(b, e.c);
    return b;
}

} // namespace rdptest

// The RDP server's dispatcher after the security exchange: every client PDU is encrypted and
// signed, and the target plays the client's side with session keys made from a fixed client
// random, so that the fuzzer's plain bytes reach the parsers behind decryption and the MAC check
// (the Client Info PDU, share control and share data, the channels).
//
// The first byte picks the encryption method (bits 0-1: 40, 56, 128, 128 bits), the security
// level (bit 2: both directions) and whether the user is logged in (bit 3). Then PDUs, each a
// selector, a 16-bit little-endian length and the plain body. Selector bits 0-1 pick the channel
// (the I/O channel, the user channel, the clipboard's, the sound's), bit 2 marks a Client Info
// PDU, bit 3 the salted MAC, bit 4 spoils the MAC and bit 5 sends the body unencrypted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "fuzz/support/memory_socket.h"
#include "net/rdp/channels/rdp_channels.h"
#include "net/rdp/rdp_security.h"
#include "net/rdp/rdp_session.h"

namespace {

// The offsets of the keys in a saved security context: method, level, the randoms, then the MAC,
// encrypt, initial encrypt, decrypt and initial decrypt keys of 16 bytes each.
constexpr size_t kEncryptKeys = 8 + 32 + 64 + 16, kDecryptKeys = kEncryptKeys + 32;
constexpr uint32_t kMethods[4] = {1, 2, 3, 3};

// Making an RSA key or deriving session keys per input would dominate the run: for each
// encryption method the server's session is saved once with its keys derived from the fixed
// client random, beside the client's security context (the same keys, the directions swapped).
struct Template {
    uint8_t* state[4] = {};
    uint32_t size = 0;
    uint8_t client[4][RdpSecurity::kSavedSize];
    bool ready = false;
    Template() {
        RdpSession s;
        if (s.Init(nullptr, nullptr) != 0) return;
        RdpSecurity& server = s.security();
        for (int i = 0; i < 32; ++i)
            server.clientRandom[i] = uint8_t(0x5A ^ i);
        for (int m = 0; m < 4; ++m) {
            server.method = kMethods[m];
            if (server.DeriveKeys() != 0) return;
            size = s.SaveState(0, &state[m]);
            if (size == 0) return;
            uint8_t* saved = client[m];
            server.Save(saved);
            uint8_t keys[32];
            std::memcpy(keys, saved + kEncryptKeys, 32);
            std::memmove(saved + kEncryptKeys, saved + kDecryptKeys, 32);
            std::memcpy(saved + kDecryptKeys, keys, 32);
        }
        ready = true;
    }
};

// The client's MAC, made as a peer makes it: SHA-1 over the MAC key, 40 bytes of 0x36, the
// body's length, the body (and, salted, the count of packets sent encrypted), then MD5 over the
// MAC key, 48 bytes of 0x5C and that hash; the first 8 bytes. The digests and their contexts
// are kept for the process: a fresh pair for each PDU cost as much as the server's own check.
class ClientMac {
public:
    ClientMac()
        : m_sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr)), m_md5(EVP_MD_fetch(nullptr, "MD5", nullptr)),
          m_ctx(EVP_MD_CTX_new()) {
        if (!m_sha1 || !m_md5 || !m_ctx) std::abort();
    }
    void Sign(uint8_t out[8], const RdpSecurity& keys, const uint8_t* body, uint32_t n, bool salted,
              uint32_t count) {
        static const uint8_t pad1[40] = {0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
                                         0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
                                         0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
                                         0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36};
        static const uint8_t pad2[48] = {
            0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
            0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
            0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C};
        const uint8_t length[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        const uint8_t counted[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                                    uint8_t(count >> 24)};
        uint8_t sha[20], md5[16];
        unsigned int size = 0;
        if (!EVP_DigestInit_ex2(m_ctx, m_sha1, nullptr) ||
            !EVP_DigestUpdate(m_ctx, keys.macKey, keys.keyLength) ||
            !EVP_DigestUpdate(m_ctx, pad1, sizeof pad1) || !EVP_DigestUpdate(m_ctx, length, 4) ||
            !EVP_DigestUpdate(m_ctx, body, n) || (salted && !EVP_DigestUpdate(m_ctx, counted, 4)) ||
            !EVP_DigestFinal_ex(m_ctx, sha, &size) || !EVP_DigestInit_ex2(m_ctx, m_md5, nullptr) ||
            !EVP_DigestUpdate(m_ctx, keys.macKey, keys.keyLength) ||
            !EVP_DigestUpdate(m_ctx, pad2, sizeof pad2) || !EVP_DigestUpdate(m_ctx, sha, sizeof sha) ||
            !EVP_DigestFinal_ex(m_ctx, md5, &size))
            std::abort();
        std::memcpy(out, md5, 8);
    }

private:
    EVP_MD* m_sha1;
    EVP_MD* m_md5;
    EVP_MD_CTX* m_ctx;
};

void Put16BE(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Template base;
    static const uint16_t channelIds[4] = {1003, 1002, 1004, 1005};
    if (size < 1 || size > 60000 || !base.ready) return 0;

    MemorySocket socket;
    RdpSession session;
    if (session.RestoreState(base.state[data[0] & 3], base.size, &socket, nullptr) != 0) return 0;
    // The level names a method too: the saved one is put back after it.
    session.SetSecurityLevel((data[0] & 4) ? 2 : 1);
    session.security().method = kMethods[data[0] & 3];
    RdpSecurity client;
    if (client.Restore(base.client[data[0] & 3]) != 0) std::abort();

    session.userId = 1;
    session.userChannelId = 1002;
    session.clipboardChannel = 1004;
    session.soundChannel = 1005;
    session.SetLoggedIn((data[0] & 8) != 0);
    RdpChannels channels;
    channels.Init(&session, nullptr);
    channels.clipboard.Start();

    // One buffer for every PDU of the process: the body is copied behind the headers, signed
    // and encrypted where it lies.
    static std::vector<uint8_t> packet;
    static ClientMac signer;
    uint32_t sentEncrypted = 0;
    for (size_t at = 1; at + 3 <= size;) {
        const uint8_t selector = data[at];
        size_t n = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        n = std::min({n, size - at, size_t(0x7000)});
        const bool plain = selector & 0x20, salted = selector & 0x08;
        uint32_t flags = (plain ? 0 : 0x0008) | ((selector & 0x04) ? 0x0040 : 0) | (salted ? 0x0800 : 0);
        const size_t secured = 4 + (plain ? 0 : 8) + n;
        packet.assign({3, 0, 0, 0, 2, 0xF0, 0x80, 0x64, 0, 1});
        Put16BE(packet, channelIds[selector & 3]);
        packet.push_back(0x70);
        Put16BE(packet, uint32_t(0x8000 | secured));
        for (int i = 0; i < 4; ++i)
            packet.push_back(uint8_t(flags >> (8 * i)));
        const size_t macAt = packet.size();
        if (!plain) packet.resize(macAt + 8);
        packet.insert(packet.end(), data + at, data + at + n);
        at += n;
        if (!plain) {
            uint8_t* mac = packet.data() + macAt;
            uint8_t* body = mac + 8;
            signer.Sign(mac, client, body, uint32_t(n), salted, sentEncrypted);
            if (selector & 0x10) mac[selector % 8] ^= 0x80;
            client.Encrypt(body, uint32_t(n));
            ++sentEncrypted;
        }
        packet[2] = uint8_t(packet.size() >> 8), packet[3] = uint8_t(packet.size());
        socket.Feed(packet);
        if (session.ProcessPdu() != 0) break;
    }
    channels.Free();
    return 0;
}

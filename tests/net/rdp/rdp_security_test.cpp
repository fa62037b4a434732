/*
 * Checks the RDP security layer against a Python script that computes the same values separately,
 * and checks a session's key pair, security levels and saved state. Fixed byte patterns go to the
 * script through a shell command and to an RdpSecurity object, and the two results are compared as
 * hex strings. The parameterised suite runs the script once and shares its answers between its
 * tests. Where no script is used, a result is checked by its inverse, such as decrypting what
 * OpenSSL encrypted, or by comparing state before and after a call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "net/rdp/rdp_security.h"
#include "net/rdp/rdp_sender.h"
#include "net/rdp/rdp_session.h"
#include "net/rdp/rdp_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += digits[p[i] >> 4], s += digits[p[i] & 15];
    return s;
}
std::string hex(const Bytes& b) {
    return hex(b.data(), b.size());
}

// The sum is cut to a byte, so a pattern wraps: start 0xF0 with step 13 gives F0, FD, 0A.
Bytes pattern(size_t n, uint8_t start, uint8_t step) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(start + step * i);
    return b;
}

// The answers of the independent script for one set of inputs.
std::map<std::string, std::string> reference(const Bytes& cr, const Bytes& sr, const Bytes& data,
                                             const Bytes& signedPart, uint32_t count) {
    // Without QEL_SOURCE_DIR the script is looked up from the current directory, so the tests must
    // then run from the source root.
    const char* src = std::getenv("QEL_SOURCE_DIR");
    std::string cmd = std::string("python3 ") + (src ? src : ".") +
                      "/tests/support/rdp_security_reference.py " + hex(cr) + " " + hex(sr) + " " +
                      hex(data) + " " + hex(signedPart) + " " + std::to_string(count);
    // The map stays empty when popen fails or the script prints nothing. Callers must test for
    // that, because operator[] turns a missing name into an empty string.
    std::map<std::string, std::string> out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char line[1024];
    // A line holds a name, whitespace and a hex value. The buffer has ample room for the longest
    // value compared here, a 64-byte signature in 128 digits.
    while (std::fgets(line, sizeof line, f)) {
        std::istringstream in(line);
        std::string name, value;
        in >> name >> value;
        out[name] = value;
    }
    ::pclose(f);
    return out;
}

// The signed part has the 108 bytes that RdpPutCertificateSignedPart also produces. The count goes
// to the script and to the salted MAC.
struct Inputs {
    Bytes clientRandom = pattern(32, 0x10, 7);
    Bytes serverRandom = pattern(32, 0xF0, 13);
    Bytes data = pattern(57, 0x21, 3);
    Bytes signedPart = pattern(108, 0x05, 11);
    uint32_t count = 4100;
};

// The method and both randoms must be in place before DeriveKeys, which works from them. ASSERT_EQ
// needs a void function, and when it fails it leaves only this helper.
void setup(RdpSecurity& sec, const Inputs& in, uint32_t method) {
    sec.Init();
    sec.method = method;
    // The field has 64 bytes but the random only 32; the upper half is zero, as
    // DecryptClientRandom leaves it too.
    std::memset(sec.clientRandom, 0, 64);
    std::memcpy(sec.clientRandom, in.clientRandom.data(), 32);
    std::memcpy(sec.serverRandom, in.serverRandom.data(), 32);
    ASSERT_EQ(sec.DeriveKeys(), 0);
}

class RdpSecurityKnownAnswers : public ::testing::TestWithParam<uint32_t> {
protected:
    // GoogleTest calls this once for the suite, not once per parameter, so a single run has to
    // bring the answers for all three methods, told apart by a suffix as in mac_key_1.
    static void SetUpTestSuite() {
        Inputs in;
        answers = reference(in.clientRandom, in.serverRandom, in.data, in.signedPart, in.count);
    }
    static std::map<std::string, std::string> answers;
    Inputs in;
};
std::map<std::string, std::string> RdpSecurityKnownAnswers::answers;

TEST_P(RdpSecurityKnownAnswers, KeysRc4AndBothMacs) {
    ASSERT_FALSE(answers.empty()) << "the reference script did not run";
    const uint32_t method = GetParam();
    const std::string m = std::to_string(method);
    RdpSecurity sec;
    setup(sec, in, method);
    // Of the methods tested, only 3 has 16-byte keys. For 1 and 2 just the first 8 bytes are
    // compared.
    const uint32_t L = method == 3 ? 16 : 8;
    ASSERT_EQ(sec.keyLength, L);
    EXPECT_EQ(hex(sec.macKey, L), answers["mac_key_" + m]);
    EXPECT_EQ(hex(sec.encryptKey, L), answers["encrypt_key_" + m]);
    EXPECT_EQ(hex(sec.decryptKey, L), answers["decrypt_key_" + m]);

    uint8_t mac[8];
    sec.MacSignature(mac, in.data.data(), uint32_t(in.data.size()));
    EXPECT_EQ(hex(mac, 8), answers["mac_" + m]);
    sec.SaltedMacSignature(mac, in.data.data(), uint32_t(in.data.size()), in.count);
    EXPECT_EQ(hex(mac, 8), answers["salted_mac_" + m]);

    // Decrypt works in place, so it gets a copy. RC4 XORs a keystream onto the data, so decrypting
    // the plain pattern gives the same bytes as encrypting it with that key.
    Bytes d = in.data;
    sec.Decrypt(d.data(), uint32_t(d.size()));
    EXPECT_EQ(hex(d), answers["rc4_" + m]);
}

// 4096 packets go with the first key; the 4097th is decrypted after exactly one update, and the
// count then reads 1.
TEST_P(RdpSecurityKnownAnswers, KeyUpdateBeforeThe4097thPacket) {
    const std::string m = std::to_string(GetParam());
    RdpSecurity sec;
    setup(sec, in, GetParam());
    uint8_t b = 0;
    // One-byte packets are enough because the count goes up per call, not per byte: the 57-byte
    // packet below also adds just 1.
    for (int i = 0; i < 4096; ++i)
        sec.Decrypt(&b, 1);
    EXPECT_EQ(sec.decryptCount, 4096u);
    Bytes d = in.data;
    sec.Decrypt(d.data(), uint32_t(d.size()));
    EXPECT_EQ(hex(d), answers["updated_rc4_" + m]);
    EXPECT_EQ(sec.decryptCount, 1u);
    EXPECT_EQ(sec.decryptTotal, 4097u) << "the salted MAC's counter never resets";
}

INSTANTIATE_TEST_SUITE_P(Methods, RdpSecurityKnownAnswers, ::testing::Values(1u, 2u, 3u));

TEST(RdpSecurity, CertificateSignatureKnownAnswerAndVerifies) {
    Inputs in;
    auto answers = reference(in.clientRandom, in.serverRandom, in.data, in.signedPart, in.count);
    RdpStream part(64, 64);
    ASSERT_EQ(part.PutBytes(in.signedPart.data(), 108), 0);
    RdpSecurity sec;
    uint8_t sig[64];
    ASSERT_EQ(sec.SignCertificate(part, sig, 64), 0);
    EXPECT_EQ(hex(sig, 64), answers["signature"]);
    // What a verifying client does: signature^e mod n gives the padding block around MD5.
    uint8_t block[64];
    ASSERT_EQ(RdpSecurity::ModExp(sig, 64, kRdpSigningModulus, 64, kRdpSigningPublicExponent, 4, block, 64),
              0);
    // The number is little-endian, so the padding runs down from the end: 0x00 at 63, 0x01 at 62,
    // 0xFF from 61 to 17, a 0x00 separator at 16. Bytes 0 to 15 are the digest, which the known
    // answer above covers.
    EXPECT_EQ(block[16], 0x00);
    for (int i = 17; i < 62; ++i)
        ASSERT_EQ(block[i], 0xFF) << i;
    EXPECT_EQ(block[62], 0x01);
    EXPECT_EQ(block[63], 0x00);
}

// RC4 comes from a library context of the server's own: the process's default context, which
// the TLS code uses, does not get the legacy provider.
TEST(RdpSecurity, DefaultLibraryContextLeftAlone) {
    // Available comes first, so that whatever it loads is in place when the default context is
    // examined.
    ASSERT_TRUE(RdpSecurity::Available());
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EXPECT_EQ(rc4, nullptr);
    EVP_CIPHER_free(rc4);
}

TEST(RdpSecurity, FailuresLeaveTheContextAlone) {
    Inputs in;
    RdpSecurity sec;
    setup(sec, in, 1);
    Bytes mac(sec.macKey, sec.macKey + 16);
    // The refusal must come before any key is written: all 16 bytes of the old MAC key are
    // compared, not just the 8 that method 1 uses.
    sec.method = 4;
    EXPECT_EQ(sec.DeriveKeys(), 1);
    EXPECT_EQ(Bytes(sec.macKey, sec.macKey + 16), mac);
    uint8_t out[4] = {9, 9, 9, 9};
    // Read as little-endian, big is 2^56 and mod is 2^63 - 1, so big^1 modulo mod is still 2^56.
    // That does not fit in 4 bytes, so ModExp must fail and leave out untouched.
    uint8_t big[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t mod[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    uint8_t one[1] = {1};
    EXPECT_EQ(RdpSecurity::ModExp(big, 8, mod, 8, one, 1, out, 4), 1);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(sec.DecryptClientRandom(big, 8, kRdpSigningModulus, kRdpSigningModulus), 1)
        << "fewer than 64 bytes cannot be a client random";
}

TEST(RdpSecurity, SaveAndRestoreContinueTheStream) {
    Inputs in;
    RdpSecurity a;
    setup(a, in, 1);
    // Ten packets of 300 bytes move RC4 3000 bytes into its keystream, so a Restore that brought
    // back only the key would decrypt the next packet differently.
    Bytes d(300, 0);
    for (int i = 0; i < 10; ++i)
        a.Decrypt(d.data(), uint32_t(d.size()));
    uint8_t saved[RdpSecurity::kSavedSize];
    a.Save(saved);
    RdpSecurity b;
    ASSERT_EQ(b.Restore(saved), 0);
    Bytes x(77, 0x5A), y = x;
    a.Decrypt(x.data(), uint32_t(x.size()));
    b.Decrypt(y.data(), uint32_t(y.size()));
    EXPECT_EQ(x, y);
    // Ten packets before Save and one after it: the total travels with the saved state.
    EXPECT_EQ(b.decryptTotal, 11u);
    saved[184] = 5; // the key length field: 5 bytes is no key length
    RdpSecurity c;
    EXPECT_EQ(c.Restore(saved), 1);
}

// Each session has its own random and key, and a client random encrypted with its public key
// (with OpenSSL's big numbers, as a client would) decrypts back.
TEST(RdpSession, KeyPerSessionDecryptsTheClientRandom) {
    Bytes moduli[3], randoms[3];
    for (int k = 0; k < 3; ++k) {
        RdpSession s;
        ASSERT_EQ(s.Init(nullptr, nullptr), 0);
        EXPECT_EQ(s.publicExponent, 65537u);
        // Byte 63 is the most significant byte of the little-endian modulus.
        EXPECT_NE(s.modulus[63] & 0x80, 0) << "a 512-bit modulus";
        moduli[k].assign(s.modulus, s.modulus + 64);
        randoms[k].assign(s.security().serverRandom, s.security().serverRandom + 32);

        // 32 bytes are always below a 512-bit modulus, so the value survives encryption and
        // decryption unreduced.
        Bytes random = pattern(32, uint8_t(k * 31 + 1), 5);
        BIGNUM* m = BN_lebin2bn(random.data(), 32, nullptr);
        BIGNUM* n = BN_lebin2bn(s.modulus, 64, nullptr);
        BIGNUM* e = BN_new();
        BN_set_word(e, s.publicExponent);
        BIGNUM* c = BN_new();
        BN_CTX* ctx = BN_CTX_new();
        ASSERT_TRUE(BN_mod_exp(c, m, e, n, ctx));
        // The 64 bytes of the encrypted number are followed by 8 zero bytes, and the length passed
        // to DecryptClientRandom includes them.
        Bytes encrypted(72, 0);
        ASSERT_EQ(BN_bn2lebinpad(c, encrypted.data(), 64), 64);
        BN_free(m), BN_free(n), BN_free(e), BN_free(c), BN_CTX_free(ctx);
        ASSERT_EQ(s.security().DecryptClientRandom(encrypted.data(), 72, s.modulus, s.privateExponent), 0);
        EXPECT_EQ(Bytes(s.security().clientRandom, s.security().clientRandom + 32), random);
        for (int i = 32; i < 64; ++i)
            ASSERT_EQ(s.security().clientRandom[i], 0);

        // The certificate's signature verifies with the published key.
        RdpStream part(64, 64);
        ASSERT_EQ(RdpPutCertificateSignedPart(part, s.publicExponent, s.modulus), 0);
        ASSERT_EQ(part.Length(), 108u);
        uint8_t block[64];
        ASSERT_EQ(RdpSecurity::ModExp(s.signature, 64, kRdpSigningModulus, 64, kRdpSigningPublicExponent, 4,
                                      block, 64),
                  0);
        EXPECT_EQ(block[62], 0x01);
    }
    EXPECT_NE(moduli[0], moduli[1]);
    EXPECT_NE(moduli[1], moduli[2]);
    EXPECT_NE(randoms[0], randoms[1]);
}

TEST(RdpSession, SecurityLevelsAndSavedState) {
    RdpSession s;
    struct Case {
        int n, result;
        uint32_t method, level;
    } cases[] = {{0, 0, 0, 0}, {1, 0, 1, 1}, {2, 0, 1, 2}, {3, 0, 2, 2}, {7, 1, 1, 1}, {-1, 1, 1, 1}};
    // A refused level does not keep the previous setting: 7 comes after level 3, which left method
    // 2 and level 2, yet the result is 1 and 1.
    for (const Case& c : cases) {
        EXPECT_EQ(s.SetSecurityLevel(c.n), c.result) << c.n;
        EXPECT_EQ(s.security().method, c.method) << c.n;
        EXPECT_EQ(s.security().level, c.level) << c.n;
    }
    ASSERT_EQ(s.Init(nullptr, nullptr), 0);
    s.userId = 1;
    s.userChannelId = 1002;
    s.desktopWidth = 1280;
    s.channelCount = 2;
    std::strcpy(s.channels[1].name, "rdpsnd");
    s.soundChannel = 1005;
    uint8_t* state = nullptr;
    // The state begins after 24 bytes reserved at the front, and the returned size includes them.
    // The buffer belongs to the caller, who releases it with free.
    const uint32_t size = s.SaveState(24, &state);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(size, 24 + RdpSession::kSavedSize);
    // Saved fields are little-endian. Offset 2 holds the user channel id, and offset 4 holds
    // 0x103EA, which is 0x10000 + 1002.
    EXPECT_EQ(state[26] | state[27] << 8, 1002);
    EXPECT_EQ(state[24 + 4] | state[24 + 5] << 8 | state[24 + 6] << 16, 0x103EA);

    RdpSession t;
    EXPECT_EQ(t.RestoreState(state + 24, RdpSession::kSavedSize - 1, nullptr, nullptr), 1) << "short state";
    ASSERT_EQ(t.RestoreState(state + 24, RdpSession::kSavedSize, nullptr, nullptr), 0);
    EXPECT_EQ(t.desktopWidth, 1280);
    // The lookup ignores case, and the id follows the table position: entry 1 gives 1004 + 1.
    EXPECT_EQ(t.ChannelIdByName("RDPSND"), 1005);
    EXPECT_EQ(Bytes(t.modulus, t.modulus + 64), Bytes(s.modulus, s.modulus + 64));
    state[24 + 292] = 33; // more channels than the table holds
    RdpSession u;
    EXPECT_EQ(u.RestoreState(state + 24, RdpSession::kSavedSize, nullptr, nullptr), 1);
    std::free(state);
}

} // namespace

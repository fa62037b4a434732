/*
 * Carries out the cryptography of standard RDP security with OpenSSL's EVP and BIGNUM calls. A
 * session passes through DecryptClientRandom, then DeriveKeys, which turns both randoms into a MAC
 * key and two RC4 keys, then Encrypt, Decrypt and the MAC methods packet by packet. RC4 is a
 * running stream in each direction, so packets have to go through Encrypt and Decrypt once each
 * and in wire order. Sessions share one private library context with its fetched algorithms, while
 * keys, counters and stream positions belong to one RdpSecurity object, and Save and Restore carry
 * them over.
 */
#include "net/rdp/rdp_security.h"

#include <algorithm>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "framework/qel_session_msgs.h"
#include "net/rdp/rdp_stream.h"

// The certificate signing key published with the protocol. Clients verify proprietary
// certificates against its public half, so it is protocol data, not a secret of this server.
const uint8_t kRdpSigningModulus[64] = {
    0x3d, 0x3a, 0x5e, 0xbd, 0x72, 0x43, 0x3e, 0xc9, 0x4d, 0xbb, 0xc1, 0x1e, 0x4a, 0xba, 0x5f, 0xcb,
    0x3e, 0x88, 0x20, 0x87, 0xef, 0xf5, 0xc1, 0xe2, 0xd7, 0xb7, 0x6b, 0x9a, 0xf2, 0x52, 0x45, 0x95,
    0xce, 0x63, 0x65, 0x6b, 0x58, 0x3a, 0xfe, 0xef, 0x7c, 0xe7, 0xbf, 0xfe, 0x3d, 0xf6, 0x5c, 0x7d,
    0x6c, 0x5e, 0x06, 0x09, 0x1a, 0xf5, 0x61, 0xbb, 0x20, 0x93, 0x09, 0x5f, 0x05, 0x6d, 0xea, 0x87};
const uint8_t kRdpSigningPublicExponent[4] = {0x5b, 0x7b, 0x88, 0xc0};
static const uint8_t kSigningPrivateExponent[64] = {
    0x87, 0xa7, 0x19, 0x32, 0xda, 0x11, 0x87, 0x55, 0x58, 0x00, 0x16, 0x16, 0x25, 0x65, 0x68, 0xf8,
    0x24, 0x3e, 0xe6, 0xfa, 0xe9, 0x67, 0x49, 0x94, 0xcf, 0x92, 0xcc, 0x33, 0x99, 0xe8, 0x08, 0x60,
    0x17, 0x9a, 0x12, 0x9f, 0x24, 0xdd, 0xb1, 0x24, 0x99, 0xc7, 0x3a, 0xb8, 0x0a, 0x7b, 0x0d, 0xdd,
    0x35, 0x07, 0x79, 0x17, 0x0b, 0x51, 0x9b, 0xb3, 0xc7, 0x10, 0x01, 0x13, 0xe7, 0x3f, 0xf3, 0x5f};

namespace {

constexpr uint32_t kUpdateInterval = 4096;
// Overwrites the first three bytes of an 8-byte key under method 1, leaving 5 derived bytes, or 40
// bits. Method 2 overwrites one byte and leaves 7, or 56 bits.
const uint8_t kSalt40[3] = {0xD1, 0x26, 0x9E};

// Once a provider is loaded explicitly, OpenSSL no longer adds the default one by itself, so both
// are named: RC4 comes from legacy, MD5 and SHA-1 from default. A failed load returns early with
// the algorithm pointers still null, which Available() reports.
struct Crypto {
    OSSL_LIB_CTX* context = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_MD* sha1 = nullptr;

    Crypto() {
        context = OSSL_LIB_CTX_new();
        if (!context) return;
        if (!OSSL_PROVIDER_load(context, "default") || !OSSL_PROVIDER_load(context, "legacy")) return;
        rc4 = EVP_CIPHER_fetch(context, "RC4", nullptr);
        md5 = EVP_MD_fetch(context, "MD5", nullptr);
        sha1 = EVP_MD_fetch(context, "SHA1", nullptr);
    }
};

// Made once and kept for the life of the process: sessions on several threads share it.
const Crypto& crypto() {
    static const Crypto* instance = new Crypto();
    return *instance;
}

// Chains updates over one EVP digest. A failure at any step sticks in m_failed and turns later
// adds into no-ops, so callers chain calls without testing each one.
class Digest {
public:
    explicit Digest(const EVP_MD* md) : m_ctx(EVP_MD_CTX_new()) {
        if (!m_ctx || !md || !EVP_DigestInit_ex2(m_ctx, md, nullptr)) m_failed = true;
    }
    ~Digest() { EVP_MD_CTX_free(m_ctx); }
    Digest& add(const void* data, size_t n) {
        if (!m_failed && !EVP_DigestUpdate(m_ctx, data, n)) m_failed = true;
        return *this;
    }
    Digest& add_u32le(uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return add(b, 4);
    }
    // Writes the digest; zeros when OpenSSL failed, which no MAC compare will accept.
    void finish(uint8_t* out, size_t size) {
        unsigned int n = 0;
        if (m_failed || !EVP_DigestFinal_ex(m_ctx, out, &n)) std::memset(out, 0, size);
    }

private:
    EVP_MD_CTX* m_ctx;
    bool m_failed = false;
};

void md5(uint8_t out[16], Digest& d) {
    d.finish(out, 16);
}

uint8_t pad1[40], pad2[48];
struct PadInit {
    PadInit() {
        std::memset(pad1, 0x36, sizeof pad1);
        std::memset(pad2, 0x5C, sizeof pad2);
    }
} padInit;

BIGNUM* load_le(const uint8_t* bytes, uint32_t length) {
    return BN_lebin2bn(bytes, int(length), nullptr);
}

} // namespace

// One direction's RC4 stream. used counts the keystream bytes consumed since set_key, which lets
// Save store a position instead of the cipher's internal state.
struct RdpRc4 {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t key[16] = {};
    uint32_t keyLength = 0;
    uint64_t used = 0;

    ~RdpRc4() { EVP_CIPHER_CTX_free(ctx); }

    // length must not exceed 16, the size of key. The cipher is selected first without a key,
    // because RC4 defaults to 16 bytes and the length has to change before an 8-byte key is
    // loaded. A new key restarts the keystream, hence used = 0. Length 0, as method 0 gives,
    // returns false.
    bool set_key(const uint8_t* k, uint32_t length) {
        used = 0;
        keyLength = length;
        std::memcpy(key, k, length);
        const Crypto& c = crypto();
        if (!ctx || !c.rc4 || length == 0) return false;
        return EVP_CipherInit_ex2(ctx, c.rc4, nullptr, nullptr, 1, nullptr) &&
               EVP_CIPHER_CTX_set_key_length(ctx, int(length)) &&
               EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, 1, nullptr);
    }

    // RC4 in place. Without a working cipher the data is zeroed rather than passed on in
    // the clear, so a MAC check after it fails.
    void run(uint8_t* data, uint32_t length) {
        int out = 0;
        if (length == 0) return;
        if (!crypto().rc4 || !EVP_CipherUpdate(ctx, data, &out, data, int(length)))
            std::memset(data, 0, length);
        used += length;
    }

    // Advances the keystream by encrypting throwaway zeros: 10000 bytes go as 4096, 4096 and 1808.
    // run() adds each step to used, so after set_key the counter ends at n.
    void skip(uint64_t n) {
        uint8_t scratch[4096];
        while (n > 0) {
            uint32_t step = uint32_t(std::min<uint64_t>(n, sizeof scratch));
            std::memset(scratch, 0, step);
            run(scratch, step);
            n -= step;
        }
    }
};

bool RdpSecurity::Available() {
    return crypto().rc4 && crypto().md5 && crypto().sha1;
}

RdpSecurity::RdpSecurity() : m_decrypt(new RdpRc4()), m_encrypt(new RdpRc4()) {}

// Free writes into both cipher objects, so it has to run before they are deleted.
RdpSecurity::~RdpSecurity() {
    Free();
    delete m_decrypt;
    delete m_encrypt;
}

void RdpSecurity::Init() {
    encryptCount = decryptCount = decryptTotal = 0;
}

void RdpSecurity::Free() {
    // The keys and randoms are secrets of the session: they do not outlive it in memory.
    OPENSSL_cleanse(clientRandom, sizeof clientRandom);
    OPENSSL_cleanse(macKey, sizeof macKey);
    OPENSSL_cleanse(encryptKey, sizeof encryptKey);
    OPENSSL_cleanse(initialEncryptKey, sizeof initialEncryptKey);
    OPENSSL_cleanse(decryptKey, sizeof decryptKey);
    OPENSSL_cleanse(initialDecryptKey, sizeof initialDecryptKey);
    // Each RdpRc4 keeps a copy of its key, which would survive if just the members above were
    // wiped.
    OPENSSL_cleanse(m_decrypt->key, sizeof m_decrypt->key);
    OPENSSL_cleanse(m_encrypt->key, sizeof m_encrypt->key);
}

// Failures meet in one result so that the clean-up runs on each path; the free functions accept
// null. The input, exponent and result may be secret and are cleared on release, unlike the
// modulus.
int RdpSecurity::ModExp(const uint8_t* data, uint32_t dataLength, const uint8_t* modulus,
                        uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength,
                        uint8_t* out, uint32_t outLength) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* x = load_le(data, dataLength);
    BIGNUM* m = load_le(modulus, modulusLength);
    BIGNUM* e = load_le(exponent, exponentLength);
    BIGNUM* y = BN_new();
    int result = 1;
    if (ctx && x && m && e && y && !BN_is_zero(m) && BN_mod_exp(y, x, e, m, ctx) &&
        uint32_t(BN_num_bytes(y)) <= outLength) {
        // Little-endian, zero-padded at the high end.
        result = BN_bn2lebinpad(y, out, int(outLength)) == int(outLength) ? 0 : 1;
    }
    BN_clear_free(x);
    BN_free(m);
    BN_clear_free(e);
    BN_clear_free(y);
    BN_CTX_free(ctx);
    return result;
}

int RdpSecurity::SignCertificate(const RdpStream& signedPart, uint8_t* out, uint32_t outLength) {
    uint8_t block[64];
    Digest d(crypto().md5);
    d.add(signedPart.Data(), signedPart.Length()).finish(block, 16);
    // Padding in little-endian order: 16 digest bytes, a zero, 0xFF at 17 to 61, then 0x01 at 62.
    // With byte 63 zero, the number stays below the modulus, whose top byte is not zero.
    block[16] = 0x00;
    std::memset(block + 17, 0xFF, 45);
    block[62] = 0x01;
    block[63] = 0x00;
    // The signed number is the first 63 bytes of the block; its top byte is the 0x01 marker.
    return ModExp(block, 63, kRdpSigningModulus, 64, kSigningPrivateExponent, 64, out, outLength);
}

// Works into a local buffer, so a failed decryption leaves clientRandom as it was. The key
// derivation later reads at most its first 32 bytes.
int RdpSecurity::DecryptClientRandom(const uint8_t* encrypted, uint32_t length, const uint8_t* modulus,
                                     const uint8_t* privateExponent) {
    if (length < 64) return 1;
    uint8_t random[64];
    if (ModExp(encrypted, 64, modulus, 64, privateExponent, 64, random, 64)) return 1;
    std::memcpy(clientRandom, random, 64);
    OPENSSL_cleanse(random, sizeof random);
    return 0;
}

// MD5 over the secret and a SHA-1 of salt, secret and both randoms. strlen leaves out the
// terminator, so "BB" adds two bytes; the differing salts keep the 16-byte pieces apart.
void RdpSecurity::SaltedHash(uint8_t out[16], const uint8_t secret[48], const char* salt,
                             const uint8_t clientRandom[32], const uint8_t serverRandom[32]) {
    uint8_t sha[20];
    Digest(crypto().sha1)
        .add(salt, std::strlen(salt))
        .add(secret, 48)
        .add(clientRandom, 32)
        .add(serverRandom, 32)
        .finish(sha, 20);
    Digest m(crypto().md5);
    m.add(secret, 48).add(sha, 20);
    md5(out, m);
}

void RdpSecurity::FinalHash(uint8_t out[16], const uint8_t key[16]) const {
    Digest m(crypto().md5);
    m.add(key, 16).add(clientRandom, 32).add(serverRandom, 32);
    md5(out, m);
}

// Needs method and both randoms set beforehand; a method above 3 changes nothing. 24 bytes of each
// random form the pre-master secret, three salted hashes make the master secret from it, and three
// more the key block.
int RdpSecurity::DeriveKeys() {
    if (method > 3) return 1;
    uint8_t preMaster[48], master[48], blob[48];
    std::memcpy(preMaster, clientRandom, 24);
    std::memcpy(preMaster + 24, serverRandom, 24);
    SaltedHash(master, preMaster, "A", clientRandom, serverRandom);
    SaltedHash(master + 16, preMaster, "BB", clientRandom, serverRandom);
    SaltedHash(master + 32, preMaster, "CCC", clientRandom, serverRandom);
    SaltedHash(blob, master, "X", clientRandom, serverRandom);
    SaltedHash(blob + 16, master, "YY", clientRandom, serverRandom);
    SaltedHash(blob + 32, master, "ZZZ", clientRandom, serverRandom);

    uint8_t mac[16], enc[16], dec[16];
    std::memcpy(mac, blob, 16);
    // The second 16 bytes of the block lead to the key the server encrypts with, the third to the
    // one it decrypts with. The client uses the pair the other way round, so swapping them garbles
    // both directions.
    FinalHash(dec, blob + 32);
    FinalHash(enc, blob + 16);
    switch (method) {
    case 0:
        keyLength = 0;
        break;
    case 1:
        keyLength = 8;
        for (uint8_t* k : {mac, enc, dec})
            std::memcpy(k, kSalt40, 3);
        break;
    case 2:
        keyLength = 8;
        for (uint8_t* k : {mac, enc, dec})
            k[0] = 0xD1;
        break;
    default:
        keyLength = 16;
        break;
    }
    std::memset(macKey, 0, 16);
    std::memset(encryptKey, 0, 16);
    std::memset(decryptKey, 0, 16);
    std::memcpy(macKey, mac, keyLength);
    std::memcpy(encryptKey, enc, keyLength);
    std::memcpy(decryptKey, dec, keyLength);
    // UpdateKey mixes the initial keys into each new key, so they are kept apart from the current
    // ones it overwrites.
    std::memcpy(initialEncryptKey, encryptKey, 16);
    std::memcpy(initialDecryptKey, decryptKey, 16);
    m_decrypt->set_key(decryptKey, keyLength);
    m_encrypt->set_key(encryptKey, keyLength);
    encryptCount = decryptCount = decryptTotal = 0;
    for (uint8_t* k : {mac, enc, dec})
        OPENSSL_cleanse(k, 16);
    OPENSSL_cleanse(preMaster, sizeof preMaster);
    OPENSSL_cleanse(master, sizeof master);
    OPENSSL_cleanse(blob, sizeof blob);
    return 0;
}

// SHA-1 over initial key, pad1 and current key, then MD5 over initial key, pad2 and that hash,
// give the new key, whose first L bytes are then encrypted with RC4 under themselves. The fixed
// salt bytes go in after that step, which would otherwise scramble them. Re-keying state also sets
// its used count to 0.
void RdpSecurity::UpdateKey(RdpRc4& state, uint8_t* currentKey, const uint8_t* initialKey) {
    uint32_t L = keyLength;
    uint8_t sha[20], fresh[16];
    Digest(crypto().sha1).add(initialKey, L).add(pad1, 40).add(currentKey, L).finish(sha, 20);
    Digest m(crypto().md5);
    m.add(initialKey, L).add(pad2, 48).add(sha, 20);
    md5(fresh, m);
    RdpRc4 once;
    once.set_key(fresh, L);
    once.run(fresh, L);
    if (method == 1)
        std::memcpy(fresh, kSalt40, 3);
    else if (method == 2)
        fresh[0] = 0xD1;
    std::memcpy(currentKey, fresh, 16);
    state.set_key(currentKey, L);
    OPENSSL_cleanse(fresh, sizeof fresh);
    OPENSSL_cleanse(once.key, sizeof once.key);
}

// The count is tested before the packet is processed: packets 1 to 4096 use the first key, and
// packet 4097 finds the count at 4096, changes the key and leaves the count at 1.
void RdpSecurity::Encrypt(uint8_t* data, uint32_t length) {
    if (encryptCount == kUpdateInterval) {
        UpdateKey(*m_encrypt, encryptKey, initialEncryptKey);
        encryptCount = 0;
    }
    m_encrypt->run(data, length);
    ++encryptCount;
}

void RdpSecurity::Decrypt(uint8_t* data, uint32_t length) {
    if (decryptCount == kUpdateInterval) {
        UpdateKey(*m_decrypt, decryptKey, initialDecryptKey);
        decryptCount = 0;
    }
    m_decrypt->run(data, length);
    ++decryptCount;
    ++decryptTotal;
}

void RdpSecurity::MacSignature(uint8_t out[8], const uint8_t* data, uint32_t length) const {
    uint8_t sha[20], digest[16];
    Digest(crypto().sha1)
        .add(macKey, keyLength)
        .add(pad1, 40)
        .add_u32le(length)
        .add(data, length)
        .finish(sha, 20);
    Digest m(crypto().md5);
    m.add(macKey, keyLength).add(pad2, 48).add(sha, 20);
    md5(digest, m);
    std::memcpy(out, digest, 8);
}

// Differs from MacSignature by the packet count, hashed last in the SHA-1 step. The caller
// supplies the count; nothing here advances one.
void RdpSecurity::SaltedMacSignature(uint8_t out[8], const uint8_t* data, uint32_t length,
                                     uint32_t count) const {
    uint8_t sha[20], digest[16];
    Digest(crypto().sha1)
        .add(macKey, keyLength)
        .add(pad1, 40)
        .add_u32le(length)
        .add(data, length)
        .add_u32le(count)
        .finish(sha, 20);
    Digest m(crypto().md5);
    m.add(macKey, keyLength).add(pad2, 48).add(sha, 20);
    md5(digest, m);
    std::memcpy(out, digest, 8);
}

namespace {

// 8 bytes of stream position, low word first, then 1024 bytes that Save leaves at zero.
constexpr uint32_t kRc4Slot = 1032;

} // namespace

// Adds up to 8 + 96 + 80 + 4 + 2 * 1032 + 12 = 2264 bytes. The order, with the decrypt slot ahead
// of the encrypt slot, must match Restore.
void RdpSecurity::Save(uint8_t out[kSavedSize]) const {
    std::memset(out, 0, kSavedSize);
    uint8_t* p = out;
    qel_wire::PutU32(p, method), p += 4;
    qel_wire::PutU32(p, level), p += 4;
    std::memcpy(p, serverRandom, 32), p += 32;
    std::memcpy(p, clientRandom, 64), p += 64;
    for (const uint8_t* k : {macKey, encryptKey, initialEncryptKey, decryptKey, initialDecryptKey})
        std::memcpy(p, k, 16), p += 16;
    qel_wire::PutU32(p, keyLength), p += 4;
    for (const RdpRc4* s : {m_decrypt, m_encrypt}) {
        qel_wire::PutU32(p, uint32_t(s->used));
        qel_wire::PutU32(p + 4, uint32_t(s->used >> 32));
        p += kRc4Slot;
    }
    qel_wire::PutU32(p, encryptCount), p += 4;
    qel_wire::PutU32(p, decryptCount), p += 4;
    qel_wire::PutU32(p, decryptTotal), p += 4;
}

int RdpSecurity::Restore(const uint8_t in[kSavedSize]) {
    const uint8_t* p = in;
    const uint32_t m = qel_wire::GetU32(p), l = qel_wire::GetU32(p + 4);
    p += 8;
    const uint8_t* randoms = p;
    p += 32 + 64;
    const uint8_t* keys = p;
    p += 5 * 16;
    const uint32_t kl = qel_wire::GetU32(p);
    p += 4;
    if (m > 3 || l > 3 || (kl != 0 && kl != 8 && kl != 16)) return 1;
    uint64_t used[2];
    for (auto& u : used) {
        u = qel_wire::GetU32(p) | uint64_t(qel_wire::GetU32(p + 4)) << 32;
        p += kRc4Slot;
    }
    method = m;
    level = l;
    std::memcpy(serverRandom, randoms, 32);
    std::memcpy(clientRandom, randoms + 32, 64);
    uint8_t* dst[5] = {macKey, encryptKey, initialEncryptKey, decryptKey, initialDecryptKey};
    for (int i = 0; i < 5; ++i)
        std::memcpy(dst[i], keys + 16 * i, 16);
    keyLength = kl;
    encryptCount = qel_wire::GetU32(p);
    decryptCount = qel_wire::GetU32(p + 4);
    decryptTotal = qel_wire::GetU32(p + 8);
    // RC4 cannot jump to a position, so each cipher is keyed anew and run forward over the bytes
    // already used. The current keys are loaded, not the initial ones, because used counts from
    // the last key change.
    if (keyLength) {
        m_decrypt->set_key(decryptKey, keyLength);
        m_decrypt->skip(used[0]);
        m_encrypt->set_key(encryptKey, keyLength);
        m_encrypt->skip(used[1]);
    }
    return 0;
}

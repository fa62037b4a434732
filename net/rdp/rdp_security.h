#pragma once

#include <cstddef>
#include <cstdint>

class RdpStream;
struct RdpRc4;

// Standard RDP security of one session: certificate signing, client random decryption, key
// derivation, RC4 with key updates, and the MAC signatures. Numbers handed in and out are
// little-endian byte strings, as they stand on the wire.
//
// RC4 comes from OpenSSL's legacy provider, loaded into a library context of this module's own,
// so that the process's default context keeps whatever the rest of the program configured.
class RdpSecurity {
public:
    // Saved form of the context: the fields in declaration order, then for each RC4 direction the
    // number of keystream bytes used since its key was last set (a restore re-keys and skips
    // them), then the counts. The last 4 bytes, beyond the classic 2260, hold the salted-MAC
    // counter.
    static constexpr uint32_t kSavedSize = 2264;

    RdpSecurity();
    ~RdpSecurity();
    RdpSecurity(const RdpSecurity&) = delete;
    RdpSecurity& operator=(const RdpSecurity&) = delete;

    void Init();
    void Free();

    // The 64-byte signature of a proprietary certificate's signed part.
    int SignCertificate(const RdpStream& signedPart, uint8_t* out, uint32_t outLength);
    // out = data^exponent mod modulus, zero-padded at the high end; 1 when it does not fit.
    static int ModExp(const uint8_t* data, uint32_t dataLength, const uint8_t* modulus,
                      uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength, uint8_t* out,
                      uint32_t outLength);
    // Decrypts the first 64 bytes of encrypted into the client random; 1 when fewer are given.
    int DecryptClientRandom(const uint8_t* encrypted, uint32_t length, const uint8_t* modulus,
                            const uint8_t* privateExponent);
    int DeriveKeys();
    static void SaltedHash(uint8_t out[16], const uint8_t secret[48], const char* salt,
                           const uint8_t clientRandom[32], const uint8_t serverRandom[32]);
    void FinalHash(uint8_t out[16], const uint8_t key[16]) const;
    // The classic MAC; with salted, the MAC that also covers count.
    void MacSignature(uint8_t out[8], const uint8_t* data, uint32_t length) const;
    void SaltedMacSignature(uint8_t out[8], const uint8_t* data, uint32_t length, uint32_t count) const;
    void Encrypt(uint8_t* data, uint32_t length);
    void Decrypt(uint8_t* data, uint32_t length);

    void Save(uint8_t out[kSavedSize]) const;
    // 1 when the saved fields are out of range (method, key length); the context is then unchanged.
    int Restore(const uint8_t in[kSavedSize]);

    // True once the legacy provider gave an RC4 cipher.
    static bool Available();

    uint32_t method = 0;
    uint32_t level = 0;
    uint8_t serverRandom[32] = {};
    uint8_t clientRandom[64] = {};
    uint8_t macKey[16] = {};
    uint8_t encryptKey[16] = {};
    uint8_t initialEncryptKey[16] = {};
    uint8_t decryptKey[16] = {};
    uint8_t initialDecryptKey[16] = {};
    uint32_t keyLength = 0;
    uint32_t encryptCount = 0;
    uint32_t decryptCount = 0;
    // Packets decrypted since the keys were derived; never reset by a key update. The salted MAC
    // of each client packet covers it.
    uint32_t decryptTotal = 0;

private:
    void UpdateKey(RdpRc4& state, uint8_t* currentKey, const uint8_t* initialKey);

    RdpRc4* m_decrypt;
    RdpRc4* m_encrypt;
};

// The public half of the key that signs proprietary certificates, for verifying a signature.
extern const uint8_t kRdpSigningModulus[64];
extern const uint8_t kRdpSigningPublicExponent[4];

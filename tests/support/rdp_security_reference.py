#!/usr/bin/env python3
"""Known answers for standard RDP security, computed from the formulas alone.

Usage: rdp_security_reference.py CLIENT_RANDOM SERVER_RANDOM DATA SIGNED_PART COUNT
(hex arguments; the randoms are 32 bytes). Prints "name hex" lines. Standard library only, and
nothing shared with the C++ code under test: RC4 and the big-number arithmetic are written out here.
"""
import hashlib
import sys

PAD1 = b"\x36" * 40
PAD2 = b"\x5c" * 48

# The published certificate signing key, as little-endian numbers.
SIGN_N = bytes.fromhex(
    "3d3a5ebd72433ec94dbbc11e4aba5fcb3e882087eff5c1e2d7b76b9af2524595"
    "ce63656b583afeef7ce7bffe3df65c7d6c5e06091af561bb2093095f056dea87")
SIGN_D = bytes.fromhex(
    "87a71932da11875558001616256568f8243ee6fae9674994cf92cc3399e80860"
    "179a129f24ddb12499c73ab80a7b0ddd350779170b519bb3c7100113e73ff35f")


def md5(*parts):
    return hashlib.md5(b"".join(parts)).digest()


def sha1(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def salted_hash(secret, salt, cr, sr):
    return md5(secret, sha1(salt, secret, cr, sr))


def keys(cr, sr, method):
    pre = cr[:24] + sr[:24]
    master = b"".join(salted_hash(pre, s, cr, sr) for s in (b"A", b"BB", b"CCC"))
    blob = b"".join(salted_hash(master, s, cr, sr) for s in (b"X", b"YY", b"ZZZ"))
    mac = blob[:16]
    dec = md5(blob[32:48], cr, sr)  # the client's encrypt key
    enc = md5(blob[16:32], cr, sr)
    if method == 1:
        return [b"\xd1\x26\x9e" + k[3:8] for k in (mac, enc, dec)]
    if method == 2:
        return [b"\xd1" + k[1:8] for k in (mac, enc, dec)]
    return [mac, enc, dec]


def update(initial, current, method):
    n = len(initial)
    fresh = md5(initial, PAD2, sha1(initial, PAD1, current))[:n]
    fresh = rc4(fresh, fresh)
    if method == 1:
        fresh = b"\xd1\x26\x9e" + fresh[3:]
    elif method == 2:
        fresh = b"\xd1" + fresh[1:]
    return fresh


def mac(key, data, count=None):
    inner = [key, PAD1, len(data).to_bytes(4, "little"), data]
    if count is not None:
        inner.append(count.to_bytes(4, "little"))
    return md5(key, PAD2, sha1(*inner))[:8]


def sign(signed_part):
    block = md5(signed_part) + b"\x00" + b"\xff" * 45 + b"\x01\x00"
    m = int.from_bytes(block[:63], "little")
    n = int.from_bytes(SIGN_N, "little")
    d = int.from_bytes(SIGN_D, "little")
    return pow(m, d, n).to_bytes(64, "little")


def main():
    cr, sr, data, signed = (bytes.fromhex(a) for a in sys.argv[1:5])
    count = int(sys.argv[5])
    for method in (1, 2, 3):
        mk, ek, dk = keys(cr, sr, method)
        print(f"mac_key_{method} {mk.hex()}")
        print(f"encrypt_key_{method} {ek.hex()}")
        print(f"decrypt_key_{method} {dk.hex()}")
        print(f"rc4_{method} {rc4(dk, data).hex()}")
        print(f"mac_{method} {mac(mk, data).hex()}")
        print(f"salted_mac_{method} {mac(mk, data, count).hex()}")
        # The first packet after 4096 with the current key: one update of the decrypt key.
        print(f"updated_rc4_{method} {rc4(update(dk, dk, method), data).hex()}")
    print(f"signature {sign(signed).hex()}")


if __name__ == "__main__":
    main()

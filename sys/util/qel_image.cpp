#include "sys/util/qel_image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "sys/util/qel_simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The colour tables: 32-bit products of an index (or the index less its bias) and a fixed-point
// BT.601 coefficient scaled by 65536.
struct ColourTables {
    int32_t y_from_luma[256];
    int32_t r_from_v[256];
    int32_t b_from_u[256];
    int32_t g_from_u[256];
    int32_t g_from_v[256];
    int32_t y_from_r[256], y_from_g[256], y_from_b[256];
    int32_t u_from_r[256], u_from_g[256], u_from_b[256];
    int32_t v_from_r[256], v_from_g[256], v_from_b[256];
    // 384 zeros, 0 to 255, 384 x 255: a value v in -384..639 becomes a byte at clamp[v + 384].
    uint8_t clamp[1024];
};

ColourTables g_tables;
std::atomic<bool> g_force_portable{false};
std::once_flag g_tables_once;

const ColourTables& Tables() {
    BuildColourTables();
    return g_tables;
}

inline uint8_t Clamp(int32_t v) {
    return g_tables.clamp[v + 384];
}

// Pixels are read and written as unaligned 32-bit words; on this little-endian target byte 0
// of a pixel is the low byte of its word.
typedef uint32_t u32_unaligned __attribute__((aligned(1), may_alias));

inline uint32_t SwapRedBlue(uint32_t p) {
    return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
}

QEL_SIMD_CLONES void SwapRowRedBlue(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const u32_unaligned* s = reinterpret_cast<const u32_unaligned*>(src);
    u32_unaligned* d = reinterpret_cast<u32_unaligned*>(dst);
    for (size_t i = 0; i < pixels; ++i)
        d[i] = SwapRedBlue(s[i]);
}

// Exchanges the pixels of two distinct rows, exchanging red and blue as well when asked: an
// in-place flip (and swap) in one pass over the image.
QEL_SIMD_CLONES void ExchangeRows(uint8_t* __restrict first, uint8_t* __restrict second, size_t pixels,
                                  bool swap) {
    u32_unaligned* a = reinterpret_cast<u32_unaligned*>(first);
    u32_unaligned* b = reinterpret_cast<u32_unaligned*>(second);
    if (swap) {
        for (size_t i = 0; i < pixels; ++i) {
            const uint32_t p = a[i], q = b[i];
            a[i] = SwapRedBlue(q);
            b[i] = SwapRedBlue(p);
        }
    } else {
        for (size_t i = 0; i < pixels; ++i) {
            const uint32_t p = a[i];
            a[i] = b[i];
            b[i] = p;
        }
    }
}

bool GoodImage(const QELImageDesc* d) {
    return d && d->pixels && d->bits == 32 && ImageByteSize(uint32_t(d->width), d->height, 32) != 0;
}

bool GoodPlanar(const QELPlanarDesc* p) {
    return p && p->data && (p->layout == 0 || p->layout == 1) &&
           ImageByteSize(uint32_t(p->width), p->height, 32) != 0;
}

// Memory row of image row y (rows are counted from the bottom).
inline size_t MemoryRow(const QELImageDesc* d, int32_t y) {
    return (d->layout & 1) ? size_t(d->height - 1 - y) : size_t(y);
}

inline bool IsBGRA(uint16_t layout) {
    return (layout & 2) != 0;
}

// One plane found inside a planar buffer, its rows checked to lie within the buffer.
struct Plane {
    const uint8_t* header = nullptr;
    const uint8_t* rows = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    size_t stride = 0;
    uint8_t offset = 0;
    uint8_t bits = 0;
    bool constant() const { return bits == 0 || bits > 8; }
};

// Walks the planes of a planar image, calling fn until it returns false. A plane whose header or
// rows run past the buffer ends the walk: it and everything after it count as absent. Returns
// the offset of the end header, or kNoEnd when the walk did not reach one.
constexpr size_t kNoEnd = ~size_t(0);

template <typename Fn> size_t WalkPlanes(const QELPlanarDesc* p, Fn&& fn) {
    size_t pos = 0;
    while (p->size >= 4 && pos <= p->size - 4) {
        const uint8_t* h = p->data + pos;
        if (h[0] == kQELPlaneEnd) return pos;
        Plane pl;
        pl.header = h;
        pl.offset = h[1];
        pl.bits = h[2];
        pl.width = PlaneWidth(p->width, p->layout, h[0]);
        pl.height = PlaneHeight(p->height, p->layout, h[0]);
        pl.stride = PlaneStride(pl.width, pl.bits);
        const uint64_t body = uint64_t(pl.stride) * uint64_t(pl.height);
        if (body > p->size - pos - 4) return kNoEnd;
        pl.rows = h + 4;
        if (!fn(pl)) return kNoEnd;
        pos += 4 + size_t(body);
    }
    return kNoEnd;
}

bool FindPlaneInfo(const QELPlanarDesc* p, uint8_t id, Plane* out) {
    bool found = false;
    WalkPlanes(p, [&](const Plane& pl) {
        if (pl.header[0] != id) return true;
        *out = pl;
        found = true;
        return false;
    });
    return found;
}

const uint8_t* UnpackRow(const uint8_t* src, int32_t width, uint8_t bits, uint8_t offset, uint8_t* scratch);

void PrepareConstant(const Plane& pl, uint8_t* scratch) {
    if (pl.constant()) std::memset(scratch, pl.offset, size_t(pl.width));
}

// Sample row `row` of a plane as bytes. Unpacked 8-bit planes are read in place; the others are
// expanded into `scratch`, which has room for the plane's width. A constant plane's scratch is
// filled once by PrepareConstant.
const uint8_t* PlaneRow(const Plane& pl, int32_t row, uint8_t* scratch) {
    if (pl.constant()) return scratch;
    const uint8_t* src = pl.rows + size_t(row) * pl.stride;
    if (pl.bits == 8) {
        if (pl.offset == 0) return src;
        for (int32_t k = 0; k < pl.width; ++k)
            scratch[k] = uint8_t(src[k] + pl.offset);
        return scratch;
    }
    return UnpackRow(src, pl.width, pl.bits, pl.offset, scratch);
}

// Fields of `bits` bits, least significant first, possibly crossing bytes. Eight fields take
// exactly `bits` bytes, so whole groups are read as one word; the accumulator handles the rest.
// Only the bytes the fields need are read, which lie within the row's stride.
template <int kBits>
void UnpackGroups(const uint8_t* src, int32_t groups, size_t row_bytes, uint8_t offset, uint8_t* out) {
    constexpr uint64_t mask = (1u << kBits) - 1;
    for (int32_t g = 0; g < groups; ++g) {
        // A full 8-byte load where the row has the bytes, so that the load is one instruction.
        uint64_t word = 0;
        const size_t at = size_t(g) * kBits;
        if (at + 8 <= row_bytes)
            std::memcpy(&word, src + at, 8);
        else
            std::memcpy(&word, src + at, kBits);
        for (int j = 0; j < 8; ++j)
            out[size_t(g) * 8 + j] = uint8_t(((word >> (j * kBits)) & mask) + offset);
    }
}

#if defined(__x86_64__)
// With BMI2 one bit deposit spreads eight fields into the low bits of eight bytes. Fields of at
// most 7 bits leave each byte's top bit clear, so adding the offset byte by byte cannot carry.
template <int kBits>
__attribute__((target("bmi2"))) void UnpackGroupsBmi2(const uint8_t* src, int32_t groups, size_t row_bytes,
                                                      uint8_t offset, uint8_t* out) {
    constexpr uint64_t lanes = 0x0101010101010101ull * ((1u << kBits) - 1);
    const uint64_t low = 0x0101010101010101ull * (offset & 0x7F);
    const uint64_t high = 0x0101010101010101ull * (offset & 0x80);
    for (int32_t g = 0; g < groups; ++g) {
        uint64_t word = 0;
        const size_t at = size_t(g) * kBits;
        if (at + 8 <= row_bytes)
            std::memcpy(&word, src + at, 8);
        else
            std::memcpy(&word, src + at, kBits);
        const uint64_t bytes = (_pdep_u64(word, lanes) + low) ^ high;
        std::memcpy(out + size_t(g) * 8, &bytes, 8);
    }
}

bool HaveBmi2() {
    static const bool have = __builtin_cpu_supports("bmi2");
    return have;
}

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

template <int kBits> struct UnpackTables {
    alignas(32) int8_t pick[32];
    alignas(32) int16_t scale[16];
    constexpr UnpackTables() : pick(), scale() {
        for (int j = 0; j < 16; ++j) {
            const int bit = j * kBits;
            pick[2 * j] = int8_t(bit / 8), pick[2 * j + 1] = int8_t(bit / 8 + 1);
            scale[j] = int16_t(1 << (8 - bit % 8));
        }
    }
};

// Sixteen fields from the 16 bytes at p into 16-bit lanes 0-7 | 8-15.
__attribute__((target("avx2"))) inline __m256i UnpackFields16(const uint8_t* p, __m256i order, __m256i mul,
                                                              __m256i mask) {
    const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_and_si256(_mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, order), mul), 8),
                            mask);
}

// Thirty-two fields a step, sixteen from each of two 16-byte loads: the two bytes that hold field
// j go to 16-bit lane j, a multiply by 2^(8 - s) and a shift by 8 bring bits s to s + 7 of the
// pair (s the field's first bit within its first byte) to the low byte. The offset is added to
// the packed bytes, wrapping as the portable loop's byte arithmetic does. Every load lies within
// the row; returns the groups of eight fields done.
template <int kBits>
__attribute__((target("avx2"))) int32_t UnpackGroupsAvx2(const uint8_t* src, int32_t groups, size_t row_bytes,
                                                         uint8_t offset, uint8_t* out) {
    static constexpr UnpackTables<kBits> t;
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.pick));
    const __m256i mul = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.scale));
    const __m256i mask = _mm256_set1_epi16((1 << kBits) - 1);
    const __m256i add = _mm256_set1_epi8(char(offset));
    int32_t g = 0;
    for (; g + 4 <= groups && size_t(g) * kBits + 2 * kBits + 16 <= row_bytes; g += 4) {
        const uint8_t* p = src + size_t(g) * kBits;
        // Fields 0-7 | 8-15 and 16-23 | 24-31: the pack interleaves them by eights.
        const __m256i packed =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(UnpackFields16(p, order, mul, mask),
                                                         UnpackFields16(p + 2 * kBits, order, mul, mask)),
                                     0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(g) * 8), _mm256_add_epi8(packed, add));
    }
    return g;
}
#endif

template <int kBits>
void UnpackGroupsBest(const uint8_t* src, int32_t groups, size_t row_bytes, uint8_t offset, uint8_t* out) {
#if defined(__x86_64__)
    if (!g_force_portable.load(std::memory_order_relaxed)) {
        int32_t done = 0;
        if (HaveAvx2()) done = UnpackGroupsAvx2<kBits>(src, groups, row_bytes, offset, out);
        src += size_t(done) * kBits, row_bytes -= size_t(done) * kBits, out += size_t(done) * 8;
        groups -= done;
        if (HaveBmi2()) return UnpackGroupsBmi2<kBits>(src, groups, row_bytes, offset, out);
    }
#endif
    UnpackGroups<kBits>(src, groups, row_bytes, offset, out);
}

const uint8_t* UnpackRow(const uint8_t* src, int32_t width, uint8_t bits, uint8_t offset, uint8_t* scratch) {
    const int32_t groups = width / 8;
    const size_t row_bytes = PlaneStride(width, bits);
    switch (bits) {
    case 1:
        UnpackGroupsBest<1>(src, groups, row_bytes, offset, scratch);
        break;
    case 2:
        UnpackGroupsBest<2>(src, groups, row_bytes, offset, scratch);
        break;
    case 3:
        UnpackGroupsBest<3>(src, groups, row_bytes, offset, scratch);
        break;
    case 4:
        UnpackGroupsBest<4>(src, groups, row_bytes, offset, scratch);
        break;
    case 5:
        UnpackGroupsBest<5>(src, groups, row_bytes, offset, scratch);
        break;
    case 6:
        UnpackGroupsBest<6>(src, groups, row_bytes, offset, scratch);
        break;
    case 7:
        UnpackGroupsBest<7>(src, groups, row_bytes, offset, scratch);
        break;
    }
    src += size_t(groups) * bits;
    const uint32_t mask = (1u << bits) - 1;
    uint32_t acc = 0;
    int have = 0;
    for (int32_t k = groups * 8; k < width; ++k) {
        if (have < bits) {
            acc |= uint32_t(*src++) << have;
            have += 8;
        }
        scratch[k] = uint8_t((acc & mask) + offset);
        acc >>= bits;
        have -= bits;
    }
    return scratch;
}

// The colour kernel: one row of Y and A samples with per-pixel chroma terms (red, green and blue
// contributions already multiplied) to 32-bit pixels. Integer-only and branch-free so that the
// compiler vectorises it. Before clamping a channel lies within -277..534, where a saturating
// clamp equals the clamp table.
QEL_SIMD_CLONES void YuvaRowToPixels(const uint8_t* __restrict y, const uint8_t* __restrict a,
                                     const int32_t* __restrict cr, const int32_t* __restrict cg,
                                     const int32_t* __restrict cb, uint8_t* __restrict out, int32_t width,
                                     bool bgra) {
    u32_unaligned* o = reinterpret_cast<u32_unaligned*>(out);
    const int rs = bgra ? 16 : 0;
    const int bs = bgra ? 0 : 16;
    for (int32_t x = 0; x < width; ++x) {
        const int32_t t = (int32_t(y[x]) - 16) * 76309;
        int32_t r = (t + cr[x]) >> 16;
        int32_t g = (t + cg[x]) >> 16;
        int32_t b = (t + cb[x]) >> 16;
        r = std::min(std::max(r, 0), 255);
        g = std::min(std::max(g, 0), 255);
        b = std::min(std::max(b, 0), 255);
        o[x] = (uint32_t(r) << rs) | (uint32_t(g) << 8) | (uint32_t(b) << bs) | (uint32_t(a[x]) << 24);
    }
}

// Chroma terms of one row of U and V samples, each sample used `repeat` times (2 in 4:2:0): the
// products of the colour tables, formed directly so that the loops vectorise.
QEL_SIMD_CLONES void ChromaTerms(const uint8_t* __restrict u, const uint8_t* __restrict v, int32_t samples,
                                 int32_t width, int repeat, int32_t* __restrict cr, int32_t* __restrict cg,
                                 int32_t* __restrict cb) {
    if (repeat == 1) {
        for (int32_t x = 0; x < width; ++x) {
            const int32_t uu = int32_t(u[x]) - 128, vv = int32_t(v[x]) - 128;
            cr[x] = vv * 104597;
            cg[x] = -uu * 25675 - vv * 53279;
            cb[x] = uu * 132201;
        }
        return;
    }
    const int32_t pairs = width / 2;
    for (int32_t k = 0; k < pairs; ++k) {
        const int32_t uu = int32_t(u[k]) - 128, vv = int32_t(v[k]) - 128;
        const int32_t r = vv * 104597, g = -uu * 25675 - vv * 53279, b = uu * 132201;
        cr[2 * k] = r, cr[2 * k + 1] = r;
        cg[2 * k] = g, cg[2 * k + 1] = g;
        cb[2 * k] = b, cb[2 * k + 1] = b;
    }
    if (width & 1) {
        // An odd right edge: the last chroma sample serves one column.
        const int32_t k = samples - 1, x = width - 1;
        const int32_t uu = int32_t(u[k]) - 128, vv = int32_t(v[k]) - 128;
        cr[x] = vv * 104597, cg[x] = -uu * 25675 - vv * 53279, cb[x] = uu * 132201;
    }
}

#if defined(__x86_64__)
// AVX2 forms of the colour loops, eight pixels at a time in 32-bit lanes with the same integer
// arithmetic. Saturating packs clamp exactly as the clamp table does for these ranges.

// The chroma terms of eight samples (U and V less 128, in 32-bit lanes).
__attribute__((target("avx2"))) inline void ChromaTerms8Avx2(__m256i uu, __m256i vv, __m256i* r, __m256i* g,
                                                             __m256i* b) {
    *r = _mm256_mullo_epi32(vv, _mm256_set1_epi32(104597));
    *g = _mm256_add_epi32(_mm256_mullo_epi32(uu, _mm256_set1_epi32(-25675)),
                          _mm256_mullo_epi32(vv, _mm256_set1_epi32(-53279)));
    *b = _mm256_mullo_epi32(uu, _mm256_set1_epi32(132201));
}

// The 16-bit kernel, sixteen pixels at a time, gives the same bits as the 32-bit arithmetic:
// with Y' = Y - 16, (Y' x 76309 + C) >> 16 = Y' + hi(L) + hi(C) + carry, where L = Y' x 10773
// (76309 - 65536), hi and lo are the upper (signed) and lower (unsigned) 16 bits of a 32-bit
// value and carry is 1 when lo(L) + lo(C) reaches 65536. That carry is a signed compare of
// lo(L) ^ 0x8000 with lo(C) ^ 0x7FFF. A channel then lies within -277..534 in 16 bits, and the
// saturating pack to bytes clamps it exactly.
//
// The sixteen pixels sit in the 16-bit lanes in the order 0-3, 8-11 | 4-7, 12-15, so that the
// byte and word interleaves at the end yield pixels 0-7 and 8-15 in memory order.
struct ChromaTerms16 {
    __m256i rh, rl, gh, gl, bh, bl; // hi(C), and lo(C) ^ 0x7FFF, per channel
};

// Terms of eight chroma samples in the 32-bit lane order 0, 1, 4, 5 | 2, 3, 6, 7, each serving
// two neighbouring pixels (4:2:0).
__attribute__((target("avx2"))) inline void SplitPairedTerms(__m256i c, __m256i* hi, __m256i* lo) {
    const __m256i hi_dup = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2,
                                            3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    const __m256i lo_dup = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4,
                                            5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    *hi = _mm256_shuffle_epi8(c, hi_dup);
    *lo = _mm256_xor_si256(_mm256_shuffle_epi8(c, lo_dup), _mm256_set1_epi16(0x7FFF));
}

inline int64_t LoadU64(const uint8_t* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The chroma terms of pixels x to x + 15 of a 4:2:0 row pair: samples x / 2 to x / 2 + 7.
__attribute__((target("avx2"))) inline ChromaTerms16 Chroma16Avx2(const uint8_t* u, const uint8_t* v,
                                                                  int32_t x) {
    // Eight samples zero-extended straight into the lane order 0, 1, 4, 5 | 2, 3, 6, 7.
    const __m256i order = _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, 2, -1,
                                           -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 7, -1, -1, -1);
    const __m256i k128 = _mm256_set1_epi32(128);
    const __m256i uu =
        _mm256_sub_epi32(_mm256_shuffle_epi8(_mm256_set1_epi64x(LoadU64(u + x / 2)), order), k128);
    const __m256i vv =
        _mm256_sub_epi32(_mm256_shuffle_epi8(_mm256_set1_epi64x(LoadU64(v + x / 2)), order), k128);
    __m256i r, g, b;
    ChromaTerms8Avx2(uu, vv, &r, &g, &b);
    ChromaTerms16 t;
    SplitPairedTerms(r, &t.rh, &t.rl);
    SplitPairedTerms(g, &t.gh, &t.gl);
    SplitPairedTerms(b, &t.bh, &t.bl);
    return t;
}

// Sixteen bytes of a row as 16-bit lanes in the kernel's pixel order: one broadcast load and
// one shuffle.
__attribute__((target("avx2"))) inline __m256i Load16Avx2(const uint8_t* p) {
    const __m256i order = _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 8, -1, 9, -1, 10, -1, 11, -1, 4, -1, 5,
                                           -1, 6, -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1);
    return _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), order);
}

// Sixteen pixels of one row. Without alpha rows `alpha` holds the constant alpha in 16-bit lanes.
// With `stream` the pixels bypass the caches (out is 16-byte aligned then; see kStreamBytes).
template <bool alpha_rows, bool stream>
__attribute__((target("avx2"))) inline void Pixels16Avx2(const uint8_t* y, const uint8_t* a, __m256i alpha,
                                                         const ChromaTerms16& c, uint8_t* out, bool bgra) {
    const __m256i luma = _mm256_sub_epi16(Load16Avx2(y), _mm256_set1_epi16(16));
    const __m256i k = _mm256_set1_epi16(10773);
    const __m256i base = _mm256_add_epi16(luma, _mm256_mulhi_epi16(luma, k));
    const __m256i low = _mm256_xor_si256(_mm256_mullo_epi16(luma, k), _mm256_set1_epi16(-0x8000));
    // base + hi(C) + carry; the compare gives -1 for a carry.
    const __m256i r = _mm256_sub_epi16(_mm256_add_epi16(base, c.rh), _mm256_cmpgt_epi16(low, c.rl));
    const __m256i g = _mm256_sub_epi16(_mm256_add_epi16(base, c.gh), _mm256_cmpgt_epi16(low, c.gl));
    const __m256i b = _mm256_sub_epi16(_mm256_add_epi16(base, c.bh), _mm256_cmpgt_epi16(low, c.bl));
    const __m256i av = alpha_rows ? Load16Avx2(a) : alpha;
    const __m256i first = _mm256_packus_epi16(bgra ? b : r, bgra ? r : b); // bytes 0 and 2
    const __m256i second = _mm256_packus_epi16(g, av);                     // bytes 1 and 3
    const __m256i b01 = _mm256_unpacklo_epi8(first, second);
    const __m256i b23 = _mm256_unpackhi_epi8(first, second);
    const __m256i first8 = _mm256_unpacklo_epi16(b01, b23), second8 = _mm256_unpackhi_epi16(b01, b23);
    if (stream) {
        __m128i* o = reinterpret_cast<__m128i*>(out);
        _mm_stream_si128(o, _mm256_castsi256_si128(first8));
        _mm_stream_si128(o + 1, _mm256_extracti128_si256(first8, 1));
        _mm_stream_si128(o + 2, _mm256_castsi256_si128(second8));
        _mm_stream_si128(o + 3, _mm256_extracti128_si256(second8, 1));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), second8);
    }
}

// One 4:2:0 chroma row and the two pixel rows it serves (at an odd top edge y1 and out1 repeat
// y0 and out0). The chroma terms stay in registers; `cr`, `cg`, `cb` are scratch for the right
// edge. Without alpha_rows the alpha plane is constant: its value `alpha` comes from a register,
// and a0 and a1 are rows of it only for the right edge.
template <bool alpha_rows, bool stream>
__attribute__((target("avx2"))) void
YuvaRowPairAvx2(const uint8_t* y0, const uint8_t* a0, const uint8_t* y1, const uint8_t* a1, const uint8_t* u,
                const uint8_t* v, int32_t samples, uint8_t* out0, uint8_t* out1, int32_t width, bool bgra,
                uint8_t alpha, int32_t* cr, int32_t* cg, int32_t* cb) {
    const __m256i alpha16 = _mm256_set1_epi16(alpha);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const ChromaTerms16 c = Chroma16Avx2(u, v, x);
        Pixels16Avx2<alpha_rows, stream>(y0 + x, a0 + x, alpha16, c, out0 + size_t(x) * 4, bgra);
        Pixels16Avx2<alpha_rows, stream>(y1 + x, a1 + x, alpha16, c, out1 + size_t(x) * 4, bgra);
    }
    if (x < width) {
        const int32_t k = x / 2;
        ChromaTerms(u + k, v + k, samples - k, width - x, 2, cr, cg, cb);
        YuvaRowToPixels(y0 + x, a0 + x, cr, cg, cb, out0 + size_t(x) * 4, width - x, bgra);
        YuvaRowToPixels(y1 + x, a1 + x, cr, cg, cb, out1 + size_t(x) * 4, width - x, bgra);
    }
}

// Two 16-bit coefficients side by side in every 32-bit lane, for a multiply-add.
__attribute__((target("avx2"))) inline __m256i Coefficients(int16_t first, int16_t second) {
    return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(first)) | (uint32_t(uint16_t(second)) << 16)));
}

// Terms of pixels 0-3 | 4-7 in `first` and 8-11 | 12-15 in `second` (32-bit lanes) as the hi and
// lo halves of ChromaTerms16, in the kernel's lane order.
__attribute__((target("avx2"))) inline void SplitTerms(__m256i first, __m256i second, __m256i* hi,
                                                       __m256i* lo) {
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    *hi = _mm256_packs_epi32(_mm256_srai_epi32(first, 16), _mm256_srai_epi32(second, 16));
    *lo =
        _mm256_xor_si256(_mm256_packus_epi32(_mm256_and_si256(first, low16), _mm256_and_si256(second, low16)),
                         _mm256_set1_epi16(0x7FFF));
}

// The chroma terms of sixteen pixels of a full-resolution row, in the kernel's lane order. The
// 32-bit products come from 16-bit multiply-adds of sample pairs whose coefficients fit 16 bits:
// V x 104597 = V + 4V x 26149, -25675 U - 53279 V = (U + 2V) x -25675 - 1929 V and
// U x 132201 = U + 8U x 16525, exact in 32 bits as the portable terms are.
__attribute__((target("avx2"))) inline ChromaTerms16 Chroma16FullAvx2(const uint8_t* u, const uint8_t* v) {
    const __m256i k128 = _mm256_set1_epi16(128);
    const __m256i uu = _mm256_sub_epi16(Load16Avx2(u), k128);
    const __m256i vv = _mm256_sub_epi16(Load16Avx2(v), k128);
    ChromaTerms16 t;
    const __m256i r_pair = _mm256_slli_epi16(vv, 2);
    const __m256i kr = Coefficients(1, 26149);
    SplitTerms(_mm256_madd_epi16(_mm256_unpacklo_epi16(vv, r_pair), kr),
               _mm256_madd_epi16(_mm256_unpackhi_epi16(vv, r_pair), kr), &t.rh, &t.rl);
    const __m256i g_first = _mm256_add_epi16(uu, _mm256_slli_epi16(vv, 1));
    const __m256i kg = Coefficients(-25675, -1929);
    SplitTerms(_mm256_madd_epi16(_mm256_unpacklo_epi16(g_first, vv), kg),
               _mm256_madd_epi16(_mm256_unpackhi_epi16(g_first, vv), kg), &t.gh, &t.gl);
    const __m256i b_pair = _mm256_slli_epi16(uu, 3);
    const __m256i kb = Coefficients(1, 16525);
    SplitTerms(_mm256_madd_epi16(_mm256_unpacklo_epi16(uu, b_pair), kb),
               _mm256_madd_epi16(_mm256_unpackhi_epi16(uu, b_pair), kb), &t.bh, &t.bl);
    return t;
}

// One row of full-resolution planes (plane layout 1), sixteen pixels at a time with the 16-bit
// kernel; alpha and `stream` as in YuvaRowPairAvx2, and `cr`, `cg`, `cb` scratch for the right edge.
template <bool alpha_rows, bool stream>
__attribute__((target("avx2"))) void YuvaRowFullAvx2(const uint8_t* y, const uint8_t* a, const uint8_t* u,
                                                     const uint8_t* v, uint8_t* out, int32_t width, bool bgra,
                                                     uint8_t alpha, int32_t* cr, int32_t* cg, int32_t* cb) {
    const __m256i alpha16 = _mm256_set1_epi16(alpha);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16)
        Pixels16Avx2<alpha_rows, stream>(y + x, a + x, alpha16, Chroma16FullAvx2(u + x, v + x),
                                         out + size_t(x) * 4, bgra);
    if (x < width) {
        ChromaTerms(u + x, v + x, width - x, width - x, 1, cr, cg, cb);
        YuvaRowToPixels(y + x, a + x, cr, cg, cb, out + size_t(x) * 4, width - x, bgra);
    }
}

// Copies pixels, exchanging bytes 0 and 2 of each when asked, in one pass; returns the AND of
// their alpha bytes.
template <bool swap>
__attribute__((target("avx2"))) uint8_t CopyPixelsAvx2(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3,
                                           6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    __m256i acc = _mm256_set1_epi32(-1);
    size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4 + 32));
        acc = _mm256_and_si256(acc, _mm256_and_si256(a, b));
        if (swap) a = _mm256_shuffle_epi8(a, order), b = _mm256_shuffle_epi8(b, order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4 + 32), b);
    }
    const u32_unaligned* s = reinterpret_cast<const u32_unaligned*>(src);
    u32_unaligned* d = reinterpret_cast<u32_unaligned*>(dst);
    uint32_t all = ~0u;
    for (; i < pixels; ++i) {
        all &= s[i];
        d[i] = swap ? SwapRedBlue(s[i]) : s[i];
    }
    __m128i x = _mm_and_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    x = _mm_and_si128(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_and_si128(x, _mm_shuffle_epi32(x, 0xB1));
    return uint8_t((all & uint32_t(_mm_cvtsi128_si32(x))) >> 24);
}
#endif

// The AND of the alpha bytes of 32-bit pixels.
QEL_SIMD_CLONES uint8_t AlphaOfPixels(const uint8_t* pixels, size_t count) {
    const u32_unaligned* p = reinterpret_cast<const u32_unaligned*>(pixels);
    uint32_t all = ~0u;
    for (size_t i = 0; i < count; ++i)
        all &= p[i];
    return uint8_t(all >> 24);
}

// The AND of a row of samples.
QEL_SIMD_CLONES uint8_t AndOfBytes(const uint8_t* bytes, size_t count) {
    uint8_t all = 0xFF;
    for (size_t i = 0; i < count; ++i)
        all &= bytes[i];
    return all;
}

// A destination of this many bytes or more is written with streaming stores: it is larger than
// the caches keep for one core anyway, and a store that misses reads its line first otherwise.
constexpr size_t kStreamBytes = size_t(4) << 20;

inline bool Aligned16(const uint8_t* p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

inline bool UseFastLoops() {
#if defined(__x86_64__)
    return !g_force_portable.load(std::memory_order_relaxed) && HaveAvx2();
#else
    return false;
#endif
}

uint8_t BitsForRange(uint8_t lo, uint8_t hi) {
    const unsigned range = unsigned(hi) - lo;
    uint8_t b = 1;
    while ((1u << b) <= range)
        ++b;
    return b;
}

} // namespace

void BuildColourTables() {
    std::call_once(g_tables_once, [] {
        ColourTables& t = g_tables;
        for (int v = 0; v < 256; ++v) {
            t.y_from_luma[v] = (v - 16) * 76309;
            t.r_from_v[v] = (v - 128) * 104597;
            t.b_from_u[v] = (v - 128) * 132201;
            t.g_from_u[v] = (v - 128) * 25675;
            t.g_from_v[v] = (v - 128) * 53279;
            t.y_from_r[v] = v * 16831;
            t.y_from_g[v] = v * 33040;
            t.y_from_b[v] = v * 6412;
            t.u_from_r[v] = v * -9702;
            t.u_from_g[v] = v * -19046;
            t.u_from_b[v] = v * 28748;
            t.v_from_r[v] = v * 28783;
            t.v_from_g[v] = v * -24105;
            t.v_from_b[v] = v * -4678;
        }
        for (int i = 0; i < 1024; ++i)
            t.clamp[i] = uint8_t(std::clamp(i - 384, 0, 255));
    });
}

size_t ImageByteSize(uint32_t width, int32_t height, int32_t bits) {
    if (bits != 32 || width < 1 || height < 1 || width > 65535 || height > 65535) return 0;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels > kQELMaxImagePixels) return 0;
    return size_t(pixels * 4);
}

size_t ImageDescByteSize(const QELImageDesc* desc) {
    return desc ? ImageByteSize(uint32_t(desc->width), desc->height, desc->bits) : 0;
}

int32_t PlaneWidth(int32_t width, uint16_t layout, uint8_t id) {
    return (layout == 0 && (id == kQELPlaneU || id == kQELPlaneV)) ? (width + 1) / 2 : width;
}

int32_t PlaneHeight(int32_t height, uint16_t layout, uint8_t id) {
    return (layout == 0 && (id == kQELPlaneU || id == kQELPlaneV)) ? (height + 1) / 2 : height;
}

size_t PlaneStride(int32_t plane_width, uint8_t bits) {
    if (bits == 0 || plane_width < 1) return 0;
    return size_t(plane_width) * bits / 8 + (bits != 8 ? 1 : 0);
}

size_t ConvertImageLayout(const QELImageDesc* src, QELImageDesc* dst, bool* opaque) {
    if (!GoodImage(src) || !GoodImage(dst) || src->width != dst->width || src->height != dst->height)
        return 0;
    const size_t size = ImageDescByteSize(src);
    const size_t row = size_t(src->width) * 4;
    const size_t rows = size_t(src->height);
    const bool flip = ((src->layout ^ dst->layout) & 1) != 0;
    const bool swap = ((src->layout ^ dst->layout) & ~1) != 0;
    const uint8_t* s = src->pixels;
    uint8_t* d = dst->pixels;

    if (s == d) {
        // In place: exchange mirrored rows pairwise, red and blue on the way when asked.
        if (!flip) {
            if (swap) SwapRowRedBlue(d, d, size / 4);
        } else {
            const size_t width = size_t(src->width);
            size_t i = 0, j = rows - 1;
            for (; i < j; ++i, --j)
                ExchangeRows(d + i * row, d + j * row, width, swap);
            if (i == j && swap) SwapRowRedBlue(d + i * row, d + i * row, width); // the middle row
        }
        if (opaque) *opaque = AlphaOfPixels(d, size / 4) == 255;
        return size;
    }
    if (s < d + size && d < s + size) return 0; // partly overlapping buffers cannot be converted safely

#if defined(__x86_64__)
    if (UseFastLoops()) {
        const auto copy = swap ? CopyPixelsAvx2<true> : CopyPixelsAvx2<false>;
        uint8_t alpha = 0xFF;
        if (!flip)
            alpha = copy(s, d, size / 4);
        else
            for (size_t i = 0; i < rows; ++i)
                alpha &= copy(s + (rows - 1 - i) * row, d + i * row, size_t(src->width));
        if (opaque) *opaque = alpha == 255;
        return size;
    }
#endif
    if (!flip && !swap) {
        std::memcpy(d, s, size);
    } else if (!flip) {
        SwapRowRedBlue(s, d, size / 4);
    } else {
        for (size_t i = 0; i < rows; ++i) {
            const uint8_t* from = s + (rows - 1 - i) * row;
            if (swap)
                SwapRowRedBlue(from, d + i * row, size_t(src->width));
            else
                std::memcpy(d + i * row, from, row);
        }
    }
    if (opaque) *opaque = AlphaOfPixels(d, size / 4) == 255;
    return size;
}

const uint8_t* FindPlane(const QELPlanarDesc* planar, uint8_t id) {
    if (!GoodPlanar(planar)) return nullptr;
    Plane pl;
    return FindPlaneInfo(planar, id, &pl) ? pl.header : nullptr;
}

const uint8_t* PlaneAt(const QELPlanarDesc* planar, int32_t index) {
    if (!GoodPlanar(planar) || index < 0) return nullptr;
    const uint8_t* found = nullptr;
    int32_t i = 0;
    WalkPlanes(planar, [&](const Plane& pl) {
        if (i++ != index) return true;
        found = pl.header;
        return false;
    });
    return found;
}

size_t PlanarByteSize(const QELPlanarDesc* planar) {
    if (!GoodPlanar(planar)) return 0;
    const size_t end = WalkPlanes(planar, [](const Plane&) { return true; });
    return end == kNoEnd ? 0 : end + 4;
}

size_t MaxPlanarByteSize(uint32_t width, uint32_t height, int32_t layout) {
    if ((layout != 0 && layout != 1) || height > 65535 || ImageByteSize(width, int32_t(height), 32) == 0)
        return 0;
    const uint64_t luma = uint64_t(width) * height + 4;
    if (layout == 1) return size_t(luma * 4 + 4);
    const uint64_t chroma = uint64_t((width + 1) / 2) * ((height + 1) / 2) + 4;
    return size_t((luma + chroma) * 2 + 4);
}

size_t PlanarToImage32(const QELPlanarDesc* planar, QELImageDesc* dst, bool* opaque) {
    if (!GoodPlanar(planar) || !GoodImage(dst) || planar->width != dst->width ||
        planar->height != dst->height)
        return 0;
    Plane py, pu, pv, pa;
    if (!FindPlaneInfo(planar, kQELPlaneY, &py) || !FindPlaneInfo(planar, kQELPlaneU, &pu) ||
        !FindPlaneInfo(planar, kQELPlaneV, &pv) || !FindPlaneInfo(planar, kQELPlaneA, &pa))
        return 0;
    Tables();

    const int32_t w = dst->width;
    const int32_t h = dst->height;
    const int32_t cw = pu.width;
    const size_t row_bytes = size_t(w) * 4;
    // Scratch: three chroma-term rows of w, then sample rows for Y, U, V and A.
    std::unique_ptr<int32_t[]> terms(new (std::nothrow) int32_t[size_t(w) * 3]);
    std::unique_ptr<uint8_t[]> samples(new (std::nothrow) uint8_t[size_t(w) * 6]);
    if (!terms || !samples) return 0;
    int32_t* cr = terms.get();
    int32_t* cg = cr + w;
    int32_t* cb = cg + w;
    // Two rows of Y and A, for the two rows a 4:2:0 chroma row serves.
    uint8_t* sy[2] = {samples.get(), samples.get() + w};
    uint8_t* sa[2] = {sy[1] + w, sy[1] + 2 * w};
    uint8_t* su = sa[1] + w;
    uint8_t* sv = su + w;
    for (int i = 0; i < 2; ++i) {
        PrepareConstant(py, sy[i]);
        PrepareConstant(pa, sa[i]);
    }
    PrepareConstant(pu, su);
    PrepareConstant(pv, sv);
    const int repeat = planar->layout == 0 ? 2 : 1;
    const bool bgra = IsBGRA(dst->layout);
    // The AND of every alpha sample: a constant plane's value, else gathered row by row.
    uint8_t alpha = pa.constant() ? pa.offset : 0xFF;
    auto alpha_row = [&](int32_t y, uint8_t* scratch) {
        const uint8_t* row = PlaneRow(pa, y, scratch);
        if (!pa.constant()) alpha &= AndOfBytes(row, size_t(w));
        return row;
    };
    auto out_row = [&](int32_t y) { return dst->pixels + MemoryRow(dst, y) * row_bytes; };

#if defined(__x86_64__)
    if (UseFastLoops()) {
        // Streaming stores for a large destination, row by row where the row is aligned for them;
        // the fence at the end orders them before whatever hands the pixels on.
        const bool stream = row_bytes * size_t(h) >= kStreamBytes;
        if (repeat == 1) {
            // A constant alpha plane (the usual case) is taken from a register.
            const bool ac = pa.constant();
            for (int32_t y = 0; y < h; ++y) {
                const uint8_t* ar = alpha_row(y, sa[0]);
                uint8_t* out = out_row(y);
                const auto row = stream && Aligned16(out)
                                     ? (ac ? YuvaRowFullAvx2<false, true> : YuvaRowFullAvx2<true, true>)
                                     : (ac ? YuvaRowFullAvx2<false, false> : YuvaRowFullAvx2<true, false>);
                row(PlaneRow(py, y, sy[0]), ar, PlaneRow(pu, y, su), PlaneRow(pv, y, sv), out, w, bgra,
                    pa.offset, cr, cg, cb);
            }
        } else {
            const bool ac = pa.constant();
            for (int32_t y = 0; y < h; y += 2) {
                const uint8_t* u = PlaneRow(pu, y / 2, su);
                const uint8_t* v = PlaneRow(pv, y / 2, sv);
                const bool two = y + 1 < h;
                const uint8_t* y0 = PlaneRow(py, y, sy[0]);
                const uint8_t* y1 = two ? PlaneRow(py, y + 1, sy[1]) : y0;
                const uint8_t* a0 = alpha_row(y, sa[0]);
                const uint8_t* a1 = two ? alpha_row(y + 1, sa[1]) : a0;
                uint8_t* out0 = out_row(y);
                uint8_t* out1 = two ? out_row(y + 1) : out0;
                const auto pair = stream && Aligned16(out0) && Aligned16(out1)
                                      ? (ac ? YuvaRowPairAvx2<false, true> : YuvaRowPairAvx2<true, true>)
                                      : (ac ? YuvaRowPairAvx2<false, false> : YuvaRowPairAvx2<true, false>);
                pair(y0, a0, y1, a1, u, v, cw, out0, out1, w, bgra, pa.offset, cr, cg, cb);
            }
        }
        if (stream) _mm_sfence();
        if (opaque) *opaque = alpha == 255;
        return row_bytes * size_t(h);
    }
#endif
    for (int32_t y = 0; y < h; ++y) {
        // In 4:2:0 one chroma row serves a block of two rows.
        if (repeat == 1 || (y & 1) == 0) {
            const int32_t crow = y / repeat;
            const uint8_t* u = PlaneRow(pu, crow, su);
            const uint8_t* v = PlaneRow(pv, crow, sv);
            ChromaTerms(u, v, cw, w, repeat, cr, cg, cb);
        }
        const uint8_t* yr = PlaneRow(py, y, sy[0]);
        const uint8_t* ar = alpha_row(y, sa[0]);
        YuvaRowToPixels(yr, ar, cr, cg, cb, out_row(y), w, bgra);
    }
    if (opaque) *opaque = alpha == 255;
    return row_bytes * size_t(h);
}

size_t ImageToPlanar32(const QELImageDesc* src, QELPlanarDesc* planar, uint8_t saturation) {
    if (!GoodImage(src) || !GoodPlanar(planar) || planar->width != src->width ||
        planar->height != src->height)
        return 0;
    const size_t need = MaxPlanarByteSize(uint32_t(src->width), uint32_t(src->height), planar->layout);
    if (need == 0 || planar->size < need) return 0;
    const ColourTables& t = Tables();

    const int32_t w = src->width;
    const int32_t h = src->height;
    const uint16_t layout = planar->layout;
    const uint8_t ids[4] = {kQELPlaneY, kQELPlaneU, kQELPlaneV, kQELPlaneA};
    uint8_t* base[4];
    int32_t pw[4], ph[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        pw[i] = PlaneWidth(w, layout, ids[i]);
        ph[i] = PlaneHeight(h, layout, ids[i]);
        uint8_t* hdr = planar->data + pos;
        hdr[0] = ids[i];
        hdr[1] = 0;
        hdr[2] = 8;
        hdr[3] = 0;
        base[i] = hdr + 4;
        pos += 4 + size_t(pw[i]) * size_t(ph[i]);
    }

    // Saturation scales chroma around 128 with integer arithmetic in a resolution that depends
    // on the layout, as the server's encoder does.
    const int32_t d = layout == 0 ? 10000 : 100000;
    const int32_t k = int32_t(saturation) * d / 255;
    uint8_t lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
    const bool bgra = IsBGRA(src->layout);
    const size_t row_bytes = size_t(w) * 4;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = src->pixels + MemoryRow(src, y) * row_bytes;
        const bool chroma_row = layout == 1 || (y & 1) == 0;
        uint8_t* yp = base[0] + size_t(y) * pw[0];
        uint8_t* ap = base[3] + size_t(y) * pw[3];
        uint8_t* up = base[1] + size_t(layout == 0 ? y / 2 : y) * pw[1];
        uint8_t* vp = base[2] + size_t(layout == 0 ? y / 2 : y) * pw[2];
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* px = row + size_t(x) * 4;
            const uint8_t r = bgra ? px[2] : px[0];
            const uint8_t g = px[1];
            const uint8_t b = bgra ? px[0] : px[2];
            const uint8_t a = px[3];
            const uint8_t yv = Clamp(((t.y_from_r[r] + t.y_from_g[g] + t.y_from_b[b]) >> 16) + 16);
            yp[x] = yv;
            ap[x] = a;
            lo[0] = std::min(lo[0], yv), hi[0] = std::max(hi[0], yv);
            lo[3] = std::min(lo[3], a), hi[3] = std::max(hi[3], a);
            if (!chroma_row || (layout == 0 && (x & 1))) continue;
            int32_t u = 128, v = 128;
            if (saturation != 0) {
                u = Clamp(((t.u_from_r[r] + t.u_from_g[g] + t.u_from_b[b]) >> 16) + 128);
                v = Clamp(((t.v_from_r[r] + t.v_from_g[g] + t.v_from_b[b]) >> 16) + 128);
                if (saturation < 255) {
                    u = (u - 128) * k / d + 128;
                    v = (v - 128) * k / d + 128;
                }
            }
            const int32_t cx = layout == 0 ? x / 2 : x;
            up[cx] = uint8_t(u);
            vp[cx] = uint8_t(v);
            lo[1] = std::min<uint8_t>(lo[1], uint8_t(u)), hi[1] = std::max<uint8_t>(hi[1], uint8_t(u));
            lo[2] = std::min<uint8_t>(lo[2], uint8_t(v)), hi[2] = std::max<uint8_t>(hi[2], uint8_t(v));
        }
    }

    // Pack each plane directly after the previous packed one. Packing never grows a plane, so
    // the output never overtakes the rows still to be read; each row goes through a copy.
    std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[size_t(w)]);
    if (!tmp) return 0;
    size_t out = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t* hdr = planar->data + out;
        const uint8_t* rows = base[i];
        const size_t plane_bytes = size_t(pw[i]) * size_t(ph[i]);
        if (lo[i] == hi[i]) {
            hdr[0] = ids[i], hdr[1] = lo[i], hdr[2] = 0, hdr[3] = 0;
            out += 4;
            continue;
        }
        const uint8_t bits = BitsForRange(lo[i], hi[i]);
        hdr[0] = ids[i], hdr[3] = 0;
        if (bits >= 8) {
            hdr[1] = 0, hdr[2] = 8;
            std::memmove(hdr + 4, rows, plane_bytes);
            out += 4 + plane_bytes;
            continue;
        }
        hdr[1] = lo[i], hdr[2] = bits;
        const size_t stride = PlaneStride(pw[i], bits);
        uint8_t* dst = hdr + 4;
        for (int32_t r = 0; r < ph[i]; ++r) {
            std::memcpy(tmp.get(), rows + size_t(r) * pw[i], size_t(pw[i]));
            uint8_t* o = dst + size_t(r) * stride;
            std::memset(o, 0, stride);
            uint32_t acc = 0;
            int have = 0;
            size_t n = 0;
            for (int32_t x = 0; x < pw[i]; ++x) {
                acc |= uint32_t(tmp[x] - lo[i]) << have;
                have += bits;
                while (have >= 8) {
                    o[n++] = uint8_t(acc);
                    acc >>= 8;
                    have -= 8;
                }
            }
            if (have > 0) o[n] = uint8_t(acc);
        }
        out += 4 + stride * size_t(ph[i]);
    }
    std::memset(planar->data + out, 0, 4);
    return out + 4;
}

void SetPortableColourLoops(bool portable) {
    g_force_portable.store(portable, std::memory_order_relaxed);
}

#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/qel_limits.h"
#include "sys/util/qel_geometry.h"

// 32-bit images in memory, their four pixel layouts, and the planar YUV encoding that image
// records of pixel formats 5 and 6 carry.

// Pixel layout: bit 0 set = first row in memory is the top row; bit 1 set = bytes B, G, R, A.
enum : uint16_t {
    kQELLayoutBGRABottomUp = 2,
    kQELLayoutBGRATopDown = 3,
    kQELLayoutRGBABottomUp = 4,
    kQELLayoutRGBATopDown = 5, // the layout of the platform's bitmaps
};

// The caller owns the pixels. Rows are width x 4 bytes long and follow each other without gaps.
struct QELImageDesc {
    uint8_t* pixels;
    int32_t width;
    int32_t height;
    uint16_t bits; // only 32 is accepted
    uint16_t layout;
};

// A planar image. `size` is ours: the number of bytes at `data` (readable for the decoder,
// writable for the encoder), so that neither trusts the plane headers beyond the buffer.
struct QELPlanarDesc {
    uint8_t* data;
    int32_t width;
    int32_t height;
    uint16_t layout; // 0: chroma planes at half resolution (4:2:0); 1: every plane at full resolution
    uint16_t reserved;
    size_t size;
};

// Plane ids of a planar image.
enum : uint8_t { kQELPlaneEnd = 0, kQELPlaneY = 1, kQELPlaneU = 2, kQELPlaneV = 3, kQELPlaneA = 4 };

// The largest image any of these functions accepts, in pixels: 8192 x 8192. It bounds every
// buffer that a record from a peer can make us allocate.
constexpr uint64_t kQELMaxImagePixels = QEL_MAX_IMAGE_PIXELS;

// width x 4 x height for 32 bits per pixel, else 0; 0 as well for a width or height below 1 or
// an image above kQELMaxImagePixels. Computed in 64 bits.
size_t ImageByteSize(uint32_t width, int32_t height, int32_t bits);
size_t ImageDescByteSize(const QELImageDesc* desc);

// Converts between the four layouts; the descriptors must have the same size. Source and
// destination may be the same pixels: the conversion then happens in place. Returns the bytes
// produced, 0 on failure. With `opaque`, says whether every pixel produced has alpha 255.
size_t ConvertImageLayout(const QELImageDesc* src, QELImageDesc* dst, bool* opaque = nullptr);

// Decodes a planar image (planes 1 to 4 required, in any order) into 32-bit pixels in the
// destination's layout. Every header and row is checked against `planar->size`. Returns the
// bytes produced, 0 on failure; nothing is written when the checks fail. With `opaque`, says
// whether every pixel produced has alpha 255.
size_t PlanarToImage32(const QELPlanarDesc* planar, QELImageDesc* dst, bool* opaque = nullptr);

// Encodes a 32-bit image as a planar image of the descriptor's layout; `planar->size` must be
// at least MaxPlanarByteSize. Returns the bytes written, 0 on failure.
size_t ImageToPlanar32(const QELImageDesc* src, QELPlanarDesc* planar, uint8_t saturation);

// The header of the plane with the given id, or of the index-th plane; NULL when there is none
// inside the buffer.
const uint8_t* FindPlane(const QELPlanarDesc* planar, uint8_t id);
const uint8_t* PlaneAt(const QELPlanarDesc* planar, int32_t index);

// The size of the planar image up to and including its end header; 0 for a bad descriptor or
// an image that does not fit its buffer.
size_t PlanarByteSize(const QELPlanarDesc* planar);
// The size of a planar image with every plane at 8 bits: the room an encoder needs.
size_t MaxPlanarByteSize(uint32_t width, uint32_t height, int32_t layout);

// Makes the decoder use its portable loops instead of the processor-specific ones; the tests
// compare the two.
void SetPortableColourLoops(bool portable);

// Fills the process-wide colour tables once; safe to call from several threads.
void BuildColourTables();

// Width and height of a plane of a planar image, and the bytes of one of its rows.
int32_t PlaneWidth(int32_t width, uint16_t layout, uint8_t id);
int32_t PlaneHeight(int32_t height, uint16_t layout, uint8_t id);
size_t PlaneStride(int32_t plane_width, uint8_t bits);

// Scaling and compositing of 32-bit images.
struct QELImageScaleOp {
    QELImageDesc source;
    QELImageDesc destination;
    int16_t left, top, right, bottom; // region to produce, in scaled coordinates
    int16_t dest_x, dest_y;           // where the region's lower left corner goes
    float scale_x, scale_y;
    uint32_t colour; // red in the low byte, then green, blue, alpha
    uint32_t flags;
};

enum : uint32_t {
    kQELScaleShiftKeyColour = 0x01,
    kQELScaleFillTransparent = 0x02,
    kQELScaleOverColour = 0x04,
    kQELScaleOpaqueVisible = 0x08,
    kQELScaleOpaqueAll = 0x10,
    kQELScaleOverDestination = 0x20,
};

// Flags of the pixel operations.
enum : uint32_t {
    kQELPixelKeepAlphaScaled = 0x40, // FrameImageRect: colour scaled by the pixel's own alpha
    kQELPixelSkipTransparent = 0x80,
};

QELImageScaleOp* InitImageScaleOp(QELImageScaleOp* op);
int ScaleImage32(const QELImageScaleOp* op);

int FillImageRect(QELImageDesc* image, const _QEL_RECT* rect, uint32_t colour, uint32_t flags);
int FrameImageRect(QELImageDesc* image, const _QEL_RECT* rect, uint32_t colour, uint32_t flags);
int DarkenBrightPixels(QELImageDesc* image, const _QEL_RECT* rect, uint32_t flags, uint32_t* count);
int ReduceImageColours(QELImageDesc* image, const _QEL_RECT* rect, int32_t bits, int32_t smoothing,
                       uint32_t* count);

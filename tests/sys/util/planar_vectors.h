#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The reference vectors that tests/support/planar_reference.py writes.
struct PlanarVector {
    std::string kind; // "decode" or "encode"
    std::string name;
    int32_t width = 0, height = 0;
    uint16_t layout = 0;
    uint16_t src_layout = 0; // encode only
    uint8_t saturation = 0;  // encode only
    std::vector<uint8_t> planar;
    std::vector<uint8_t> pixels; // decode: R, G, B, A bottom row first; encode: the source image
};

const std::vector<PlanarVector>& PlanarVectors();

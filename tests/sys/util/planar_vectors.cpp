/*
 * Turns a text file with one test vector per line into a list that is built on first use and then
 * shared. Five common fields open each line; the kind then decides which fields follow and whether
 * the planar or the pixel bytes come first.
 */
#include "planar_vectors.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Two digits make one byte, so "0AFF" gives {10, 255}; an odd last digit is dropped.
std::vector<uint8_t> Hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<PlanarVector> Load() {
    // The source directory is compiled in as well: not every runner passes the environment on.
    const char* src = std::getenv("QEL_SOURCE_DIR");
    const std::string path =
        std::string(src ? src : QEL_TEST_SOURCE_DIR) + "/tests/sys/util/data/planar_vectors.txt";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<PlanarVector> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        PlanarVector v;
        std::string a, b;
        f >> v.kind >> v.name >> v.width >> v.height >> v.layout;
        if (v.kind == "decode") {
            f >> a >> b;
            v.planar = Hex(a);
            v.pixels = Hex(b);
        } else {
            // Read through an int because >> into a uint8_t takes a single character.
            int sat = 0;
            f >> v.src_layout >> sat >> a >> b;
            v.saturation = uint8_t(sat);
            v.pixels = Hex(a);
            v.planar = Hex(b);
        }
        out.push_back(std::move(v));
    }
    return out;
}

} // namespace

const std::vector<PlanarVector>& PlanarVectors() {
    // If Load throws, the static stays unset and the next call tries again.
    static const std::vector<PlanarVector> v = Load();
    return v;
}

/*
 * Collects distinct screen sizes, searches them and turns them into display text. Sizes come in
 * through add, directly or from the monitor records that addServerModes unpacks, and stay in
 * arrival order until sort is called. compareResolution gives the order for sorting and for both
 * searches, which scan the list and so work unsorted too.
 */
#include "client/windows/options/resolutions.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "framework/qel_bundle.h"
#include "framework/qel_list.h"
#include "framework/qel_var.h"

namespace qelc::options {

// Width decides and height only breaks ties, so 1600 x 1200 orders below 1920 x 1080 despite being
// taller. Values are compared at float precision.
int compareResolution(const SizeF& a, const SizeF& b) {
    const float aw = static_cast<float>(a.width), bw = static_cast<float>(b.width);
    const float ah = static_cast<float>(a.height), bh = static_cast<float>(b.height);
    if (aw != bw) {
        return aw < bw ? -1 : 1;
    }
    if (ah != bh) {
        return ah < bh ? -1 : 1;
    }
    return 0;
}

bool ResolutionList::add(const SizeF& size) {
    if (std::find(m_sizes.begin(), m_sizes.end(), size) != m_sizes.end()) {
        return false;
    }
    m_sizes.push_back(size);
    return true;
}

void ResolutionList::sort() {
    std::stable_sort(m_sizes.begin(), m_sizes.end(),
                     [](const SizeF& a, const SizeF& b) { return compareResolution(a, b) < 0; });
}

std::size_t ResolutionList::indexOf(const SizeF& size) const {
    for (std::size_t i = 0; i < m_sizes.size(); ++i) {
        if (compareResolution(m_sizes[i], size) == 0) {
            return i;
        }
    }
    return kNotFound;
}

// Without an exact match, returns the largest entry ordered below size, or the smallest above it
// when smaller is false; kNotFound if that side is empty. For 1920 x 1200 with smaller set, 1280 x
// 1024 becomes best first, then 1920 x 1080 replaces it.
std::size_t ResolutionList::indexOfNearest(const SizeF& size, bool smaller) const {
    const std::size_t exact = indexOf(size);
    if (exact != kNotFound) {
        return exact;
    }
    const int side = smaller ? 1 : -1;
    std::size_t best = kNotFound;
    for (std::size_t i = 0; i < m_sizes.size(); ++i) {
        if (compareResolution(size, m_sizes[i]) != side) {
            continue;
        }
        // A later candidate wins only when strictly nearer; equal sizes keep the earlier index.
        if (best == kNotFound || compareResolution(m_sizes[i], m_sizes[best]) == side) {
            best = i;
        }
    }
    return best;
}

AutomaticChoice chooseForRejectedSize(const ResolutionList& list, const SizeF& local) {
    AutomaticChoice choice;
    choice.index = list.indexOfNearest(local, true);
    if (choice.index != kNotFound) {
        choice.size = list.at(choice.index);
        // The search returns only an equal or lower entry, so this is true just for an exact
        // match.
        choice.fullScreen = compareResolution(choice.size, local) != -1;
    }
    return choice;
}

std::string resolutionText(const SizeF& size) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f x %.0f", size.width, size.height);
    return text;
}

const char* resolutionDescriptionKey(const SizeF& size, const SizeF& local) {
    if (size == local) {
        return "equals to local";
    }
    // Areas are compared here, not the width-first order: against a local 1920 x 800 (1,536,000),
    // 1600 x 1200 (1,920,000) is greater although it sorts lower.
    if (static_cast<float>(local.width) * static_cast<float>(local.height) >
        static_cast<float>(size.width) * static_cast<float>(size.height)) {
        return "less than local";
    }
    return "greater than local";
}

std::string resolutionDescription(const SizeF& size, const SizeF& local) {
    return std::string("(") + resolutionDescriptionKey(size, local) + ")";
}

std::string monitorItemText(int index, const std::string& name, const SizeF& frame, bool primary,
                            const std::string& defaultName, const std::string& primaryWord) {
    char dims[64];
    std::snprintf(dims, sizeof dims, "%.0f x %.0f", frame.width, frame.height);
    // Index 0 without a name, with default name "Display", gives "1. Display, 1920 x 1080".
    std::string text = std::to_string(index + 1) + ". " + (name.empty() ? defaultName : name) + ", " + dims;
    if (primary) {
        text += " (" + primaryWord + ")";
    }
    return text;
}

} // namespace qelc::options

namespace qelc::options {
namespace {

constexpr std::uint32_t kListMonitors = 0x736c6d6f; // 'slmo'
constexpr std::uint32_t kMonitorKind = 72;
constexpr std::uint32_t kMonitorHeadSize = 72;
constexpr std::uint32_t kModeSize = 16;
constexpr std::uint32_t kMonitorOffered = 0x2;

// Assembles little-endian values byte by byte, so the record needs no particular alignment.
std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

} // namespace

std::size_t addServerModes(ResolutionList& list, iQELBundle* sys) {
    iQELList* monitors = nullptr;
    if (!sys || sys->GetList(&monitors, kListMonitors) != 0) {
        return 0;
    }
    return addServerModes(list, monitors);
}

std::size_t addServerModes(ResolutionList& list, iQELList* monitors) {
    if (!monitors) {
        return 0;
    }
    // Counts the modes read, including duplicates that add turns down, so the result can exceed
    // the growth of the list.
    std::size_t offered = 0;
    QELRefGuard guard(monitors);
    const std::uint32_t count = QELGetListCount(monitors);
    for (std::uint32_t i = 0; i < count; ++i) {
        iQELVar* value = QELGetListVar(static_cast<iQELVars*>(monitors), i);
        void* data = nullptr;
        std::uint32_t size = 0;
        // The size check must precede the fixed reads below: the last one takes bytes 68 to 71,
        // just inside the 72-byte head. An entry failing any test is skipped and the rest still
        // count.
        if (!value || QELGetVarKind(value) != kMonitorKind || value->GetData(&data) != 0 || !data ||
            value->GetSize(&size) != 0 || size < kMonitorHeadSize) {
            continue;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (!(readU32(bytes + 4) & kMonitorOffered)) {
            continue;
        }
        // The record's count is the server's word; only the modes that the value holds are read.
        const std::uint32_t present = (size - kMonitorHeadSize) / kModeSize;
        // A size of 110 leaves 38 bytes, room for 2 whole modes, so a stated count of 5 is cut to
        // 2. The subtraction can't wrap because shorter values were skipped above.
        const std::uint32_t modes = std::min(readU32(bytes + 68), present);
        for (std::uint32_t m = 0; m < modes; ++m) {
            const std::uint8_t* mode = bytes + kMonitorHeadSize + std::size_t(m) * kModeSize;
            list.add({static_cast<double>(readU16(mode)), static_cast<double>(readU16(mode + 2))});
            ++offered;
        }
    }
    return offered;
}

} // namespace qelc::options

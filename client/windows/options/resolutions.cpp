#include "client/windows/options/resolutions.h"

#include <algorithm>
#include <cstdio>

namespace qelc::options {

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
        choice.fullScreen = compareResolution(choice.size, local) != -1;
    }
    return choice;
}

std::string resolutionText(const SizeF& size) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f x %.0f", size.width, size.height);
    return text;
}

std::string resolutionDescription(const SizeF& size, const SizeF& local) {
    const char* key;
    if (size == local) {
        key = "equals to local";
    } else if (static_cast<float>(local.width) * static_cast<float>(local.height) >
               static_cast<float>(size.width) * static_cast<float>(size.height)) {
        key = "less than local";
    } else {
        key = "greater than local";
    }
    return std::string("(") + key + ")";
}

std::string monitorItemText(int index, const std::string& name, const SizeF& frame, bool primary) {
    char dims[64];
    std::snprintf(dims, sizeof dims, "%.0f x %.0f", frame.width, frame.height);
    std::string text = std::to_string(index + 1) + ". " + (name.empty() ? "Default" : name) + ", " + dims;
    if (primary) {
        text += " (Primary)";
    }
    return text;
}

} // namespace qelc::options

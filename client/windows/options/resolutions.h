#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/windows/options/option_controls.h"

namespace qelc::options {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// The resolution order: width first, then height, compared as floats. -1, 0 or 1.
int compareResolution(const SizeF& a, const SizeF& b);

// The remote resolutions of the Display tab, without duplicates.
class ResolutionList {
public:
    // False (nothing added) when an equal size is already listed.
    bool add(const SizeF& size);
    // Ascending resolution order; the list is not sorted while it is built.
    void sort();
    const std::vector<SizeF>& sizes() const { return m_sizes; }
    bool empty() const { return m_sizes.empty(); }
    SizeF at(std::size_t index) const { return index < m_sizes.size() ? m_sizes[index] : SizeF{}; }
    std::size_t indexOf(const SizeF& size) const;
    // The size itself, else the nearest one below (smaller) or above it in the resolution order.
    std::size_t indexOfNearest(const SizeF& size, bool smaller) const;

private:
    std::vector<SizeF> m_sizes;
};

struct AutomaticChoice {
    std::size_t index = kNotFound;
    SizeF size;
    bool fullScreen = false;
};
// When the server rejected the chosen size: the nearest size not above the local screen, shown
// full screen unless it is smaller than the local screen.
AutomaticChoice chooseForRejectedSize(const ResolutionList& list, const SizeF& local);

std::string resolutionText(const SizeF& size);
// The comparison with the local screen by pixel count, in parentheses.
std::string resolutionDescription(const SizeF& size, const SizeF& local);
// The string-table key of that comparison: "equals to local", "less than local" or "greater than local".
const char* resolutionDescriptionKey(const SizeF& size, const SizeF& local);
// The monitor combo box's item for the screen at index (0-based).
// defaultName stands in for a missing name; primaryWord is the word in parentheses.
std::string monitorItemText(int index, const std::string& name, const SizeF& frame, bool primary,
                            const std::string& defaultName = "Default",
                            const std::string& primaryWord = "Primary");

} // namespace qelc::options

class iQELBundle;
class iQELList;

namespace qelc::options {

// Adds the modes of the server's monitor whose flags have bit 0x2, from the system object's
// 'slmo' list, in record order. The list is held locked while it is read. How many sizes were
// offered (duplicates included); 0 without a list or such a monitor.
std::size_t addServerModes(ResolutionList& list, iQELBundle* sys);
// The same over the monitor values themselves.
std::size_t addServerModes(ResolutionList& list, iQELList* monitors);

} // namespace qelc::options

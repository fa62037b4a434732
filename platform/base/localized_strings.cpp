/*
 * Translates texts through one replaceable, atomically stored function, or falls back to the
 * caller's texts.
 */
#include "platform/base/localized_strings.h"

#include <atomic>

namespace qelp {

namespace {
std::atomic<LocalizedStringSource> g_source{nullptr};
}

void setLocalizedStringSource(LocalizedStringSource source) {
    g_source = source;
}

std::string localizedString(const std::string& key, const std::string& value) {
    // Loaded once, so the pointer tested is the one called.
    if (const LocalizedStringSource source = g_source.load()) return source(key, value);
    return value.empty() ? key : value;
}

} // namespace qelp

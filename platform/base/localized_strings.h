#pragma once

// The program's string table as every module of the process sees it: the program installs its
// lookup once, and the plug-ins translate their texts through it.

#include <string>

#include "platform/base/api.h"

namespace qelp {

// The translation of `key`; for a missing key `value` when it is not empty, else the key itself.
using LocalizedStringSource = std::string (*)(const std::string& key, const std::string& value);

// Installs the lookup (null: none). Without one every text is its value or its key.
QEL_PLATFORM_API void setLocalizedStringSource(LocalizedStringSource source);
QEL_PLATFORM_API std::string localizedString(const std::string& key, const std::string& value = "");

} // namespace qelp

#pragma once

#include <optional>
#include <string>

#include "client/core/object.h"

namespace qelc {

// The scrambled "enc" form of an option string: {"item": data, "enc": 2}. The bytes are the text's
// UTF-8 combined with a fixed 32-byte table and base64-encoded (enc 1: the combined bytes as they
// are). The table is built in, so this hides a value from a casual look at the file and protects
// nothing: never store a password or any other secret this way (passwords go to the keyring).

// Nothing for an empty text.
Ref qelCfgStringWithString(const std::string& text);
// The text of an enc dictionary; for anything that is not one (enc missing or not above 0, or an
// item that is not data), the item when it is a string, else its stringValue, else nothing.
std::optional<std::string> qelCfgString(const Object& dictionary);
bool isQelCfgString(const Object& dictionary);

} // namespace qelc

#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/base/api.h"
#include "platform/base/property_list.h"

namespace qelp {

// Formats like printf, with the object directive %@ as well: its argument is a
// `const qelp::Value*`, written as its description (describe()); a null pointer gives "(null)".
// %C and %S take a UTF-16 unit (promoted to int) and a NUL-terminated UTF-16 string, written as
// UTF-8. The other directives are the C library's; %n and positional arguments are not supported:
// at such a directive, or one that is not understood, the rest of the format is copied as it stands
// and no further argument is read.
QEL_PLATFORM_API std::string formatString(const char* format, ...);
QEL_PLATFORM_API std::string formatStringV(const char* format, va_list args);

// The text of a value: a string is itself; an integer is decimal; a real is in its shortest form;
// a boolean is 1 or 0; data is "<hex>" in groups of four bytes; a date is
// "YYYY-MM-DD HH:MM:SS +0000"; an array or dictionary is its XML property list; none is "(null)".
QEL_PLATFORM_API std::string describe(const Value& value);

// Appends a code point to UTF-8 text; unpaired surrogates and values past U+10FFFF become U+FFFD.
QEL_PLATFORM_API void appendUtf8(std::string& out, char32_t codePoint);

// Whether the bytes are strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
QEL_PLATFORM_API bool isValidUtf8(const char* bytes, size_t size);
QEL_PLATFORM_API bool isValidUtf8(const std::string& s);

} // namespace qelp

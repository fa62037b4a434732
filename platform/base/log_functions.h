#pragma once

#include <cstdarg>
#include <cstdint>

#include "framework/qel_export.h"

namespace qelp {
class Value;
}

// The log functions of the GUI side. Every line goes to the core's log at level 34 with code 0 and
// the text "QELCln: " followed by the formatted message. Formats are those of qelp::formatString:
// printf's directives plus %@, whose argument is a `const qelp::Value*`. The plain functions log
// with flags 8 (info); the Pefix functions take the flags from the caller (0 meaning 8). Nothing
// is formatted when the core's level is below 34. A function name given to the Fu functions is
// put in front of the message as "[name]: ", as text: it is never read as part of the format.
// The Dbg functions, and the C-format Pefix functions, log nothing.

QEL_EXPORT void NSDHLog(const char* format, ...);
QEL_EXPORT void NSDHLogv(const char* format, va_list args);
QEL_EXPORT void __NSDHLogFu(const char* function, const char* format, ...);
QEL_EXPORT void __NSDHLogVFu(const char* function, const char* format, va_list args);
QEL_EXPORT void __NSDHLogPefix(uint32_t flags, const char* format, ...);
QEL_EXPORT void __NSDHLogPefixV(uint32_t flags, const char* format, va_list args);
QEL_EXPORT void __NSDHLogPefixFu(uint32_t flags, const char* function, const char* format, ...);
QEL_EXPORT void __NSDHLogPefixVFu(uint32_t flags, const char* function, const char* format, va_list args);
// "UNIMPLEMENTED: name", or "Functional is UNIMPLEMENTED" without a name.
QEL_EXPORT void NSDHLogUnimplemented(const char* function);
// The same with "UNDER CONSTRUCTION".
QEL_EXPORT void NSDHLogUnderConstruction(const char* function);
// Logs a value as text: a string as it is, data as UTF-8 text (nothing when it is not valid
// UTF-8), anything else as its XML property list.
QEL_EXPORT void NSDHLogPropertyList(const qelp::Value* plist);
QEL_EXPORT void __nsdhlogsutb();

QEL_EXPORT void CDHLog(const char* format, ...);
QEL_EXPORT void CDHLogv(const char* format, va_list args);
QEL_EXPORT void __CDHLogFu(const char* function, const char* format, ...);
QEL_EXPORT void __CDHLogVFu(const char* function, const char* format, va_list args);
QEL_EXPORT void __CDHLogPefix(uint32_t flags, const char* format, ...);
QEL_EXPORT void __CDHLogPefixV(uint32_t flags, const char* format, va_list args);
QEL_EXPORT void __CDHLogPefixFu(uint32_t flags, const char* function, const char* format, ...);
QEL_EXPORT void __CDHLogPefixVFu(uint32_t flags, const char* function, const char* format, va_list args);
QEL_EXPORT void CDHLogUnimplemented(const char* function);
QEL_EXPORT void CDHLogUnderConstruction(const char* function);

QEL_EXPORT void NSDHDbgLogv(const char* format, va_list args);
QEL_EXPORT void __NSDHDbgLogFu(const char* function, const char* format, ...);
QEL_EXPORT void __NSDHDbgLogVFu(const char* function, const char* format, va_list args);
QEL_EXPORT void __NSDHDbgLogPefix(uint32_t flags, const char* format, ...);
QEL_EXPORT void __NSDHDbgLogPefixV(uint32_t flags, const char* format, va_list args);
QEL_EXPORT void __NSDHDbgLogPefixFu(uint32_t flags, const char* function, const char* format, ...);
QEL_EXPORT void __NSDHDbgLogPefixVFu(uint32_t flags, const char* function, const char* format, va_list args);
QEL_EXPORT void NSDHDbgLogUnimplemented(const char* function);
QEL_EXPORT void NSDHDbgLogUnderConstruction(const char* function);
QEL_EXPORT void CDHDbgLogv(const char* format, va_list args);
QEL_EXPORT void __CDHDbgLogFu(const char* function, const char* format, ...);
QEL_EXPORT void __CDHDbgLogVFu(const char* function, const char* format, va_list args);
QEL_EXPORT void __CDHDbgLogPefix(uint32_t flags, const char* format, ...);
QEL_EXPORT void __CDHDbgLogPefixV(uint32_t flags, const char* format, va_list args);
QEL_EXPORT void __CDHDbgLogPefixFu(uint32_t flags, const char* function, const char* format, ...);
QEL_EXPORT void __CDHDbgLogPefixVFu(uint32_t flags, const char* function, const char* format, va_list args);
QEL_EXPORT void CDHDbgLogUnimplemented(const char* function);
QEL_EXPORT void CDHDbgLogUnderConstruction(const char* function);

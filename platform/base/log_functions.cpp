/*
 * Formats messages and hands them to the core's log function. Variadic entry points turn their
 * arguments into a va_list and pass it to a V variant; the calls that log meet in logWithFlags,
 * which settles the flags, and then in __NSDHLogCoreV, which checks the level before it formats.
 * The plain CDH functions forward to the NSDH ones. Markers and property lists travel as
 * qelp::Value arguments of %@. The Dbg functions have empty bodies, and the CDH Pefix functions
 * are empty or end in those.
 */
#include "platform/base/log_functions.h"

#include <string>

#include "framework/qel_core.h"
#include "platform/base/format.h"
#include "platform/base/property_list.h"

namespace {

// Serves both as the threshold compared with the core's level and as the level sent with each
// line.
constexpr uint32_t kLevel = 34;
constexpr uint32_t kInfoFlags = 8;

// A null or empty name gives an empty prefix; "open" gives "[open]: ".
std::string functionPrefix(const char* function) {
    return function && *function ? "[" + std::string(function) + "]: " : std::string();
}

// The one function that writes. The prefix (a function name in brackets, or nothing) is text;
// only the caller's format is read for directives.
void __NSDHLogCoreV(uint32_t level, uint32_t flags, const std::string& prefix, const char* format,
                    va_list args) {
    // A stopped log or a missing core reads as -1, which passes: the core then drops the line.
    if (static_cast<uint32_t>(QELCoreLogLevel()) < level) {
        // As unsigned, -1 becomes 4294967295 and passes, while 33 is below 34 and returns here
        // before args is read.
        return;
    }
    // With prefix "[open]: ", format "n=%d" and argument 3, the text is "QELCln: [open]: n=3".
    const std::string text = "QELCln: " + prefix + qelp::formatStringV(format, args);
    // Handed over as the argument of "%s", so that a '%' in the text is not read a second time.
    QELCoreLogFn()(static_cast<int>(level), static_cast<int>(flags), 0, "%s", text.c_str());
}

void logWithFlags(uint32_t flags, const std::string& prefix, const char* format, va_list args) {
    __NSDHLogCoreV(kLevel, flags == 0 ? kInfoFlags : flags, prefix, format, args);
}

// Exists because logWithFlags needs a va_list, which only a variadic function can make from loose
// arguments.
void logFixed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logWithFlags(kInfoFlags, std::string(), format, args);
    va_end(args);
}

void logMarker(const char* function, const char* word) {
    // %@ receives this object's address, so it must stay alive until logFixed returns.
    const qelp::Value marker(word);
    if (function && *function) {
        // The name is an argument and not part of the format, so a '%' in it is printed as it
        // stands.
        logFixed("%@: %s", &marker, function);
    } else {
        logFixed("Functional is %@", &marker);
    }
}

} // namespace

void NSDHLogv(const char* format, va_list args) {
    // Callers must treat args as used up once this returns and do nothing more with it than
    // va_end.
    logWithFlags(kInfoFlags, std::string(), format, args);
}

void NSDHLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    NSDHLogv(format, args);
    va_end(args);
}

void __NSDHLogVFu(const char* function, const char* format, va_list args) {
    logWithFlags(kInfoFlags, functionPrefix(function), format, args);
}

void __NSDHLogFu(const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    __NSDHLogVFu(function, format, args);
    va_end(args);
}

void __NSDHLogPefixV(uint32_t flags, const char* format, va_list args) {
    logWithFlags(flags, std::string(), format, args);
}

void __NSDHLogPefix(uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    __NSDHLogPefixV(flags, format, args);
    va_end(args);
}

void __NSDHLogPefixVFu(uint32_t flags, const char* function, const char* format, va_list args) {
    logWithFlags(flags, functionPrefix(function), format, args);
}

void __NSDHLogPefixFu(uint32_t flags, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    __NSDHLogPefixVFu(flags, function, format, args);
    va_end(args);
}

void NSDHLogUnimplemented(const char* function) {
    logMarker(function, "UNIMPLEMENTED");
}

void NSDHLogUnderConstruction(const char* function) {
    logMarker(function, "UNDER CONSTRUCTION");
}

void NSDHLogPropertyList(const qelp::Value* plist) {
    // A null plist logs nothing.
    if (!plist) {
        return;
    }
    std::string text;
    switch (plist->kind()) {
    case qelp::Value::Kind::String:
        text = plist->text();
        break;
    case qelp::Value::Kind::Data:
        if (!qelp::isValidUtf8(plist->text().data(), plist->text().size())) {
            return;
        }
        text = plist->text();
        break;
    default: {
        // Fails for the whole list when a None value, or a date whose whole seconds do not fit in
        // 32 bits, sits anywhere in it; then no line is written. A plist that is itself None also
        // ends here.
        auto xml = qelp::writeXmlPropertyList(*plist);
        if (!xml) {
            return;
        }
        text = std::move(*xml);
        break;
    }
    }
    // Wrapped for %@ so that a '%' inside the list is not taken for a directive.
    const qelp::Value value(std::move(text));
    NSDHLog("%@", &value);
}

void __nsdhlogsutb() {}

void CDHLogv(const char* format, va_list args) {
    NSDHLogv(format, args);
}

void CDHLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Goes to the V variant because a variadic function cannot pass its arguments on to another
    // one except as a va_list.
    NSDHLogv(format, args);
    va_end(args);
}

void __CDHLogVFu(const char* function, const char* format, va_list args) {
    __NSDHLogVFu(function, format, args);
}

void __CDHLogFu(const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    __NSDHLogVFu(function, format, args);
    va_end(args);
}

// These end in the debug twins and so log nothing.
void __CDHLogPefixV(uint32_t flags, const char* format, va_list args) {
    __NSDHDbgLogPefixV(flags, format, args);
}
void __CDHLogPefix(uint32_t, const char*, ...) {}
void __CDHLogPefixVFu(uint32_t flags, const char* function, const char* format, va_list args) {
    // Named and unnamed calls part here, but both targets have empty bodies, so args is never
    // read.
    if (function && *function) {
        __NSDHDbgLogPefixVFu(flags, function, format, args);
    } else {
        __CDHDbgLogPefixV(flags, format, args);
    }
}
void __CDHLogPefixFu(uint32_t, const char*, const char*, ...) {}

void CDHLogUnimplemented(const char* function) {
    NSDHLogUnimplemented(function);
}
void CDHLogUnderConstruction(const char* function) {
    NSDHLogUnderConstruction(function);
}

// These are functions and not macros, so a caller's arguments are still evaluated although nothing
// is logged.
void NSDHDbgLogv(const char*, va_list) {}
void __NSDHDbgLogFu(const char*, const char*, ...) {}
void __NSDHDbgLogVFu(const char*, const char*, va_list) {}
void __NSDHDbgLogPefix(uint32_t, const char*, ...) {}
void __NSDHDbgLogPefixV(uint32_t, const char*, va_list) {}
void __NSDHDbgLogPefixFu(uint32_t, const char*, const char*, ...) {}
void __NSDHDbgLogPefixVFu(uint32_t, const char*, const char*, va_list) {}
void NSDHDbgLogUnimplemented(const char*) {}
void NSDHDbgLogUnderConstruction(const char*) {}
void CDHDbgLogv(const char*, va_list) {}
void __CDHDbgLogFu(const char*, const char*, ...) {}
void __CDHDbgLogVFu(const char*, const char*, va_list) {}
void __CDHDbgLogPefix(uint32_t, const char*, ...) {}
void __CDHDbgLogPefixV(uint32_t, const char*, va_list) {}
void __CDHDbgLogPefixFu(uint32_t, const char*, const char*, ...) {}
void __CDHDbgLogPefixVFu(uint32_t, const char*, const char*, va_list) {}
void CDHDbgLogUnimplemented(const char*) {}
void CDHDbgLogUnderConstruction(const char*) {}

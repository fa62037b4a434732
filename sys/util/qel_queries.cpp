#include "sys/util/qel_queries.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "platform/base/property_list.h"
#include "sys/util/qel_paths.h"

uint32_t GetWindowServerConnection() {
    return GetConnectionPID(0);
}
uint32_t GetConnectionPID(uint32_t) {
    return 0;
}
uint32_t FindWindowAtPoint(const QELServerPoint*) {
    return 0;
}
uint32_t FindWindowByRect(uint32_t, uint32_t, const void*, const QELServerRect*, bool, bool) {
    return 0;
}

bool GetWindowList(uint32_t** list, uint32_t* count) {
    if (list) *list = nullptr;
    if (count) *count = 0;
    return false;
}

bool GetOnScreenWindowList(uint32_t** list, uint32_t* count) {
    return GetWindowList(list, count);
}
void FreeWindowList(uint32_t* list) {
    std::free(list);
}

bool GetWindowsInsideWindow(uint32_t, uint32_t** list, uint32_t* count, int32_t, int32_t, int32_t, int32_t,
                            int32_t, int32_t) {
    return GetWindowList(list, count);
}

bool LogWindowList() {
    return false;
}
uint32_t GetWindowTitle(uint32_t, char*, uint32_t) {
    return 0;
}
bool GetWindowServerBounds(uint32_t, QELServerRect*) {
    return false;
}
bool GetWindowScreenRect(uint32_t, QELServerRect*) {
    return false;
}
bool GetWindowServerLevel(uint32_t, int32_t*) {
    return false;
}
bool GetWindowAlphaByte(uint32_t, uint8_t*) {
    return false;
}
bool GetWindowWorkspace(uint32_t, int32_t*) {
    return false;
}

bool IsWindowOnCurrentWorkspace(uint32_t, uint32_t* on_current) {
    if (!on_current) return false;
    *on_current = 0; // no workspace of either is known
    return true;
}

int IsSameProcessSN(const ProcessSerialNumber* a, const ProcessSerialNumber* b) {
    return a && b && a->high == b->high && a->low == b->low;
}

int IsFrontProcess(const ProcessSerialNumber*) {
    return 0;
}

int IsCurrentProcess(const ProcessSerialNumber* psn) {
    const ProcessSerialNumber self{0, uint32_t(getpid())};
    return IsSameProcessSN(psn, &self);
}

uint32_t GetFrontProcessPID() {
    return 0;
}
uint32_t GetCurrentProcessPID() {
    return uint32_t(getpid());
}

void FormatProcessSerialNumber(std::string& out, const ProcessSerialNumber* psn) {
    char text[32] = "";
    if (psn) std::snprintf(text, sizeof text, "[%u,%u]", psn->high, psn->low);
    out = text;
}

std::string IntToString(int32_t value) {
    return std::to_string(value);
}

char* ResolvePath(const char* path, char* buffer) {
    if (!path || !buffer) return nullptr;
    const std::string expanded = ExpandTildeInPath(path);
    if (expanded.empty()) return nullptr;
    return realpath(expanded.c_str(), buffer);
}

bool FSSpecFromPath(const char*, FSSpec*) {
    return false;
}

uint32_t HFSPathFromFSSpec(const FSSpec* spec, char* buffer, uint32_t size) {
    if (!spec || !buffer) return 0;
    if (size == 0) return 1;
    // The record's own name; there is no catalogue to walk up to the volume.
    const size_t n = std::min<size_t>({size_t(spec->name[0]), size_t(63), size_t(size - 1)});
    std::memcpy(buffer, spec->name + 1, n);
    buffer[n] = '\0';
    return 1;
}

namespace {

// Decodes one UTF-8 character at s (n bytes left); 0 bytes consumed for malformed input.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* out) {
    if (s[0] < 0x80) return *out = s[0], 1;
    size_t len = (s[0] & 0xE0) == 0xC0 ? 2 : (s[0] & 0xF0) == 0xE0 ? 3 : (s[0] & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    char32_t c = s[0] & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[i] & 0x3F);
    }
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *out = c;
    return len;
}

size_t EncodeUtf8(char32_t c, char* out) {
    if (c < 0x80) return out[0] = char(c), 1;
    if (c < 0x800) return out[0] = char(0xC0 | (c >> 6)), out[1] = char(0x80 | (c & 0x3F)), 2;
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12)), out[1] = char(0x80 | ((c >> 6) & 0x3F)),
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18)), out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F)), out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

} // namespace

std::unique_ptr<std::u16string> CFStringFromUTF8(const char* bytes, uint32_t length) {
    if (!bytes) return nullptr;
    const size_t n = length ? length : std::strlen(bytes);
    auto out = std::make_unique<std::u16string>();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n;) {
        char32_t c;
        const size_t used = DecodeUtf8(s + i, n - i, &c);
        if (used == 0) return nullptr;
        i += used;
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(char16_t(0xD800 + (c >> 10)));
            out->push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(char16_t(c));
        }
    }
    return out;
}

uint32_t UTF8FromCFString(const std::u16string* string, char* buffer, uint32_t size) {
    if (!string || (buffer && size == 0)) return 0;
    if (string->empty() || (buffer && size == 1)) {
        if (buffer) buffer[0] = '\0';
        return 1;
    }
    const size_t room = buffer ? size - 1 : SIZE_MAX;
    size_t written = 0;
    const std::u16string& s = *string;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        char tmp[4];
        const size_t n = EncodeUtf8(c, tmp);
        if (n > room - written) break; // whole characters only
        if (buffer) std::memcpy(buffer + written, tmp, n);
        written += n;
    }
    if (written == 0) return 0;
    if (buffer) buffer[written] = '\0';
    return uint32_t(written + 1);
}

namespace {

// The value as the integer type when it has no fraction and fits it.
template <class T> bool storeInteger(const qelp::Value& v, void* out) {
    using Limits = std::numeric_limits<T>;
    T result;
    if (v.kind() == qelp::Value::Kind::Integer) {
        const int64_t n = v.toInt();
        if (n < int64_t(Limits::min()) || n > int64_t(Limits::max())) return false;
        result = T(n);
    } else {
        const double d = v.toReal();
        // max + 1 is a power of two, exact in double precision even for 64 bits.
        if (!std::isfinite(d) || d != std::trunc(d) || d < double(Limits::min()) ||
            d >= double(Limits::max()) + 1.0)
            return false;
        result = T(d);
    }
    std::memcpy(out, &result, sizeof result);
    return true;
}

} // namespace

bool CFDictionaryGetNumberValue(const qelp::Value* dictionary, const char* key, QELNumberType type,
                                void* value) {
    if (!dictionary || !key || !value || dictionary->kind() != qelp::Value::Kind::Dictionary) return false;
    const qelp::Value* v = dictionary->find(key);
    if (!v || (v->kind() != qelp::Value::Kind::Integer && v->kind() != qelp::Value::Kind::Real)) return false;
    const bool isInteger = v->kind() == qelp::Value::Kind::Integer;
    switch (type) {
    case kQELNumberSInt8:
        return storeInteger<int8_t>(*v, value);
    case kQELNumberSInt16:
        return storeInteger<int16_t>(*v, value);
    case kQELNumberSInt32:
        return storeInteger<int32_t>(*v, value);
    case kQELNumberSInt64:
        return storeInteger<int64_t>(*v, value);
    case kQELNumberFloat32: {
        const double d = isInteger ? double(v->toInt()) : v->toReal();
        if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max())) return false;
        const float f = isInteger ? float(v->toInt()) : float(d);
        std::memcpy(value, &f, sizeof f);
        return true;
    }
    case kQELNumberFloat64: {
        const double d = isInteger ? double(v->toInt()) : v->toReal();
        std::memcpy(value, &d, sizeof d);
        return true;
    }
    }
    return false;
}

bool CFDictionaryGetBoolValue(const qelp::Value* dictionary, const char* key) {
    if (!dictionary || !key || dictionary->kind() != qelp::Value::Kind::Dictionary) return false;
    const qelp::Value* v = dictionary->find(key);
    return v && v->kind() == qelp::Value::Kind::Boolean && v->toBool();
}

/*
 * Translates print records between their little-endian bytes and the structs, and prepares the
 * text that goes with them. The decoders check the length before they read a field, and the
 * builders zero a buffer of the final size and then fill in only the fields that carry a value.
 * Job names become usable file names, and printer names become UTF-16LE for the announce record.
 * The functions share no state.
 */
#include "plugins/print/print_records.h"

#include <algorithm>
#include <cstring>

namespace {

// Each byte is widened before its shift, since p[3] << 24 as an int could reach the sign bit.
// Bytes 78 56 34 12 give 0x12345678, whatever the host's byte order or the pointer's alignment.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Overwrites bytes that already exist: the vector must hold at least at + 4 of them.
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = uint8_t(v >> (8 * i));
}

void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}

std::string FieldText(const uint8_t* field, size_t size) {
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

// The longest name a file may have, less room for a "-N" suffix and the extension.
constexpr size_t kMaxFileBase = 255 - 16;
constexpr const char* kFixedJobFileName = "PrintJob";

} // namespace

bool _HQEL_EPRINT::Decode(const void* bytes, size_t size) {
    if (!bytes || size < HEADER_SIZE) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    jobId = Le32(p);
    sequenceId = Le32(p + 4);
    flags = Le16(p + 8);
    form = Le16(p + 10);
    reserved = Le32(p + 12);
    payloadSize = Le32(p + 16);
    // The subtraction cannot wrap after the size check above, whereas payloadSize + HEADER_SIZE
    // could in 32 bits. With 30 bytes, a payloadSize of 10 passes and 11 fails. The fields are
    // already overwritten by then, so a record is usable only after true.
    if (payloadSize > size - HEADER_SIZE) return false;
    // The payload is borrowed, so the caller's bytes must outlive its use.
    payload = p + HEADER_SIZE;
    return true;
}

std::vector<uint8_t> _HQEL_EPRINT::EncodeReply() const {
    std::vector<uint8_t> out(HEADER_SIZE, 0);
    Put32(out, 0, jobId);
    Put32(out, 4, sequenceId);
    Put16(out, 8, flags);
    return out;
}

bool _HQEL_JPRINT::Decode(const void* bytes, size_t size) {
    // This one check covers the reads below: the last field starts at 0x1d4 (468) and takes 384
    // bytes, ending exactly at 852.
    if (!bytes || size < SIZE) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    printerIndex = Le32(p + 0x08);
    documentType = p[0x10];
    copies = p[0x11];
    collate = p[0x12];
    orientation = Le32(p + 0x1c);
    paperWidth = Le32(p + 0x20);
    paperHeight = Le32(p + 0x24);
    firstPage = Le32(p + 0x34);
    lastPage = Le32(p + 0x38);
    rangeMin = Le32(p + 0x3c);
    rangeMax = Le32(p + 0x40);
    jobName = FieldText(p + 0x54, NAME_FIELD);
    paperName = FieldText(p + 0x1d4, NAME_FIELD);
    return true;
}

std::string MimeTypeOfDocument(uint8_t documentType) {
    switch (documentType) {
    case 1:
        return "application/pdf";
    case 3:
        return "application/postscript";
    default:
        return {};
    }
}

std::string JobFileName(const std::string& jobName) {
    // The limit of 239 counts bytes, not characters.
    std::string name = jobName.substr(0, std::min(jobName.size(), kMaxFileBase));
    bool onlyDots = true;
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        // The test uses the unsigned value because a plain char may be negative, which would turn
        // UTF-8 bytes from 0x80 up into '_'.
        if (c == '/' || u < 0x20 || u == 0x7F) c = '_';
        if (c != '.') onlyDots = false;
    }
    // Names such as "." and ".." stand for directories. An empty name skips the loop and gets here
    // with onlyDots still true, while "../x" becomes ".._x" and is kept.
    return onlyDots ? std::string(kFixedJobFileName) : name;
}

std::vector<uint8_t> Utf16LeFromUtf8(const std::string& text) {
    std::vector<uint8_t> out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // Every input byte gives at most two output bytes (a four-byte sequence gives a surrogate pair).
    out.reserve(2 * n);
    auto unit = [&out](uint32_t u) {
        out.push_back(uint8_t(u));
        out.push_back(uint8_t(u >> 8));
    };
    for (size_t i = 0; i < n;) {
        // 0xC0 and 0xC1 could only start overlong forms, and bytes from 0xF5 up would go past
        // U+10FFFF, so neither may lead.
        const unsigned char c = s[i];
        // Continuation bytes that the lead byte asks for; -1 for a byte that cannot lead.
        const int more = c < 0x80 ? 0 : c < 0xC2 ? -1 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : c < 0xF5 ? 3 : -1;
        // These defaults stand unless a sequence passes every check, so a bad one uses up only its
        // lead byte. E2 82 41 gives U+FFFD twice and then 'A'.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (more == 0) {
            cp = c;
        } else if (more > 0 && size_t(more) < n - i) {
            // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. E2 82 AC goes from
            // 0x2 to 0x82 to 0x20AC.
            uint32_t v = c & (0x3Fu >> more);
            bool ok = true;
            for (int k = 1; ok && k <= more; ++k) {
                ok = (s[i + k] & 0xC0) == 0x80;
                v = (v << 6) | (s[i + k] & 0x3F);
            }
            // A value below the minimum for its length is overlong: E0 80 AF decodes to 0x2F,
            // under 0x800, and is refused.
            const uint32_t minimum = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
            if (ok && v >= minimum && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
                len = size_t(more) + 1;
            }
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}

// For "Lab" the name takes 6 bytes, so offset 24 holds 58, offset 44 holds 6 and the vector has 86
// bytes.
std::vector<uint8_t> PrinterAnnounceRecord(uint32_t deviceId, const std::string& name) {
    const std::vector<uint8_t> utf16 = Utf16LeFromUtf8(name);
    const auto n = uint32_t(utf16.size());
    // The fixed part, the name, then 28 zero bytes: the value is 28 bytes longer than the data.
    std::vector<uint8_t> out(52 + n + 28, 0);
    Put32(out, 0, 4);
    Put32(out, 4, deviceId);
    // Only the seven letters are copied; the zeroed buffer supplies the terminator.
    std::memcpy(out.data() + 8, "Printer", 7);
    Put32(out, 24, 52 + n);
    Put32(out, 28, 0x30000002);
    Put32(out, 44, n);
    std::memcpy(out.data() + 52, utf16.data(), n);
    return out;
}

bool IsServerPrinterName(const std::string& name) {
    // Starting rfind at position 0 tests the beginning of the name alone, without searching
    // further.
    return name.rfind("Talvo Printer", 0) == 0 || name.rfind("Talvo_Printer", 0) == 0;
}

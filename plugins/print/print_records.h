#pragma once

// The print records of the session protocol, read and written field by field (little-endian).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/iqel_print.h"
#include "framework/qel_result.h"

// The print mode, one u32; the component accepts it and ignores it.
struct _HQEL_MPRINT {
    uint32_t mode = 0;
};

// Value kinds of the print records.
constexpr uint32_t QEL_KIND_PRINTER_ANNOUNCE = 92;
constexpr uint32_t QEL_KIND_JPRINT = 93;
constexpr uint32_t QEL_KIND_EPRINT = 94;

// The server asks for the printers; they are announced with 'PeDv', and print records go either
// way with 'PePr'.
constexpr uint32_t QEL_PRINT_EVENT_CREATE = QELCC("PeCr");

// Flags of a print-event record.
enum : uint16_t {
    QEL_EPRINT_FIRST = 0x0001,
    QEL_EPRINT_LAST = 0x0002,
    QEL_EPRINT_TRACKED = 0x0004,
    QEL_EPRINT_DATA = 0x1000,
    QEL_EPRINT_CONTROL = 0x2000,
    QEL_EPRINT_CANCEL = 0x2004,
    QEL_EPRINT_RECEIVED = 0x2001,
    QEL_EPRINT_COMPLETED = 0x2002,
    QEL_EPRINT_FAILED = 0x2008,
};

// _HQEL_EPRINT: a 20-byte header followed by the payload.
struct _HQEL_EPRINT {
    static constexpr uint32_t HEADER_SIZE = 20;

    uint32_t jobId = 0;
    uint32_t sequenceId = 0;
    uint16_t flags = 0;
    uint16_t form = 0;
    uint32_t reserved = 0;
    uint32_t payloadSize = 0;
    // Points into the decoded bytes; payloadSize bytes are there.
    const uint8_t* payload = nullptr;

    // False when the bytes are shorter than the header or than the payload size they announce.
    bool Decode(const void* bytes, size_t size);
    // The header with payload size 0: a reply.
    std::vector<uint8_t> EncodeReply() const;
};

// _HQEL_JPRINT: the 852-byte job header at the start of a job's first chunk, as far as the client
// reads it.
struct _HQEL_JPRINT {
    static constexpr uint32_t SIZE = 852;
    static constexpr size_t NAME_FIELD = 384;

    uint32_t printerIndex = 0;
    uint8_t documentType = 0; // 1 PDF, 3 PostScript
    uint8_t copies = 0;
    uint8_t collate = 0;
    uint32_t orientation = 0;
    uint32_t paperWidth = 0;
    uint32_t paperHeight = 0;
    uint32_t firstPage = 0;
    uint32_t lastPage = 0;
    uint32_t rangeMin = 0;
    uint32_t rangeMax = 0;
    // Up to the first NUL within the field, or the whole field.
    std::string jobName;
    std::string paperName;

    // size must be at least SIZE.
    bool Decode(const void* bytes, size_t size);
};

// The document type's MIME type, empty when the type is not printable.
std::string MimeTypeOfDocument(uint8_t documentType);

// The job's temporary file name: the job name with '/' and control characters replaced by '_';
// an empty or dots-only name becomes a fixed one. Never longer than a file name may be.
std::string JobFileName(const std::string& jobName);

// UTF-8 text as UTF-16LE bytes, each ill-formed byte becoming U+FFFD.
std::vector<uint8_t> Utf16LeFromUtf8(const std::string& text);

// The printer announce record (value kind 92) of the printer at deviceId, with the 28 zero bytes
// that follow it in the value.
std::vector<uint8_t> PrinterAnnounceRecord(uint32_t deviceId, const std::string& name);

// Printers whose names start so are the server's own forwarded printers: never announced.
bool IsServerPrinterName(const std::string& name);

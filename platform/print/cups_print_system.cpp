#include <cups/cups.h>

#include <algorithm>
#include <cstring>

#include "platform/print/print_system.h"

namespace qelp::print {

namespace {

// A server that does not answer within this time fails the call instead of stalling the session.
constexpr int kConnectMs = 30000;
constexpr double kIoSeconds = 60.0;

// Never prompt: the call runs on the session's message thread, not at a terminal.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

// One connection per call; the libcups state is per thread, so calls on several threads are safe.
class Connection {
public:
    Connection() {
        cupsSetPasswordCB2(&NoPassword, nullptr);
        m_http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMs,
                              nullptr);
        if (m_http) httpSetTimeout(m_http, kIoSeconds, nullptr, nullptr);
    }
    ~Connection() {
        if (m_http) httpClose(m_http);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    http_t* Get() const { return m_http; }

private:
    http_t* m_http = nullptr;
};

PrintError LastError(const char* what) {
    const char* text = cupsLastErrorString();
    return {int(cupsLastError()), std::string(what) + ": " + (text && *text ? text : "unknown error")};
}

PrintError NoServer() {
    return {0, std::string("cannot reach the print server ") + cupsServer()};
}

class CupsPrintSystem : public PrintSystem {
public:
    bool ListPrinters(std::vector<Printer>* out, PrintError* error) override {
        out->clear();
        Connection http;
        if (!http.Get()) return *error = NoServer(), false;
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(http.Get(), &dests);
        if (count <= 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
            cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
            cupsFreeDests(count, dests);
            return *error = LastError("no printer list"), false;
        }
        for (int i = 0; i < count; ++i) {
            const cups_dest_t& dest = dests[i];
            // Instances are saved option sets of a queue, not printers of their own.
            if (dest.instance || !dest.name) continue;
            const char* info = cupsGetOption("printer-info", dest.num_options, dest.options);
            out->push_back({dest.name, info && *info ? info : dest.name});
        }
        cupsFreeDests(count, dests);
        std::sort(out->begin(), out->end(),
                  [](const Printer& a, const Printer& b) { return a.queue < b.queue; });
        return true;
    }

    FormatSupport SupportsFormat(const std::string& queue, const std::string& mimeType,
                                 PrintError* error) override {
        Connection http;
        if (!http.Get()) return *error = NoServer(), FormatSupport::Unknown;
        cups_dest_t* dest = cupsGetNamedDest(http.Get(), queue.c_str(), nullptr);
        if (!dest) return *error = LastError("no such printer"), FormatSupport::Unknown;
        cups_dinfo_t* info = cupsCopyDestInfo(http.Get(), dest);
        FormatSupport result = FormatSupport::Unknown;
        if (!info) {
            *error = LastError("no printer attributes");
        } else {
            result = cupsCheckDestSupported(http.Get(), dest, info, "document-format", mimeType.c_str())
                         ? FormatSupport::Supported
                         : FormatSupport::Unsupported;
            cupsFreeDestInfo(info);
        }
        cupsFreeDests(1, dest);
        return result;
    }

    int PrintFile(const std::string& queue, const std::string& path, const JobSettings& settings,
                  PrintError* error) override {
        Connection http;
        if (!http.Get()) return *error = NoServer(), 0;
        int count = 0;
        cups_option_t* options = nullptr;
        for (const auto& [name, value] : CupsJobOptions(settings))
            count = cupsAddOption(name.c_str(), value.c_str(), count, &options);
        const std::string title = PrintableTitle(settings.title);
        const int job =
            cupsPrintFile2(http.Get(), queue.c_str(), path.c_str(), title.c_str(), count, options);
        cupsFreeOptions(count, options);
        if (job <= 0) {
            *error = LastError("the job was refused");
            return 0;
        }
        return job;
    }
};

// A paper size in points as a PWG media name, or the paper's name when it is one the PWG tables
// know (PWG, legacy IPP or PPD names); empty otherwise.
std::string MediaName(const JobSettings& s) {
    const pwg_media_t* media = nullptr;
    if (s.paperWidth && s.paperHeight) {
        // Hundredths of millimetres; larger than any paper, the value is left to the printer.
        const uint64_t width = uint64_t(s.paperWidth) * 2540 / 72;
        const uint64_t height = uint64_t(s.paperHeight) * 2540 / 72;
        if (width <= 10000000 && height <= 10000000) media = pwgMediaForSize(int(width), int(height));
    } else if (!s.paperName.empty()) {
        const char* name = s.paperName.c_str();
        if (!(media = pwgMediaForPWG(name)) && !(media = pwgMediaForLegacy(name)))
            media = pwgMediaForPPD(name);
    }
    return media && media->pwg ? media->pwg : std::string();
}

} // namespace

std::unique_ptr<PrintSystem> CreateCupsPrintSystem() {
    return std::make_unique<CupsPrintSystem>();
}

std::vector<std::pair<std::string, std::string>> CupsJobOptions(const JobSettings& s) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!s.mimeType.empty()) out.emplace_back("document-format", s.mimeType);
    if (s.copies) out.emplace_back("copies", std::to_string(s.copies));
    if (s.copies > 1)
        out.emplace_back("multiple-document-handling", s.collate ? "separate-documents-collated-copies"
                                                                 : "separate-documents-uncollated-copies");
    // IPP page numbers are positive 32-bit integers; an open or reversed range prints every page.
    if (s.firstPage >= 1 && s.lastPage >= s.firstPage && s.lastPage <= INT32_MAX)
        out.emplace_back("page-ranges", std::to_string(s.firstPage) + "-" + std::to_string(s.lastPage));
    if (s.orientation == 0 || s.orientation == 1)
        out.emplace_back("orientation-requested", s.orientation == 0 ? "3" : "4");
    if (std::string media = MediaName(s); !media.empty()) out.emplace_back("media", std::move(media));
    return out;
}

std::string PrintableTitle(const std::string& raw) {
    std::string out;
    out.reserve(std::min<size_t>(raw.size(), 255));
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    const size_t n = raw.size();
    for (size_t i = 0; i < n;) {
        // The length of a well-formed UTF-8 sequence at i, 0 when it is not one.
        size_t len = 0;
        const unsigned char c = s[i];
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        if (len > 1) {
            if (i + len > n) len = 0;
            for (size_t k = 1; len && k < len; ++k)
                if ((s[i + k] & 0xC0) != 0x80) len = 0;
            // Overlong three- and four-byte forms, surrogates and code points above U+10FFFF.
            if (len == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0))) len = 0;
            if (len == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90))) len = 0;
        }
        // What goes out for the sequence: itself, or one replacement character.
        const char* piece = raw.data() + i;
        size_t pieceSize = len;
        if (len == 0)
            piece = "?", pieceSize = 1, len = 1;
        else if (len == 1 && (c < 0x20 || c == 0x7F))
            piece = "_";
        if (out.size() + pieceSize > 255) break;
        out.append(piece, pieceSize);
        i += len;
    }
    return out;
}

} // namespace qelp::print

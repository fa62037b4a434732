#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qelp::print {

// A local printer as the printing system lists it.
struct Printer {
    std::string queue; // the name jobs are submitted to
    std::string name;  // the name shown to the user: the printer's description, else the queue
};

// How a document is to be printed. Zero leaves a setting to the printer.
struct JobSettings {
    std::string title;
    std::string mimeType;
    uint32_t copies = 0;
    bool collate = false;
    uint32_t firstPage = 0;
    uint32_t lastPage = 0;
    uint32_t orientation = 0; // 0 portrait, 1 landscape; any other value is left to the printer
    uint32_t paperWidth = 0;  // points; used only when both are set
    uint32_t paperHeight = 0;
    std::string paperName; // used when no size is given and the name is a known paper
};

// Why a call failed: the server's status code (0 when it was not reached) and its text.
struct PrintError {
    int code = 0;
    std::string text;
};

enum class FormatSupport { Supported, Unsupported, Unknown };

// The printing system. Every call is synchronous, never asks the user anything, and gives up
// after a bounded time when the server does not answer.
class PrintSystem {
public:
    virtual ~PrintSystem() = default;
    // The printers, sorted by queue name. False, with the reason, when the server gave no list.
    virtual bool ListPrinters(std::vector<Printer>* out, PrintError* error) = 0;
    virtual FormatSupport SupportsFormat(const std::string& queue, const std::string& mimeType,
                                         PrintError* error) = 0;
    // Sends the file as one job; the file may go as soon as this returns. The server's job id, or 0
    // with the reason.
    virtual int PrintFile(const std::string& queue, const std::string& path, const JobSettings& settings,
                          PrintError* error) = 0;
};

// The local CUPS server (or the one $CUPS_SERVER names).
std::unique_ptr<PrintSystem> CreateCupsPrintSystem();

// The job options that the CUPS system sends for the settings, as name and value.
std::vector<std::pair<std::string, std::string>> CupsJobOptions(const JobSettings& settings);

// A job title that the server accepts: valid UTF-8 without control characters, at most 255 bytes.
std::string PrintableTitle(const std::string& raw);

} // namespace qelp::print

// Feeds arbitrary server events to a print component, as the session peer delivers them, on a
// printing system that accepts every job; the job documents are kept in memory. The input is a sequence of
// events:
//   u8 code selector (0 'PeCr', 1 'PePr', others an unknown code), u8 value count, then per
//   value: u16 size, that many bytes (a record of kind 94).
// Every record, job header and string in them is read by the component's own checks; the
// helpers that turn header fields into file names, titles and job options run on each header.
// Only the first kAnnouncements 'PeCr' of an input reach the component, the rest are read and
// skipped: on this fixed printer list an announcement after the second repeats the second exactly
// (the same queues, the same reply), and inputs of hundreds of them (two bytes each) made most of
// the run time.

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "platform/print/print_system.h"
#include "plugins/print/cln_print.h"
#include "fuzz/support/fuzz_reader.h"
#include "fuzz/support/fuzz_value.h"
#include "fuzz/print/memory_job_file.h"

namespace {

class AcceptingPrintSystem : public qelp::print::PrintSystem {
public:
    bool ListPrinters(std::vector<qelp::print::Printer>* out, qelp::print::PrintError*) override {
        *out = {{"a", "Alpha"}, {"Talvo_Printer_1", "Talvo Printer 1"}, {"c", "Grüße"}};
        return true;
    }
    qelp::print::FormatSupport SupportsFormat(const std::string&, const std::string&,
                                              qelp::print::PrintError*) override {
        return qelp::print::FormatSupport::Supported;
    }
    int PrintFile(const std::string&, const std::string& path, const qelp::print::JobSettings& settings,
                  qelp::print::PrintError*) override {
        // What the CUPS layer would send.
        qelp::print::CupsJobOptions(settings);
        qelp::print::PrintableTitle(settings.title);
        return MemoryJobFileReady(path) ? 1 : 0;
    }
};

constexpr int kAnnouncements = 2;

std::shared_ptr<qelp::print::PrintSystem> g_system;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_system = std::make_shared<AcceptingPrintSystem>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One list lends every event its values, and one value per place in it shows each record in
    // turn: made afresh for each record, they cost more than the component's work on them. The
    // component copies what it keeps.
    static auto* values = new QELVarsImpl<iQELVars>(1);
    static auto* shown = new FuzzValue[255];
    FuzzReader in(data, size);
    int announcements = 0;
    auto* print = new QELClnPrint(g_system);
    while (in.Left() >= 2) {
        const uint32_t selector = in.U8();
        const uint32_t count = in.U8();
        const uint32_t code = selector == 0   ? QEL_PRINT_EVENT_CREATE
                              : selector == 1 ? QEL_PRINT_EVENT_PRINT
                                              : QELCC("PeZz");
        const bool skipped = code == QEL_PRINT_EVENT_CREATE && ++announcements > kAnnouncements;
        uint32_t n = 0;
        for (uint32_t i = 0; i < count && in.Left() >= 2; ++i) {
            size_t got = 0;
            const uint8_t* bytes = in.Take(in.U16(), &got);
            if (skipped) continue;
            shown[n].Show(QEL_KIND_EPRINT, uint32_t(got), bytes);
            values->Append(&shown[n++]);
        }
        if (skipped) continue;
        print->ProcessPeerEvent(code, values);
        values->RemoveAll();
    }
    // A job left in progress is cancelled with the component.
    print->Release();
    return 0;
}

/*
 * Collects one print job into a temporary file and hands that file to the print system. The calls
 * come in the order header, first chunk, further chunks, last chunk: the header resets the state,
 * the first chunk creates the file, and the last one closes, prints and deletes it. A failure on
 * the way sets m_damaged, which makes later chunks return false at once and keeps the last one
 * from printing.
 */
#include "plugins/print/print_job.h"

#include <syslog.h>

#include <algorithm>

namespace {

// An unknown document type gives an empty mimeType here, which executePrintJob turns down. The
// header's rangeMin and rangeMax are not carried over.
qelp::print::JobSettings printInfoFromHeader(const _HQEL_JPRINT& h) {
    qelp::print::JobSettings s;
    s.title = h.jobName;
    s.mimeType = MimeTypeOfDocument(h.documentType);
    s.copies = h.copies;
    s.collate = h.collate != 0;
    s.firstPage = h.firstPage;
    s.lastPage = h.lastPage;
    s.orientation = h.orientation;
    s.paperWidth = h.paperWidth;
    s.paperHeight = h.paperHeight;
    s.paperName = h.paperName;
    return s;
}

} // namespace

void QELPrintJob::didReceiveJobHeader(const _HQEL_JPRINT& header) {
    // A header that arrives before the previous job ended drops that job's document and its
    // m_damaged flag, so neither reaches the new job.
    cleanup();
    m_header = std::make_unique<_HQEL_JPRINT>(header);
}

bool QELPrintJob::didReceiveFirstChunk(const uint8_t* data, uint32_t size) {
    if (!m_header) return false;
    const std::string directory = qelp::print::JobDirectory();
    // Types other than 3 get "pdf", even unprintable ones: their data is still received, and the
    // job fails only at the end.
    const char* extension = m_header->documentType == 3 ? "ps" : "pdf";
    if (directory.empty() || !m_file.Create(directory, JobFileName(m_header->jobName), extension)) {
        syslog(LOG_ERR, "Could not create the temporary file of a print job");
        m_damaged = true;
        return false;
    }
    return didReceiveChunk(data, size);
}

bool QELPrintJob::didReceiveChunk(const uint8_t* data, uint32_t size) {
    if (m_damaged) return false;
    // An empty chunk succeeds without touching the file, so a first chunk that holds only the
    // header is valid.
    if (size != 0 && !m_file.Append(data, size)) {
        if (m_file.TooLarge()) {
            syslog(LOG_ERR, "A print job from the server is larger than %llu MiB: it is not printed",
                   static_cast<unsigned long long>(m_limit >> 20));
            // Removing the file now frees the disk space while the rest of the job is still
            // arriving.
            m_file.Remove();
        } else {
            syslog(LOG_ERR, "Could not write the temporary file of a print job");
        }
        m_damaged = true;
        return false;
    }
    return true;
}

bool QELPrintJob::didReceiveLastChunk() {
    // A document that lost data on the way is never printed: it would print incomplete.
    const bool closed = m_file.Close();
    const bool result = !m_damaged && closed && executePrintJob();
    // This must follow executePrintJob, which still reads the header and the file.
    cleanup();
    return result;
}

bool QELPrintJob::cancelJob() {
    cleanup();
    return true;
}

void QELPrintJob::cleanup() {
    m_file.Remove();
    m_header.reset();
    m_damaged = false;
}

bool QELPrintJob::executePrintJob() {
    if (!m_header || !m_system) return false;
    const qelp::print::JobSettings settings = printInfoFromHeader(*m_header);
    if (settings.mimeType.empty()) return false;
    std::vector<qelp::print::Printer> printers;
    qelp::print::PrintError error;
    if (!m_system->ListPrinters(&printers, &error)) {
        syslog(LOG_ERR, "Got an error from PMServerCreatePrinterList (%d)", error.code);
        syslog(LOG_ERR, "%s", error.text.c_str());
        return false;
    }
    const uint32_t index = m_header->printerIndex;
    std::string queue;
    // With an announced list, the index selects a remembered queue name, which must still exist.
    // If A, B, C were announced and only C is left, index 2 still prints on C, while index 0 fails
    // instead of printing elsewhere. Without an announced list, the index counts in the current
    // one.
    if (!m_announced.empty()) {
        if (index >= m_announced.size()) return false;
        queue = m_announced[index];
        const bool present =
            std::any_of(printers.begin(), printers.end(),
                        [&queue](const qelp::print::Printer& p) { return p.queue == queue; });
        if (!present) return false;
    } else {
        if (index >= printers.size()) return false;
        queue = printers[index].queue;
    }
    switch (m_system->SupportsFormat(queue, settings.mimeType, &error)) {
    case qelp::print::FormatSupport::Supported:
        break;
    case qelp::print::FormatSupport::Unsupported:
        syslog(LOG_ERR, "MIME type %s isn't supported by the printer", settings.mimeType.c_str());
        return false;
    case qelp::print::FormatSupport::Unknown:
        // Nothing was submitted, so the job did not print.
        syslog(LOG_ERR, "%s", error.text.c_str());
        return false;
    }
    // PrintFile reports failure with 0; other values count as a submitted job.
    if (m_system->PrintFile(queue, m_file.Path(), settings, &error) == 0) {
        syslog(LOG_ERR, "PMPrinterPrintWithFile returned error %d", error.code);
        syslog(LOG_ERR, "%s", error.text.c_str());
        return false;
    }
    return true;
}

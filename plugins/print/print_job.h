#pragma once

// One print job of one print component: its header, its temporary document and its printing.
// Each component owns its own, so that the jobs of two sessions never mix.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/print/job_file.h"
#include "platform/print/print_system.h"
#include "plugins/print/print_records.h"

class QELPrintJob {
public:
    // The document holds at most `limit` bytes; a bigger job fails, and its file goes at once.
    explicit QELPrintJob(std::shared_ptr<qelp::print::PrintSystem> system,
                         std::uint64_t limit = qelp::print::JobFile::kMaxBytes)
        : m_system(std::move(system)), m_file(limit), m_limit(limit) {}

    // The queue names of the printer list last announced, by device id: a job names its printer
    // by that id, so it goes to the printer the server saw even when the list has changed since.
    void SetAnnouncedQueues(std::vector<std::string> queues) { m_announced = std::move(queues); }

    // Starts a job: keeps the header and creates its document with the first data. A document that
    // cannot be created fails the job when it ends.
    void didReceiveJobHeader(const _HQEL_JPRINT& header);
    bool didReceiveFirstChunk(const uint8_t* data, uint32_t size);
    // Appends to the document; a failed write fails the job when it ends.
    bool didReceiveChunk(const uint8_t* data, uint32_t size);
    // Prints the document unless something failed on the way, then deletes it; the result.
    bool didReceiveLastChunk();
    // Deletes the document and forgets the job.
    bool cancelJob();
    void cleanup();

    bool InProgress() const { return m_header != nullptr; }
    // The document's path while the job is received; empty otherwise.
    const std::string& DocumentPath() const { return m_file.Path(); }

private:
    bool executePrintJob();

    std::shared_ptr<qelp::print::PrintSystem> m_system;
    std::vector<std::string> m_announced;
    std::unique_ptr<_HQEL_JPRINT> m_header;
    qelp::print::JobFile m_file;
    std::uint64_t m_limit;
    bool m_damaged = false;
};

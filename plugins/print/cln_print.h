#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <mutex>

#include "framework/iqel_print.h"
#include "framework/qel_bundle_impl.h"
#include "framework/qel_classes.h"
#include "framework/qel_list_impl.h"
#include "plugins/print/print_job.h"
#include "plugins/print/print_records.h"

// The client side of print forwarding: announces the local printers to the server, receives a
// job's chunks into a temporary document, prints it and answers with replies. The server's
// events arrive through ProcessPeerEvent on the peer's delivering thread; the replies go out as
// events that the peer forwards.
class QELClnPrint : public QELBundleImpl<iQELPrint, QELClnPrint_Info<>> {
public:
    QELClnPrint();
    QELClnPrint(unsigned id, unsigned, _HQEL_MPRINT mode, unsigned);
    // On another printing system (tests, fuzzing).
    explicit QELClnPrint(std::shared_ptr<qelp::print::PrintSystem> system);
    ~QELClnPrint() override;

    QELResult GetCaps(unsigned*) override { return QEL_OK; }
    QELResult GetState(unsigned*) override { return QEL_OK; }
    QELResult GetMode(_HQEL_MPRINT*) override { return QEL_OK; }
    QELResult SetMode(_HQEL_MPRINT*) override { return QEL_OK; }
    QELResult Cancel(unsigned) override { return QEL_OK; }
    QELResult Start() override { return QEL_OK; }
    QELResult Stop() override { return QEL_OK; }
    QELResult Clear() override { return QEL_OK; }

    QELResult SetParam(uint32_t code, iQELVar* value) override { return QEL_E_PARAM; }
    QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) override;

    // The document of the job in progress; empty when there is none.
    std::string DocumentPath();

private:
    void announce_printing_devices();
    void processPrintingEvents();
    bool processFirstChunk(const _HQEL_EPRINT& record);
    bool processRegularChunk(const _HQEL_EPRINT& record);
    bool processTrackChunk(const _HQEL_EPRINT& record);
    bool processLastChunk(const _HQEL_EPRINT& record);
    void sendReceived();
    void sendCompleted();
    void sendFailed();
    void risePrintEvent(const _HQEL_EPRINT& reply);
    void cleanup();
    // Queues an event raised by the work, to be fired once the work's lock is let go; the queue
    // takes the list's reference.
    void Post(uint32_t code, QELVarsImpl<iQELVars>* list);

    struct Outgoing {
        uint32_t code;
        iQELVars* list; // a reference of its own
    };

    // Held for a whole event: the queue and the job are the delivering thread's while it works.
    std::mutex m_work;
    QELVarsImpl<iQELVars> m_queue{0};
    uint32_t m_jobId = 0;
    uint32_t m_sequenceId = 0;
    std::shared_ptr<qelp::print::PrintSystem> m_system;
    QELPrintJob m_job;
    std::vector<Outgoing> m_outbox; // under m_work
};

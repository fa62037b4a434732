#pragma once

// The sound component: the client end of sound forwarding. It holds the form and mode that the
// server sets, plays the server's blocks through its player while started, and confirms each
// block with 'vetr'.

#include <atomic>
#include <cstdint>

#include "framework/iqel_sound.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_sound_records.h"

class QELCAudioPlayer;

class QELCSoundIn : public QELBundleSimpleImpl<iQELSound, QELCSoundIn_Info<int>> {
public:
    QELCSoundIn();
    ~QELCSoundIn() override;

    QELResult GetCaps(unsigned* out) override;
    QELResult GetState(unsigned* out) override;
    QELResult GetMode(_HQEL_MSOUND* out) override;
    QELResult SetMode(_HQEL_MSOUND* mode) override;
    QELResult SetForm(_HQEL_FSOUND* form) override;
    QELResult GetForm(_HQEL_FSOUND* out) override;
    QELResult GetForms(iQELVar* out) override;
    QELResult Mute(int on) override;
    QELResult Start() override;
    QELResult Stop() override;

    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult SetParam(uint32_t code, iQELVar* value) override;
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;
    QELResult ProcessPeerEvent(uint32_t code, iQELVars* values) override;
    QELResult DoAction(uint32_t action) override;

    // The player while playing, for tests; NULL otherwise.
    QELCAudioPlayer* Player() { return m_player; }

private:
    void PlayBlock(iQELVars* values);
    void confirm_sound(double time);
    void raise_state_event();
    // Applies the bytes of a value: -8 without data, -6 when shorter than the record.
    QELResult SetModeFrom(iQELVar* value);
    QELResult SetFormFrom(iQELVar* value);

    std::atomic<uint32_t> m_state{0};
    // What the last sound block was: whole, shorter than its header, or short of its byte count.
    enum : uint32_t { kBlockSound, kBlockShort, kBlockOverlong };
    std::atomic<uint32_t> m_blockFault{kBlockSound};
    const uint32_t m_caps = 0;
    // Guarded by the object lock.
    _HQEL_MSOUND m_mode;
    _HQEL_FSOUND m_form;
    QELVarImpl<iQELVar> m_capsValue, m_stateValue, m_modeValue, m_formValue, m_formsValue;
    QELCAudioPlayer* m_player = nullptr;
};

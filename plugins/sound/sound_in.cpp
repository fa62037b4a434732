/*
 * Receives sound blocks from the peer, queues their samples on a player and answers each block
 * that has a whole header with its time stamp plus one second. Control arrives either through the
 * direct methods or through DoOper and SetParam, which unpack a value and call those same methods.
 * Mode, form and player change under the object lock, while the state word is atomic so that it
 * can also be read without it. Events go out after the locked section has ended and tell the peer
 * of changes in mode and state. Blocks that arrive while no player exists are confirmed but not
 * played.
 */
#include "plugins/sound/sound_in.h"

#include <algorithm>

#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "plugins/sound/audio_player.h"

namespace {

constexpr int kLogLevel = QEL_LOG_LEVEL_DEFAULT;
// The kind that confirm_sound gives to the eight raw bytes of its double.
constexpr uint32_t kTimeKind = 38;

// Fetches the bytes and size of a value, and fails for a null value, for one without data or when
// either call reports an error. The data pointer is set only on success, and callers here read
// through it without freeing it.
bool ValueBytes(iQELVar* value, const uint8_t** data, uint32_t* size) {
    void* bytes = nullptr;
    if (!value || value->GetData(&bytes) != 0 || !bytes || value->GetSize(size) != 0) return false;
    *data = static_cast<const uint8_t*>(bytes);
    return true;
}

} // namespace

// The form used until the peer sets another: two channels of 16 bits make 4 bytes a frame, so
// 22050 frames a second are 88200 bytes a second.
QELCSoundIn::QELCSoundIn() {
    SetId(QELCoreGenId(nullptr));
    m_mode.mode = QEL_SOUND_MODE_DEFAULT;
    m_form.formatId = QEL_SOUND_FORMAT_LPCM;
    m_form.channels = 2;
    m_form.bits = 16;
    m_form.rate = 22050;
    m_form.flags = 0x0C;
}

// Stop deletes a player that is still running, and in that case also raises a last state event.
QELCSoundIn::~QELCSoundIn() {
    Stop();
}

QELResult QELCSoundIn::GetCaps(unsigned* out) {
    if (!out) return QEL_E_ARG;
    *out = m_caps;
    return QEL_OK;
}

QELResult QELCSoundIn::GetState(unsigned* out) {
    if (!out) return QEL_E_ARG;
    *out = m_state.load();
    return QEL_OK;
}

QELResult QELCSoundIn::GetMode(_HQEL_MSOUND* out) {
    if (!out) return QEL_E_ARG;
    QELRefGuard guard(this);
    *out = m_mode;
    return QEL_OK;
}

// Setting the mode it already has raises no event. The event is encoded from the local copy, so it
// carries the mode set by this call even if another thread sets a new one once the lock is
// released.
QELResult QELCSoundIn::SetMode(_HQEL_MSOUND* mode) {
    if (!mode) return QEL_E_ARG;
    const _HQEL_MSOUND next = *mode;
    bool changed;
    {
        QELRefGuard guard(this);
        changed = !(m_mode == next);
        m_mode = next;
    }
    if (changed) {
        uint8_t bytes[_HQEL_MSOUND::SIZE];
        next.Encode(bytes);
        QELVarsImpl<iQELVars> args(0);
        args.Append(new QELVarImpl<iQELVar>(_HQEL_MSOUND::KIND, sizeof(bytes), bytes));
        FireEvent(QEL_SOUND_EVENT_MODE, &args);
    }
    return QEL_OK;
}

// Only stores the form; Start hands it to the player that it creates.
QELResult QELCSoundIn::SetForm(_HQEL_FSOUND* form) {
    if (!form) return QEL_E_ARG;
    QELRefGuard guard(this);
    m_form = *form;
    return QEL_OK;
}

QELResult QELCSoundIn::GetForm(_HQEL_FSOUND* out) {
    if (!out) return QEL_E_ARG;
    QELRefGuard guard(this);
    *out = m_form;
    return QEL_OK;
}

QELResult QELCSoundIn::GetForms(iQELVar* out) {
    return out ? QEL_OK : QEL_E_ARG;
}

QELResult QELCSoundIn::Mute(int on) {
    uint32_t before, after;
    {
        // The state is atomic, but reading, changing and writing it back are separate steps; the
        // lock keeps a Start or Stop in between from being overwritten.
        QELRefGuard guard(this);
        before = m_state.load();
        after = on ? (before | QEL_SOUND_STATE_MUTED) : (before & ~QEL_SOUND_STATE_MUTED);
        m_state = after;
    }
    // Muting twice raises one event, because the second call leaves the bits as they were.
    if (after != before) raise_state_event();
    return QEL_OK;
}

// Starting while already playing succeeds without a second player or event, so repeated requests
// from the peer do no harm.
QELResult QELCSoundIn::Start() {
    {
        QELRefGuard guard(this);
        if (m_state.load() & QEL_SOUND_STATE_PLAYING) return QEL_OK;
        m_player = new QELCAudioPlayer(this, m_form);
        m_player->Start();
        m_state |= QEL_SOUND_STATE_PLAYING;
    }
    raise_state_event();
    return QEL_OK;
}

QELResult QELCSoundIn::Stop() {
    {
        // PlayBlock queues data under this same lock, so the player cannot be deleted in the
        // middle of a block.
        QELRefGuard guard(this);
        if (!(m_state.load() & QEL_SOUND_STATE_PLAYING)) return QEL_OK;
        m_state &= ~QEL_SOUND_STATE_PLAYING;
        delete m_player;
        m_player = nullptr;
    }
    raise_state_event();
    return QEL_OK;
}

// The result points to a member of this object, not to a fresh value: the next call with the same
// code writes new data into that member. Codes not listed here go to the base class.
QELResult QELCSoundIn::GetParam(iQELVar** out, uint32_t code) {
    if (!out) return QEL_E_ARG;
    QELRefGuard guard(this);
    switch (code) {
    case QEL_SOUND_PAR_CAPS: {
        const uint32_t caps = m_caps;
        m_capsValue.SetData(3, sizeof(caps), &caps);
        *out = &m_capsValue;
        return QEL_OK;
    }
    case QEL_SOUND_PAR_STATE: {
        const uint32_t state = m_state.load();
        m_stateValue.SetData(3, sizeof(state), &state);
        *out = &m_stateValue;
        return QEL_OK;
    }
    case QEL_SOUND_PAR_MODE: {
        uint8_t bytes[_HQEL_MSOUND::SIZE];
        m_mode.Encode(bytes);
        m_modeValue.SetData(_HQEL_MSOUND::KIND, sizeof(bytes), bytes);
        *out = &m_modeValue;
        return QEL_OK;
    }
    case QEL_SOUND_PAR_FORM: {
        uint8_t bytes[_HQEL_FSOUND::SIZE];
        m_form.Encode(bytes);
        m_formValue.SetData(_HQEL_FSOUND::KIND, sizeof(bytes), bytes);
        *out = &m_formValue;
        return QEL_OK;
    }
    case QEL_SOUND_PAR_FORMS:
        *out = &m_formsValue;
        return QEL_OK;
    default:
        return QELBundleSimpleImpl::GetParam(out, code);
    }
}

// Decodes into a local record first, so bytes that are too short leave the current mode untouched.
QELResult QELCSoundIn::SetModeFrom(iQELVar* value) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!ValueBytes(value, &data, &size)) return QEL_E_ARG;
    _HQEL_MSOUND mode;
    if (!mode.Decode(data, size)) return QEL_E_SIZE;
    return SetMode(&mode);
}

QELResult QELCSoundIn::SetFormFrom(iQELVar* value) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!ValueBytes(value, &data, &size)) return QEL_E_ARG;
    _HQEL_FSOUND form;
    if (!form.Decode(data, size)) return QEL_E_SIZE;
    return SetForm(&form);
}

// Only form and mode can be written; every other code, those for capabilities and state included,
// gives QEL_E_PARAM.
QELResult QELCSoundIn::SetParam(uint32_t code, iQELVar* value) {
    if (!value) return QEL_E_ARG;
    switch (code) {
    case QEL_SOUND_PAR_FORM:
        return SetFormFrom(value);
    case QEL_SOUND_PAR_MODE:
        return SetModeFrom(value);
    default:
        return QEL_E_PARAM;
    }
}

QELResult QELCSoundIn::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    switch (code) {
    case QEL_SOUND_OPER_START:
        return Start();
    case QEL_SOUND_OPER_STOP:
        return Stop();
    case QEL_SOUND_OPER_MODE:
    case QEL_SOUND_OPER_FORM:
    // These three operations take their argument from the first list entry, so an absent or empty
    // list is refused before it is read.
    case QEL_SOUND_OPER_MUTE: {
        if (!in || QELGetListCount(in) < 1) return QEL_E_ARG;
        iQELVar* value = QELGetListVar(in, 0);
        if (code == QEL_SOUND_OPER_MODE) return SetModeFrom(value);
        if (code == QEL_SOUND_OPER_FORM) return SetFormFrom(value);
        // Any non-zero number mutes, and zero unmutes.
        return Mute(int(QELGetVarU32(value)));
    }
    default:
        return QEL_E_OPER;
    }
}

// A state event starts playback whatever values it carries, though the list itself must exist.
// Unknown codes are ignored and still return QEL_OK.
QELResult QELCSoundIn::ProcessPeerEvent(uint32_t code, iQELVars* values) {
    if (!values) return QEL_E_ARG;
    if (code == QEL_SOUND_EVENT_OUTPUT)
        PlayBlock(values);
    else if (code == QEL_SOUND_EVENT_STATE)
        Start();
    return QEL_OK;
}

QELResult QELCSoundIn::DoAction(uint32_t) {
    return QEL_OK;
}

// The first list entry holds one block, a header followed by samples. The byte count in the header
// is only a claim and is limited to what arrived: 400 announced with 100 present plays 100.
void QELCSoundIn::PlayBlock(iQELVars* values) {
    if (QELGetListCount(values) == 0) return;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!ValueBytes(QELGetListVar(values, 0), &data, &size)) return;
    QELSoundDataHeader header;
    // A server sends blocks as fast as it likes: the log gets a line when the blocks turn bad (or
    // bad in another way), not one per block.
    const auto blockFault = [this](uint32_t fault) {
        // The exchange yields the previous block's kind, so the sequence short, short, overlong,
        // whole, short logs at the first, third and fifth block.
        const bool changed = m_blockFault.exchange(fault) != fault;
        return changed && fault != kBlockSound;
    };
    // Without a whole header there is no time stamp to confirm either.
    if (!header.Decode(data, size)) {
        if (blockFault(kBlockShort)) {
            uint32_t id = 0;
            GetId(&id);
            QELCoreLogFn()(kLogLevel, QEL_LOG_WARNING, QEL_E_SIZE,
                           "QELCSoundIn(%u): sound block of %u bytes is shorter than its header; dropped",
                           unsigned(id), unsigned(size));
        }
        return;
    }
    uint32_t bytes = header.byteCount;
    // Decode has already refused anything shorter than the header, so this subtraction cannot
    // wrap.
    const uint32_t present = size - QELSoundDataHeader::SIZE;
    if (bytes > present) {
        if (blockFault(kBlockOverlong)) {
            uint32_t id = 0;
            GetId(&id);
            QELCoreLogFn()(kLogLevel, QEL_LOG_WARNING, QEL_E_SIZE,
                           "QELCSoundIn(%u): sound block announces %u bytes but carries %u; playing those",
                           unsigned(id), unsigned(bytes), unsigned(present));
        }
        bytes = present;
    } else {
        // Recording a whole block logs nothing, but lets the next bad one be logged again.
        blockFault(kBlockSound);
    }
    {
        QELRefGuard guard(this);
        if (m_player) m_player->EnqueueData(data + QELSoundDataHeader::SIZE, bytes, header.time);
    }
    // Confirmed even while no player exists, so that the server's flow control goes on.
    confirm_sound(header.time + 1.0);
}

// PlayBlock passes the block's own time plus one, so a block stamped 12.5 is confirmed as 13.5.
void QELCSoundIn::confirm_sound(double time) {
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(kTimeKind, sizeof(time), &time));
    FireEvent(QEL_SOUND_EVENT_PLAYED, &args);
}

// Sends the whole state word as it is at this moment, not the change that led here; after two
// quick changes both events may carry the later state.
void QELCSoundIn::raise_state_event() {
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(uint32_t(m_state.load())));
    FireEvent(QEL_SOUND_EVENT_STATE, &args);
}

/*
 * Lets tests play the surroundings of the system object and then look at what it did. The host
 * answers from fields a test sets and logs the calls that change something; the windows it makes
 * keep a copy of their opening values and answer parameter queries from it. A recorder logs events
 * and follows new children, and must leave the tree before it is destroyed. The remaining
 * functions build byte records and value lists in the layouts the objects read, or look up entries
 * in a started system's lists.
 */
#include "tests/sys/objects/objects_support.h"

#include <algorithm>

#include "framework/qel_core.h"
#include "sys/util/qel_image_record.h"

namespace objects_test {

// The event is logged before the child is looked up, so a child's own events come after its
// announcement in the log. The newest child is taken to be the last entry of its list.
QELResult Recorder::OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    log.Add(code, args);
    if (!followChildren) return QEL_OK;
    // Hear the new child's own events too: it is listed by the time its system event fires.
    const uint32_t list = code == QEL_SYS_EVENT_NEW_APP ? QEL_SYS_LIST_APPS
                          : code == kSysNewDesk         ? QEL_SYS_LIST_DESKS
                                                        : 0;
    if (list) {
        iQELList* children = nullptr;
        if (sender->GetList(&children, list) == QEL_OK) {
            QELRefGuard guard(children);
            const uint32_t count = QELGetListCount(children);
            if (auto* child = static_cast<iQELBundle*>(QELGetListItem(children, count - 1)))
                child->AddEvent(this, nullptr, 0);
        }
    }
    return QEL_OK;
}

// The system is unsubscribed first, so that no later announcement makes the recorder follow
// another child. Each child found is then held by a reference of its own, because the list that
// kept it is let go before the second loop; children whose AddRef gives no positive count are
// passed over.
void Recorder::Leave(iQELBundle* sys) {
    sys->RemoveEvent(this);
    std::vector<iQELBundle*> followed;
    for (const uint32_t list : {QEL_SYS_LIST_APPS, QEL_SYS_LIST_DESKS}) {
        iQELList* children = nullptr;
        if (sys->GetList(&children, list) != QEL_OK) continue;
        QELRefGuard guard(children);
        for (uint32_t i = 0, n = QELGetListCount(children); i < n; ++i)
            if (auto* child = static_cast<iQELBundle*>(QELGetListItem(children, i));
                child && child->AddRef() > 0)
                followed.push_back(child);
    }
    // Outside the lists' locks: an unsubscription waits for a delivery in progress to end.
    for (iQELBundle* child : followed) {
        child->RemoveEvent(this);
        child->Release();
    }
}

std::vector<uint32_t> Recorder::Codes() const {
    std::vector<uint32_t> codes;
    for (const SeenCall& call : log.Calls())
        codes.push_back(call.code);
    return codes;
}

// The title is copied into a string because init keeps only the pointer it was given; a null title
// becomes an empty one.
FixtureWindow::FixtureWindow(const QELWindowInit& i)
    : TestWnd(i.id, i.flags), init(i), title(i.title ? i.title : "") {}

// The position of the code in the table also picks the variant, so an answer to one code is not
// overwritten by a query for another. The caller gets a pointer into this window: it is valid only
// while the window lives, and the next query for the same code refills it. Codes outside the table
// go to the base class, even with a null out.
QELResult FixtureWindow::GetParam(iQELVar** out, uint32_t code) {
    static const uint32_t codes[] = {kWndParamOwner,  kWndParamTitle,  QEL_WND_PARAM_FLAGS, kWndParamState,
                                     kWndParamBounds, kWndParamSwitch, kWndParamZoom,       kWndParamLevel};
    const auto* it = std::find(std::begin(codes), std::end(codes), code);
    if (it == std::end(codes)) return TestWnd::GetParam(out, code);
    if (!out) return QEL_E_ARG;
    QELVarImpl<iQELVar>& v = m_params[it - std::begin(codes)];
    const uint32_t zero = 0;
    switch (code) {
    case kWndParamOwner:
        v.SetData(3, 4, &zero);
        break;
    case kWndParamTitle:
        // The size counts the terminating zero: "title" is sent as 6 bytes.
        v.SetData(66, uint32_t(title.size() + 1), title.c_str());
        break;
    case QEL_WND_PARAM_FLAGS:
        v.SetData(3, 4, &init.flags);
        break;
    case kWndParamState:
        v.SetData(3, 4, &init.state);
        break;
    case kWndParamBounds:
        v.SetData(69, 8, &init.bounds);
        break;
    case kWndParamSwitch:
        v.SetData(5, 1, &init.on);
        break;
    case kWndParamZoom:
        v.SetData(34, 4, &init.zoom);
        break;
    default:
        v.SetData(34, 4, &init.level);
        break;
    }
    *out = &v;
    return QEL_OK;
}

QELResult FixtureWindow::DoAction(uint32_t action) {
    actions.push_back(action);
    return QEL_OK;
}

// With hasOwner set, the window names itself as its owner, which spares the test a second window.
QELResult FixtureWindow::GetOwner(iQELWnd** out, bool) {
    if (!out) return QEL_E_ARG;
    *out = hasOwner ? this : nullptr;
    return QEL_OK;
}

// A screen matches when it holds the centre of the frame; its right and bottom edges are outside
// it. With screens spanning 0 to 100 and 100 to 200, a frame from 90 to 130 has its centre at 110
// and gets the second screen, displayID 2. On a match the frame itself is overwritten with the
// screen's rectangle; otherwise info is left as it was.
bool TestHost::FillScreenInfoForRect(QELScreenInfo* info) {
    const int cx = (int(info->frame.left) + info->frame.right) / 2;
    const int cy = (int(info->frame.top) + info->frame.bottom) / 2;
    for (size_t i = 0; i < screens.size(); ++i) {
        const _QEL_RECT& s = screens[i];
        if (cx >= s.left && cx < s.right && cy >= s.top && cy < s.bottom) {
            info->frame = s;
            info->workArea = s;
            info->displayID = uint32_t(i + 1);
            return true;
        }
    }
    return false;
}

int16_t TestHost::GetKeyState(uint32_t vk) {
    auto it = keys.find(vk);
    return it == keys.end() ? 0 : it->second;
}

std::vector<uint32_t> TestHost::ClipboardOffer() {
    std::vector<uint32_t> ids;
    for (const QELClipboardItem& item : clipboard)
        ids.push_back(item.format);
    return ids;
}

// The first item of the format wins, and data is untouched when there is none.
bool TestHost::ReadClipboard(uint32_t format, std::vector<uint8_t>* data) {
    for (const QELClipboardItem& item : clipboard)
        if (item.format == format) {
            *data = item.data;
            return true;
        }
    return false;
}

// Only logged: the clipboard field stays as the test set it, so a later read does not see this
// write.
bool TestHost::WriteClipboard(const std::vector<QELClipboardItem>& items) {
    writes.push_back(items);
    return true;
}

std::shared_ptr<void> TestHost::CreateCursor(const uint8_t*, size_t) {
    ++cursorsMade;
    return std::make_shared<int>(cursorsMade);
}

void TestHost::ApplyCursor(const std::shared_ptr<void>& cursor) {
    applied.push_back(cursor);
}

// The windows list holds plain pointers without a reference, so a test may follow one only while
// something else keeps that window alive.
iQELWnd* TestHost::CreateWindowObject(QELClnApp*, const QELWindowInit& init) {
    if (!makeWindows) return nullptr;
    auto* window = new FixtureWindow(init);
    windows.push_back(window);
    return window;
}

// The cast holds only for windows made by CreateWindowObject above; a host that makes another type
// must override this too.
void TestHost::CreateLocalWindow(iQELWnd* window) {
    static_cast<FixtureWindow*>(window)->localWindows++;
}

Values& Values::Add(uint32_t kind, const void* data, uint32_t size) {
    auto* v = new QELVarImpl<iQELVar>();
    v->SetData(kind, size, data);
    m_list->Append(v);
    return *this;
}

// Low byte first, and bits above the sixteenth are dropped: 300 gives 2C 01, -1 gives FF FF.
std::vector<uint8_t> Le16(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

// The buffer starts with at least 72 bytes so that the rectangle at 24 and the modes at 68 always
// fit, and is cut to the requested size afterwards. A size of 40 thus gives a short record with
// the rectangle but no modes.
std::vector<uint8_t> Monitor(int16_t width, int16_t height, uint32_t modes, size_t size) {
    std::vector<uint8_t> m(std::max<size_t>(size, 72), 0);
    const std::vector<uint8_t> rect = Le16({0, 0, width, height});
    std::copy(rect.begin(), rect.end(), m.begin() + 24);
    for (int i = 0; i < 4; ++i)
        m[68 + i] = uint8_t(modes >> (8 * i));
    m.resize(size);
    return m;
}

// Nothing puts the former level back when the object goes, so level 40 stays in force for later
// tests.
VerboseLevel::VerboseLevel() {
    QELCoreLogStop();
    QELCoreLogStart(nullptr, 40, 0);
}

uint32_t StartedSys::Count(uint32_t list) {
    iQELList* l = nullptr;
    sys->GetList(&l, list);
    return QELGetListCount(l);
}

iQELBundle* StartedSys::Find(uint32_t list, uint32_t id) {
    iQELList* l = nullptr;
    sys->GetList(&l, list);
    QELRefGuard guard(l);
    return QELFindBundleById(static_cast<iQELBundles*>(l), id, 0);
}

// Each pixel takes four bytes whatever the format says. With top 2, w 3 and h 2 the rectangle runs
// from row 2 to row 4 and the data is 24 bytes; both size fields carry that number, as nothing is
// compressed.
std::vector<uint8_t> SolidRecord(int16_t top, int16_t w, int16_t h, uint16_t format,
                                 std::array<uint8_t, 4> px) {
    std::vector<uint8_t> data;
    for (int i = 0; i < w * h; ++i)
        data.insert(data.end(), px.begin(), px.end());
    QELImageRecordHeader header{
        0, top, w, int16_t(top + h), format, 0, uint32_t(data.size()), uint32_t(data.size())};
    std::vector<uint8_t> out(kQELImageRecordHeaderSize);
    WriteImageRecordHeader(header, out.data());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace objects_test

// Clipboard records and the system object's half of the clipboard bridge, against a clipboard
// the test holds.

#include <gtest/gtest.h>
#include <zlib.h>

#include "sys/objects/clipboard_records.h"
#include "tests/sys/objects/objects_support.h"

using namespace objects_test;

namespace {

// Unpacked view of the 12 bytes that open a record: format at offset 0, compression at 2, raw size
// at 4, packed size at 8. The data start at offset 12.
struct Header {
    uint16_t format, compression;
    uint32_t raw, packed;
};

// Reads the fields without a length check, so the record must hold at least 12 bytes. Copying
// field by field keeps the offsets fixed whatever the struct's layout or the buffer's alignment.
Header HeaderOf(const std::vector<uint8_t>& r) {
    Header h;
    std::memcpy(&h.format, r.data(), 2);
    std::memcpy(&h.compression, r.data() + 2, 2);
    std::memcpy(&h.raw, r.data() + 4, 4);
    std::memcpy(&h.packed, r.data() + 8, 4);
    return h;
}

// Writes both sizes exactly as given and does not derive them from the data, so a test can build a
// header that disagrees with its contents, such as raw size 5 over 4 bytes.
std::vector<uint8_t> RecordBytes(uint16_t format, uint16_t compression, uint32_t raw, uint32_t packed,
                                 const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r(12 + data.size());
    std::memcpy(r.data(), &format, 2);
    std::memcpy(r.data() + 2, &compression, 2);
    std::memcpy(r.data() + 4, &raw, 4);
    std::memcpy(r.data() + 8, &packed, 4);
    std::copy(data.begin(), data.end(), r.begin() + 12);
    return r;
}

// compressBound gives the worst-case output size. compress then replaces it with the real length,
// and the resize cuts the spare tail that would otherwise count as packed data.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    compress(out.data(), &size, data.data(), uLong(data.size()));
    out.resize(size);
    return out;
}

// A text that compresses, of the given length.
std::vector<uint8_t> Text(size_t length) {
    std::vector<uint8_t> t(length);
    // Steps of 7 walk through all 26 letters, and i / 13 shifts the walk by one more letter after
    // 13 bytes: index 0 gives 'a', 1 gives 'h', 13 gives (91 + 1) % 26 = 14, an 'o'. No byte is
    // ever 0, which matters because decoded text ends at its NUL.
    for (size_t i = 0; i < length; ++i)
        t[i] = uint8_t('a' + (i * 7 + i / 13) % 26);
    return t;
}

TEST(ClipboardRecords, ShortDataTravelRawAndLongerDataCompressedAtTheirLevel) {
    // The lengths sit on both sides of each step: level 3 up to 300999, level 2 from 301000 to
    // 400999, level 1 from 401000.
    EXPECT_EQ(ClipboardLevel(0), 3);
    EXPECT_EQ(ClipboardLevel(300999), 3);
    EXPECT_EQ(ClipboardLevel(301000), 2);
    EXPECT_EQ(ClipboardLevel(400999), 2);
    EXPECT_EQ(ClipboardLevel(401000), 1);
    EXPECT_EQ(ClipboardLevel(5000000), 1) << "a negative level clamps to 1, not 3";

    // 31 and 32 bytes straddle the point where compression starts. 350000 lies in the level 2
    // range and 500000 in the level 1 range, so the stream itself shows which level was used. The
    // -1 is never compared, because the raw case leaves the loop body early.
    const struct {
        size_t length;
        uint16_t compression;
        int flevel; // the zlib header's level field: 0 for level 1, 1 for levels 2 to 5
    } cases[] = {{31, 0, -1}, {32, 1, 1}, {350000, 1, 1}, {500000, 1, 0}};
    for (auto c : cases) {
        const std::vector<uint8_t> text = Text(c.length);
        const std::vector<uint8_t> record = BuildClipboardRecord(kClipUtf8, text.data(), text.size());
        const Header h = HeaderOf(record);
        EXPECT_EQ(h.compression, c.compression) << c.length;
        EXPECT_EQ(h.raw, c.length);
        EXPECT_EQ(record.size(), 12u + h.packed);
        if (c.compression == 0) {
            EXPECT_EQ(h.packed, c.length);
            continue;
        }
        // The zlib stream starts at byte 12, so byte 13 is its second header byte, whose top two
        // bits hold the level field: 0x01 >> 6 is 0 and 0x5E >> 6 is 1.
        EXPECT_EQ(record[13] >> 6, c.flevel) << c.length;
        // The buffer has exactly the raw length, so a stream that inflates to more fails with an
        // error. One that inflates to less leaves zeros at the end, which Text never produces, and
        // the comparison catches it.
        std::vector<uint8_t> back(c.length);
        uLongf size = uLongf(back.size());
        ASSERT_EQ(uncompress(back.data(), &size, record.data() + 12, h.packed), Z_OK);
        EXPECT_EQ(back, text);
    }
}

TEST(ClipboardRecords, DamagedRecordsAreSkippedAndGoodOnesDecoded) {
    // The byte after the NUL shows where text is cut: of the four raw bytes only 'h' and 'i' may
    // come out.
    const std::vector<uint8_t> hello{'h', 'i', 0, 'x'};
    const std::vector<uint8_t> packed = Deflate(Text(100));
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        bool ok;
        std::vector<uint8_t> data;
    };
    // Each bad row breaks one rule. The wrapping size is 0xFFFFFFFE + 2, which is 0 in 32 bits and
    // would ask for an empty buffer. 64u << 20 claims 64 MiB from four packed bytes, while deflate
    // expands by little more than 1000 to 1. Text(100) against raw size 99 is one byte too long.
    const std::vector<Case> cases = {
        {"raw text up to its NUL", RecordBytes(1, 0, 4, 4, hello), true, {'h', 'i'}},
        {"UTF-16 gets two zero bytes", RecordBytes(2, 0, 2, 2, {'a', 0}), true, {'a', 0, 0, 0}},
        {"BMP as it is", RecordBytes(4, 0, 3, 3, {'B', 'M', 1}), true, {'B', 'M', 1}},
        {"zlib text", RecordBytes(3, 1, 100, uint32_t(packed.size()), packed), true, {}},
        {"header cut", std::vector<uint8_t>(11, 0), false, {}},
        {"stored size beyond the value", RecordBytes(1, 0, 4, 5, hello), false, {}},
        {"raw data shorter than the raw size", RecordBytes(1, 0, 5, 4, hello), false, {}},
        {"raw size 0", RecordBytes(1, 0, 0, 4, hello), false, {}},
        {"a raw size that wraps with its two extra bytes",
         RecordBytes(2, 1, 0xFFFFFFFE, 4, hello),
         false,
         {}},
        {"inflates past the raw size", RecordBytes(1, 1, 99, uint32_t(packed.size()), packed), false, {}},
        {"damaged stream", RecordBytes(1, 1, 100, 4, hello), false, {}},
        {"a raw size four packed bytes cannot reach", RecordBytes(1, 1, 64u << 20, 4, hello), false, {}},
        {"unknown compression", RecordBytes(1, 2, 4, 4, hello), false, {}},
        {"URL has no clipboard type", RecordBytes(5, 0, 4, 4, hello), false, {}},
        {"unknown format", RecordBytes(9, 0, 4, 4, hello), false, {}},
    };
    for (const Case& c : cases) {
        QELClipboardItem item;
        EXPECT_EQ(DecodeClipboardRecord(c.record.data(), c.record.size(), &item), c.ok) << c.what;
        // An accepted row with empty data means only that decoding must succeed. The zlib row uses
        // this, so its bytes are not compared here.
        if (c.ok && !c.data.empty()) {
            EXPECT_EQ(item.data, c.data) << c.what;
        }
    }
    QELClipboardItem item;
    const std::vector<uint8_t> ten = RecordBytes(2, 0, 10, 10, std::vector<uint8_t>(10, 'u'));
    ASSERT_TRUE(DecodeClipboardRecord(ten.data(), ten.size(), &item));
    EXPECT_EQ(item.data.size(), 12u) << "a 10-byte UTF-16 record goes on the clipboard as 12 bytes";
}

// The URL format is the first URI of another client's URI list.
TEST(ClipboardRecords, TheFirstUriOfAListIsKept) {
    const struct {
        const char* list;
        const char* kept;
    } cases[] = {
        {"https://example.org/\r\nfile:///tmp/b\r\n", "https://example.org/"},
        {"# a comment\nfile:///tmp/a b\n", "file:///tmp/a b"},
        {"\r\n\r\n#\r\nfile:///x", "file:///x"},
        {"file:///tmp/x\rfile:///tmp/y", "file:///tmp/x"},
        {"#only\r\n# comments\r\n", ""},
        {"", ""},
    };
    // CR, LF or the pair ends a line, and empty lines and lines starting with '#' are passed over.
    // A space inside a URI stays. The list is edited in place and ends up empty when no URI is
    // found; strlen keeps the terminating NUL out of it.
    for (const auto& c : cases) {
        std::vector<uint8_t> list(c.list, c.list + std::strlen(c.list));
        KeepFirstClipboardUri(&list);
        EXPECT_EQ(std::string(list.begin(), list.end()), c.kept) << c.list;
    }
}

TEST(ClipboardBridge, TheServerReadsTheClipboardOnlyWhileSharingIsOn) {
    StartedSys s;
    const std::vector<uint8_t> text = Text(40);
    // The bitmap is there twice on purpose: the offer must name the formats in clipboard order and
    // keep duplicates, giving 6, 1, 4, 4.
    s.host.clipboard = {
        {kClipFileUrl, {'f'}}, {kClipUtf8, text}, {kClipBmp, {'B', 'M'}}, {kClipBmp, {'B', 'M'}}};
    QELVarsImpl<iQELVars> out(0);
    EXPECT_EQ(s.sys->DoOper(kSysOperClipboard, Values().U32(1), &out), QEL_NEGATIVE) << "sharing is off";
    EXPECT_EQ(QELGetListCount(&out), 0u);
    s.sys->PasteboardChanged();
    EXPECT_EQ(s.events.log.Count(QEL_SYS_EVENT_CLIPBOARD), 0u) << "no offer while sharing is off";

    s.sys->SetFlags(kSysFlagClipboard);
    s.sys->PasteboardChanged();
    ASSERT_EQ(s.events.log.Count(QEL_SYS_EVENT_CLIPBOARD), 1u);
    std::vector<uint32_t> offered;
    const SeenCall offer = s.events.log.Calls().back();
    for (const SeenValue& v : offer.values)
        offered.push_back(v.U32());
    EXPECT_EQ(offered, (std::vector<uint32_t>{6, 1, 4, 4}));

    EXPECT_EQ(s.sys->DoOper(kSysOperClipboard, Values().U32(6), &out), QEL_NEGATIVE)
        << "file URLs are not read";
    // Four formats are asked for and three records come back, because the clipboard holds nothing
    // of format 3. A missing format is left out and does not fail the call. The count also shows
    // that the refused reads before it added nothing to the list.
    EXPECT_EQ(s.sys->DoOper(kSysOperClipboard, Values().U32(1).U32(4).U32(4).U32(3), &out), QEL_OK);
    ASSERT_EQ(QELGetListCount(&out), 3u);
    iQELVar* first = QELGetListVar(&out, 0);
    EXPECT_EQ(QELGetVarKind(first), 74u);
    uint32_t size = 0;
    first->GetSize(&size);
    QELClipboardItem item;
    // The text has 40 bytes, above the 32-byte threshold, so this record went through compression
    // and the decoder has to undo it.
    ASSERT_TRUE(DecodeClipboardRecord(static_cast<const uint8_t*>(QELGetVarData(first)), size, &item));
    EXPECT_EQ(item.data, text);

    // The sharing flag is still set here, so the refusal comes from the stopped state alone.
    // Reading needs both a started object and sharing switched on.
    s.sys->Stop();
    QELVarsImpl<iQELVars> none(0);
    EXPECT_EQ(s.sys->DoOper(kSysOperClipboard, Values().U32(1), &none), QEL_NEGATIVE) << "not started";
}

TEST(ClipboardBridge, TheServersFormatsAreRequestedAndItsRecordsWritten) {
    StartedSys s;
    const std::vector<uint8_t> good = RecordBytes(1, 0, 2, 2, {'o', 'k'});
    // Sharing off: the server's announcement and reply change nothing.
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_CLIPBOARD, Values().U32(1)), QEL_OK);
    s.sys->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY,
                            Values().U32(kSysOperClipboard).U32(1).U32(0).Bytes(74, good));
    EXPECT_EQ(s.events.log.Count(QEL_BUNDLE_EVENT_DOOPER), 0u);
    EXPECT_TRUE(s.host.writes.empty());

    s.sys->SetFlags(kSysFlagClipboard);
    // The listener has to be attached while a request is raised. The ids the checks below rely on
    // start at 100 with the next announcement and go on counting after the listener is removed and
    // added again.
    objects_test::RequestIds ids;
    s.sys->AddEvent(&ids, nullptr, 0);
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_CLIPBOARD, Values().U32(1).U32(3)), QEL_OK);
    ASSERT_EQ(s.events.log.Count(QEL_BUNDLE_EVENT_DOOPER), 1u);
    const SeenCall request = s.events.log.Calls().back();
    // Two announced formats make one request of three values: the operation code, then one value
    // of kind 86 per format.
    ASSERT_EQ(request.values.size(), 3u);
    EXPECT_EQ(request.values[0].U32(), kSysOperClipboard);
    EXPECT_EQ(request.values[1].kind, 86u);
    EXPECT_EQ(request.values[2].kind, 86u);

    // Each reply is matched to its request by id: a failed one answers it, one for another request
    // (or for one already answered, or superseded) writes nothing.
    const auto reply = [&](uint32_t id, int32_t result) {
        // A reply holds the operation, the request id and the result, then the records. This one
        // mixes a good record with a value of another kind and a record claiming 9 raw bytes but
        // holding 2, so the good one must be picked out.
        Values v;
        v.U32(kSysOperClipboard).U32(id).U32(uint32_t(result)).Bytes(74, good).Bytes(3, {1, 0, 0, 0});
        v.Bytes(74, RecordBytes(1, 0, 9, 2, {'n', 'o'}));
        return s.sys->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, v);
    };
    const auto announce = [&] {
        EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_CLIPBOARD, Values().U32(1)), QEL_OK);
    };
    const struct {
        const char* what;
        bool announce; // a new request first (ids 101, 102, ...)
        uint32_t id;
        int32_t result;
        // Total writes so far, not writes by this row. Request 100 is open at the start; its
        // failed reply closes it, so the next answer to 100 writes nothing. Only the replies to
        // 101 and 103 add a write, which ends the table at 2.
        size_t writes;
    } replies[] = {
        {"another request's reply", false, 7, 0, 0},
        {"a failed reply", false, 100, 5, 0},
        {"the failed request answered again", false, 100, 0, 0},
        {"a good reply", true, 101, 0, 1},
        {"the same reply twice", false, 101, 0, 1},
        {"a superseded request's reply", true, 101, 0, 1},
        {"", true, 102, 0, 1}, // superseded by 103
        {"the latest request's reply", false, 103, 0, 2},
    };
    for (const auto& r : replies) {
        if (r.announce) announce();
        EXPECT_EQ(reply(r.id, r.result), QEL_OK) << r.what;
        EXPECT_EQ(s.host.writes.size(), r.writes) << r.what;
    }
    s.sys->RemoveEvent(&ids);
    ASSERT_EQ(s.host.writes.back().size(), 1u) << "only the good record is written";
    EXPECT_EQ(s.host.writes.back()[0].data, (std::vector<uint8_t>{'o', 'k'}));

    // Records that come with the announcement are written at once, without a request.
    const size_t requests = s.events.log.Count(QEL_BUNDLE_EVENT_DOOPER);
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_CLIPBOARD, Values().Bytes(74, good)), QEL_OK);
    EXPECT_EQ(s.host.writes.size(), 3u);
    EXPECT_EQ(s.events.log.Count(QEL_BUNDLE_EVENT_DOOPER), requests);
    // Nothing usable: the clipboard is left alone.
    s.sys->AddEvent(&ids, nullptr, 0);
    announce();
    // Id 104 matches the open request and the result is 0, so only the record's content can keep
    // it off the clipboard: twelve zero bytes are a whole header with raw size 0.
    s.sys->ProcessPeerEvent(
        QEL_BUNDLE_PEER_REPLY,
        Values().U32(kSysOperClipboard).U32(104).U32(0).Bytes(74, std::vector<uint8_t>(12, 0)));
    EXPECT_EQ(s.host.writes.size(), 3u);
    s.sys->RemoveEvent(&ids);
}

} // namespace

// The print records and the helpers of the print layer that take the server's bytes: bounds,
// file names, text conversion and the job options sent to CUPS.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/print/job_file.h"
#include "platform/print/print_system.h"
#include "plugins/print/print_records.h"
#include "tests/plugins/print/print_support.h"

using namespace print_test;

namespace {

// Decode() takes a record when its 20-byte header is complete and the payload size stored at
// offset 16 fits in the bytes that follow. The cases sit on both sides of each limit: 19 bytes
// fail, a bare header with size 0 passes, and "abc" makes 23 bytes that pass with size 3 but not
// with size 4.
TEST(PrintRecords, EventRecordBounds) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    Bytes exact = DataChunk(1, 2, 0x1004, "abc");
    Bytes longer = exact;
    // Extra bytes after the declared payload are tolerated: 24 bytes with a payload size of 3
    // still decode.
    longer.push_back(9);
    Bytes over = exact;
    Put32(over, 16, 4);
    Bytes wrap = exact;
    // 0xFFFFFFF0 + 20 wraps to 4 in 32 bits, which would seem to fit in 23 bytes. The bounds check
    // must therefore not rely on a 32-bit sum of header and payload size.
    Put32(wrap, 16, 0xFFFFFFF0);
    const Case cases[] = {{"empty", {}, false},
                          {"19 bytes", Bytes(19, 0), false},
                          {"a bare header", Chunk(1, 2, 0x2001, {}), true},
                          {"payload exactly", exact, true},
                          {"bytes beyond the payload", longer, true},
                          {"payload one byte too long", over, false},
                          {"payload size near the top", wrap, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _HQEL_EPRINT r;
        EXPECT_EQ(r.Decode(c.bytes.data(), c.bytes.size()), c.ok);
    }
    _HQEL_EPRINT r;
    ASSERT_TRUE(r.Decode(exact.data(), exact.size()));
    EXPECT_EQ(r.jobId, 1u);
    EXPECT_EQ(r.sequenceId, 2u);
    EXPECT_EQ(r.flags, 0x1004);
    EXPECT_EQ(r.payloadSize, 3u);
    // The payload carries no terminating NUL, so the string is built with its length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), 3), "abc");

    // Each byte of the two ids differs, so a swapped field or a wrong byte order shows up. The
    // expected record is 20 bytes with a payload size of 0.
    _HQEL_EPRINT reply;
    reply.jobId = 0x01020304;
    reply.sequenceId = 0x0A0B0C0D;
    reply.flags = 0x2001;
    EXPECT_EQ(reply.EncodeReply(), Chunk(0x01020304, 0x0A0B0C0D, 0x2001, {}));
}

// The 384-byte job name starts at 0x54 and ends right where the paper name begins, at 0x1d4. A
// decoder that looked for a NUL instead of stopping at the field's end would run on into
// "na_letter_8.5x11in".
TEST(PrintRecords, JobHeaderFieldsAndUnterminatedNames) {
    Header h;
    h.printer = 3;
    h.type = 3;
    h.copies = 2;
    h.collate = 1;
    h.orientation = 1;
    h.width = 612;
    h.height = 792;
    h.first = 1;
    h.last = 4;
    h.name = std::string(384, 'n'); // fills its field: no NUL
    h.paper = "na_letter_8.5x11in";
    Bytes b = h.Encode();
    // Header has no members for the range limits, so they are written into the encoded bytes. The
    // maximum of 9 differs from the last page, 4, to tell the two pairs of fields apart.
    Put32(b, 0x3c, 1);
    Put32(b, 0x40, 9);
    _HQEL_JPRINT j;
    // The encoded header is exactly SIZE bytes long, so dropping one byte makes it too short.
    EXPECT_FALSE(j.Decode(b.data(), b.size() - 1));
    ASSERT_TRUE(j.Decode(b.data(), b.size()));
    EXPECT_EQ(j.printerIndex, 3u);
    EXPECT_EQ(j.documentType, 3);
    EXPECT_EQ(j.copies, 2);
    EXPECT_EQ(j.collate, 1);
    EXPECT_EQ(j.orientation, 1u);
    EXPECT_EQ(j.paperWidth, 612u);
    EXPECT_EQ(j.paperHeight, 792u);
    EXPECT_EQ(j.firstPage, 1u);
    EXPECT_EQ(j.lastPage, 4u);
    EXPECT_EQ(j.rangeMin, 1u);
    EXPECT_EQ(j.rangeMax, 9u);
    EXPECT_EQ(j.jobName, std::string(384, 'n'));
    EXPECT_EQ(j.paperName, "na_letter_8.5x11in");
    EXPECT_EQ(MimeTypeOfDocument(1), "application/pdf");
    EXPECT_EQ(MimeTypeOfDocument(3), "application/postscript");
    EXPECT_EQ(MimeTypeOfDocument(2), "");
    EXPECT_EQ(MimeTypeOfDocument(0), "");
}

// Slashes and control characters, 0x7f included, each become one underscore, while UTF-8 letters
// stay. An empty name or one made only of dots falls back to "PrintJob", but "./" is kept as "._".
// The cut at 239 bytes leaves 16 of the usual 255-byte file name limit for additions such as
// "-1.pdf".
TEST(PrintRecords, JobFileNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"report", "report"},
        {"../a", ".._a"},
        {"a/b/c", "a_b_c"},
        {"tab\there\nline\x7f", "tab_here_line_"},
        {"", "PrintJob"},
        {".", "PrintJob"},
        {"..", "PrintJob"},
        {"....", "PrintJob"},
        {"./", "._"},
        {"Grüße", "Grüße"},
        {std::string(384, 'x'), std::string(239, 'x')},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(JobFileName(in), out) << in;
}

TEST(PrintRecords, Utf16FromUtf8) {
    // Spells out the expected UTF-16 units as bytes, low byte first and without a terminator.
    auto units = [](std::initializer_list<uint16_t> list) {
        Bytes b;
        for (uint16_t u : list) {
            b.push_back(uint8_t(u));
            b.push_back(uint8_t(u >> 8));
        }
        return b;
    };
    // Each byte that cannot be decoded gives one U+FFFD and decoding resumes at the next byte, so
    // "a\xE2(b" keeps its "(". Characters above U+FFFF become a surrogate pair: U+1F5A8 less
    // 0x10000 is 0xF5A8, whose upper bits give 0xD83D and lower ten bits 0xDDA8.
    const std::pair<std::string, Bytes> cases[] = {
        {"", {}},
        {"Ab", units({'A', 'b'})},
        {"\xC3\xBC", units({0xFC})},
        {"\xE2\x82\xAC", units({0x20AC})},
        {"\xF0\x9F\x96\xA8", units({0xD83D, 0xDDA8})},
        {"\xFF", units({0xFFFD})},
        {"\xC3", units({0xFFFD})},                                     // cut short
        {"\xE2\x82", units({0xFFFD, 0xFFFD})},                         // cut short
        {"\xC0\xAF", units({0xFFFD, 0xFFFD})},                         // overlong
        {"\xED\xA0\x80", units({0xFFFD, 0xFFFD, 0xFFFD})},             // a surrogate
        {"\xF4\x90\x80\x80", units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})}, // above U+10FFFF
        {"a\xE2(b", units({'a', 0xFFFD, '(', 'b'})},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Utf16LeFromUtf8(in), out) << testing::PrintToString(in);
}

TEST(PrintRecords, ServerPrinterNames) {
    // The match is on the start of the name and is case-sensitive, with a space or an underscore
    // between the two words. The underscore form matters because CUPS queue names cannot contain
    // spaces.
    for (const char* name : {"Talvo Printer", "Talvo Printer 2", "Talvo_Printer_X"})
        EXPECT_TRUE(IsServerPrinterName(name)) << name;
    for (const char* name : {"", "Talvo", "talvo printer", "My Talvo Printer", "Talvo-Printer"})
        EXPECT_FALSE(IsServerPrinterName(name)) << name;
}

TEST(PrintLayer, JobOptionsForCups) {
    using Options = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        qelp::print::JobSettings settings;
        Options options;
    };
    auto with = [](auto change) {
        qelp::print::JobSettings s;
        s.orientation = 7; // left to the printer, so that each case shows only its own options
        change(s);
        return s;
    };
    // Options are compared in order. Copy handling is added only above one copy, and a reversed
    // range or 1 to 0xFFFFFFFF yields no page-ranges. Orientation 0 and 1 map to the IPP values 3
    // and 4. Sizes are in points, 612 / 72 = 8.5 inches, and win over the name when both sides are
    // set; otherwise a recognised name is used, and an unknown one is dropped rather than passed
    // on.
    const Case cases[] = {
        {"nothing set", with([](auto&) {}), {}},
        {"format",
         with([](auto& s) { s.mimeType = "application/pdf"; }),
         {{"document-format", "application/pdf"}}},
        {"one copy", with([](auto& s) { s.copies = 1; }), {{"copies", "1"}}},
        {"collated copies",
         with([](auto& s) { s.copies = 2, s.collate = true; }),
         {{"copies", "2"}, {"multiple-document-handling", "separate-documents-collated-copies"}}},
        {"uncollated copies",
         with([](auto& s) { s.copies = 3; }),
         {{"copies", "3"}, {"multiple-document-handling", "separate-documents-uncollated-copies"}}},
        {"pages", with([](auto& s) { s.firstPage = 2, s.lastPage = 5; }), {{"page-ranges", "2-5"}}},
        {"one page", with([](auto& s) { s.firstPage = 3, s.lastPage = 3; }), {{"page-ranges", "3-3"}}},
        {"reversed pages", with([](auto& s) { s.firstPage = 5, s.lastPage = 2; }), {}},
        {"every page", with([](auto& s) { s.firstPage = 1, s.lastPage = 0xFFFFFFFF; }), {}},
        {"portrait", with([](auto& s) { s.orientation = 0; }), {{"orientation-requested", "3"}}},
        {"landscape", with([](auto& s) { s.orientation = 1; }), {{"orientation-requested", "4"}}},
        {"A4 by size",
         with([](auto& s) { s.paperWidth = 595, s.paperHeight = 842; }),
         {{"media", "iso_a4_210x297mm"}}},
        {"letter by size, the name ignored",
         with([](auto& s) { s.paperWidth = 612, s.paperHeight = 792, s.paperName = "iso_a4_210x297mm"; }),
         {{"media", "na_letter_8.5x11in"}}},
        {"a size beyond any paper",
         with([](auto& s) { s.paperWidth = 0xFFFFFFFF, s.paperHeight = 842; }),
         {}},
        {"one side only: the name",
         with([](auto& s) { s.paperWidth = 595, s.paperName = "A4"; }),
         {{"media", "iso_a4_210x297mm"}}},
        {"a PWG name",
         with([](auto& s) { s.paperName = "na_legal_8.5x14in"; }),
         {{"media", "na_legal_8.5x14in"}}},
        {"an unknown name", with([](auto& s) { s.paperName = "x; rm -rf ~"; }), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qelp::print::CupsJobOptions(c.settings), c.options) << c.name;
}

TEST(PrintLayer, Titles) {
    // Control characters turn into underscores and each undecodable byte into "?". The limit is
    // 255 bytes, not characters: 254 bytes plus a two-byte letter would make 256, so the whole
    // letter goes and 254 remain.
    const std::pair<std::string, std::string> cases[] = {
        {"Report", "Report"},
        {"Grüße", "Grüße"},
        {"a\tb\nc", "a_b_c"},
        {"bad\xFFutf8", "bad?utf8"},
        {"cut\xE2\x82", "cut??"},
        {std::string(300, 'x'), std::string(255, 'x')},
        {std::string(254, 'x') + "\xC3\xBC", std::string(254, 'x')}, // a character never split
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(qelp::print::PrintableTitle(in), out) << testing::PrintToString(in);
}

TEST(PrintLayer, JobFilesAreExclusiveAndPlainNamesOnly) {
    // Must exist before JobDirectory() is called, since it points XDG_RUNTIME_DIR at the scratch
    // directory.
    RuntimeDir runtime;
    const std::string dir = qelp::print::JobDirectory();
    ASSERT_EQ(dir, runtime.JobDir());
    qelp::print::JobFile file;
    for (const char* bad : {"", ".", "..", "a/b"})
        EXPECT_FALSE(file.Create(dir, bad, "pdf")) << bad;
    EXPECT_FALSE(file.Create(dir, "a", "x/y"));
    // An empty directory is what JobDirectory() returns on refusal, so Create() has to fail on it
    // too.
    EXPECT_FALSE(file.Create("", "a", "pdf"));
    ASSERT_TRUE(file.Create(dir, "a", "pdf"));
    EXPECT_TRUE(file.Append("12", 2));
    EXPECT_TRUE(file.Append("34", 2));
    EXPECT_TRUE(file.Close());
    // Once closed, the file takes no more data, though its path stays usable for the read below.
    EXPECT_FALSE(file.Append("5", 1));
    std::ifstream in(file.Path());
    std::string text;
    in >> text;
    EXPECT_EQ(text, "1234");
    qelp::print::JobFile second;
    // "a.pdf" is still on disk, so the second job gets a numbered name instead of overwriting the
    // first.
    ASSERT_TRUE(second.Create(dir, "a", "pdf"));
    EXPECT_EQ(second.Path(), dir + "/a-1.pdf");
    // Copied before Remove(), so the check does not depend on what Path() returns afterwards.
    const std::string first = file.Path();
    file.Remove();
    EXPECT_NE(::access(first.c_str(), F_OK), 0);
}

// A job directory that someone else could enter is refused.
TEST(PrintLayer, AnOpenJobDirectoryIsRefused) {
    RuntimeDir runtime;
    // RuntimeDir creates only the parent, which lets the test put the job directory there first,
    // with access for group and others.
    ASSERT_EQ(::mkdir(runtime.JobDir().c_str(), 0755), 0);
    EXPECT_EQ(qelp::print::JobDirectory(), "");
}

} // namespace

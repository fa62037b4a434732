// The print component on a printing system double that keeps every document it is given: the
// chunk rules, the replies, the announce records and the job's temporary document.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <sstream>

#include "framework/qel_classes.h"
#include "plugins/print/cln_print.h"
#include "plugins/print/print_job.h"
#include "tests/plugins/print/print_support.h"

using namespace print_test;
using qelp::print::FormatSupport;

namespace {

// A printing system that reads each submitted document when it is given.
class KeepingPrintSystem : public qelp::print::PrintSystem {
public:
    struct Printed {
        std::string queue;
        // The document's contents, not its path: the temporary file is removed with the job, so a
        // path would lead nowhere by the time a test looks.
        std::string document;
        qelp::print::JobSettings settings;
    };
    // Positions in this list serve as device ids, so alpha is 0, beta is 1, and 2 is already out
    // of range.
    std::vector<qelp::print::Printer> printers{{"alpha", "Alpha"}, {"beta", "Beta"}};
    bool listWorks = true;
    FormatSupport support = FormatSupport::Supported;
    bool accepts = true;
    std::vector<Printed> printed;

    bool ListPrinters(std::vector<qelp::print::Printer>* out, qelp::print::PrintError* error) override {
        // The comma expression stores the error text and then yields false as the return value.
        if (!listWorks) return error->text = "no list", false;
        *out = printers;
        return true;
    }
    FormatSupport SupportsFormat(const std::string&, const std::string&, qelp::print::PrintError*) override {
        return support;
    }
    int PrintFile(const std::string& queue, const std::string& path, const qelp::print::JobSettings& settings,
                  qelp::print::PrintError* error) override {
        std::ifstream in(path, std::ios::binary);
        if (!in) return error->text = "no file", 0;
        std::stringstream text;
        text << in.rdbuf();
        // Recorded before the answer is decided, so a refused submission also shows up in the list
        // of documents.
        printed.push_back({queue, text.str(), settings});
        // The job number is the count so far, hence 1 or more; 0 stands for a refused submission.
        return accepts ? int(printed.size()) : 0;
    }
};

struct Component {
    std::shared_ptr<KeepingPrintSystem> system = std::make_shared<KeepingPrintSystem>();
    // Built from the system member, which therefore has to be declared before it.
    QELClnPrint* print = new QELClnPrint(system);
    Recorder events;
    Component() { print->AddEvent(&events, nullptr, 0); }
    // Unsubscribes first, since the recorder is a member that goes away right after this.
    // Releasing the component with a job still open must also remove that job's document.
    ~Component() {
        print->RemoveEvent(&events);
        print->Release();
    }
    QELResult Send(EventValues values) {
        return print->ProcessPeerEvent(QEL_PRINT_EVENT_PRINT, values.Get());
    }
    std::vector<std::string> Documents() const {
        std::vector<std::string> out;
        for (const auto& p : system->printed)
            out.push_back(p.document);
        return out;
    }
};

struct JobCase {
    const char* name;
    std::vector<std::vector<Bytes>> events; // each a 'PePr' event's records
    // Left empty by cases that need no change to the printing system; the test body checks for
    // that before calling it.
    std::function<void(KeepingPrintSystem&)> setup;
    // In order of arrival. A receipt such as {7, 2, 0x2001} names the job in progress and the
    // chunk; the job's outcome, 0x2002 for printed or 0x2008 for failed, has chunk 0.
    std::vector<Reply> replies;
    std::vector<std::string> documents;
};

// Lets the test framework print a failing case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const JobCase& c) {
    return os << c.name;
}

Header Typed(uint8_t type) {
    Header h;
    h.type = type;
    return h;
}

// Without an earlier announcement the index is looked up in the current printer list, as the job
// cases below do.
Header OnPrinter(uint32_t index) {
    Header h;
    h.printer = index;
    return h;
}

// In these flags 4 asks for a receipt and 2 marks the last chunk, so 0x1006 does both, receipt
// first. In the second case chunk 2 (0x1000) gets no answer, chunk 3 (0x1004) gets {7, 3, 0x2001},
// and chunk 4 (0x1006) gets {7, 4, 0x2001} and then {7, 0, 0x2002}. Receipts carry the id of the
// job in progress, not the chunk's: job 8's chunk is acknowledged as 7, and as 0 when there is no
// job. A job that goes wrong early reports it only at its last chunk.
const JobCase kJobCases[] = {
    {"header only, then a last chunk with the data",
     {{FirstChunk(7, 1, Header(), "")}, {DataChunk(7, 2, 0x1006, "%PDF-all")}},
     {},
     {{7, 2, 0x2001}, {7, 0, 0x2002}},
     {"%PDF-all"}},
    {"first, tracked and last chunks in order",
     {{FirstChunk(7, 1, Header(), "%PDF-a")},
      {DataChunk(7, 2, 0x1000, "b")},
      {DataChunk(7, 3, 0x1004, "c")},
      {DataChunk(7, 4, 0x1006, "d")}},
     {},
     {{7, 3, 0x2001}, {7, 4, 0x2001}, {7, 0, 0x2002}},
     {"%PDF-abcd"}},
    {"three chunks in one event",
     {{FirstChunk(9, 1, Header(), "x"), DataChunk(9, 2, 0x1004, "y"), DataChunk(9, 3, 0x1006, "z")}},
     {},
     {{9, 2, 0x2001}, {9, 3, 0x2001}, {9, 0, 0x2002}},
     {"xyz"}},
    {"a first chunk with the last bit is only a first chunk",
     {{FirstChunk(7, 1, Header(), "a", 0x1007)}},
     {},
     {},
     {}},
    {"a first chunk while a job is in progress changes nothing",
     {{FirstChunk(7, 1, Header(), "a")}, {FirstChunk(8, 2, Header(), "B")}, {DataChunk(7, 3, 0x1006, "c")}},
     {},
     {{7, 3, 0x2001}, {7, 0, 0x2002}},
     {"ac"}},
    {"chunks of another job are dropped, a tracked one still acknowledged",
     {{FirstChunk(7, 1, Header(), "a")},
      {DataChunk(8, 2, 0x1000, "X")},
      {DataChunk(8, 3, 0x1004, "Y")},
      {DataChunk(7, 4, 0x1006, "b")}},
     {},
     {{7, 3, 0x2001}, {7, 4, 0x2001}, {7, 0, 0x2002}},
     {"ab"}},
    {"another job's last chunk does not end the job in progress",
     {{FirstChunk(7, 1, Header(), "a")}, {DataChunk(8, 2, 0x1006, "X")}, {DataChunk(7, 3, 0x1006, "b")}},
     {},
     {{7, 2, 0x2001}, {7, 3, 0x2001}, {7, 0, 0x2002}},
     {"ab"}},
    {"a last chunk with no job prints nothing and answers only its receipt",
     {{DataChunk(7, 5, 0x1006, "a")}},
     {},
     {{0, 5, 0x2001}},
     {}},
    {"document type 2 fails",
     {{FirstChunk(7, 1, Typed(2), "a")}, {DataChunk(7, 2, 0x1006, "b")}},
     {},
     {{7, 2, 0x2001}, {7, 0, 0x2008}},
     {}},
    {"PostScript prints",
     {{FirstChunk(7, 1, Typed(3), "%!PS")}, {DataChunk(7, 2, 0x1006, "")}},
     {},
     {{7, 2, 0x2001}, {7, 0, 0x2002}},
     {"%!PS"}},
    {"a printer index beyond the list fails",
     {{FirstChunk(7, 1, OnPrinter(2), "a")}, {DataChunk(7, 2, 0x1006, "b")}},
     {},
     {{7, 2, 0x2001}, {7, 0, 0x2008}},
     {}},
    {"no printer list fails",
     {{FirstChunk(7, 1, Header(), "a")}, {DataChunk(7, 2, 0x1006, "b")}},
     [](KeepingPrintSystem& s) { s.listWorks = false; },
     {{7, 2, 0x2001}, {7, 0, 0x2008}},
     {}},
    {"a format the printer refuses fails",
     {{FirstChunk(7, 1, Header(), "a")}, {DataChunk(7, 2, 0x1006, "b")}},
     [](KeepingPrintSystem& s) { s.support = FormatSupport::Unsupported; },
     {{7, 2, 0x2001}, {7, 0, 0x2008}},
     {}},
    {"formats that cannot be asked fail rather than report success",
     {{FirstChunk(7, 1, Header(), "a")}, {DataChunk(7, 2, 0x1006, "b")}},
     [](KeepingPrintSystem& s) { s.support = FormatSupport::Unknown; },
     {{7, 2, 0x2001}, {7, 0, 0x2008}},
     {}},
    {"a refused submission fails",
     {{FirstChunk(7, 1, Header(), "a")}, {DataChunk(7, 2, 0x1006, "b")}},
     [](KeepingPrintSystem& s) { s.accepts = false; },
     {{7, 2, 0x2001}, {7, 0, 0x2008}},
     {"ab"}},
    {"a cancel forgets the job silently; the next job prints",
     {{FirstChunk(7, 1, Header(), "a")},
      {Chunk(7, 2, 0x2004, {})},
      {DataChunk(7, 3, 0x1006, "lost")},
      {FirstChunk(8, 4, Header(), "new")},
      {DataChunk(8, 5, 0x1006, "")}},
     {},
     {{0, 3, 0x2001}, {8, 5, 0x2001}, {8, 0, 0x2002}},
     {"new"}},
    {"a cancel with no job does nothing", {{Chunk(7, 2, 0x2004, {})}}, {}, {}, {}},
    {"the two jobs of one component print one after the other",
     {{FirstChunk(1, 1, Header(), "one")},
      {DataChunk(1, 2, 0x1006, "")},
      {FirstChunk(2, 3, Header(), "two")},
      {DataChunk(2, 4, 0x1006, "")}},
     {},
     {{1, 2, 0x2001}, {1, 0, 0x2002}, {2, 4, 0x2001}, {2, 0, 0x2002}},
     {"one", "two"}},
};

class PrintJobRules : public ::testing::TestWithParam<JobCase> {
protected:
    // A fixture member, so it is set up before the test body runs and outlives the component
    // created there.
    RuntimeDir runtime;
};

TEST_P(PrintJobRules, RepliesAndDocuments) {
    const JobCase& c = GetParam();
    Component comp;
    // Has to come before the first event, because the printing system's answers decide how the job
    // ends.
    if (c.setup) c.setup(*comp.system);
    for (const auto& records : c.events) {
        EventValues values({});
        for (const Bytes& r : records)
            values.Raw(QEL_KIND_EPRINT, r);
        // The call succeeds even for jobs that fail; a failure reaches the server as a reply, not
        // as this return value.
        ASSERT_EQ(comp.print->ProcessPeerEvent(QEL_PRINT_EVENT_PRINT, values.Get()), QEL_OK);
    }
    EXPECT_EQ(comp.events.Replies(), c.replies);
    EXPECT_EQ(comp.Documents(), c.documents);
}

INSTANTIATE_TEST_SUITE_P(Chunks, PrintJobRules, ::testing::ValuesIn(kJobCases));

// Every bad record shares one event with good ones. The result must be the same as if only "a" and
// "b" had been sent: a bad record neither starts, feeds nor ends a job, and it doesn't stop the
// records after it.
TEST(PrintComponent, MalformedRecordsAreDroppedUnread) {
    RuntimeDir runtime;
    Component comp;
    Bytes overlong = DataChunk(7, 2, 0x1006, "abc");
    Put32(overlong, 16, 4); // announces one byte more than the value holds
    Bytes huge = DataChunk(7, 3, 0x1006, "abc");
    // Added to the 20-byte chunk header in 32 bits this length wraps round to 19, so a check that
    // adds the two would let it pass.
    Put32(huge, 16, 0xFFFFFFFF);
    Bytes shortFirst = FirstChunk(7, 1, Header(), "");
    // The length field is set to match the 851 bytes, so the record is consistent in itself and is
    // dropped only because it is too short for the job header. Were it accepted, it would open job
    // 7 and the good first chunk would be ignored.
    shortFirst.resize(20 + 851);
    Put32(shortFirst, 16, 851);
    EventValues values({shortFirst});
    // 19 bytes is one short of the chunk header, so not even its length field may be relied on.
    values.Raw(QEL_KIND_EPRINT, Bytes(19, 0x06)).Raw(QEL_KIND_EPRINT, overlong).Raw(QEL_KIND_EPRINT, huge);
    values.Raw(66, Bytes{0}).Raw(QEL_KIND_EPRINT, FirstChunk(7, 1, Header(), "a"));
    // Sent again now that job 7 is open: taken at its word it would append data and end the job
    // before "b" arrives.
    values.Raw(QEL_KIND_EPRINT, overlong).Raw(QEL_KIND_EPRINT, DataChunk(7, 4, 0x1006, "b"));
    ASSERT_EQ(comp.print->ProcessPeerEvent(QEL_PRINT_EVENT_PRINT, values.Get()), QEL_OK);
    // Chunks 2 and 3 asked for receipts too, but dropped records get none.
    EXPECT_EQ(comp.events.Replies(), (std::vector<Reply>{{7, 4, 0x2001}, {7, 0, 0x2002}}));
    EXPECT_EQ(comp.Documents(), std::vector<std::string>{"ab"});
}

TEST(PrintComponent, EventsWithoutValuesAndOtherCodes) {
    Component comp;
    EventValues none({});
    EXPECT_EQ(comp.print->ProcessPeerEvent(QEL_PRINT_EVENT_PRINT, nullptr), QEL_E_ARG);
    EXPECT_EQ(comp.print->ProcessPeerEvent(QEL_PRINT_EVENT_CREATE, nullptr), QEL_E_ARG);
    // Codes the component has no use for are accepted and ignored, unlike an unknown parameter,
    // which is an error.
    for (uint32_t code : {QELCC("PeCl"), QELCC("PeDv"), QELCC("PeMc"), QELCC("PeSt"), QELCC("zzzz")})
        EXPECT_EQ(comp.print->ProcessPeerEvent(code, none.Get()), QEL_OK);
    EXPECT_EQ(comp.events.log.Calls().size(), 0u);
    QELVarImpl<iQELVar> value(uint32_t(1));
    EXPECT_EQ(comp.print->SetParam(QELCC("pxxx"), &value), QEL_E_PARAM);
}

TEST(PrintComponent, AnnouncesPrintersButTheServersOwn) {
    Component comp;
    // The second entry is left out because of its display name, the third because of its queue
    // name, although its display name is harmless.
    comp.system->printers = {{"a", "Alpha"},
                             {"b", "Talvo Printer (from the server)"},
                             {"Talvo_Printer_X", "Desk"},
                             {"d", "Ten chars!"},
                             {"e", "Grüße"}};
    EventValues none({});
    ASSERT_EQ(comp.print->ProcessPeerEvent(QEL_PRINT_EVENT_CREATE, none.Get()), QEL_OK);
    const auto calls = comp.events.log.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, QEL_PRINT_EVENT_DEVICES);
    const auto& values = calls[0].values;
    ASSERT_EQ(values.size(), 3u);
    // The ids are positions in the full list, so leaving out entries 1 and 2 makes a gap instead
    // of renumbering the rest.
    const uint32_t ids[] = {0, 3, 4};
    const std::u16string names[] = {u"Alpha", u"Ten chars!", u"Grüße"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Bytes& b = values[i].bytes;
        // Length in bytes of the UTF-16 name: "Ten chars!" gives 20, and "Grüße" gives 10 although
        // it takes 7 bytes in UTF-8.
        const uint32_t n = uint32_t(names[i].size() * 2);
        EXPECT_EQ(values[i].kind, QEL_KIND_PRINTER_ANNOUNCE);
        ASSERT_EQ(b.size(), 52 + n + 28);
        EXPECT_EQ(Get32(b, 0), 4u);
        EXPECT_EQ(Get32(b, 4), ids[i]);
        // The explicit length of 16 keeps the padding zeros, which a plain C string comparison
        // would cut off.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 8), 16),
                  std::string("Printer\0\0\0\0\0\0\0\0\0", 16));
        // Where the name ends and the 28 closing bytes begin, so it moves with the name's length.
        EXPECT_EQ(Get32(b, 24), 52 + n);
        EXPECT_EQ(Get32(b, 28), 0x30000002u);
        for (size_t at : {32, 36, 40, 48})
            EXPECT_EQ(Get32(b, at), 0u);
        EXPECT_EQ(Get32(b, 44), n);
        std::u16string name(names[i].size(), u'\0');
        // Put together byte by byte, low byte first, so the check doesn't depend on the machine's
        // byte order or on alignment.
        for (size_t k = 0; k < name.size(); ++k)
            name[k] = char16_t(b[52 + 2 * k] | b[53 + 2 * k] << 8);
        EXPECT_EQ(name, names[i]);
        EXPECT_EQ(Bytes(b.end() - 28, b.end()), Bytes(28, 0));
    }
    // The same layout in fixed numbers: 52 + 20 + 28 = 100 bytes, with the closing part at 52 + 20
    // = 72.
    EXPECT_EQ(values[1].bytes.size(), 100u);
    EXPECT_EQ(Get32(values[1].bytes, 24), 72u);

    // No list: an empty announcement.
    comp.system->listWorks = false;
    ASSERT_EQ(comp.print->ProcessPeerEvent(QEL_PRINT_EVENT_CREATE, none.Get()), QEL_OK);
    ASSERT_EQ(comp.events.log.Calls().size(), 2u);
    // The event is still raised when the list fails; it just carries no records.
    EXPECT_TRUE(comp.events.log.Calls()[1].values.empty());
}

// A job names its printer by the device id it was announced with: when the list changes
// afterwards the job goes to that printer or fails, never to the printer now at that index.
TEST(PrintComponent, JobsGoToThePrinterThatWasAnnounced) {
    RuntimeDir runtime;
    Component comp;
    comp.system->printers = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
    EventValues none({});
    // Fixes the ids as a = 0, b = 1 and c = 2 for the jobs that follow.
    comp.print->ProcessPeerEvent(QEL_PRINT_EVENT_CREATE, none.Get());
    comp.system->printers = {{"a", "A"}, {"c", "C"}};
    // Device 2 was announced as c, so the job must reach queue c although the list now has just
    // two entries and c is at index 1.
    comp.Send(EventValues({FirstChunk(1, 1, OnPrinter(2), "x"), DataChunk(1, 2, 0x1006, "")}));
    // Device 1 was b, which is gone. Looking up index 1 in the new list would wrongly print this
    // on c.
    comp.Send(EventValues({FirstChunk(2, 3, OnPrinter(1), "y"), DataChunk(2, 4, 0x1006, "")}));
    ASSERT_EQ(comp.system->printed.size(), 1u);
    EXPECT_EQ(comp.system->printed[0].queue, "c");
    EXPECT_EQ(comp.events.Replies().back(), (Reply{2, 0, 0x2008}));
}

TEST(PrintComponent, HeaderFieldsBecomeTheJobSettings) {
    RuntimeDir runtime;
    Component comp;
    Header h;
    h.copies = 3;
    h.collate = 1;
    h.orientation = 1;
    // Width and height differ, as do the first and last page below, so a mix-up between the two of
    // a pair would show.
    h.width = 595;
    h.height = 842;
    h.first = 2;
    h.last = 5;
    h.name = "Quarterly report";
    h.paper = "iso_a4_210x297mm";
    comp.Send(EventValues({FirstChunk(1, 1, h, "x"), DataChunk(1, 2, 0x1006, "")}));
    ASSERT_EQ(comp.system->printed.size(), 1u);
    const auto& s = comp.system->printed[0].settings;
    EXPECT_EQ(s.title, "Quarterly report");
    // Chosen from the header's document type, which this test leaves at its default.
    EXPECT_EQ(s.mimeType, "application/pdf");
    EXPECT_EQ(s.copies, 3u);
    EXPECT_TRUE(s.collate);
    EXPECT_EQ(s.orientation, 1u);
    EXPECT_EQ(s.paperWidth, 595u);
    EXPECT_EQ(s.paperHeight, 842u);
    EXPECT_EQ(s.firstPage, 2u);
    EXPECT_EQ(s.lastPage, 5u);
    EXPECT_EQ(s.paperName, "iso_a4_210x297mm");
}

// The document lives in the private job directory under a name made from the job name, and
// goes with the job: when it prints, when it is cancelled and when the component goes first.
TEST(PrintComponent, TheDocumentIsPrivateAndGoesWithTheJob) {
    RuntimeDir runtime;
    Component comp;
    Header h;
    // A name that would climb out of the directory if used as it is. The slash becomes an
    // underscore, giving ".._a.pdf" inside the job directory.
    h.name = "../a";
    comp.Send(EventValues({FirstChunk(1, 1, h, "x")}));
    // Asked for while the job is still open, since the file is there only between the first chunk
    // and the end of the job.
    const std::string path = comp.print->DocumentPath();
    EXPECT_EQ(path, runtime.JobDir() + "/.._a.pdf");
    struct stat st {};
    ASSERT_EQ(::stat(runtime.JobDir().c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field and leaves the
    // permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is gone as soon as this returns; the printing system double has already read it
    // during the submission.
    comp.Send(EventValues({DataChunk(1, 2, 0x1006, "")}));
    EXPECT_TRUE(runtime.JobFiles().empty());

    comp.Send(EventValues({FirstChunk(2, 3, h, "x")}));
    EXPECT_EQ(runtime.JobFiles().size(), 1u);
    comp.Send(EventValues({Chunk(2, 4, 0x2004, {})}));
    EXPECT_TRUE(runtime.JobFiles().empty());

    {
        // Goes out of scope with its job unfinished, so the component's destruction has to remove
        // the file.
        Component other;
        other.Send(EventValues({FirstChunk(3, 5, h, "x")}));
        EXPECT_EQ(runtime.JobFiles().size(), 1u);
    }
    EXPECT_TRUE(runtime.JobFiles().empty());
}

// A name already taken in the job directory, by a file or a link, is left alone: the job's
// document gets a name of its own.
TEST(PrintComponent, AnExistingFileOrLinkIsNeverWrittenThrough) {
    RuntimeDir runtime;
    Component comp;
    Header h;
    h.name = "job";
    // Runs one job to the end first: it leaves the job directory in place for the link and file
    // made below, with the name job.pdf free again.
    comp.Send(EventValues({FirstChunk(1, 1, h, "x"), DataChunk(1, 2, 0x1006, "")}));
    const std::string victim = runtime.Path() + "/victim";
    { std::ofstream(victim) << "keep"; }
    // The link points at a file outside the job directory, which would be overwritten if the
    // document were opened through it.
    ASSERT_EQ(::symlink(victim.c_str(), (runtime.JobDir() + "/job.pdf").c_str()), 0);
    { std::ofstream(runtime.JobDir() + "/job-1.pdf") << "keep too"; }
    comp.Send(EventValues({FirstChunk(2, 3, h, "secret")}));
    // job.pdf is taken by the link and job-1.pdf by the file, so the numbering moves on to 2.
    EXPECT_EQ(comp.print->DocumentPath(), runtime.JobDir() + "/job-2.pdf");
    comp.Send(EventValues({DataChunk(2, 4, 0x1006, "")}));
    std::ifstream in(victim);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_EQ(comp.Documents(), (std::vector<std::string>{"x", "secret"}));
}

// Without a job directory the document cannot be made: the job fails instead of printing a
// file that does not exist.
TEST(PrintComponent, AJobWhoseDocumentCannotBeMadeFails) {
    RuntimeDir runtime;
    { std::ofstream(runtime.JobDir()) << "not a directory"; }
    Component comp;
    // Both receipts are still sent although nothing can be stored; the failure is reported once,
    // after the last chunk.
    comp.Send(EventValues(
        {FirstChunk(1, 1, Header(), "x"), DataChunk(1, 2, 0x1004, "y"), DataChunk(1, 3, 0x1006, "z")}));
    EXPECT_EQ(comp.events.Replies(), (std::vector<Reply>{{1, 2, 0x2001}, {1, 3, 0x2001}, {1, 0, 0x2008}}));
    EXPECT_TRUE(comp.system->printed.empty());
}

// A job's document lives on the runtime tmpfs: one that would outgrow its bound fails, and its
// file goes at once rather than when the job ends; the next job prints. The bound is exact.
TEST(PrintJob, ADocumentPastItsBoundFailsAndGoesAtOnce) {
    RuntimeDir runtime;
    // Shared by all the cases below, which is why each one compares with the count it started
    // from.
    auto system = std::make_shared<KeepingPrintSystem>();
    EXPECT_EQ(qelp::print::JobFile::kMaxBytes, 512u << 20);
    // Measured against a bound of 10 bytes: 5 + 5 = 10 still prints, 5 + 6 = 11 does not. The
    // bound covers the total and also a single chunk, and an empty first chunk uses none of it.
    const struct {
        std::vector<std::string> chunks; // the first with the header, then the others
        bool prints;
    } cases[] = {
        {{"12345", "67890"}, true},
        {{"1234567890"}, true},
        {{"12345", "678901"}, false},
        {{"12345678901"}, false},
        {{"", "1234567890", "1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.size());
        // The bound is passed in, so the exact edge can be tested without writing 512 MiB.
        QELPrintJob job(system, 10);
        _HQEL_JPRINT header;
        header.documentType = 1;
        header.jobName = "big";
        job.didReceiveJobHeader(header);
        bool refused = false;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(c.chunks[i].data());
            const auto size = static_cast<uint32_t>(c.chunks[i].size());
            // The first piece has its own method, and the header must already have been given; the
            // other pieces follow, and didReceiveLastChunk submits the document.
            const bool taken = i == 0 ? job.didReceiveFirstChunk(bytes, size) : job.didReceiveChunk(bytes, size);
            refused |= !taken;
            if (!taken) {
                EXPECT_TRUE(runtime.JobFiles().empty()) << "the document goes with the refused chunk";
            }
        }
        EXPECT_EQ(refused, !c.prints);
        const size_t before = system->printed.size();
        // Still called after a refused chunk, as the server would go on to end the job. It must
        // return false and submit nothing.
        EXPECT_EQ(job.didReceiveLastChunk(), c.prints);
        EXPECT_EQ(system->printed.size(), before + (c.prints ? 1 : 0));
        EXPECT_TRUE(runtime.JobFiles().empty());
    }
}

// Two components (two sessions) receiving jobs at the same time each print their own document.
TEST(PrintComponent, InterleavedJobsOfTwoComponentsStayApart) {
    RuntimeDir runtime;
    // Both use one job directory with the same job id and job name, so their documents are kept
    // apart only if the second file gets a different name.
    Component a, b;
    Header h;
    h.name = "same name";
    a.Send(EventValues({FirstChunk(1, 1, h, "A1")}));
    b.Send(EventValues({FirstChunk(1, 1, h, "B1")}));
    a.Send(EventValues({DataChunk(1, 2, 0x1004, "A2")}));
    b.Send(EventValues({DataChunk(1, 2, 0x1004, "B2")}));
    b.Send(EventValues({DataChunk(1, 3, 0x1006, "B3")}));
    a.Send(EventValues({DataChunk(1, 3, 0x1006, "A3")}));
    EXPECT_EQ(a.Documents(), std::vector<std::string>{"A1A2A3"});
    EXPECT_EQ(b.Documents(), std::vector<std::string>{"B1B2B3"});
    EXPECT_EQ(a.events.Replies().back(), (Reply{1, 0, 0x2002}));
    EXPECT_EQ(b.events.Replies().back(), (Reply{1, 0, 0x2002}));
}

} // namespace

namespace {

// The plug-in's create function, both as its registration entry hands it out and by its exported
// name, keeps the create contract.
// A subscriber that hears a reply or the printer list and then waits for another thread that
// calls the component (the main thread asking for the document, say): the events are raised
// with the component's lock let go, so both finish.
TEST(PrintComponent, ASubscriberMayWaitForAThreadThatCallsTheComponent) {
    struct Caller : QELBundleEventImpl<iQELBundleEvent> {
        QELClnPrint* print = nullptr;
        // Atomic because nothing here relies on which thread raises the event.
        std::atomic<int> heard{0}, answered{0};
        QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars*) override {
            if (code != QEL_PRINT_EVENT_PRINT && code != QEL_PRINT_EVENT_DEVICES) return QEL_OK;
            ++heard;
            // Kept beyond the event: a thread still waiting for the lock ends once it is let go.
            others.push_back(std::async(std::launch::async, [this] { print->DocumentPath(); }));
            // The time limit turns a deadlock into a failed check: if the lock were held during
            // the event, the wait would run out and answered would stay behind heard.
            if (others.back().wait_for(std::chrono::seconds(20)) == std::future_status::ready) ++answered;
            return QEL_OK;
        }
        // The destructor of a future from std::async waits for its thread. As a local in OnEvent
        // it would block there for good if the lock were held; as a member it waits after the
        // event has returned.
        std::vector<std::future<void>> others;
    };
    struct Case {
        const char* what;
        uint32_t code;
        std::vector<Bytes> records;
    };
    const Case cases[] = {
        {"the printer list", QEL_PRINT_EVENT_CREATE, {}},
        {"a job's replies",
         QEL_PRINT_EVENT_PRINT,
         {FirstChunk(7, 1, Header(), "%PDF-a"), DataChunk(7, 2, 0x1004, "b"), DataChunk(7, 3, 0x1006, "c")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Component comp;
        // Declared after the component, so it is destroyed first and its threads finish while the
        // component still exists.
        Caller caller;
        caller.print = comp.print;
        comp.print->AddEvent(&caller, nullptr, 0);
        EventValues values({});
        for (const Bytes& r : c.records)
            values.Raw(QEL_KIND_EPRINT, r);
        ASSERT_EQ(comp.print->ProcessPeerEvent(c.code, values.Get()), QEL_OK);
        // Without this the comparison below would also hold for 0 and 0, when no event was heard.
        EXPECT_GT(caller.heard.load(), 0);
        EXPECT_EQ(caller.answered.load(), caller.heard.load()) << "the other thread waited for the lock";
        comp.print->RemoveEvent(&caller);
    }
}

TEST(PrintPlugIn, TheExportedCreateFunctionIsTheRegisteredOne) {
    const char* dir = std::getenv("QEL_LIBRARY_BIN");
    const std::string path = std::string(dir ? dir : ".") + "/libqelcprint.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<int (*)(QELRegisterClassFn)>(dlsym(module, "QELRegisterBundlesEntry"));
    ASSERT_NE(entry, nullptr);
    // Static because the lambda has to convert to a plain function pointer and so can't capture
    // locals.
    static QELCreateInstanceFn registered = nullptr;
    static std::string registeredId;
    EXPECT_EQ(entry([](const char* clsid, QELCreateInstanceFn fn) {
                  registeredId = clsid;
                  registered = fn;
                  return 0;
              }),
              0);
    EXPECT_EQ(registeredId, QELClnPrint_Info<>::ClassId());
    auto exported = reinterpret_cast<QELCreateInstanceFn>(dlsym(module, "QELClnPrint_CreateInstance"));
    ASSERT_NE(exported, nullptr);
    // The same address is required, not just the same behaviour, so the two ways of creating the
    // component can't drift apart.
    EXPECT_EQ(exported, registered);

    // A wrong interface, another class id and a null class id all give the class id error; a null
    // interface id is accepted. The last row has a valid class id, so its missing out pointer is
    // the sole reason for the argument error.
    const struct {
        const char* clsid;
        const char* iid;
        bool nullOut;
        int result;
    } cases[] = {
        {QELClnPrint_Info<>::ClassId(), QEL_IID_PRINT, false, QEL_OK},
        {QELClnPrint_Info<>::ClassId(), nullptr, false, QEL_OK},
        {QELClnPrint_Info<>::ClassId(), QEL_IID_SOUND, false, QEL_E_CLASS_ID},
        {"39b81e68-bab1-43fb-bcb0-04778e501599", nullptr, false, QEL_E_CLASS_ID},
        {nullptr, nullptr, false, QEL_E_CLASS_ID},
        {QELClnPrint_Info<>::ClassId(), nullptr, true, QEL_E_ARG},
    };
    for (const auto& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(exported(c.clsid, c.iid, c.nullOut ? nullptr : &out), c.result)
            << (c.iid ? c.iid : "no iid");
        // Also holds for the row with a null out pointer: the function never sees this variable,
        // so it stays null.
        EXPECT_EQ(out != nullptr, c.result == QEL_OK);
        if (!out) continue;
        auto* print = static_cast<iQELPrint*>(out);
        const char* name = nullptr;
        print->GetClassName(&name);
        EXPECT_STREQ(name, "QELClnPrint");
        // The object's code lives in the library, so it has to be released before the library is
        // closed.
        print->Release();
    }
    dlclose(module);
}

} // namespace

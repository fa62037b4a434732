// The print plug-in against a private CUPS scheduler with pass-through queues whose documents
// land in files: loaded through the core, its component made by the plug-in's system object when
// the server announces its printing, and driven by the scripted server through the real peer,
// channel and sockets.

#include <gtest/gtest.h>

#include <cups/cups.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "framework/iqel_print.h"
#include "framework/iqel_sys.h"
#include "plugins/print/cln_print.h"
#include "tests/plugins/print/print_support.h"
#include "tests/support/session/loopback_session.h"
#include "tests/sys/objects/session_support.h"

using namespace print_test;
using namespace session_test;

namespace {

constexpr auto kJobWait = std::chrono::milliseconds(30000);
constexpr uint32_t kPrintId = 0x31;

int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scheduler of one test, with queues "Alpha" (PDF and PostScript, described "Alpha Printer"),
// "Talvo_Printer_X" (the server's own kind) and "Zeta" (PDF only).
class PrivateCups : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qelcups.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const char* source = getenv("QEL_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        m_script = std::string(source) + "/tests/support/scripts/private_cupsd.sh";
        const int started = RunProgram({m_script, "start", m_dir, "Alpha=Alpha Printer", "Talvo_Printer_X",
                                        "Zeta=Zeta=application/pdf"});
        if (started == 77) GTEST_SKIP() << "a private cupsd cannot run here (it needs root and cups-daemon)";
        ASSERT_EQ(started, 0) << "the private cupsd did not start; see " << m_dir << "/log";
        m_running = true;
        setenv("CUPS_SERVER", (m_dir + "/cups.sock").c_str(), 1);
    }
    void TearDown() override {
        if (m_running) RunProgram({m_script, "stop", m_dir});
        if (!m_dir.empty() && !HasFailure()) RunProgram({"/bin/rm", "-rf", m_dir});
    }

    std::string Output(const std::string& queue) const { return m_dir + "/out/" + queue + ".prn"; }

    // The ids of the queue's jobs once count of them have completed; empty when they did not
    // within the deadline.
    std::vector<int> WaitCompleted(const std::string& queue, size_t count) {
        std::vector<int> ids;
        WaitUntil(
            [&] {
                ids.clear();
                cups_job_t* jobs = nullptr;
                const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
                for (int i = 0; i < n; ++i)
                    if (jobs[i].state == IPP_JSTATE_COMPLETED) ids.push_back(jobs[i].id);
                cupsFreeJobs(n, jobs);
                std::sort(ids.begin(), ids.end());
                return ids.size() >= count;
            },
            kJobWait);
        if (ids.size() < count) ids.clear();
        return ids;
    }

    // The job's attributes as the scheduler keeps them, each as text.
    std::map<std::string, std::string> JobAttributes(int id) {
        std::map<std::string, std::string> out;
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        // The job's owner: others are not shown its name.
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
        for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
            if (!ippGetName(a)) continue;
            char text[1024];
            ippAttributeString(a, text, sizeof(text));
            out[ippGetName(a)] = text;
        }
        ippDelete(response);
        return out;
    }

    // The queue's output once it holds the document: the scheduler may report a job completed
    // before the device file has all of it.
    std::string WaitOutput(const std::string& queue, const std::string& expected) {
        std::string text;
        WaitUntil([&] { return (text = ReadFile(Output(queue))) == expected; }, kJobWait);
        return text;
    }

    std::string m_dir;
    std::string m_script;
    bool m_running = false;
};

// The plug-in loaded through the core, so that the system object can make its component.
bool LoadPrintPlugIn(std::string* error) {
    static int loaded = [] {
        const char* dir = getenv("QEL_LIBRARY_BIN");
        void* module = nullptr;
        return QELCoreLoadModule((std::string(dir ? dir : ".") + "/libqelcprint.so").c_str(), &module);
    }();
    if (loaded != 0) return *error = "libqelcprint could not be loaded: " + std::to_string(loaded), false;
    return true;
}

// A session of the plug-in's system object whose server has announced its printing with 'senp':
// the system object made the print component from the plug-in and listed it.
struct PrintSession {
    RuntimeDir runtime;
    objects_test::Session session;
    bool Open(std::string* error) {
        if (!LoadPrintPlugIn(error)) return false;
        if (!session.Open()) return *error = session.error, false;
        session.server.Send(
            QELMSG_SERVER_EVENT,
            {objects_test::Event(QEL_MODULE_SYS, objects_test::kSysId, QEL_SYS_EVENT_NEW_PRINT),
             Part::U32(kPrintId), Part::U32(1), Part::U32(0), Part::U32(0)});
        if (!session.WaitCount(QEL_SYS_LIST_PRINTS, 1))
            return *error = "no print component was listed", false;
        return true;
    }
    void SendEvent(uint32_t code, std::vector<Part> values) {
        values.insert(values.begin(), Part::Route(QEL_MODULE_PRINT, kPrintId, code, 0, 0));
        session.server.Send(QELMSG_SERVER_EVENT, values);
    }
    void SendChunks(std::initializer_list<Bytes> records) {
        std::vector<Part> parts;
        for (const Bytes& r : records)
            parts.push_back(Part{QEL_KIND_EPRINT, r});
        SendEvent(QEL_PRINT_EVENT_PRINT, parts);
    }
    // The next module event from the component; false when none comes.
    bool NextEvent(uint32_t* code, std::vector<SeenValue>* values) {
        Received r;
        _HQEL_MEVENT head;
        do {
            if (!session.server.Next(&r, kLoopbackWait)) return false;
            if (r.type != QELMSG_MODULE_EVENT || r.parts.empty() ||
                !head.Decode(r.parts[0].bytes.data(), uint32_t(r.parts[0].bytes.size())))
                return ADD_FAILURE() << "unexpected message of type " << r.type, false;
        } while (head.module == QEL_MODULE_SYS); // the system object's own
        EXPECT_EQ(head.bundleId, kPrintId);
        *code = head.event;
        values->assign(r.parts.begin() + 1, r.parts.end());
        return true;
    }
    // The replies of the next count 'PePr' events.
    std::vector<Reply> NextReplies(size_t count) {
        std::vector<Reply> out;
        for (size_t i = 0; i < count; ++i) {
            uint32_t code = 0;
            std::vector<SeenValue> values;
            if (!NextEvent(&code, &values)) break;
            EXPECT_EQ(code, QEL_PRINT_EVENT_PRINT);
            EXPECT_EQ(values.size(), 1u);
            for (const Reply& r : RepliesOf(values))
                out.push_back(r);
        }
        return out;
    }
};

#define OPEN_PRINT_SESSION(s)                                                                                \
    PrintSession s;                                                                                          \
    {                                                                                                        \
        std::string error;                                                                                   \
        ASSERT_TRUE(s.Open(&error)) << error;                                                                \
    }

TEST_F(PrivateCups, TheServerSeesTheLocalPrintersButItsOwn) {
    OPEN_PRINT_SESSION(s);
    s.SendEvent(QEL_PRINT_EVENT_CREATE, {});
    uint32_t code = 0;
    std::vector<SeenValue> values;
    ASSERT_TRUE(s.NextEvent(&code, &values));
    EXPECT_EQ(code, QEL_PRINT_EVENT_DEVICES);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].kind, QEL_KIND_PRINTER_ANNOUNCE);
    EXPECT_EQ(values[0].bytes, PrinterAnnounceRecord(0, "Alpha Printer"));
    EXPECT_EQ(values[1].bytes, PrinterAnnounceRecord(2, "Zeta"));
    EXPECT_EQ(values[1].bytes.size(), 52u + 8u + 28u);
}

TEST_F(PrivateCups, AJobPrintsByteForByteWithItsSettings) {
    OPEN_PRINT_SESSION(s);
    std::string document = "%PDF-1.4\n";
    for (int i = 0; i < 3000; ++i)
        document += char(i * 7);
    Header h;
    h.copies = 1;
    h.orientation = 1;
    h.width = 595;
    h.height = 842;
    h.first = 1;
    h.last = 2;
    h.name = "Quarterly report";
    s.SendChunks({FirstChunk(0x71, 10, h, document.substr(0, 1000))});
    s.SendChunks({DataChunk(0x71, 11, 0x1004, document.substr(1000, 1000))});
    s.SendChunks({DataChunk(0x71, 12, 0x1006, document.substr(2000))});
    EXPECT_EQ(s.NextReplies(3),
              (std::vector<Reply>{{0x71, 11, 0x2001}, {0x71, 12, 0x2001}, {0x71, 0, 0x2002}}));
    const std::vector<int> jobs = WaitCompleted("Alpha", 1);
    ASSERT_EQ(jobs.size(), 1u) << "the job did not complete";
    EXPECT_EQ(WaitOutput("Alpha", document), document);
    EXPECT_TRUE(s.runtime.JobFiles().empty());
    auto attributes = JobAttributes(jobs[0]);
    EXPECT_EQ(attributes["job-name"], "Quarterly report");
    EXPECT_EQ(attributes["copies"], "1");
    EXPECT_EQ(attributes["page-ranges"], "1-2");
    EXPECT_EQ(attributes["orientation-requested"], "landscape");
    EXPECT_EQ(attributes["media"], "iso_a4_210x297mm");
    EXPECT_EQ(attributes["document-format-supplied"], "application/pdf");
}

TEST_F(PrivateCups, TwoJobsBackToBackBothPrint) {
    OPEN_PRINT_SESSION(s);
    Header ps;
    ps.type = 3;
    s.SendChunks({FirstChunk(1, 1, Header(), "%PDF-first"), DataChunk(1, 2, 0x1006, "")});
    EXPECT_EQ(s.NextReplies(2), (std::vector<Reply>{{1, 2, 0x2001}, {1, 0, 0x2002}}));
    ASSERT_EQ(WaitCompleted("Alpha", 1).size(), 1u);
    EXPECT_EQ(WaitOutput("Alpha", "%PDF-first"), "%PDF-first");
    s.SendChunks({FirstChunk(2, 3, ps, "%!PS-second"), DataChunk(2, 4, 0x1006, "")});
    EXPECT_EQ(s.NextReplies(2), (std::vector<Reply>{{2, 4, 0x2001}, {2, 0, 0x2002}}));
    ASSERT_EQ(WaitCompleted("Alpha", 2).size(), 2u);
    EXPECT_EQ(WaitOutput("Alpha", "%!PS-second"), "%!PS-second");
}

TEST_F(PrivateCups, AJobToAMissingPrinterFails) {
    OPEN_PRINT_SESSION(s);
    Header h;
    h.printer = 3;
    s.SendChunks({FirstChunk(1, 1, h, "%PDF-x"), DataChunk(1, 2, 0x1006, "")});
    EXPECT_EQ(s.NextReplies(2), (std::vector<Reply>{{1, 2, 0x2001}, {1, 0, 0x2008}}));
}

// The failures that only a real scheduler shows, on the component itself: a format the queue
// does not take, and a queue deleted after it was announced.
TEST_F(PrivateCups, JobsThePrinterCannotTakeFail) {
    RuntimeDir runtime;
    auto* print = new QELClnPrint();
    print_test::Recorder events;
    print->AddEvent(&events, nullptr, 0);
    EventValues none({});
    print->ProcessPeerEvent(QEL_PRINT_EVENT_CREATE, none.Get());
    Header ps;
    ps.type = 3;
    ps.printer = 2;
    print->ProcessPeerEvent(QEL_PRINT_EVENT_PRINT,
                            EventValues({FirstChunk(1, 1, ps, "%!PS"), DataChunk(1, 2, 0x1006, "")}).Get());
    ASSERT_EQ(RunProgram({"/usr/sbin/lpadmin", "-x", "Zeta"}), 0);
    Header pdf;
    pdf.printer = 2;
    print->ProcessPeerEvent(QEL_PRINT_EVENT_PRINT,
                            EventValues({FirstChunk(2, 3, pdf, "%PDF"), DataChunk(2, 4, 0x1006, "")}).Get());
    EXPECT_EQ(events.Replies(),
              (std::vector<Reply>{{1, 2, 0x2001}, {1, 0, 0x2008}, {2, 4, 0x2001}, {2, 0, 0x2008}}));
    EXPECT_TRUE(runtime.JobFiles().empty());
    print->RemoveEvent(&events);
    print->Release();
}

} // namespace

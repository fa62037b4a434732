#pragma once

// What the print tests share: builders of the server's print records, a recorder of the events
// a component fires, and a scratch runtime directory that holds the private job directory.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/qel_bundle_event.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "plugins/print/print_records.h"
#include "tests/support/session/loopback_session.h"
#include "tests/support/session/session_doubles.h"

namespace print_test {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = uint8_t(v >> (8 * i));
}

inline uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The job header fields a test sets.
struct Header {
    uint32_t printer = 0;
    uint8_t type = 1;
    uint8_t copies = 1;
    uint8_t collate = 0;
    uint32_t orientation = 0;
    uint32_t width = 0, height = 0;
    uint32_t first = 0, last = 0;
    std::string name = "report";
    std::string paper;

    Bytes Encode() const {
        Bytes b(_HQEL_JPRINT::SIZE, 0);
        Put32(b, 0x08, printer);
        b[0x10] = type;
        b[0x11] = copies;
        b[0x12] = collate;
        Put32(b, 0x1c, orientation);
        Put32(b, 0x20, width);
        Put32(b, 0x24, height);
        Put32(b, 0x34, first);
        Put32(b, 0x38, last);
        std::memcpy(b.data() + 0x54, name.data(), std::min<size_t>(name.size(), 384));
        std::memcpy(b.data() + 0x1d4, paper.data(), std::min<size_t>(paper.size(), 384));
        return b;
    }
};

// A print-event record: the header, then the payload.
inline Bytes Chunk(uint32_t job, uint32_t sequence, uint16_t flags, const Bytes& payload) {
    Bytes b(20, 0);
    Put32(b, 0, job);
    Put32(b, 4, sequence);
    b[8] = uint8_t(flags);
    b[9] = uint8_t(flags >> 8);
    Put32(b, 16, uint32_t(payload.size()));
    if (!payload.empty()) b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes FirstChunk(uint32_t job, uint32_t sequence, const Header& header, const std::string& data,
                        uint16_t flags = 0x1001) {
    Bytes payload = header.Encode();
    payload.insert(payload.end(), data.begin(), data.end());
    return Chunk(job, sequence, flags, payload);
}

inline Bytes DataChunk(uint32_t job, uint32_t sequence, uint16_t flags, const std::string& data) {
    return Chunk(job, sequence, flags, Bytes(data.begin(), data.end()));
}

// A reply as the component sent it.
struct Reply {
    uint32_t job;
    uint32_t sequence;
    uint16_t flags;
    bool operator==(const Reply&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << "{job " << r.job << ", seq " << r.sequence << ", flags 0x" << std::hex << r.flags << std::dec
              << "}";
}

// The replies among recorded 'PePr' values, each checked to be a bare 20-byte kind-94 record.
inline std::vector<Reply> RepliesOf(const std::vector<session_test::SeenValue>& values) {
    std::vector<Reply> out;
    for (const auto& v : values) {
        EXPECT_EQ(v.kind, QEL_KIND_EPRINT);
        EXPECT_EQ(v.bytes.size(), 20u);
        if (v.bytes.size() < 20) continue;
        EXPECT_EQ(Get32(v.bytes, 16), 0u) << "a reply carries no payload";
        out.push_back({Get32(v.bytes, 0), Get32(v.bytes, 4), uint16_t(v.bytes[8] | v.bytes[9] << 8)});
    }
    return out;
}

// Records what a component fires, and reads the replies among it.
class Recorder : public session_test::Recorder {
public:
    std::vector<Reply> Replies() const {
        std::vector<Reply> out;
        for (const auto& call : log.Calls())
            if (call.code == QEL_PRINT_EVENT_PRINT)
                for (const Reply& r : RepliesOf(call.values))
                    out.push_back(r);
        return out;
    }
};

// One 'PePr' event's values.
class EventValues {
public:
    explicit EventValues(std::initializer_list<Bytes> records) {
        for (const Bytes& r : records)
            m_list.Append(new QELVarImpl<iQELVar>(QEL_KIND_EPRINT, uint32_t(r.size()), r.data()));
    }
    // A value whose bytes are shorter than any record's header may have.
    EventValues& Raw(uint32_t kind, const Bytes& bytes) {
        m_list.Append(new QELVarImpl<iQELVar>(kind, uint32_t(bytes.size()), bytes.data()));
        return *this;
    }
    iQELVars* Get() { return &m_list; }

private:
    QELVarsImpl<iQELVars> m_list{0};
};

// $XDG_RUNTIME_DIR points at a fresh private directory for the test, so that the job directory
// is the test's own.
class RuntimeDir {
public:
    RuntimeDir() {
        char pattern[] = "/tmp/qelprint-test.XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_path = made ? made : "";
        const char* old = getenv("XDG_RUNTIME_DIR");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("XDG_RUNTIME_DIR", m_path.c_str(), 1);
    }
    ~RuntimeDir() {
        if (m_had)
            setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }
    std::string JobDir() const { return m_path + "/qelclient-print"; }
    // The files now in the job directory.
    std::vector<std::string> JobFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(JobDir(), ec))
            out.push_back(e.path().filename().string());
        return out;
    }

private:
    std::string m_path;
    std::string m_old;
    bool m_had = false;
};

} // namespace print_test

/*
 * Checks one value class from the outside: what each operation returns, and which kind, size and
 * bytes the value holds afterwards. The edge cases form a table run by a single parameterized
 * test, which makes a new value for each row, applies the row's action and compares the state. The
 * plain tests below it cover constructors, monitor records, cloning, the fixed size of each kind
 * and the reading helpers. State is read back through a helper that copies the bytes out, so a
 * comparison does not depend on the value's buffer staying where it was. Expected bytes are
 * written in little-endian order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/qel_var_impl.h"

namespace {

using Var = QELVarImpl<>;
using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the result stays valid after the value is changed or released. A null
// data pointer gives an empty vector whatever the size says, so a caller that cares about the size
// must check it separately.
Bytes BytesOf(iQELVar* v) {
    uint32_t size = 0;
    void* data = nullptr;
    v->GetSize(&size);
    v->GetData(&data);
    const auto* p = static_cast<const uint8_t*>(data);
    return p ? Bytes(p, p + size) : Bytes();
}

// Every edge case starts from a u32 value 0x11223344 (kind 3, bytes 44 33 22 11).
struct EdgeCase {
    std::string name;
    // Runs on the fresh value and returns the code to compare with the expected result. It may
    // hold expectations of its own for things the final state cannot show, such as an output size
    // or an unchanged pointer.
    std::function<QELResult(Var&)> act;
    QELResult result;
    uint32_t kind;
    // Empty here also means that the data pointer must be null and the size 0.
    Bytes bytes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name when it shows the
// parameter, in place of a dump of the struct.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const Bytes kStart = {0x44, 0x33, 0x22, 0x11};
const uint8_t kEight[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class ValueEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ValueEdge, ResultAndStateAfterwards) {
    const EdgeCase& c = GetParam();
    Var v(0x11223344u);
    // Stops the case early if the starting value is wrong, since the refused operations are judged
    // by comparing with these same bytes.
    ASSERT_EQ(BytesOf(&v), kStart);
    EXPECT_EQ(c.act(v), c.result);
    EXPECT_EQ(QELGetVarKind(&v), c.kind);
    EXPECT_EQ(BytesOf(&v), c.bytes);
    // The size is read again on its own because BytesOf hides it when the data pointer is null: a
    // value reporting 4 bytes without a buffer would otherwise pass as empty.
    uint32_t size = 0;
    v.GetSize(&size);
    EXPECT_EQ(size, c.bytes.size());
    EXPECT_EQ(QELGetVarData(&v) == nullptr, c.bytes.empty());
}

// Each row gives name, action, result, kind and bytes. In these rows -6 goes with a size that is
// too small and -8 with arguments that cannot be used; both leave kind 3 and the starting bytes.
// Kind 34 needs 4 bytes, so 2 are refused while 8 are kept whole. The name becomes part of the
// test name, so it must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Var, ValueEdge,
    ::testing::Values(
        EdgeCase{"SetDataBelowFixedSizeIsRefused", [](Var& v) { return v.SetData(34, 2, kEight); }, -6, 3, kStart},
        EdgeCase{"FixedSizeIsAMinimum", [](Var& v) { return v.SetData(34, 8, kEight); }, 0, 34,
                 Bytes(kEight, kEight + 8)},
        EdgeCase{"EmptyTextHasNoFixedSize", [](Var& v) { return v.SetData(66, 0, nullptr); }, 0, 66, {}},
        EdgeCase{"SetDataWithoutDataOnlyResizes", [](Var& v) { return v.SetData(64, 2, nullptr); }, 0, 64,
                 {0x44, 0x33}},
        EdgeCase{"CopyDataWithoutBufferAsksForSize",
                 [](Var& v) {
                     // Starts at a wrong size to show that the call overwrites it: with no buffer,
                     // 1 becomes 4 and the result is still success.
                     uint32_t size = 1;
                     const QELResult r = v.CopyData(&size, nullptr);
                     EXPECT_EQ(size, 4u);
                     return r;
                 },
                 0, 3, kStart},
        EdgeCase{"CopyDataIntoTooSmallBufferGivesNeededSize",
                 [](Var& v) {
                     // One byte short of the 4 held: the call fails, yet still reports 4 so that
                     // the caller can retry with enough room.
                     uint8_t out[3] = {};
                     uint32_t size = 3;
                     const QELResult r = v.CopyData(&size, out);
                     EXPECT_EQ(size, 4u);
                     return r;
                 },
                 -6, 3, kStart},
        EdgeCase{"CopyDataWithoutSizeIsRefused", [](Var& v) { return v.CopyData(nullptr, nullptr); }, -8, 3,
                 kStart},
        EdgeCase{"CopyFromNullEmpties", [](Var& v) { return v.CopyFrom(nullptr); }, 0, 0, {}},
        EdgeCase{"CopyFromItselfIsRefused", [](Var& v) { return v.CopyFrom(&v); }, -8, 3, kStart},
        EdgeCase{"CopyFromTakesKindAndBytes",
                 [](Var& v) {
                     // The source is destroyed when the action returns, before the test reads the
                     // bytes, so the value must hold its own copy.
                     Var src("ab");
                     return v.CopyFrom(&src);
                 },
                 0, 66, {'a', 'b', 0}},
        EdgeCase{"ResizeToCurrentSizeKeepsBuffer",
                 [](Var& v) {
                     // Equal bytes would not reveal a reallocation, so the pointer itself is
                     // compared.
                     void* before = QELGetVarData(&v);
                     const QELResult r = v.Resize(4);
                     EXPECT_EQ(QELGetVarData(&v), before);
                     return r;
                 },
                 0, 3, kStart},
        EdgeCase{"ResizeToZeroFrees", [](Var& v) { return v.Resize(0); }, 0, 3, {}},
        EdgeCase{"ResizeKeepsLeadingBytes", [](Var& v) { return v.Resize(2); }, 0, 3, {0x44, 0x33}},
        EdgeCase{"AttachOwnBufferChangesOnlyKind",
                 [](Var& v) { return v.AttachData(34, 1000, QELGetVarData(&v)); }, 0, 34, kStart},
        // The size of the value's own buffer is what it holds, whatever the caller says.
        EdgeCase{"AttachOwnBufferBelowTheNewKindsSizeIsRefused",
                 [](Var& v) { return v.AttachData(38, 8, QELGetVarData(&v)); }, -6, 3, kStart},
        EdgeCase{"AttachNothingLeavesEmptyValueOfKind", [](Var& v) { return v.AttachData(64, 0, nullptr); }, 0,
                 64, {}},
        EdgeCase{"AttachNullBufferWithSizeIsRefused", [](Var& v) { return v.AttachData(64, 4, nullptr); }, -8, 3,
                 kStart},
        EdgeCase{"AttachBelowFixedSizeIsRefused",
                 [](Var& v) {
                     void* block = QELCoreMalloc(2);
                     const QELResult r = v.AttachData(34, 2, block);
                     QELCoreFree(block); // refused: still the caller's
                     return r;
                 },
                 -6, 3, kStart},
        EdgeCase{"AttachTakesCoreBuffer",
                 [](Var& v) {
                     // After a successful attach the value owns the block, so nothing frees it
                     // here; freeing it as well would release it twice.
                     void* block = QELCoreMalloc(2);
                     std::memcpy(block, "xy", 2);
                     return v.AttachData(64, 2, block);
                 },
                 0, 64, {'x', 'y'}},
        // The source lies in the value's own buffer, which the resize moves or frees.
        EdgeCase{"SetDataFromOwnBufferShrinking",
                 [](Var& v) { return v.SetData(64, 2, static_cast<uint8_t*>(QELGetVarData(&v)) + 2); }, 0, 64,
                 {0x22, 0x11}},
        EdgeCase{"SetDataFromOwnBufferWhole", [](Var& v) { return v.SetData(34, 4, QELGetVarData(&v)); }, 0, 34,
                 kStart},
        EdgeCase{"SetDataReadingPastOwnBufferIsRefused",
                 [](Var& v) { return v.SetData(64, 64, static_cast<uint8_t*>(QELGetVarData(&v)) + 1); }, -8, 3,
                 kStart}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST(VarConstructors, TypedConstructorsGiveKindAndBytes) {
    struct Case {
        const char* name;
        iQELVar* value;
        uint32_t kind;
        Bytes bytes;
    };
    const uint8_t record136[136] = {9, 8, 7};
    const double pi = 3.25;
    Bytes piBytes(8);
    std::memcpy(piBytes.data(), &pi, 8);
    int marker = 0;
    const void* address = &marker;
    Bytes addressBytes(sizeof(address));
    std::memcpy(addressBytes.data(), &address, sizeof(address));
    Var source(64, 3, "xyz");

    const Case cases[] = {
        {"default", new Var(), 0, {}},
        {"u32", new Var(0x01020304u), 3, {4, 3, 2, 1}},
        {"byte", new Var(uint8_t(0xAB)), 5, {0xAB}},
        {"i32", new Var(int32_t(-2)), 34, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"double", new Var(pi), 69, piBytes},
        {"text", new Var("abc"), 66, {0x61, 0x62, 0x63, 0x00}},
        {"null text", new Var(static_cast<const char*>(nullptr)), 66, {0x00}},
        {"record 8", new Var(QELRecordKind::Record8, kEight), 76, Bytes(kEight, kEight + 8)},
        {"mouse", new Var(QELRecordKind::Mouse, kEight), 77, Bytes(kEight, kEight + 8)},
        {"key", new Var(QELRecordKind::Key, kEight), 78, Bytes(kEight, kEight + 4)},
        {"record 136", new Var(QELRecordKind::Record136, record136), 81, Bytes(record136, record136 + 136)},
        {"null record", new Var(QELRecordKind::Mouse, nullptr), 0, {}},
        {"message", new Var(QELAddressKind::Message, address), 68, addressBytes},
        {"received message", new Var(QELAddressKind::ReceivedMessage, address), 84, addressBytes},
        {"vars", new Var(QELAddressKind::Vars, address), 86, addressBytes},
        {"kind size data", new Var(64, 2, "pq"), 64, {'p', 'q'}},
        {"refused kind size data", new Var(34, 2, "pq"), 0, {}},
        {"copy of value", new Var(static_cast<iQELVar*>(&source)), 64, {'x', 'y', 'z'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QELGetVarKind(c.value), c.kind);
        EXPECT_EQ(BytesOf(c.value), c.bytes);
        // Gives up the one reference that came with new; the value must not be used after this.
        EXPECT_EQ(c.value->Release(), 0);
    }
    // Without data the constructor only sizes the buffer, for the caller to fill.
    Var sized(64, 3, nullptr);
    // Only the size is checked, because the contents are not set yet.
    EXPECT_EQ(BytesOf(&sized).size(), 3u);
    EXPECT_EQ(QELGetVarAddress(&source), nullptr); // 3 bytes: not an address
    Var ref(QELAddressKind::Vars, address);
    EXPECT_EQ(QELGetVarAddress(&ref), address);
}

TEST(VarConstructors, MonitorRecordCopiesItsTrailingRecordsWithinBounds) {
    // 72-byte head whose u32 at offset 68 counts 16-byte records after it.
    std::vector<uint8_t> mon(72 + 2 * 16);
    for (size_t i = 0; i < mon.size(); ++i)
        mon[i] = uint8_t(i);
    // Two records need 72 + 2 * 16 = 104 bytes, exactly what the vector holds; one byte less is
    // refused below.
    const uint32_t two = 2;
    std::memcpy(mon.data() + 68, &two, 4);

    Var whole(QELMonitorSource{mon.data(), mon.size()});
    EXPECT_EQ(QELGetVarKind(&whole), 72u);
    EXPECT_EQ(BytesOf(&whole), mon);

    // A count that needs more bytes than the caller holds (or than 32 bits can size) is refused.
    Var shortSource(QELMonitorSource{mon.data(), mon.size() - 1});
    EXPECT_EQ(QELGetVarKind(&shortSource), 0u);
    EXPECT_EQ(BytesOf(&shortSource), Bytes());
    // 72 + 0xFFFFFFFF * 16 would wrap to 56 in 32 bits. SIZE_MAX as the source size leaves that
    // overflow as the only ground for refusal, and it must come before any copying, since the
    // vector really holds 104 bytes.
    const uint32_t huge = 0xFFFFFFFFu;
    std::memcpy(mon.data() + 68, &huge, 4);
    Var hugeCount(QELMonitorSource{mon.data(), SIZE_MAX});
    EXPECT_EQ(QELGetVarKind(&hugeCount), 0u);
    // One byte short of the head, so the count at offsets 68 to 71 is itself incomplete.
    Var headOnly(QELMonitorSource{mon.data(), 71});
    EXPECT_EQ(QELGetVarKind(&headOnly), 0u);
}

TEST(VarClone, CloneIsIndependent) {
    Var v("text");
    // A non-null start value shows that Clone really stores its result.
    iQELVar* copy = reinterpret_cast<iQELVar*>(1);
    EXPECT_EQ(v.Clone(nullptr), -8);
    ASSERT_EQ(v.Clone(&copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(QELGetVarData(copy), QELGetVarData(&v));
    // Changes kind, size and bytes of the source, so a clone that shared any of them would fail
    // the next checks.
    v.SetData(3, 4, "abcd");
    EXPECT_EQ(QELGetVarKind(copy), 66u);
    EXPECT_EQ(BytesOf(copy), (Bytes{'t', 'e', 'x', 't', 0}));
    copy->Release();

    Var assigned;
    assigned = v;
    EXPECT_EQ(BytesOf(&assigned), (Bytes{'a', 'b', 'c', 'd'}));
}

TEST(VarKindSize, Table) {
    // Size 0 marks a kind without a fixed size, such as 64 or 66, or an unknown number. For the
    // others it is the least a value may hold: kind 72 lists only its 72-byte head, though its
    // records make it longer.
    const struct {
        QELValueKind kind;
        uint32_t size;
    } table[] = {
        {5, 1},   {6, 1},    {36, 1},   {4, 2},    {35, 2},   {1, 4},     {3, 4},     {34, 4},  {78, 4},
        {88, 4},  {95, 4},   {38, 8},   {69, 8},   {76, 8},   {77, 8},    {99, 8},    {74, 12}, {80, 16},
        {90, 16}, {71, 20},  {94, 20},  {75, 24},  {97, 24},  {91, 28},   {79, 40},   {92, 52}, {72, 72},
        {81, 136}, {82, 344}, {93, 852}, {0, 0},   {2, 0},    {33, 0},    {64, 0},    {66, 0},  {100, 0},
        {32767, 0}, {0xFFFFFFFF, 0},
        // Kinds that hold an address are pointer-sized.
        {68, 8},  {84, 8},   {86, 8},
    };
    for (const auto& row : table)
        EXPECT_EQ(QELValueKindSize(row.kind), row.size) << "kind " << row.kind;
}

TEST(VarAccessors, NullFailingAndPartialValues) {
    EXPECT_EQ(QELGetVarKind(nullptr), 0u);
    EXPECT_EQ(QELGetVarData(nullptr), nullptr);
    EXPECT_EQ(QELGetVarU32(nullptr), 0u);
    EXPECT_EQ(QELGetVarAddress(nullptr), nullptr);

    const uint8_t two[2] = {0x34, 0x12};
    // Fewer than 4 bytes are widened with zeros: 34 12 reads as 0x1234.
    Var shortValue(64, 2, two);
    EXPECT_EQ(QELGetVarU32(&shortValue), 0x1234u);
    Var empty;
    EXPECT_EQ(QELGetVarU32(&empty), 0u);
    Var longValue(64, 8, kEight);
    // Eight bytes give 0 and not the first four, so a result of 0 alone does not tell a stored
    // zero from an unsuitable value.
    EXPECT_EQ(QELGetVarU32(&longValue), 0u);
    Var u32(7u);
    EXPECT_EQ(QELGetVarU32(&u32), 7u);
}

} // namespace

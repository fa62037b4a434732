#include "platform/base/property_list.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace qelp {

namespace {

const Value::Array kNoItems;
const Value::Dictionary kNoEntries;

struct NodeFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeFree>;

// Builds the library's tree for a value; null when something in it cannot be stored.
plist_t toNode(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::None:
        return nullptr;
    case Value::Kind::Boolean:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case Value::Kind::Integer:
        // The library has only an unsigned node; it writes the bits back as a signed number.
        return plist_new_uint(static_cast<uint64_t>(value.toInt()));
    case Value::Kind::Real:
        return plist_new_real(value.toReal());
    case Value::Kind::String:
        return plist_new_string(value.text().c_str());
    case Value::Kind::Data:
        return plist_new_data(value.text().data(), value.text().size());
    case Value::Kind::Date: {
        // Whole seconds toward zero and a fraction with the same sign, as the library adds them.
        const double seconds = value.dateSeconds();
        const double whole = std::trunc(seconds);
        if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())) {
            return nullptr;
        }
        auto micro = static_cast<int32_t>(std::lround((seconds - whole) * 1e6));
        micro = std::clamp(micro, -999999, 999999);
        return plist_new_date(static_cast<int32_t>(whole), micro);
    }
    case Value::Kind::Array: {
        Node array(plist_new_array());
        for (const Value& item : value.items()) {
            plist_t child = toNode(item);
            if (!child) {
                return nullptr;
            }
            plist_array_append_item(static_cast<plist_t>(array.get()), child); // the array owns it
        }
        return static_cast<plist_t>(array.release());
    }
    case Value::Kind::Dictionary: {
        Node dict(plist_new_dict());
        for (const auto& [key, item] : value.entries()) {
            plist_t child = toNode(item);
            if (!child) {
                return nullptr;
            }
            plist_dict_set_item(static_cast<plist_t>(dict.get()), key.c_str(), child);
        }
        return static_cast<plist_t>(dict.release());
    }
    }
    return nullptr;
}

bool fromNode(plist_t node, size_t depth, Value& out) {
    if (!node || depth > kMaxPropertyListDepth) {
        return false;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = Value(b != 0);
        return true;
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        out = Value(static_cast<long long>(static_cast<int64_t>(u)));
        return true;
    }
    case PLIST_REAL: {
        double r = 0;
        plist_get_real_val(node, &r);
        out = Value(r);
        return true;
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        out = Value(text ? std::string(text, static_cast<size_t>(length)) : std::string());
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        out = Value::data(bytes, bytes ? static_cast<size_t>(length) : 0);
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // The library hands out whole seconds toward zero and the size of the fraction, so a
        // date before the epoch has its fraction taken off (one within a second before it cannot
        // be told from one after it).
        // (In 64 bits: a hostile file may hold INT32_MIN.)
        const double fraction = static_cast<double>(std::abs(static_cast<int64_t>(usec))) / 1e6;
        out =
            Value::date(sec < 0 ? static_cast<double>(sec) - fraction : static_cast<double>(sec) + fraction);
        return true;
    }
    case PLIST_ARRAY: {
        Value::Array items;
        const uint32_t count = plist_array_get_size(node);
        items.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            Value item;
            if (!fromNode(plist_array_get_item(node, i), depth + 1, item)) {
                return false;
            }
            items.push_back(std::move(item));
        }
        out = Value(std::move(items));
        return true;
    }
    case PLIST_DICT: {
        Value::Dictionary entries;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it) {
            return false;
        }
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            Value child;
            ok = key && fromNode(item, depth + 1, child);
            if (ok) {
                entries[key] = std::move(child);
            }
            std::free(key);
            if (!ok) {
                break;
            }
        }
        std::free(it);
        if (!ok) {
            return false;
        }
        out = Value(std::move(entries));
        return true;
    }
    default:
        // Keys outside a dictionary and archiver uids are not property-list values of ours.
        return false;
    }
}

uint64_t readBigEndian(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Reads a binary object's count: the marker's low nibble, or an integer object after it.
bool binaryCount(const uint8_t* data, size_t end, uint64_t& at, uint64_t& count) {
    count = data[at] & 0x0F;
    ++at;
    if (count != 0x0F) {
        return true;
    }
    if (at >= end || (data[at] >> 4) != 0x1 || (data[at] & 0x0F) > 3) {
        return false;
    }
    const size_t width = size_t{1} << (data[at] & 0x0F);
    if (width > end - at - 1) {
        return false;
    }
    count = readBigEndian(data + at + 1, width);
    at += 1 + width;
    return true;
}

// The binary form's trailer: the sizes of offsets and references, the number of objects, the top
// object and where the offset table starts, each checked against the input's size. Objects and the
// offset table lie before the trailer.
struct BinaryTable {
    const uint8_t* data = nullptr;
    size_t end = 0; // where the trailer starts
    size_t offsetSize = 0, refSize = 0;
    uint64_t objects = 0, top = 0, tableOffset = 0;

    static constexpr size_t kHeader = 8, kTrailer = 32;

    bool read(const uint8_t* bytes, size_t size) {
        if (size < kHeader + kTrailer) {
            return false;
        }
        data = bytes;
        end = size - kTrailer;
        const uint8_t* trailer = bytes + end;
        offsetSize = trailer[6];
        refSize = trailer[7];
        objects = readBigEndian(trailer + 8, 8);
        top = readBigEndian(trailer + 16, 8);
        tableOffset = readBigEndian(trailer + 24, 8);
        return offsetSize >= 1 && offsetSize <= 8 && refSize >= 1 && refSize <= 8 && tableOffset >= kHeader &&
               tableOffset <= end && objects <= (end - tableOffset) / offsetSize;
    }
    // Where object i starts; 0 when that lies outside the objects.
    uint64_t offsetOf(uint64_t i) const {
        const uint64_t at = readBigEndian(data + tableOffset + i * offsetSize, offsetSize);
        return at < kHeader || at >= end ? 0 : at;
    }
};

// The property-list library aborts the process on a dictionary key that holds a NUL character (it
// asserts that the key's length is its C-string length), and a string with one cannot be written
// back either. So every string of the input is checked for NUL first; lists that have one are
// refused. For the binary format that means walking its object table, with every offset and
// length checked against the input's size.
bool binaryStringsHoldNoNul(const uint8_t* data, size_t size) {
    BinaryTable table;
    if (!table.read(data, size)) {
        return false;
    }
    const size_t end = table.end;
    for (uint64_t i = 0; i < table.objects; ++i) {
        uint64_t start = table.offsetOf(i);
        if (start == 0) {
            return false;
        }
        const unsigned type = data[start] >> 4;
        if (type != 0x5 && type != 0x6) { // ASCII and UTF-16 strings; keys are strings too
            continue;
        }
        uint64_t length = 0;
        if (!binaryCount(data, end, start, length)) {
            return false;
        }
        const uint64_t unit = type == 0x6 ? 2 : 1;
        if (start > end || length > (end - start) / unit) {
            return false;
        }
        for (uint64_t k = 0; k < length; ++k) {
            const uint8_t* c = data + start + k * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0)) {
                return false;
            }
        }
    }
    return true;
}

// The XML form: no NUL byte and no character reference to code point 0 ("&#0;", "&#x00;", ...).
bool xmlTextHoldsNoNul(const char* text, size_t size) {
    if (std::memchr(text, 0, size)) {
        return false;
    }
    for (const char* p = text;
         (p = static_cast<const char*>(std::memchr(p, '&', size - (p - text)))) != nullptr; ++p) {
        const char* q = p + 1;
        const char* limit = text + size;
        if (q >= limit || *q != '#') {
            continue;
        }
        ++q;
        const bool hex = q < limit && (*q == 'x' || *q == 'X');
        q += hex ? 1 : 0;
        bool digits = false, nonZero = false;
        while (q < limit && (std::isdigit(static_cast<unsigned char>(*q)) ||
                             (hex && std::isxdigit(static_cast<unsigned char>(*q))))) {
            digits = true;
            nonZero |= *q != '0';
            ++q;
        }
        if (digits && !nonZero) {
            return false;
        }
    }
    return true;
}

// The library builds, and later frees, its tree by recursion, so a deep list overflows the stack
// before fromNode's own bound is reached; a binary list whose objects share children expands to
// more nodes than it has bytes. So the shape is measured first, without recursion: the nesting
// of every value and the number of nodes the tree would have.
constexpr size_t kXmlDepthLimit = kMaxPropertyListDepth + 2; // the plist element and a dict's key

bool binaryShapeIsBounded(const uint8_t* data, size_t size) {
    BinaryTable table;
    if (!table.read(data, size) || table.objects > kMaxPropertyListNodes || table.top >= table.objects) {
        return false;
    }
    const size_t end = table.end, refSize = table.refSize;
    const uint64_t objects = table.objects, top = table.top;
    // Per object: 0 unseen, 1 on the walk's path (seen again, it is a cycle), 2 measured.
    std::vector<uint8_t> state(objects, 0);
    std::vector<uint32_t> height(objects, 0);
    std::vector<uint64_t> nodes(objects, 0);
    struct Step {
        uint64_t object;
        uint64_t refs;  // where its child references start
        uint64_t count; // how many there are
        uint64_t next;  // the next one to measure
    };
    std::vector<Step> path;
    path.reserve(kMaxPropertyListDepth + 2);
    auto enter = [&](uint64_t object) {
        const uint64_t at = table.offsetOf(object);
        if (at == 0) {
            return false;
        }
        const unsigned type = data[at] >> 4;
        Step step{object, 0, 0, 0};
        if (type == 0xA || type == 0xC || type == 0xD) {
            uint64_t start = at;
            uint64_t count = 0;
            if (!binaryCount(data, end, start, count) || count > kMaxPropertyListNodes) {
                return false;
            }
            if (type == 0xD) {
                count *= 2; // the keys' references, then the values'
            }
            if (start > end || count > (end - start) / refSize) {
                return false;
            }
            step.refs = start;
            step.count = count;
        }
        state[object] = 1;
        path.push_back(step);
        return path.size() <= kMaxPropertyListDepth + 1;
    };
    if (!enter(top)) {
        return false;
    }
    while (!path.empty()) {
        Step& step = path.back();
        if (step.next < step.count) {
            const uint64_t child = readBigEndian(data + step.refs + step.next * refSize, refSize);
            ++step.next;
            if (child >= objects || state[child] == 1) {
                return false;
            }
            if (state[child] == 0 && !enter(child)) {
                return false;
            }
            continue;
        }
        // Every child is measured: so is this object.
        uint32_t h = 0;
        uint64_t n = 1;
        for (uint64_t i = 0; i < step.count; ++i) {
            const uint64_t child = readBigEndian(data + step.refs + i * refSize, refSize);
            h = std::max(h, height[child] + 1);
            n += nodes[child];
            if (n > kMaxPropertyListNodes) {
                return false;
            }
        }
        height[step.object] = h;
        nodes[step.object] = n;
        state[step.object] = 2;
        path.pop_back();
    }
    return height[top] <= kMaxPropertyListDepth;
}

// The XML form: the nesting of elements and their number. Comments, processing instructions,
// CDATA sections and the document type are skipped; a markup that does not end is refused.
bool xmlShapeIsBounded(const char* text, size_t size) {
    const std::string_view xml(text, size);
    size_t depth = 0;
    size_t elements = 0;
    size_t at = 0;
    auto skipPast = [&](std::string_view closing) {
        const size_t found = xml.find(closing, at);
        if (found == std::string_view::npos) {
            return false;
        }
        at = found + closing.size();
        return true;
    };
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        if (rest.starts_with("<?")) {
            if (!skipPast("?>")) {
                return false;
            }
        } else if (rest.starts_with("<!--")) {
            if (!skipPast("-->")) {
                return false;
            }
        } else if (rest.starts_with("<![CDATA[")) {
            if (!skipPast("]]>")) {
                return false;
            }
        } else if (rest.starts_with("<!")) {
            // The document type. Every markup ends at its first '>' here, whatever quotes or
            // brackets come before it: a reader that skips more than that only sees fewer tags.
            if (!skipPast(">")) {
                return false;
            }
        } else {
            const size_t p = xml.find('>', at + 1);
            if (p == std::string_view::npos) {
                return false;
            }
            if (rest.starts_with("</")) {
                if (depth == 0) {
                    return false;
                }
                --depth;
            } else {
                if (++elements > kMaxPropertyListNodes) {
                    return false;
                }
                if (xml[p - 1] != '/' && ++depth > kXmlDepthLimit) {
                    return false;
                }
            }
            at = p + 1;
        }
    }
    return true;
}

} // namespace

Value Value::data(const void* bytes, size_t size) {
    Value v;
    v.m_kind = Kind::Data;
    if (bytes && size) {
        v.m_text.assign(static_cast<const char*>(bytes), size);
    }
    return v;
}

Value Value::data(Bytes bytes) {
    return data(bytes.data(), bytes.size());
}

Value Value::date(double secondsSince2001) {
    Value v;
    v.m_kind = Kind::Date;
    v.m_real = secondsSince2001;
    return v;
}

bool Value::toBool(bool fallback) const {
    switch (m_kind) {
    case Kind::Boolean:
    case Kind::Integer:
        return m_int != 0;
    case Kind::Real:
        return m_real != 0;
    default:
        return fallback;
    }
}

std::int64_t Value::toInt(std::int64_t fallback) const {
    switch (m_kind) {
    case Kind::Boolean:
    case Kind::Integer:
        return m_int;
    case Kind::Real:
        // Out-of-range and NaN reals have no integer value.
        if (m_real > -9.2233720368547758e18 && m_real < 9.2233720368547758e18) {
            return static_cast<std::int64_t>(m_real);
        }
        return fallback;
    default:
        return fallback;
    }
}

double Value::toReal(double fallback) const {
    switch (m_kind) {
    case Kind::Boolean:
    case Kind::Integer:
        return static_cast<double>(m_int);
    case Kind::Real:
        return m_real;
    default:
        return fallback;
    }
}

Value::Bytes Value::bytes() const {
    if (m_kind != Kind::Data && m_kind != Kind::String) {
        return {};
    }
    return Bytes(m_text.begin(), m_text.end());
}

const Value::Array& Value::items() const {
    return m_kind == Kind::Array ? m_array : kNoItems;
}

Value::Array& Value::items() {
    if (m_kind != Kind::Array) {
        *this = Value(Array{});
    }
    return m_array;
}

const Value::Dictionary& Value::entries() const {
    return m_kind == Kind::Dictionary ? m_dict : kNoEntries;
}

Value::Dictionary& Value::entries() {
    if (m_kind != Kind::Dictionary) {
        *this = Value(Dictionary{});
    }
    return m_dict;
}

const Value* Value::find(const std::string& key) const {
    if (m_kind != Kind::Dictionary) {
        return nullptr;
    }
    auto it = m_dict.find(key);
    return it == m_dict.end() ? nullptr : &it->second;
}

bool Value::erase(const std::string& key) {
    return m_kind == Kind::Dictionary && m_dict.erase(key) > 0;
}

size_t Value::size() const {
    switch (m_kind) {
    case Kind::Array:
        return m_array.size();
    case Kind::Dictionary:
        return m_dict.size();
    default:
        return 0;
    }
}

bool Value::operator==(const Value& other) const {
    if (m_kind != other.m_kind) {
        return false;
    }
    switch (m_kind) {
    case Kind::None:
        return true;
    case Kind::Boolean:
    case Kind::Integer:
        return m_int == other.m_int;
    case Kind::Real:
    case Kind::Date:
        return m_real == other.m_real;
    case Kind::String:
    case Kind::Data:
        return m_text == other.m_text;
    case Kind::Array:
        return m_array == other.m_array;
    case Kind::Dictionary:
        return m_dict == other.m_dict;
    }
    return false;
}

std::optional<std::string> writeXmlPropertyList(const Value& value) {
    Node root(toNode(value));
    if (!root) {
        return std::nullopt;
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
    if (!xml) {
        return std::nullopt;
    }
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

std::optional<Value::Bytes> writeBinaryPropertyList(const Value& value) {
    Node root(toNode(value));
    if (!root) {
        return std::nullopt;
    }
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &bin, &length);
    if (!bin) {
        return std::nullopt;
    }
    Value::Bytes bytes(reinterpret_cast<const uint8_t*>(bin), reinterpret_cast<const uint8_t*>(bin) + length);
    plist_to_bin_free(bin);
    return bytes;
}

std::optional<Value> readPropertyList(const void* bytes, size_t size) {
    // The library takes a 32-bit length; the bound also keeps a hostile file from exhausting memory.
    if (!bytes || size == 0 || size > kMaxPropertyListBytes) {
        return std::nullopt;
    }
    // A private, NUL-terminated copy: the XML reader must never run past the caller's bytes.
    std::string copy(static_cast<const char*>(bytes), size);
    const bool binary = plist_is_binary(copy.data(), static_cast<uint32_t>(copy.size())) != 0;
    const auto* data = reinterpret_cast<const uint8_t*>(copy.data());
    if (binary
            ? !binaryStringsHoldNoNul(data, copy.size()) || !binaryShapeIsBounded(data, copy.size())
            : !xmlTextHoldsNoNul(copy.data(), copy.size()) || !xmlShapeIsBounded(copy.data(), copy.size())) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(copy.data(), static_cast<uint32_t>(copy.size()), &raw);
    Node root(raw);
    if (!root) {
        return std::nullopt;
    }
    Value value;
    if (!fromNode(raw, 0, value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace qelp

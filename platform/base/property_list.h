#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/api.h"

namespace qelp {

// A property-list value: a boolean, integer, real, string, data, date, array or dictionary, or
// nothing. It is a plain value type (copies are deep) and is read and written as an XML or binary
// property list.
//
// Integers are signed 64-bit: the property-list library stores every integer in one 64-bit
// field, so a value above INT64_MAX could not be told from a negative one when read back.
// Dictionaries keep their keys sorted, which makes written lists deterministic.
class QEL_PLATFORM_API Value {
public:
    enum class Kind { None, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value>;
    using Bytes = std::vector<std::uint8_t>;

    Value() = default;
    Value(bool b) : m_kind(Kind::Boolean), m_int(b ? 1 : 0) {}
    Value(int i) : m_kind(Kind::Integer), m_int(i) {}
    Value(unsigned i) : m_kind(Kind::Integer), m_int(i) {}
    Value(long i) : m_kind(Kind::Integer), m_int(i) {}
    Value(long long i) : m_kind(Kind::Integer), m_int(i) {}
    Value(double r) : m_kind(Kind::Real), m_real(r) {}
    Value(const char* s) : m_kind(Kind::String), m_text(s ? s : "") {}
    Value(std::string s) : m_kind(Kind::String), m_text(std::move(s)) {}
    Value(Array a) : m_kind(Kind::Array), m_array(std::move(a)) {}
    Value(Dictionary d) : m_kind(Kind::Dictionary), m_dict(std::move(d)) {}

    static Value data(const void* bytes, size_t size);
    static Value data(Bytes bytes);
    // A date in seconds since 2001-01-01 00:00:00 UTC.
    static Value date(double secondsSince2001);
    static Value array() { return Value(Array{}); }
    static Value dictionary() { return Value(Dictionary{}); }

    Kind kind() const { return m_kind; }
    bool isNone() const { return m_kind == Kind::None; }

    // Typed reads: the value when it has that kind, else the fallback. Integer and real read each
    // other (a real truncated toward zero); booleans read as integers 0 and 1.
    bool toBool(bool fallback = false) const;
    std::int64_t toInt(std::int64_t fallback = 0) const;
    double toReal(double fallback = 0) const;
    // The string, or the data's bytes for data; empty for other kinds.
    const std::string& text() const { return m_text; }
    Bytes bytes() const;
    double dateSeconds() const { return m_kind == Kind::Date ? m_real : 0; }

    // Array access; empty for other kinds.
    const Array& items() const;
    Array& items(); // makes the value an empty array unless it is one
    void append(Value v) { items().push_back(std::move(v)); }

    // Dictionary access.
    const Dictionary& entries() const;
    Dictionary& entries(); // makes the value an empty dictionary unless it is one
    const Value* find(const std::string& key) const;
    Value& operator[](const std::string& key) { return entries()[key]; }
    void set(const std::string& key, Value v) { entries()[key] = std::move(v); }
    bool erase(const std::string& key);

    // Arrays and dictionaries: their number of items; others 0.
    size_t size() const;

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    Kind m_kind = Kind::None;
    std::int64_t m_int = 0;
    double m_real = 0;  // reals and dates
    std::string m_text; // strings and data
    Array m_array;
    Dictionary m_dict;
};

// Writes the value as an XML property list (UTF-8 text; dates in whole seconds, as the format has
// them). Nothing when the value, or a value inside
// it, cannot be stored: none, or a date outside the format's range.
QEL_PLATFORM_API std::optional<std::string> writeXmlPropertyList(const Value& value);
// Writes the value as a binary property list; nothing in the same cases.
QEL_PLATFORM_API std::optional<Value::Bytes> writeBinaryPropertyList(const Value& value);

// Reads an XML or binary property list (the format is recognised from the bytes). Nothing when the
// bytes are not a well-formed property list, nest deeper than kMaxPropertyListDepth, would make
// more than kMaxPropertyListNodes values (binary objects may share children) or exceed
// kMaxPropertyListBytes. The library copies a shared child once per reference, so the number of
// values is what reading costs: a connection file holds about a hundred, the user defaults with a
// long history some thousands, and a million took seconds to build.
constexpr size_t kMaxPropertyListDepth = 256;
constexpr size_t kMaxPropertyListNodes = size_t{1} << 16;
constexpr size_t kMaxPropertyListBytes = 64u * 1024 * 1024;
QEL_PLATFORM_API std::optional<Value> readPropertyList(const void* bytes, size_t size);

} // namespace qelp

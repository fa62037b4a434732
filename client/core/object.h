#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/property_list.h"

namespace qelc {

class Object;
// Objects are shared by reference, as the option sets need: a history entry and the connection set
// that was inserted hold the same dictionary, so a change through one is seen through the other.
using Ref = std::shared_ptr<Object>;

// A property-list object with reference semantics: a null (kept only in memory), a boolean,
// integer, real, string, data, date, array or dictionary. Containers hold references; copy() is
// shallow (a new container with the same children) and deepCopy() copies everything.
class Object {
public:
    enum class Kind { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };
    using Bytes = std::vector<std::uint8_t>;

    static Ref null();
    static Ref boolean(bool b);
    static Ref integer(std::int64_t i);
    static Ref real(double d);
    static Ref string(std::string s);
    static Ref data(std::string bytes);
    static Ref dictionary();
    static Ref array();

    static Ref fromValue(const qelp::Value& value);
    // Nothing when a null is inside: a property list cannot hold it.
    std::optional<qelp::Value> toValue() const;

    Kind kind() const { return m_kind; }
    bool isDictionary() const { return m_kind == Kind::Dictionary; }
    bool isArray() const { return m_kind == Kind::Array; }
    bool isString() const { return m_kind == Kind::String; }
    bool isData() const { return m_kind == Kind::Data; }
    bool isNumber() const {
        return m_kind == Kind::Boolean || m_kind == Kind::Integer || m_kind == Kind::Real;
    }

    // Strings and data: the text or the bytes.
    const std::string& text() const { return m_text; }

    // Dictionaries.
    Ref get(const std::string& key) const;
    // A null reference removes the key.
    void set(const std::string& key, Ref value);
    bool erase(const std::string& key);
    const std::map<std::string, Ref>& entries() const { return m_dict; }
    // Arrays.
    std::vector<Ref>& items() { return m_items; }
    const std::vector<Ref>& items() const { return m_items; }
    size_t count() const { return m_kind == Kind::Dictionary ? m_dict.size() : m_items.size(); }

    Ref copy() const;
    // Logs a warning and answers null when the object cannot be copied as a property list.
    Ref deepCopy() const;

    // The conversions of the option getters; nothing when the object does not offer one. Numbers
    // convert to each other; strings are parsed from their start (leading white space, a sign,
    // digits: "12abc" is 12, "abc" 0); a string is true when it starts with Y, y, T, t or a
    // digit 1-9 after white space, a sign and zeros. stringValue is the number's decimal text.
    std::optional<std::int64_t> integerValue() const;
    std::optional<bool> boolValue() const;
    std::optional<double> doubleValue() const;
    std::optional<std::string> stringValue() const;

    // Equality of values: numbers by value, strings and data by bytes, containers item by item.
    bool equals(const Object& other) const;

private:
    explicit Object(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    bool m_bool = false;
    std::int64_t m_int = 0;
    double m_real = 0; // reals and dates
    std::string m_text;
    std::map<std::string, Ref> m_dict;
    std::vector<Ref> m_items;
};

// Whether the two references are equal objects (both null counts as equal).
bool objectsEqual(const Ref& a, const Ref& b);

} // namespace qelc

/*
 * Holds property-list data as shared nodes and converts it to and from the value type that the
 * file readers and writers use. fromValue and toValue walk the tree recursively, and deepCopy is
 * the one after the other, so what cannot be written cannot be deep-copied either. The scalar
 * conversions are lenient: they parse the start of a string, clamp integers that are out of range,
 * and answer nothing for kinds that have no such form. Comparison recurses through objectsEqual,
 * which also handles null references.
 */
#include "client/core/object.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/base/log_functions.h"

namespace qelc {

namespace {

size_t skipSpace(const std::string& s, size_t i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    return i;
}

// The leading decimal integer of a string; saturates instead of overflowing.
std::int64_t leadingInteger(const std::string& s) {
    size_t i = skipSpace(s, 0);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i++] == '-';
    }
    std::int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const int digit = s[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // 922337203685477580 a digit 7 still fits, as (max - 7) / 10 is that same number; a digit
        // 8 makes the bound 922337203685477579 and the result saturates.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return negative ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

double leadingDouble(const std::string& s) {
    size_t i = skipSpace(s, 0);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i++] == '-';
    }
    // Only plain decimal forms: from_chars would also take "inf", "nan" and hex after a prefix.
    size_t end = i;
    // A sign is part of the number just after an exponent letter: "1.5e-3x" gives the span
    // "1.5e-3", while "3-4" stops at "3".
    while (end < s.size() &&
           (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == 'e' ||
            s[end] == 'E' ||
            ((s[end] == '+' || s[end] == '-') && end > i && (s[end - 1] == 'e' || s[end - 1] == 'E')))) {
        ++end;
    }
    double value = 0;
    // from_chars reads the longest valid prefix, so "1.2.3" gives 1.2 and "1e" gives 1. When
    // nothing can be read, as in "e5", value keeps its 0.
    std::from_chars(s.data() + i, s.data() + end, value, std::chars_format::general);
    return negative ? -value : value;
}

bool leadingTrue(const std::string& s) {
    size_t i = skipSpace(s, 0);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    // Skipping zeros makes "007" true and "000" false. "0.5" stops at the point and is false,
    // although its doubleValue is not zero.
    while (i < s.size() && s[i] == '0') {
        ++i;
    }
    if (i >= s.size()) {
        return false;
    }
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t clampToInt(double d) {
    if (std::isnan(d)) {
        return 0;
    }
    // The limit is 2 to the power 63. The largest int64 has no exact double and would round up to
    // it, so the test must include equality: casting that value would be undefined.
    if (d >= 9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (d <= -9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(d);
}

} // namespace

// Makes an object of kind Null, which is not the same as a null reference.
Ref Object::null() {
    return Ref(new Object(Kind::Null));
}
Ref Object::boolean(bool b) {
    Ref r(new Object(Kind::Boolean));
    r->m_bool = b;
    return r;
}
Ref Object::integer(std::int64_t i) {
    Ref r(new Object(Kind::Integer));
    r->m_int = i;
    return r;
}
Ref Object::real(double d) {
    Ref r(new Object(Kind::Real));
    r->m_real = d;
    return r;
}
Ref Object::string(std::string s) {
    Ref r(new Object(Kind::String));
    r->m_text = std::move(s);
    return r;
}
Ref Object::data(std::string bytes) {
    Ref r(new Object(Kind::Data));
    r->m_text = std::move(bytes);
    return r;
}
Ref Object::dictionary() {
    return Ref(new Object(Kind::Dictionary));
}
Ref Object::array() {
    return Ref(new Object(Kind::Array));
}

// Builds a new tree and gives a non-null reference for every kind, so callers may use the result
// unchecked; an empty value becomes a Null object.
Ref Object::fromValue(const qelp::Value& value) {
    using VK = qelp::Value::Kind;
    switch (value.kind()) {
    case VK::None:
        return null();
    case VK::Boolean:
        return boolean(value.toBool());
    case VK::Integer:
        return integer(value.toInt());
    case VK::Real:
        return real(value.toReal());
    case VK::String:
        return string(value.text());
    case VK::Data:
        return data(value.text());
    case VK::Date: {
        // A date keeps its seconds in m_real but is not a number: isNumber excludes it and the
        // scalar conversions answer nothing.
        Ref r(new Object(Kind::Date));
        r->m_real = value.dateSeconds();
        return r;
    }
    case VK::Array: {
        Ref r = array();
        r->m_items.reserve(value.items().size());
        for (const auto& item : value.items()) {
            r->m_items.push_back(fromValue(item));
        }
        return r;
    }
    case VK::Dictionary: {
        Ref r = dictionary();
        for (const auto& [key, item] : value.entries()) {
            r->m_dict.emplace(key, fromValue(item));
        }
        return r;
    }
    }
    return null();
}

// One Null anywhere below makes the whole result nothing; no partial tree is returned. {"a": 1,
// "b": Null} does not become {"a": 1}.
std::optional<qelp::Value> Object::toValue() const {
    switch (m_kind) {
    case Kind::Null:
        return std::nullopt;
    case Kind::Boolean:
        return qelp::Value(m_bool);
    case Kind::Integer:
        return qelp::Value(static_cast<long long>(m_int));
    case Kind::Real:
        return qelp::Value(m_real);
    case Kind::String:
        return qelp::Value(m_text);
    case Kind::Data:
        return qelp::Value::data(m_text.data(), m_text.size());
    case Kind::Date:
        return qelp::Value::date(m_real);
    case Kind::Array: {
        qelp::Value::Array items;
        items.reserve(m_items.size());
        for (const auto& item : m_items) {
            auto v = item ? item->toValue() : std::nullopt;
            if (!v) {
                return std::nullopt;
            }
            items.push_back(std::move(*v));
        }
        return qelp::Value(std::move(items));
    }
    case Kind::Dictionary: {
        qelp::Value::Dictionary entries;
        for (const auto& [key, item] : m_dict) {
            auto v = item ? item->toValue() : std::nullopt;
            if (!v) {
                return std::nullopt;
            }
            entries.emplace(key, std::move(*v));
        }
        return qelp::Value(std::move(entries));
    }
    }
    return std::nullopt;
}

// Returns the stored child, not a copy, so changing it changes this dictionary. A missing key and
// an object of another kind both give a null reference.
Ref Object::get(const std::string& key) const {
    if (m_kind != Kind::Dictionary) {
        return nullptr;
    }
    const auto it = m_dict.find(key);
    return it == m_dict.end() ? nullptr : it->second;
}

void Object::set(const std::string& key, Ref value) {
    if (m_kind != Kind::Dictionary) {
        return;
    }
    // A Null object is not a null reference: it is stored under the key and later makes toValue
    // fail.
    if (!value) {
        m_dict.erase(key);
    } else {
        m_dict[key] = std::move(value);
    }
}

bool Object::erase(const std::string& key) {
    return m_kind == Kind::Dictionary && m_dict.erase(key) > 0;
}

Ref Object::copy() const {
    Ref r(new Object(m_kind));
    r->m_bool = m_bool;
    r->m_int = m_int;
    r->m_real = m_real;
    r->m_text = m_text;
    r->m_dict = m_dict;
    r->m_items = m_items;
    return r;
}

Ref Object::deepCopy() const {
    auto value = toValue();
    if (!value) {
        // What the serialiser answers for an object that a property list cannot hold.
        const qelp::Value domain("NSCocoaErrorDomain"), text("Property list invalid for format");
        __NSDHLogPefix(4, "Error [%d]: %@: %@", 3851, &domain, &text);
        return nullptr;
    }
    return fromValue(*value);
}

// Reals are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2; a real beyond the range gives
// the nearest limit.
std::optional<std::int64_t> Object::integerValue() const {
    switch (m_kind) {
    case Kind::Boolean:
        return m_bool ? 1 : 0;
    case Kind::Integer:
        return m_int;
    case Kind::Real:
        return clampToInt(m_real);
    case Kind::String:
        return leadingInteger(m_text);
    default:
        return std::nullopt;
    }
}

std::optional<bool> Object::boolValue() const {
    switch (m_kind) {
    case Kind::Boolean:
        return m_bool;
    case Kind::Integer:
        return m_int != 0;
    case Kind::Real:
        return m_real != 0;
    case Kind::String:
        return leadingTrue(m_text);
    default:
        return std::nullopt;
    }
}

std::optional<double> Object::doubleValue() const {
    switch (m_kind) {
    case Kind::Boolean:
        return m_bool ? 1.0 : 0.0;
    case Kind::Integer:
        return static_cast<double>(m_int);
    case Kind::Real:
        return m_real;
    case Kind::String:
        return leadingDouble(m_text);
    default:
        return std::nullopt;
    }
}

std::optional<std::string> Object::stringValue() const {
    switch (m_kind) {
    case Kind::Boolean:
        return std::string(m_bool ? "1" : "0");
    case Kind::Integer:
        return std::to_string(m_int);
    case Kind::Real: {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", m_real);
        // The shortest text that reads back as the same number.
        for (int precision = 1; precision < 17; ++precision) {
            // For 0.1 one digit already reads back equal and "0.1" is returned, not
            // "0.10000000000000001". NaN equals nothing, so it leaves the loop and uses buffer.
            char shorter[32];
            std::snprintf(shorter, sizeof shorter, "%.*g", precision, m_real);
            if (std::strtod(shorter, nullptr) == m_real) {
                return std::string(shorter);
            }
        }
        return std::string(buffer);
    }
    case Kind::String:
        return m_text;
    default:
        return std::nullopt;
    }
}

bool Object::equals(const Object& other) const {
    // Numbers compare across kinds: true, 1 and 1.0 are equal. One real is enough to compare both
    // as doubles; otherwise both compare as integers, which keeps large values exact. isNumber
    // ensures that the conversions have a value to dereference.
    if (isNumber() && other.isNumber()) {
        if (m_kind == Kind::Real || other.m_kind == Kind::Real) {
            return *doubleValue() == *other.doubleValue();
        }
        return *integerValue() == *other.integerValue();
    }
    if (m_kind != other.m_kind) {
        return false;
    }
    switch (m_kind) {
    case Kind::Null:
        return true;
    case Kind::String:
    case Kind::Data:
        return m_text == other.m_text;
    case Kind::Date:
        return m_real == other.m_real;
    case Kind::Array:
        if (m_items.size() != other.m_items.size()) {
            return false;
        }
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (!objectsEqual(m_items[i], other.m_items[i])) {
                return false;
            }
        }
        return true;
    case Kind::Dictionary:
        if (m_dict.size() != other.m_dict.size()) {
            return false;
        }
        // With equal sizes one direction is enough: a key that other lacks gives a null reference,
        // which does not equal a stored item.
        for (const auto& [key, item] : m_dict) {
            if (!objectsEqual(item, other.get(key))) {
                return false;
            }
        }
        return true;
    default:
        return false;
    }
}

// A null reference and a Null object are different. The pointer test saves the walk for shared
// trees, and makes a NaN object equal to itself.
bool objectsEqual(const Ref& a, const Ref& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return a == b || a->equals(*b);
}

} // namespace qelc

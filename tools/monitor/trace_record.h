// One line of a TEVSERIAL trace (a JSON object) as a tree of values. The
// reader is small and strict enough for what the library writes; keys keep
// their order, so that a call's arguments print in the order they were
// written. Pure: no Windows calls.
#ifndef TEV_TOOLS_MONITOR_TRACE_RECORD_H
#define TEV_TOOLS_MONITOR_TRACE_RECORD_H

#include <string>
#include <utility>
#include <vector>

namespace trace {

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // String: its characters, \u00XX as the byte XX
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    // A member of an object, or nullptr.
    const Value* Find(const std::string& key) const;
    bool Has(const std::string& key) const { return Find(key) != nullptr; }
    // The member's value when it has that type, else the fallback.
    double NumberOr(const std::string& key, double fallback) const;
    std::string TextOr(const std::string& key, const std::string& fallback) const;
    bool BoolOr(const std::string& key, bool fallback) const;
};

// Parses one JSON value that fills the whole line (blanks around it aside).
// false, with *error saying where, for anything else.
bool ParseJson(const std::string& line, Value* value, std::string* error);

// A value written back compactly for a person: strings quoted with C escapes,
// whole numbers without decimals, objects as {a=1, b="x"}.
std::string ShowValue(const Value& value);

}  // namespace trace

#endif

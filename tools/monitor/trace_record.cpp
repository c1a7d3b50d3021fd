/*
 * Reads one line of JSON text into a tree of Value nodes and writes such a tree back as short
 * text. ParseJson clears the result and hands the line to a Parser, which walks it once from left
 * to right by recursive descent, with one shared position and one error text. Each parse step
 * starts at its first character and, on success, leaves the position just past its last. The first
 * failure ends the whole parse. ShowValue goes the other way, recursing through the finished tree,
 * while Find and the typed getters look up members of a single node.
 */
#include "trace_record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace trace {

namespace {

// Deep enough for a call's arguments holding a record; a line nested beyond
// it is not the library's and is refused rather than recursed into.
constexpr int kMaxDepth = 16;

// Serves one parse of one text: the position and the error text are not reset between calls. It
// keeps a reference to the text, so the string must outlive it.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    // Succeeds only if one value fills the line. For "{} x" the object parses, but the leftover
    // "x" makes the result false, with column 4 in the error. *error is written only on failure.
    bool Whole(Value* value, std::string* error) {
        SkipBlanks();
        if (!ParseValue(value, 0)) {
            *error = error_;
            return false;
        }
        SkipBlanks();
        if (at_ != text_.size()) {
            *error = Where("text after the record");
            return false;
        }
        return true;
    }

private:
    // Columns count bytes from 1, so position 0 is reported as column 1.
    std::string Where(const std::string& what) const {
        return what + " at column " + std::to_string(at_ + 1);
    }
    // Returns false so that a caller can report and leave in one statement. The position must
    // still be at the offending character when this is called, because the column is taken from
    // it.
    bool Fail(const std::string& what) {
        if (error_.empty()) error_ = Where(what);
        return false;
    }
    void SkipBlanks() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
            ++at_;
        }
    }
    // Moves the position only after the full word has matched, so a failed try leaves it in place
    // for the next word or for the error column.
    bool Literal(const char* word) {
        size_t i = 0;
        while (word[i] != '\0') {
            if (at_ + i >= text_.size() || text_[at_ + i] != word[i]) return false;
            ++i;
        }
        at_ += i;
        return true;
    }

    // Expects *value to be freshly constructed, since the branches set only what differs from the
    // defaults. The depth is 0 for the outermost value and grows by one per enclosing object or
    // list, so depth 16 is still read and 17 is refused.
    bool ParseValue(Value* value, int depth) {
        if (depth > kMaxDepth) return Fail("records nested too deep");
        if (at_ >= text_.size()) return Fail("the line ends inside a record");
        const char c = text_[at_];
        if (c == '{') return ParseObject(value, depth);
        if (c == '[') return ParseArray(value, depth);
        if (c == '"') {
            value->type = Value::Type::String;
            return ParseString(&value->text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(value);
        if (Literal("true")) {
            value->type = Value::Type::Bool;
            value->boolean = true;
            return true;
        }
        // The boolean is already false in a fresh Value, so only the type is set.
        if (Literal("false")) {
            value->type = Value::Type::Bool;
            return true;
        }
        // A fresh Value already has type Null, so there is nothing to store.
        if (Literal("null")) return true;
        return Fail(std::string("unexpected '") + c + "'");
    }

    bool ParseObject(Value* value, int depth) {
        value->type = Value::Type::Object;
        ++at_;
        SkipBlanks();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            // Also reached after a comma, where a key must follow: {"a":1,} fails here with
            // "expected a key".
            SkipBlanks();
            if (at_ >= text_.size() || text_[at_] != '"') return Fail("expected a key");
            std::string key;
            if (!ParseString(&key)) return false;
            SkipBlanks();
            if (at_ >= text_.size() || text_[at_] != ':') return Fail("expected ':'");
            ++at_;
            SkipBlanks();
            Value member;
            if (!ParseValue(&member, depth + 1)) return false;
            // A member is added only once its value is complete, so after a failure the object
            // holds just the members before it. Repeated keys are all kept, in order.
            value->members.emplace_back(std::move(key), std::move(member));
            SkipBlanks();
            if (at_ >= text_.size()) return Fail("the line ends inside a record");
            if (text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (text_[at_] == '}') {
                ++at_;
                return true;
            }
            return Fail("expected ',' or '}'");
        }
    }

    bool ParseArray(Value* value, int depth) {
        value->type = Value::Type::Array;
        ++at_;
        SkipBlanks();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            SkipBlanks();
            // A new item per round gives ParseValue the fresh Value it relies on. After a comma a
            // value is required, so [1,] fails at the closing bracket.
            Value item;
            if (!ParseValue(&item, depth + 1)) return false;
            value->items.push_back(std::move(item));
            SkipBlanks();
            if (at_ >= text_.size()) return Fail("the line ends inside a list");
            if (text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (text_[at_] == ']') {
                ++at_;
                return true;
            }
            return Fail("expected ',' or ']'");
        }
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The library writes each byte of an ANSI text above 0x7E as \u00XX, so
    // a code point below 0x100 is that byte again; anything above it (not
    // the library's) becomes UTF-8.
    static void AppendCodePoint(unsigned code, std::string* out) {
        if (code < 0x100) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // Appends to *out without clearing it, so callers pass an empty string. Characters other than
    // the quote and the backslash are copied as they are, control characters included.
    bool ParseString(std::string* out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= text_.size()) return Fail("the line ends inside a text");
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= text_.size()) return Fail("the line ends inside a text");
            const char e = text_[at_++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int digit = at_ < text_.size() ? HexDigit(text_[at_]) : -1;
                        if (digit < 0) return Fail("\\u needs four hex digits");
                        code = code * 16 + static_cast<unsigned>(digit);
                        ++at_;
                    }
                    AppendCodePoint(code, out);
                    break;
                }
                default:
                    // Steps back onto the letter after the backslash, so that the error column
                    // names it.
                    --at_;
                    return Fail(std::string("unknown escape \\") + e);
            }
        }
    }

    bool ParseNumber(Value* value) {
        const size_t start = at_;
        if (text_[at_] == '-') ++at_;
        // Collects a loose run of number characters and leaves the judgement to strtod, which must
        // use up the whole run. "1-2" is collected in full, but strtod stops after "1", so it is
        // refused.
        while (at_ < text_.size() && ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' ||
                                      text_[at_] == 'e' || text_[at_] == 'E' || text_[at_] == '+' ||
                                      text_[at_] == '-')) {
            ++at_;
        }
        const std::string digits = text_.substr(start, at_ - start);
        char* end = nullptr;
        const double parsed = std::strtod(digits.c_str(), &end);
        if (digits.empty() || end != digits.c_str() + digits.size()) {
            // Back to the first character, so that the column shows where the number begins and
            // not where the run ended.
            at_ = start;
            return Fail("bad number");
        }
        value->type = Value::Type::Number;
        value->number = parsed;
        return true;
    }

    const std::string& text_;
    size_t at_ = 0;
    std::string error_;
};

void ShowText(const std::string& text, std::string* out) {
    out->push_back('"');
    for (const char ch : text) {
        // Where char is signed, a byte such as E9 would be negative, and the %02X below would
        // print it as FFFFFFE9. The cast keeps it at two digits.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\r') *out += "\\r";
        else if (c == '\n') *out += "\\n";
        else if (c == '\t') *out += "\\t";
        else if (c == '"' || c == '\\') { out->push_back('\\'); out->push_back(ch); }
        else if (c >= 0x20 && c < 0x7F) out->push_back(ch);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            *out += hex;
        }
    }
    out->push_back('"');
}

void ShowInto(const Value& value, std::string* out) {
    switch (value.type) {
        case Value::Type::Null: *out += "null"; break;
        case Value::Type::Bool: *out += value.boolean ? "true" : "false"; break;
        case Value::Type::Number: {
            char text[40];
            // Whole numbers below 1e15 print in full, so 1234567 stays "1234567", where %g would
            // give "1.23457e+06". The limit also keeps the text well inside the buffer; larger
            // values and fractions take %g and its six significant digits.
            if (value.number == std::floor(value.number) && std::fabs(value.number) < 1e15) {
                std::snprintf(text, sizeof text, "%.0f", value.number);
            } else {
                std::snprintf(text, sizeof text, "%g", value.number);
            }
            *out += text;
            break;
        }
        case Value::Type::String: ShowText(value.text, out); break;
        case Value::Type::Array:
            out->push_back('[');
            for (size_t i = 0; i < value.items.size(); ++i) {
                if (i > 0) *out += ", ";
                ShowInto(value.items[i], out);
            }
            out->push_back(']');
            break;
        case Value::Type::Object:
            out->push_back('{');
            for (size_t i = 0; i < value.members.size(); ++i) {
                if (i > 0) *out += ", ";
                *out += value.members[i].first;
                out->push_back('=');
                ShowInto(value.members[i].second, out);
            }
            out->push_back('}');
            break;
    }
}

}  // namespace

// Searches in written order, so the first of several equal keys wins. The pointer refers into
// members and holds only while that vector is unchanged. A value that is not an object has no
// members and gives nullptr.
const Value* Value::Find(const std::string& key) const {
    for (const auto& member : members) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

// A missing key and a member of another type both give the fallback, with no conversion: the text
// "5" is not taken as 5.
double Value::NumberOr(const std::string& key, double fallback) const {
    const Value* member = Find(key);
    return member != nullptr && member->type == Type::Number ? member->number : fallback;
}

std::string Value::TextOr(const std::string& key, const std::string& fallback) const {
    const Value* member = Find(key);
    return member != nullptr && member->type == Type::String ? member->text : fallback;
}

bool Value::BoolOr(const std::string& key, bool fallback) const {
    const Value* member = Find(key);
    return member != nullptr && member->type == Type::Bool ? member->boolean : fallback;
}

// Clearing *value first lets one Value be reused from line to line. After a false result it may
// still hold the part that was read, so it should not be used then.
bool ParseJson(const std::string& line, Value* value, std::string* error) {
    *value = Value();
    Parser parser(line);
    return parser.Whole(value, error);
}

std::string ShowValue(const Value& value) {
    std::string out;
    ShowInto(value, &out);
    return out;
}

}  // namespace trace

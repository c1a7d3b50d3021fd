/*
 * Builds a JSON record by appending to one string. The constructor writes the head that all
 * records share, the key methods add members behind it, and Submit closes the object and hands it
 * to the tracer. Two offsets travel with the text: lostAt_, just behind the kind, and bytesAt_,
 * just behind "n", where AppendBytes output fits in. Keys and kinds are appended unescaped, so
 * they must be plain text; port names and text values go through AppendEscaped.
 */
#include "trace/line.h"

#include "trace/trace.h"
#include "trace/tracer.h"

#include <cstdio>

namespace tev::trace {

void AppendEscaped(std::string& out, const char* text, std::size_t length) {
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

Line::Line(Tracer& tracer, const char* kind, const std::string& port) : tracer_(tracer) {
    text_.reserve(160);
    // The longest head takes 51 characters and a terminator: 20 for the time, 10 for the thread,
    // 21 for the fixed text.
    char head[64];
    std::snprintf(head, sizeof head, "{\"t\":%lld,\"thr\":%lu,\"role\":\"",
                  static_cast<long long>(tracer.Now()), static_cast<unsigned long>(tracer.ThreadId()));
    text_ += head;
    text_ += RoleName();
    text_ += "\",\"port\":\"";
    AppendEscaped(text_, port.data(), port.size());
    text_ += "\",\"k\":\"";
    text_ += kind;
    text_ += '"';
    lostAt_ = text_.size();
}

void Line::SetTime(std::int64_t t) {
    std::size_t end = text_.find(',');
    // The number starts at 5, behind {"t":, and ends at the first comma; for 120 that is the range
    // 5 to 8. A new length shifts what follows, so lostAt_ is found again. bytesAt_ is not, so set
    // the time before adding bytes.
    text_.replace(5, end - 5, std::to_string(t));
    // A port name cannot match this pattern, because its quotes are escaped.
    lostAt_ = text_.find("\"k\":\"");
    lostAt_ = text_.find('"', lostAt_ + 5) + 1;
}

void Line::Key(const char* key) {
    // first_ starts false, as the head already holds members.
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    text_ += key;
    text_ += "\":";
}

Line& Line::Int(const char* key, std::int64_t value) {
    Key(key);
    char number[24];
    std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
    text_ += number;
    return *this;
}

Line& Line::Text(const char* key, const char* text, std::size_t length) {
    Key(key);
    text_ += '"';
    AppendEscaped(text_, text, length);
    text_ += '"';
    return *this;
}

Line& Line::Text(const char* key, const char* text) {
    std::size_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0) ++length;
    }
    return Text(key, text != nullptr ? text : "", length);
}

Line& Line::Bool(const char* key, bool value) {
    Key(key);
    text_ += value ? "true" : "false";
    return *this;
}

Line& Line::Raw(const char* key, const std::string& json) {
    Key(key);
    text_ += json;
    return *this;
}

void AppendBytes(std::string& out, const unsigned char* data, std::size_t shown) {
    static const char kHex[] = "0123456789abcdef";
    // Per byte two digits, a space and one text character; escapes can need more, and the string
    // then grows.
    out.reserve(out.size() + shown * 4 + 20);
    out += ",\"hex\":\"";
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) out += ' ';
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    out += "\",\"text\":\"";
    for (std::size_t i = 0; i < shown; ++i) {
        unsigned char c = data[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '.';
        }
    }
    out += '"';
}

Line& Line::Bytes(const void* bytes, std::size_t count) {
    std::size_t limit = tracer_.DataBytes();
    // A limit of 0 means no limit. With limit 4 and count 10, "n" is 10, four bytes are kept and
    // "cut" is added.
    std::size_t shown = limit != 0 && limit < count ? limit : count;
    const char* data = static_cast<const char*>(bytes);
    if (data == nullptr) shown = 0;
    Int("n", static_cast<std::int64_t>(count));
    bytesAt_ = text_.size();
    bytes_.assign(data != nullptr ? data : "", shown);
    if (shown < count) Bool("cut", true);
    return *this;
}

Line& Line::Open(const char* key) {
    Key(key);
    text_ += '{';
    first_ = true;
    return *this;
}

Line& Line::Close() {
    text_ += '}';
    // The closed object is itself a member now, so the next key needs a comma even if the object
    // stayed empty.
    first_ = false;
    return *this;
}

void Line::Submit() {
    text_ += "}\n";
    tracer_.Submit(std::move(text_), lostAt_, std::move(bytes_), bytesAt_);
    text_.clear();
    bytes_.clear();
}

}  // namespace tev::trace

// One record of the trace as a line of JSON, built in the order the keys
// are documented: t, thr, role, port, k, then the kind's own keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tev::trace {

class Tracer;

class Line {
public:
    // Takes the time and thread as it is made, so the record's time is that
    // of the moment recorded, not of its writing.
    Line(Tracer& tracer, const char* kind, const std::string& port);
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    Line& Int(const char* key, std::int64_t value);
    Line& Text(const char* key, const char* text, std::size_t length);
    Line& Text(const char* key, const std::string& text) { return Text(key, text.data(), text.size()); }
    // A null text is written as "".
    Line& Text(const char* key, const char* text);
    Line& Bool(const char* key, bool value);
    // json is written as it is: an array or object already formatted.
    Line& Raw(const char* key, const std::string& json);
    // "n", "hex", "text" and, when fewer bytes are shown than there are, "cut".
    // Only copied here: the writer spells them out, off the thread that
    // records (a receive thread's block of 4 KB is 12 KB of text).
    Line& Bytes(const void* bytes, std::size_t count);
    // Keys after Open until Close go into an object under key.
    Line& Open(const char* key);
    Line& Close();
    // Hands the line to the trace; the Line is empty afterwards.
    void Submit();

    const std::string& TextSoFar() const { return text_; }
    // Gives the record another time than that of its making.
    void SetTime(std::int64_t t);
    // Where "lost" goes when records were dropped before this one.
    std::size_t LostAt() const { return lostAt_; }

private:
    void Key(const char* key);

    Tracer& tracer_;
    std::string text_;
    std::size_t lostAt_ = 0;
    std::string bytes_;
    std::size_t bytesAt_ = 0;
    bool first_ = false;
};

// Appends ,"hex":"..","text":".." for bytes, as Line::Bytes documents.
void AppendBytes(std::string& out, const unsigned char* bytes, std::size_t count);

// Appends text as the inside of a JSON string: '"' and '\' escaped, bytes
// outside 0x20..0x7e as \u00XX, so every byte of ANSI text reads back.
void AppendEscaped(std::string& out, const char* text, std::size_t length);

}  // namespace tev::trace

/*
 * Turns trace records, one JSON object to a line, into lines of text for a reader. Line and
 * CutLine parse the text and hand the object to Record, which filters by port, folds repeated
 * "Retry Over" events and words the rest by the record's "k" field. Record keeps a state per port,
 * so that events, re-sends and replies can be timed against the send or time-out before them;
 * records must therefore come in file order. Output is appended to the caller's vector, and Finish
 * has to follow the last line, because a run of repeats is held back until something ends it.
 */
#include "trace_print.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace trace {

namespace {

// Event codes of tevserial.h; the pure code does not include the header
// because the texts come with every record anyway.
constexpr int kEventRetryOver = 8;
constexpr int kEventDeviceGone = 20;
constexpr int kEventLineError = 22;
constexpr int kEventModemLines = 23;

// Also the longest block that Bytes keeps on the record's own line; a longer one becomes a dump
// below it.
constexpr unsigned kBytesPerRow = 16;

// Whatever width the columns before the text take; continuation lines
// (bytes of a long block, a DCB's fields) start under the text.
const std::string kIndent(39, ' ');

// Declared apart from the definition because GCC does not take the attribute there; with it the
// compiler checks the arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf stops at 511 characters and the terminator, so a longer result is cut. Texts of
    // open length, such as hex rows or a whole input line, are put together with + outside this
    // function.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Takes microseconds, the unit of the trace's times: 1500 gives "1.5 ms".
std::string Milliseconds(double us) { return Format("%.1f ms", us / 1000.0); }

// Numbers are held as doubles, so the fallback goes through one too and a fraction is dropped
// towards zero.
long Integer(const Value& record, const std::string& key, long fallback) {
    return static_cast<long>(record.NumberOr(key, static_cast<double>(fallback)));
}

// Fields that are DWORDs: MAXDWORD does not fit a long on Windows.
unsigned long Unsigned(const Value& record, const std::string& key) {
    // The range is tested before the cast because converting a double that does not fit an integer
    // type is undefined. Negative or too large values come out as 0.
    const double value = record.NumberOr(key, 0);
    return value >= 0 && value <= 4294967295.0 ? static_cast<unsigned long>(value) : 0;
}

// "?" keeps an absent field apart from one that holds 0 or an empty text.
std::string Shown(const Value& record, const std::string& key) {
    const Value* value = record.Find(key);
    return value != nullptr ? ShowValue(*value) : "?";
}

// " error 2 ERROR_FILE_NOT_FOUND" when the record has one.
std::string ErrorNote(const Value& record) {
    // The note brings its own leading space and is empty without an error, so callers append it
    // with no test. An error that is not a number is shown as it was written.
    const Value* error = record.Find("error");
    if (error == nullptr) return "";
    if (error->type != Value::Type::Number) return " error " + ShowValue(*error);
    return " error " + ErrorName(static_cast<unsigned>(error->number));
}

// Joins "name=value" pairs in the order the object holds them. The separator depends on text being
// non-empty, not on the position, so a skipped first member leaves no stray comma.
std::string Members(const Value& object, const std::vector<std::string>& skip) {
    std::string text;
    for (const auto& member : object.members) {
        bool skipped = false;
        for (const auto& key : skip) skipped = skipped || key == member.first;
        if (skipped) continue;
        if (!text.empty()) text += ", ";
        text += member.first + "=" + ShowValue(member.second);
    }
    return text;
}

// Fields that Record or Prefix has dealt with by the time the remaining ones are listed: "k" chose
// the wording, "lost" has a line of its own, the others stand in the columns.
const std::vector<std::string> kCommonKeys = {"t", "thr", "role", "port", "k", "lost"};

// The mask "which" selects the lines to name and "on" gives their levels: on 0x10 with which 0x30
// gives "CTS on, DSR off". "none" means that which held none of the four bits.
std::string ModemLines(unsigned on, unsigned which) {
    static const struct { unsigned bit; const char* name; } kLines[] = {
        {0x10, "CTS"}, {0x20, "DSR"}, {0x40, "RING"}, {0x80, "DCD"}};
    std::string text;
    for (const auto& line : kLines) {
        if ((which & line.bit) == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::string(line.name) + ((on & line.bit) != 0 ? " on" : " off");
    }
    return text.empty() ? "none" : text;
}

// The short form of a DCB's character settings: ByteSize 7, Parity 2, StopBits 0 gives "7E1".
// StopBits is a code, not a count, so 2 means two bits and 1 means one and a half. Absent fields
// read as 8N1, and codes outside the tables show as "?".
std::string CharFormat(const Value& dcb) {
    static const char kParity[] = "NOEMS";
    const long parity = Integer(dcb, "Parity", 0);
    const long stop = Integer(dcb, "StopBits", 0);
    const char* stopText = stop == 0 ? "1" : stop == 1 ? "1.5" : stop == 2 ? "2" : "?";
    return Format("%ld%c%s", Integer(dcb, "ByteSize", 8), parity >= 0 && parity <= 4 ? kParity[parity] : '?',
                  stopText);
}

// DTR and RTS share the codes 0 to 2, but toggle exists for RTS alone, so a 3 for DTR is shown as
// the bare number.
std::string Control(long value, bool rts) {
    switch (value) {
        case 0: return "off";
        case 1: return "on";
        case 2: return "handshake";
        case 3: return rts ? "toggle" : "3";
        default: return std::to_string(value);
    }
}

// 0xC gives "TXCLEAR RXCLEAR". Bits without a name are left out here; the caller prints the hex
// value beside the names, so they still show.
std::string PurgeFlags(unsigned flags) {
    static const struct { unsigned bit; const char* name; } kFlags[] = {
        {0x1, "TXABORT"}, {0x2, "RXABORT"}, {0x4, "TXCLEAR"}, {0x8, "RXCLEAR"}};
    std::string text;
    for (const auto& flag : kFlags) {
        if ((flags & flag.bit) == 0) continue;
        if (!text.empty()) text += " ";
        text += flag.name;
    }
    return text;
}

// Several errors can be set in one value: 0xA gives "OVERRUN FRAME".
std::string LineErrors(unsigned errors) {
    static const struct { unsigned bit; const char* name; } kErrors[] = {
        {0x1, "RXOVER"}, {0x2, "OVERRUN"}, {0x4, "RXPARITY"}, {0x8, "FRAME"}, {0x10, "BREAK"}};
    std::string text;
    for (const auto& error : kErrors) {
        if ((errors & error.bit) == 0) continue;
        if (!text.empty()) text += " ";
        text += error.name;
    }
    return text;
}

// Takes off the padding that Relative puts in front, for a time used inside a sentence. Spaces at
// the end stay.
std::string Trimmed(const std::string& text) {
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? "" : text.substr(start);
}

// "left" covers whatever is neither 0 nor 1; Record passes -1 when the field is absent.
std::string Level(long value) { return value == 1 ? "on" : value == 0 ? "off" : "left"; }

}  // namespace

// The number comes first and stays even when the table has no name for it: 5 gives "5
// ERROR_ACCESS_DENIED", 1234 gives "1234".
std::string ErrorName(unsigned error) {
    static const struct { unsigned code; const char* name; } kErrors[] = {
        {2, "ERROR_FILE_NOT_FOUND"},        {3, "ERROR_PATH_NOT_FOUND"},
        {5, "ERROR_ACCESS_DENIED"},         {6, "ERROR_INVALID_HANDLE"},
        {21, "ERROR_NOT_READY"},            {22, "ERROR_BAD_COMMAND"},
        {31, "ERROR_GEN_FAILURE"},          {32, "ERROR_SHARING_VIOLATION"},
        {87, "ERROR_INVALID_PARAMETER"},    {112, "ERROR_DISK_FULL"},
        {121, "ERROR_SEM_TIMEOUT"},         {995, "ERROR_OPERATION_ABORTED"},
        {1117, "ERROR_IO_DEVICE"},          {1167, "ERROR_DEVICE_NOT_CONNECTED"},
        {1460, "ERROR_TIMEOUT"}};
    for (const auto& known : kErrors) {
        if (known.code == error) return std::to_string(error) + " " + known.name;
    }
    return std::to_string(error);
}

// Accepts pairs of hex digits in either case, with spaces between bytes but not inside one: "57
// 0D" gives two bytes, "5 7" fails. An empty text succeeds with no bytes. After a failure *bytes
// may hold the pairs read so far, so the caller must replace them.
bool DecodeHexField(const std::string& hex, std::vector<unsigned char>* bytes) {
    bytes->clear();
    // The first digit of a pair still waiting for its second, or -1 between bytes.
    int high = -1;
    for (const char c : hex) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c == ' ' && high < 0) continue;
        else return false;
        if (high < 0) {
            high = digit;
        } else {
            // For "57" high is 5 and digit is 7: 5 * 16 + 7 = 87, which is 0x57.
            bytes->push_back(static_cast<unsigned char>(high * 16 + digit));
            high = -1;
        }
    }
    // A digit left without its partner makes the whole field invalid.
    return high < 0;
}

// Quotes and backslashes are escaped as well as control bytes, so that the closing quote is
// unmistakable. Bytes from 0x7F up are written as \xNN and so do not depend on the console's code
// page.
std::string QuotedBytes(const std::vector<unsigned char>& bytes) {
    std::string text = "\"";
    for (const unsigned char c : bytes) {
        if (c == '\r') text += "\\r";
        else if (c == '\n') text += "\\n";
        else if (c == '\t') text += "\\t";
        else if (c == '"' || c == '\\') { text += '\\'; text += static_cast<char>(c); }
        else if (c >= 0x20 && c < 0x7F) text += static_cast<char>(c);
        else text += Format("\\x%02X", c);
    }
    return text + "\"";
}

// Seconds since the first record, from microseconds: with base_ 1000000, t 3500000 gives 2.500000,
// padded to 11 characters.
std::string Printer::Relative(double t) const { return Format("%11.6f", (t - base_) / 1e6); }

std::string Printer::Prefix(const Value& record) const {
    const std::string thread = record.Has("thr") ? Format("%ld", Integer(record, "thr", 0)) : "";
    // These columns add up to 39 characters: 14 for the time in brackets with its space, 9 each
    // for port and role, 7 for the thread. kIndent has the same width, so change both together. A
    // longer name is not cut; it moves the text to the right.
    return Format("[%s] %-8s %-8s %5s  ", Relative(record.NumberOr("t", base_)).c_str(),
                  record.TextOr("port", "").c_str(), record.TextOr("role", "").c_str(), thread.c_str());
}

// Ends a run of "Retry Over" events. The first of a run was printed in full, so repeats_ counts
// the held back ones alone. It has to run before other output is added, or the summary would stand
// after records that came later.
void Printer::FlushRepeats(std::vector<std::string>* out) {
    if (repeats_ > 0) {
        // n repeats span n - 1 gaps: three at 1.0, 1.5 and 2.0 s give 1000 ms / 2 = "500.0 ms". A
        // single repeat has no gap, and the test also avoids dividing by zero.
        std::string every = repeats_ > 1 ? ", every " + Milliseconds((lastRepeatAt_ - firstRepeatAt_) /
                                                                        static_cast<double>(repeats_ - 1))
                                         : "";
        out->push_back(kIndent + Format("(\"Retry Over\" %lu more time%s on %s, the last at %s%s)", repeats_,
                                        repeats_ == 1 ? "" : "s", overPort_.c_str(),
                                        Trimmed(Relative(lastRepeatAt_)).c_str(),
                                        every.c_str()));
    }
    repeats_ = 0;
    // Cleared even when nothing was held back, so that a "Retry Over" after another record is
    // printed in full again.
    lastWasOver_ = false;
}

// Words one block of sent or received data: head is the arrow, note is what Record worked out
// about timing or errors.
void Printer::Bytes(const Value& record, const std::string& head, const std::string& note,
                    std::vector<std::string>* out) {
    std::vector<unsigned char> bytes;
    const std::string hex = record.TextOr("hex", "");
    const bool decoded = record.Has("hex") && DecodeHexField(hex, &bytes);
    if (!decoded) {
        // Not a hex field the library writes: show the text it gave.
        const std::string text = record.TextOr("text", "");
        bytes.assign(text.begin(), text.end());
    }
    // "n" is the length of the real block, while bytes is what the trace kept of it, so the two
    // may differ.
    const long length = Integer(record, "n", static_cast<long>(bytes.size()));
    bool cut = record.BoolOr("cut", false) || static_cast<long>(bytes.size()) < length;
    // The display limit comes after the comparison with n and can only shorten further: n 40 with
    // 32 bytes recorded and maxBytes 20 reads "40 bytes (the first 20 shown)". A limit of 0 shows
    // what the trace holds.
    if (options_.maxBytes != 0 && bytes.size() > options_.maxBytes) {
        bytes.resize(options_.maxBytes);
        cut = true;
    }
    std::string cutNote = cut ? Format(" (the first %lu shown)", static_cast<unsigned long>(bytes.size())) : "";
    std::string line = Prefix(record) + head + Format(" %ld byte%s", length, length == 1 ? "" : "s") + cutNote;
    if (bytes.size() <= kBytesPerRow) {
        std::string hexText;
        for (const unsigned char c : bytes) hexText += Format(" %02X", c);
        if (!bytes.empty()) line += ":" + hexText + "  " + QuotedBytes(bytes);
        out->push_back(line + note);
        return;
    }
    out->push_back(line + note + ":");
    // Offset, hex and characters for each row: 20 bytes make row 0000 with 16 bytes and row 0010
    // with 4.
    for (size_t row = 0; row < bytes.size(); row += kBytesPerRow) {
        std::string hexText, text;
        for (size_t i = row; i < row + kBytesPerRow; ++i) {
            if (i < bytes.size()) {
                hexText += Format(" %02X", bytes[i]);
                text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
            } else {
                // As wide as one " %02X", so the character column of a short last row lines up
                // with the rows above.
                hexText += "   ";
            }
        }
        out->push_back(kIndent + Format("%04lX%s  |%s|", static_cast<unsigned long>(row), hexText.c_str(),
                                        text.c_str()));
    }
}

void Printer::Line(const std::string& line, std::vector<std::string>* out) {
    // Counted before the test for blank lines, so that the number in a message includes them.
    ++lineNumber_;
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    Value record;
    std::string error;
    if (!ParseJson(line, &record, &error) || record.type != Value::Type::Object) {
        ++unreadable_;
        // The text may be valid JSON and still not an object, such as a bare number, and then the
        // parser has no error to report.
        if (error.empty()) error = "not a record";
        FlushRepeats(out);
        // The start of the line is enough to recognise it by; past 60 characters it ends in dots.
        out->push_back(Format("(line %lu is not a trace record: %s: ", lineNumber_, error.c_str()) +
                       (line.size() > 60 ? line.substr(0, 60) + "..." : line) + ")");
        return;
    }
    Record(record, out);
}

void Printer::CutLine(const std::string& line, std::vector<std::string>* out) {
    Value record;
    std::string error;
    // A last line may lack nothing but its end of line; if it parses as an object it is printed
    // like any other record.
    if (ParseJson(line, &record, &error) && record.type == Value::Type::Object) {
        ++lineNumber_;
        Record(record, out);
        return;
    }
    ++lineNumber_;
    ++unreadable_;
    FlushRepeats(out);
    out->push_back(Format("(the last line, %lu, is cut short after %lu bytes: the file ends while it was "
                          "being written)",
                          lineNumber_, static_cast<unsigned long>(line.size())));
}

// Without this a run of repeats that lasts to the end of the trace would go unreported.
void Printer::Finish(std::vector<std::string>* out) { FlushRepeats(out); }

// The order of the steps matters: count and time base first, then the port filter, the folding of
// repeats, the flush, the notice of lost records, and last the wording by kind. Each kind returns
// from its own block, so what falls through to the end is unknown.
void Printer::Record(const Value& record, std::vector<std::string>* out) {
    ++records_;
    const std::string kind = record.TextOr("k", "");
    const std::string port = record.TextOr("port", "");
    const double t = record.NumberOr("t", haveBase_ ? base_ : 0);
    // Set before the port filter, so times count from the same record whether or not one port is
    // picked. A record without "t" takes the base itself and shows as 0.
    if (!haveBase_) {
        haveBase_ = true;
        base_ = t;
    }
    // Records about the trace itself pass the filter, since they concern the whole file.
    const bool own = kind == "trace";
    if (!options_.port.empty() && !own) {
        // Names as the host registered them; Windows does not mind their case.
        if (port.size() != options_.port.size()) return;
        // tolower is undefined for negative values, and a char above 0x7F may be negative, hence
        // the casts. A record of another port returns here without a flush, so it does not break
        // up a run on the chosen port.
        for (size_t i = 0; i < port.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(port[i])) !=
                std::tolower(static_cast<unsigned char>(options_.port[i]))) {
                return;
            }
        }
    }

    const long code = Integer(record, "code", -1);
    const bool retryOver = kind == "event" && code == kEventRetryOver;
    // Held back only if the last record to get past the filter was a "Retry Over" of the same
    // port. One that carries "lost" goes on, because its notice must be printed.
    if (retryOver && lastWasOver_ && port == overPort_ && !options_.allEvents && !record.Has("lost")) {
        if (repeats_ == 0) firstRepeatAt_ = t;
        ++repeats_;
        lastRepeatAt_ = t;
        return;
    }
    FlushRepeats(out);
    // The notice goes above the record that carries it, since the gap lies before that record.
    if (record.Has("lost")) {
        const long lost = Integer(record, "lost", 0);
        out->push_back(kIndent + Format("!!! %ld record%s dropped here: the trace's writer fell behind", lost,
                                        lost == 1 ? "" : "s"));
    }
    // The first record of a port creates its state, with no send outstanding.
    PortState& state = ports_[port];
    const std::string prefix = Prefix(record);

    if (kind == "trace") {
        const std::string op = record.TextOr("op", "?");
        if (op == "stop") {
            out->push_back(prefix + "=== trace stopped");
            return;
        }
        if (op == "unload") {
            out->push_back(prefix + "=== trace ended: the library was unloaded");
            return;
        }
        // A count of 0 stands for no limit and is worded as "all bytes".
        const long bytes = Integer(record, "bytes", 0);
        std::string text = prefix + (op == "start" ? "=== trace started" : op == "continue"
                                                                           ? "=== trace continues"
                                                                           : "=== trace " + op);
        text += Format(" (file %ld): TEVSERIAL %s %s, pid %ld, at %s, recording %s, %s", Integer(record, "file", 1),
                       record.TextOr("library", "?").c_str(), record.TextOr("image", "?").c_str(),
                       Integer(record, "pid", 0), record.TextOr("utc", "?").c_str(),
                       record.TextOr("record", "?").c_str(),
                       bytes == 0 ? "all bytes" : Format("the first %ld bytes of a block", bytes).c_str());
        // A header without a version counts as version 1.
        const long version = Integer(record, "version", 1);
        if (version != 1) text += Format(" (format version %ld: some records may show raw)", version);
        out->push_back(text);
        return;
    }
    if (kind == "call") {
        const Value* args = record.Find("args");
        std::string text = prefix + "call " + record.TextOr("fn", "?") + "(" +
                           (args != nullptr && args->type == Value::Type::Object ? Members(*args, {}) : "") +
                           ") = " + Shown(record, "result") + ErrorNote(record);
        if (record.Has("us")) text += Format("  [%ld us]", Integer(record, "us", 0));
        out->push_back(text);
        return;
    }
    if (kind == "event") {
        const std::string text = record.TextOr("text", "");
        std::string line = prefix + (retryOver || code == kEventDeviceGone ? "*** " : "") + "event " +
                           Format("%ld", code) + " \"" + text + "\"";
        const Value* values = record.Find("values");
        if (values != nullptr && values->type == Value::Type::Array && values->items.size() >= 2) {
            // Gives 0 past the end, so a short array still fills the four counters: [3, 1] reads
            // framing 3, parity 1, overrun 0, break 0.
            auto item = [&](size_t i) {
                return i < values->items.size() ? static_cast<unsigned long>(values->items[i].number) : 0UL;
            };
            if (code == kEventLineError) {
                line += Format(": framing %lu, parity %lu, overrun %lu, break %lu since connecting", item(0), item(1),
                               item(2), item(3));
            } else if (code == kEventModemLines) {
                // The first value holds the levels and the second the lines to name, the order
                // ModemLines takes them in.
                line += ": " + ModemLines(static_cast<unsigned>(item(0)), static_cast<unsigned>(item(1)));
            } else {
                line += " " + ShowValue(*values);
            }
        }
        if (retryOver && state.frameOut) {
            line += " (" + Milliseconds(t - state.frameAt) + " after the send)";
            // Only the first "Retry Over" after a send sets overAt. Later ones do reach this
            // point, with allEvents or after other records, and must not move the time from which
            // a late reply is measured.
            if (!state.over) {
                state.over = true;
                state.overAt = t;
            }
        }
        const std::string to = record.TextOr("to", "proc");
        if (to == "none") line += " (no StateProc)";
        else if (to == "off") line += " (not delivered: callbacks off)";
        out->push_back(line);
        // Must come after FlushRepeats, which cleared it; from here the next equal event on this
        // port can be folded.
        lastWasOver_ = retryOver;
        overPort_ = port;
        return;
    }
    if (kind == "tx") {
        const long send = Integer(record, "send", 0);
        std::string note;
        // Send 0 is the first transmission of a frame and starts the clock. Re-sends leave frameAt
        // alone, so their times count from that first one: sends at 0, 300 and 600 ms show 300.0
        // ms and 600.0 ms.
        if (send == 0) {
            state.frameOut = true;
            state.frameAt = t;
            state.over = false;
        } else if (state.frameOut) {
            note = " (" + Milliseconds(t - state.frameAt) + " after the send)";
        }
        const long length = Integer(record, "n", 0);
        // Falls back to the full length, so a record without "written" gets no note about a
        // partial write.
        const long written = Integer(record, "written", length);
        if (written != length) note += Format(" (the driver took %ld)", written);
        note += ErrorNote(record);
        Bytes(record, send == 0 ? "-->" : Format("--> RE-SEND %ld,", send), note, out);
        return;
    }
    if (kind == "rx") {
        std::string note;
        // With overAt at 2000000 and t at 2035000 this reads "LATE: 35.0 ms". Received data then
        // ends the wait, so a second block of the same reply is not marked again.
        if (state.over) note = " (LATE: " + Milliseconds(t - state.overAt) + " after \"Retry Over\")";
        state.frameOut = false;
        state.over = false;
        Bytes(record, "<--", note, out);
        return;
    }
    if (kind == "open") {
        std::string line = prefix + "open " + record.TextOr("device", "?");
        // The fallback is 1, so a record without a result is not reported as failed.
        if (Integer(record, "result", 1) == 0) line += " FAILED";
        out->push_back(line + ErrorNote(record));
        return;
    }
    if (kind == "close") {
        // Forgets the outstanding send, or the first data after the port is opened again would be
        // timed against a frame from before.
        state = PortState();
        std::string line = prefix + "close";
        if (record.Has("why")) line += " (" + record.TextOr("why", "?") + ")";
        if (Integer(record, "result", 1) == 0) line += " FAILED";
        out->push_back(line + ErrorNote(record));
        return;
    }
    if (kind == "purge") {
        const unsigned flags = static_cast<unsigned>(Unsigned(record, "flags"));
        out->push_back(prefix + Format("purge 0x%X %s = ", flags, PurgeFlags(flags).c_str()) +
                       Shown(record, "result"));
        return;
    }
    if (kind == "dcb") {
        // A result of 0 ends here, before the settings are worded as if they were in force.
        // Without a result field the record is shown as settings.
        if (record.Has("result") && Integer(record, "result", 1) == 0) {
            out->push_back(prefix + "line REFUSED by the driver" + ErrorNote(record));
            return;
        }
        std::string flow;
        // Each name brings a leading space, which the "flow%s" below relies on. XON/XOFF is named
        // when either direction uses it.
        if (Integer(record, "fOutxCtsFlow", 0) != 0) flow += " CTS";
        if (Integer(record, "fOutxDsrFlow", 0) != 0) flow += " DSR";
        if (Integer(record, "fOutX", 0) != 0 || Integer(record, "fInX", 0) != 0) flow += " XON/XOFF";
        out->push_back(prefix + Format("line %ld bps %s, DTR %s, RTS %s, flow%s", Integer(record, "BaudRate", 0),
                                       CharFormat(record).c_str(),
                                       Control(Integer(record, "fDtrControl", 0), false).c_str(),
                                       Control(Integer(record, "fRtsControl", 0), true).c_str(),
                                       flow.empty() ? " none" : flow.c_str()));
        // The summary leaves out many fields of the DCB, so the record's own fields follow in full
        // under it.
        out->push_back(kIndent + "dcb " + Members(record, kCommonKeys));
        return;
    }
    if (kind == "timeouts") {
        // Windows works out a total time-out as multiplier times bytes asked for, plus the
        // constant: "10 x n + 50" for 8 bytes is 130 ms.
        out->push_back(prefix + Format("time-outs: read interval %lu, read %lu x n + %lu, write %lu x n + %lu (ms)",
                                       Unsigned(record, "ReadIntervalTimeout"),
                                       Unsigned(record, "ReadTotalTimeoutMultiplier"),
                                       Unsigned(record, "ReadTotalTimeoutConstant"),
                                       Unsigned(record, "WriteTotalTimeoutMultiplier"),
                                       Unsigned(record, "WriteTotalTimeoutConstant")));
        return;
    }
    if (kind == "modem-set") {
        out->push_back(prefix + "set DTR " + Level(Integer(record, "dtr", -1)) + ", RTS " +
                       Level(Integer(record, "rts", -1)) + " = " + Shown(record, "result"));
        return;
    }
    if (kind == "gone") {
        // As after a close, no send is outstanding once the device has gone.
        state = PortState();
        out->push_back(prefix + "!!! device gone" + ErrorNote(record));
        return;
    }
    if (kind == "back") {
        out->push_back(prefix + "device back");
        return;
    }
    if (kind == "line-error") {
        const unsigned errors = static_cast<unsigned>(Unsigned(record, "errors"));
        // The hex value holds the errors of this report; the numbers after it come from the
        // record's own counters.
        out->push_back(prefix + Format("!!! line errors 0x%X %s: framing %ld, parity %ld, overrun %ld, break %ld",
                                       errors, LineErrors(errors).c_str(), Integer(record, "framing", 0),
                                       Integer(record, "parity", 0), Integer(record, "overrun", 0),
                                       Integer(record, "break", 0)));
        return;
    }
    if (kind == "modem") {
        const unsigned on = static_cast<unsigned>(Integer(record, "on", 0));
        // The mask 0xF0 covers the four lines, so the part in brackets names each of them: changed
        // 0x10 with on 0x30 gives "CTS on (now CTS on, DSR on, RING off, DCD off)".
        out->push_back(prefix + "modem lines changed: " +
                       ModemLines(on, static_cast<unsigned>(Integer(record, "changed", 0))) + " (now " +
                       ModemLines(on, 0xF0) + ")");
        return;
    }
    // A kind this monitor does not know (a later library's): its fields as written.
    const std::string rest = Members(record, kCommonKeys);
    // The "?" marks a record shown raw, so nothing is dropped silently when a new kind appears.
    out->push_back(prefix + "? " + (kind.empty() ? "(no kind)" : kind) + (rest.empty() ? "" : " " + rest));
}

}  // namespace trace

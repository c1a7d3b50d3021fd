// tevserial-monitor trace: the lines of a trace file as a person reads them.
// One record in, zero or more printed lines out: times from the first
// record, arrows for bytes out (-->) and in (<--), re-sends and "Retry Over"
// marked, and an answer that came after "Retry Over" called late. Pure, so
// that a table of record lines and printed lines can check it.
#ifndef TEV_TOOLS_MONITOR_TRACE_PRINT_H
#define TEV_TOOLS_MONITOR_TRACE_PRINT_H

#include "trace_record.h"

#include <map>
#include <string>
#include <vector>

namespace trace {

struct PrintOptions {
    std::string port;        // only this port's records (and the trace's own); "" all
    unsigned maxBytes = 0;   // bytes of a block or frame shown; 0 all the trace holds
    bool allEvents = false;  // print every repeated "Retry Over" instead of a count
};

class Printer {
public:
    explicit Printer(PrintOptions options) : options_(std::move(options)) {}

    // One line of the file, without its end of line.
    void Line(const std::string& line, std::vector<std::string>* out);
    // The last line of a file that has no end of line: cut while it was being
    // written, when the host stopped or the disk filled.
    void CutLine(const std::string& line, std::vector<std::string>* out);
    // The end of what is read: a count of repeats still held back.
    void Finish(std::vector<std::string>* out);

    unsigned long Records() const { return records_; }
    unsigned long Unreadable() const { return unreadable_; }

private:
    // What a port's frame went through, for the notes of its re-sends, its
    // "Retry Over" and its late answer.
    struct PortState {
        bool frameOut = false;
        double frameAt = 0;  // t of the frame's first write (us)
        bool over = false;
        double overAt = 0;   // t of the first "Retry Over" since that write
    };

    void Record(const Value& record, std::vector<std::string>* out);
    void FlushRepeats(std::vector<std::string>* out);
    std::string Prefix(const Value& record) const;
    std::string Relative(double t) const;
    void Bytes(const Value& record, const std::string& head, const std::string& note,
               std::vector<std::string>* out);

    PrintOptions options_;
    bool haveBase_ = false;
    double base_ = 0;
    unsigned long lineNumber_ = 0;
    unsigned long records_ = 0;
    unsigned long unreadable_ = 0;
    std::map<std::string, PortState> ports_;
    // Repeated "Retry Over" of one port, counted instead of printed.
    bool lastWasOver_ = false;
    std::string overPort_;
    unsigned long repeats_ = 0;
    double firstRepeatAt_ = 0;
    double lastRepeatAt_ = 0;
};

// "2 ERROR_FILE_NOT_FOUND" for the Windows errors a serial port gives, the
// number alone for others.
std::string ErrorName(unsigned error);

// Bytes of a "hex" field ("02 31 0d"); false when it holds anything else.
bool DecodeHexField(const std::string& hex, std::vector<unsigned char>* bytes);

// Bytes as the monitor prints them: "W\r\n" with C escapes, quoted.
std::string QuotedBytes(const std::vector<unsigned char>& bytes);

}  // namespace trace

#endif

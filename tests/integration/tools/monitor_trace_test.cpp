// tevserial-monitor trace: record lines of a trace file in, the lines a
// person reads out; and the reader that follows a file the library is still
// writing, rolling it over and making it afresh.
#include "trace_follow.h"
#include "trace_print.h"
#include "trace_record.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using trace::Piece;
using Lines = std::vector<std::string>;

// ---- the record reader ------------------------------------------------------

struct JsonCase {
    // Handed to trace::ParseJson as it stands. The empty string is a row too, and is refused here,
    // while the printer passes over a blank line without a word.
    const char* line;
    const char* shown;  // nullptr: refused
};

const JsonCase kJsonCases[] = {
    {R"({"t":12,"k":"rx","cut":false,"v":[1,-2,3.5],"o":{}})", R"({t=12, k="rx", cut=false, v=[1, -2, 3.5], o={}})"},
    // Bytes of an ANSI text come back as they were, escaped for a person.
    {R"({"text":"W\r\n\"\\\u0002\u00e9\/"})", R"({text="W\r\n\"\\\x02\xE9/"})"},
    {R"(  {"a" : null , "b":true}  )", R"({a=null, b=true})"},
    {R"({"args":{"portName":"COM5","info":{"size":20}}})", R"({args={portName="COM5", info={size=20}}})"},
    // What a line cut while it was written looks like, and other damage.
    {R"({"t":12,"k":"r)", nullptr},
    {R"({"t":12,"k":"rx"},)", nullptr},
    {R"({"t":12,"k":"rx"} {"t":13})", nullptr},
    {R"({"t":1e,"k":"rx"})", nullptr},
    {R"({"t":1,"k":"\q"})", nullptr},
    {R"({"t":1,"k":"\u00G0"})", nullptr},
    {R"({t:1})", nullptr},
    {"", nullptr},
    {R"([[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]])", nullptr},
};

TEST(TraceRecord, ReadsWhatTheLibraryWritesAndRefusesTheRest) {
    for (const JsonCase& c : kJsonCases) {
        // Made anew for each row, so a message left by one refused line cannot satisfy the check
        // for a message on the next.
        trace::Value value;
        std::string error;
        const bool ok = trace::ParseJson(c.line, &value, &error);
        // A refusal has to bring a reason as well as the false result, because the printer quotes
        // that reason to the person, as in "unexpected 'g' at column 1".
        if (c.shown == nullptr) {
            EXPECT_FALSE(ok) << c.line;
            EXPECT_FALSE(error.empty()) << c.line;
        } else {
            // Stops the whole test, since a value from a failed parse is not worth comparing; the
            // parser's own message goes into the failure text.
            ASSERT_TRUE(ok) << c.line << ": " << error;
            EXPECT_EQ(trace::ShowValue(value), c.shown) << c.line;
        }
    }
}

// ---- the printer ------------------------------------------------------------

Lines Print(const Lines& records, trace::PrintOptions options = {}, const char* cutLast = nullptr) {
    // A new printer for each call, because it carries state from record to record: the time of the
    // first record, which becomes 0.000000, the line number, the last send and the repeats not yet
    // reported.
    trace::Printer printer(options);
    Lines out;
    for (const std::string& record : records) printer.Line(record, &out);
    // Comes after the whole lines, as the cut piece is the end of the file, and it takes the next
    // line number. The printer still tries to read it: a complete record that merely lacks its end
    // of line is printed like any other.
    if (cutLast != nullptr) printer.CutLine(cutLast, &out);
    // Needed for repeats still being counted when the records run out: their summary line is
    // written here, as no later record comes to push it out.
    printer.Finish(&out);
    return out;
}

// Compares line by line and adds the complete output to each failure, since one missing or extra
// line shifts those after it and a single pair would say little.
void ExpectLines(const Lines& actual, const Lines& expected) {
    std::string all;
    for (const std::string& line : actual) all += line + "\n";
    // Has to be an ASSERT before the loop, which indexes actual by the length of expected. It
    // leaves this function only; the calling test goes on, so the remaining rows of a table are
    // still checked.
    ASSERT_EQ(actual.size(), expected.size()) << all;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "line " << i << "\n" << all;
}

// Its t of 1000 is the zero point for the records that follow: times are microseconds, so a record
// at 1812 prints as 0.000812. The empty port leaves the port column blank, and "bytes":0 reads as
// "all bytes".
const char* const kStart =
    R"({"t":1000,"thr":1204,"role":"host","port":"","k":"trace","op":"start","version":1,"library":"2.3.4.0",)"
    R"("image":"x86","pid":3320,"utc":"2026-12-25T15:05:08.123456Z","record":"calls,events,data,frames,line",)"
    R"("bytes":0,"file":1})";

// A frame that goes out, its two re-sends, "Retry Over" and its repeats, and
// the answer that came after it: what a person must see in one screen.
TEST(TracePrinter, AFrameItsResendsRetryOverAndTheLateAnswer) {
    // The times are chosen so that each delay shows where it is counted from. The send is at 3010;
    // the re-sends at 303210 and 603510 are 300.2 and 600.5 ms after that first send, not after
    // each other. "Retry Over" at 903010 is 900.0 ms after it. The answer at 1050013 is 147.0 ms
    // after the first "Retry Over"; from its last repeat at 933010 it would be 117.0.
    const Lines records = {
        kStart,
        R"({"t":1812,"thr":1204,"role":"host","port":"COM5","k":"open","device":"\\\\.\\COM5","result":1})",
        R"({"t":1901,"thr":1204,"role":"host","port":"COM5","k":"dcb","BaudRate":9600,"ByteSize":7,"Parity":2,)"
        R"("StopBits":0,"fOutxCtsFlow":1,"fDtrControl":1,"fRtsControl":2})",
        R"({"t":1950,"thr":1204,"role":"host","port":"COM5","k":"timeouts","ReadIntervalTimeout":4294967295,)"
        R"("ReadTotalTimeoutMultiplier":0,"ReadTotalTimeoutConstant":0,"WriteTotalTimeoutMultiplier":2,)"
        R"("WriteTotalTimeoutConstant":500})",
        R"({"t":2530,"thr":1204,"role":"host","port":"COM5","k":"event","code":1,"text":"OnConnect","to":"proc"})",
        R"({"t":2544,"thr":1204,"role":"host","port":"COM5","k":"call","fn":"Connect","args":{"portName":"COM5",)"
        R"("baudCode":7,"replyTimeout":300,"retryCount":2},"result":1,"us":1490})",
        R"({"t":3010,"thr":1204,"role":"host","port":"COM5","k":"tx","send":0,"n":3,"written":3,"hex":"57 0d 0a",)"
        R"("text":"W.."})",
        R"({"t":303210,"thr":1388,"role":"retry","port":"COM5","k":"tx","send":1,"n":3,"written":3,)"
        R"("hex":"57 0d 0a","text":"W.."})",
        R"({"t":603510,"thr":1388,"role":"retry","port":"COM5","k":"tx","send":2,"n":3,"written":3,)"
        R"("hex":"57 0d 0a","text":"W.."})",
        R"({"t":903010,"thr":1388,"role":"retry","port":"COM5","k":"event","code":8,"text":"Retry Over","to":"proc"})",
        R"({"t":913010,"thr":1388,"role":"retry","port":"COM5","k":"event","code":8,"text":"Retry Over","to":"proc"})",
        R"({"t":923010,"thr":1388,"role":"retry","port":"COM5","k":"event","code":8,"text":"Retry Over","to":"proc"})",
        R"({"t":933010,"thr":1388,"role":"retry","port":"COM5","k":"event","code":8,"text":"Retry Over","to":"proc"})",
        R"({"t":1050013,"thr":1377,"role":"receive","port":"COM5","k":"rx","n":9,)"
        R"("hex":"2b 30 31 2e 35 30 6b 67 0d","text":"+01.50kg."})",
        R"({"t":1200000,"thr":1204,"role":"host","port":"COM5","k":"close","why":"disconnect"})",
        R"({"t":1200100,"thr":1204,"role":"host","port":"COM5","k":"call","fn":"Disconnect","args":{"portName":"COM5"},)"
        R"("result":1,"us":400210})",
        R"({"t":1300000,"thr":1204,"role":"host","port":"","k":"trace","op":"stop"})",
    };
    // The dcb record gives two lines, one readable and one with the raw fields: ByteSize 7, Parity
    // 2 and StopBits 0 become 7E1. Sent and received text is made from the hex, so "W.." in the
    // record appears as "W\r\n". The three repeats of "Retry Over" are held back and written as
    // one line when the next record, the late answer, arrives.
    ExpectLines(Print(records), {
        "[   0.000000]          host      1204  === trace started (file 1): TEVSERIAL 2.3.4.0 x86, pid 3320, at "
        "2026-12-25T15:05:08.123456Z, recording calls,events,data,frames,line, all bytes",
        R"([   0.000812] COM5     host      1204  open \\.\COM5)",
        "[   0.000901] COM5     host      1204  line 9600 bps 7E1, DTR on, RTS handshake, flow CTS",
        "                                       dcb BaudRate=9600, ByteSize=7, Parity=2, StopBits=0, fOutxCtsFlow=1, "
        "fDtrControl=1, fRtsControl=2",
        "[   0.000950] COM5     host      1204  time-outs: read interval 4294967295, read 0 x n + 0, write 2 x n + 500 "
        "(ms)",
        R"([   0.001530] COM5     host      1204  event 1 "OnConnect")",
        R"([   0.001544] COM5     host      1204  call Connect(portName="COM5", baudCode=7, replyTimeout=300, )"
        R"(retryCount=2) = 1  [1490 us])",
        R"([   0.002010] COM5     host      1204  --> 3 bytes: 57 0D 0A  "W\r\n")",
        R"([   0.302210] COM5     retry     1388  --> RE-SEND 1, 3 bytes: 57 0D 0A  "W\r\n" (300.2 ms after the send))",
        R"([   0.602510] COM5     retry     1388  --> RE-SEND 2, 3 bytes: 57 0D 0A  "W\r\n" (600.5 ms after the send))",
        R"([   0.902010] COM5     retry     1388  *** event 8 "Retry Over" (900.0 ms after the send))",
        R"(                                       ("Retry Over" 3 more times on COM5, the last at 0.932010, every 10.0 ms))",
        R"([   1.049013] COM5     receive   1377  <-- 9 bytes: 2B 30 31 2E 35 30 6B 67 0D  "+01.50kg\r" (LATE: 147.0 ms )"
        R"(after "Retry Over"))",
        "[   1.199000] COM5     host      1204  close (disconnect)",
        R"([   1.199100] COM5     host      1204  call Disconnect(portName="COM5") = 1  [400210 us])",
        "[   1.299000]          host      1204  === trace stopped",
    });
}

struct PrintCase {
    // Put into the failure text through SCOPED_TRACE, so it should tell one row from another.
    const char* what;
    Lines records;
    // A port here also hides calls that have no port of their own, such as GetPortList; the
    // trace's own start record still passes.
    trace::PrintOptions options;
    // What stands after the file's last end of line, or nullptr if the file ends with one.
    const char* cutLast;
    Lines expected;
};

// n counts the 40 bytes received, while hex holds the 20 that were recorded, hence "cut":true.
// Twenty bytes need two rows of the dump, 16 and 4, the second at offset 0010; limited to 3 bytes
// they fit on the record's own line.
const char* const kRx20 =
    R"({"t":5000,"thr":7,"role":"receive","port":"COM7","k":"rx","n":40,"hex":"30 31 32 33 34 35 36 37 38 39 )"
    R"(41 42 43 44 45 46 0d 0a 00 ff","text":"0123456789ABCDEF....","cut":true})";

// The number fields are bit sets, spelled out by their Windows names. Errors 10 is 0xA, 8 + 2, so
// FRAME and OVERRUN; purge flags 15 is 8 + 4 + 2 + 1, all four purge actions. Modem "on" 48 is 32
// + 16, DSR and CTS, and "changed" 16 is CTS alone, so CTS is named as the change and both as the
// present state. An rts of -1 means the line was left as it was.
const PrintCase kPrintCases[] = {
    {"records dropped before a record are said before it",
     {R"({"t":0,"thr":7,"role":"receive","port":"COM7","lost":37,"k":"rx","n":1,"hex":"41","text":"A"})"},
     {},
     nullptr,
     {"                                       !!! 37 records dropped here: the trace's writer fell behind",
      R"([   0.000000] COM7     receive      7  <-- 1 byte: 41  "A")"}},
    {"the end of a trace at unload, with what the writer lost just before it",
     {R"({"t":0,"thr":3,"role":"host","port":"","k":"trace","lost":2,"op":"unload"})"},
     {},
     nullptr,
     {"                                       !!! 2 records dropped here: the trace's writer fell behind",
      "[   0.000000]          host         3  === trace ended: the library was unloaded"}},
    {"a kind this monitor does not know shows its fields",
     {R"({"t":0,"thr":7,"role":"host","port":"COM7","k":"break","ms":250,"result":1})",
      R"({"t":10,"thr":7,"role":"host","port":"COM7"})"},
     {},
     nullptr,
     {"[   0.000000] COM7     host         7  ? break ms=250, result=1",
      "[   0.000010] COM7     host         7  ? (no kind)"}},
    {"a line that is no record is named and reading goes on",
     {"garbage", R"({"t":0,"thr":7,"role":"host","port":"COM7","k":"back"})", "", "[1,2]"},
     {},
     nullptr,
     {"(line 1 is not a trace record: unexpected 'g' at column 1: garbage)",
      "[   0.000000] COM7     host         7  device back",
      "(line 4 is not a trace record: not a record: [1,2])"}},
    {"a last line cut while it was written",
     {R"({"t":0,"thr":7,"role":"host","port":"COM7","k":"back"})"},
     {},
     R"({"t":12,"thr":7,"role":"rece)",
     {"[   0.000000] COM7     host         7  device back",
      "(the last line, 2, is cut short after 28 bytes: the file ends while it was being written)"}},
    {"a last line without its end of line that is whole is printed",
     {},
     {},
     R"({"t":0,"thr":7,"role":"host","port":"COM7","k":"back"})",
     {"[   0.000000] COM7     host         7  device back"}},
    {"only the port asked for, and the trace's own records; its case does not matter",
     {kStart, R"({"t":1000,"thr":7,"role":"host","port":"COM7","k":"back"})",
      R"({"t":1001,"thr":7,"role":"host","port":"com8","k":"back"})",
      R"({"t":1002,"thr":7,"role":"host","port":"","k":"call","fn":"GetPortList","args":{},"result":3})"},
     {"COM8", 0, false},
     nullptr,
     {"[   0.000000]          host      1204  === trace started (file 1): TEVSERIAL 2.3.4.0 x86, pid 3320, at "
      "2026-12-25T15:05:08.123456Z, recording calls,events,data,frames,line, all bytes",
      "[   0.000001] com8     host         7  device back"}},
    {"a block longer than a row is dumped 16 bytes a row, said to be cut",
     {kRx20},
     {},
     nullptr,
     {"[   0.000000] COM7     receive      7  <-- 40 bytes (the first 20 shown):",
      "                                       0000 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  |0123456789ABCDEF|",
      "                                       0010 0D 0A 00 FF                                      |....|"}},
    {"a block without its hex field shows the text it has",
     {R"({"t":0,"thr":7,"role":"receive","port":"COM7","k":"rx","n":2,"text":"AB"})"},
     {},
     nullptr,
     {R"([   0.000000] COM7     receive      7  <-- 2 bytes: 41 42  "AB")"}},
    {"--bytes cuts what is shown",
     {kRx20},
     {"", 3, false},
     nullptr,
     {R"([   0.000000] COM7     receive      7  <-- 40 bytes (the first 3 shown): 30 31 32  "012")"}},
    {"a short write, a failed write, a failed open, a refused line",
     {R"({"t":0,"thr":7,"role":"host","port":"COM7","k":"tx","send":0,"n":4,"written":2,"hex":"31 32 33 34"})",
      R"({"t":1,"thr":7,"role":"host","port":"COM7","k":"tx","send":0,"n":1,"written":0,"hex":"31","error":1167})",
      R"({"t":2,"thr":7,"role":"host","port":"COM7","k":"open","device":"\\\\.\\COM7","result":0,"error":2})",
      R"({"t":3,"thr":7,"role":"host","port":"COM7","k":"dcb","result":0,"error":87})",
      R"({"t":4,"thr":7,"role":"host","port":"COM7","k":"call","fn":"Connect","args":{"portName":"COM7"},)"
      R"("result":0,"error":2,"us":90})"},
     {},
     nullptr,
     {R"([   0.000000] COM7     host         7  --> 4 bytes: 31 32 33 34  "1234" (the driver took 2))",
      R"([   0.000001] COM7     host         7  --> 1 byte: 31  "1" (the driver took 0) error 1167 )"
      "ERROR_DEVICE_NOT_CONNECTED",
      R"([   0.000002] COM7     host         7  open \\.\COM7 FAILED error 2 ERROR_FILE_NOT_FOUND)",
      "[   0.000003] COM7     host         7  line REFUSED by the driver error 87 ERROR_INVALID_PARAMETER",
      R"([   0.000004] COM7     host         7  call Connect(portName="COM7") = 0 error 2 ERROR_FILE_NOT_FOUND  [90 us])"}},
    {"the line's events and records",
     {R"({"t":0,"thr":9,"role":"receive","port":"COM7","k":"line-error","errors":10,"framing":3,"parity":0,)"
      R"("overrun":1,"break":0})",
      R"({"t":1,"thr":9,"role":"receive","port":"COM7","k":"event","code":22,"text":"Line Error",)"
      R"("values":[3,0,1,0],"to":"none"})",
      R"({"t":2,"thr":9,"role":"receive","port":"COM7","k":"modem","on":48,"changed":16})",
      R"({"t":3,"thr":9,"role":"receive","port":"COM7","k":"event","code":23,"text":"Modem Lines",)"
      R"("values":[48,16,0,0],"to":"off"})",
      R"({"t":4,"thr":9,"role":"receive","port":"COM7","k":"gone","error":995})",
      R"({"t":5,"thr":9,"role":"receive","port":"COM7","k":"event","code":20,"text":"Device Gone"})",
      R"({"t":6,"thr":3,"role":"host","port":"COM7","k":"purge","flags":15,"result":1})",
      R"({"t":7,"thr":3,"role":"host","port":"COM7","k":"modem-set","dtr":1,"rts":-1,"result":1})"},
     {},
     nullptr,
     {"[   0.000000] COM7     receive      9  !!! line errors 0xA OVERRUN FRAME: framing 3, parity 0, overrun 1, break 0",
      R"([   0.000001] COM7     receive      9  event 22 "Line Error": framing 3, parity 0, overrun 1, break 0 since )"
      "connecting (no StateProc)",
      "[   0.000002] COM7     receive      9  modem lines changed: CTS on (now CTS on, DSR on, RING off, DCD off)",
      R"([   0.000003] COM7     receive      9  event 23 "Modem Lines": CTS on (not delivered: callbacks off))",
      "[   0.000004] COM7     receive      9  !!! device gone error 995 ERROR_OPERATION_ABORTED",
      R"([   0.000005] COM7     receive      9  *** event 20 "Device Gone")",
      "[   0.000006] COM7     host         3  purge 0xF TXABORT RXABORT TXCLEAR RXCLEAR = 1",
      "[   0.000007] COM7     host         3  set DTR on, RTS left = 1"}},
};

TEST(TracePrinter, Cases) {
    for (const PrintCase& c : kPrintCases) {
        // ExpectLines reports failures at its own lines, the same for every row; this adds which
        // row was running.
        SCOPED_TRACE(c.what);
        ExpectLines(Print(c.records, c.options, c.cutLast), c.expected);
    }
}

// Repeats are counted per port: another port's record in between, or
// --all-events, shows each.
TEST(TracePrinter, RetryOverRepeatsAreCountedOnlyWhileNothingElseComes) {
    // COM2's record at 15000 falls inside COM1's run of repeats, so the same four records can be
    // printed with the run broken, with no counting at all, and with COM2 filtered out.
    const Lines records = {
        R"({"t":0,"thr":5,"role":"retry","port":"COM1","k":"event","code":8,"text":"Retry Over"})",
        R"({"t":10000,"thr":5,"role":"retry","port":"COM1","k":"event","code":8,"text":"Retry Over"})",
        R"({"t":15000,"thr":6,"role":"retry","port":"COM2","k":"event","code":8,"text":"Retry Over"})",
        R"({"t":20000,"thr":5,"role":"retry","port":"COM1","k":"event","code":8,"text":"Retry Over"})",
    };
    // The count for COM1 is written before the COM2 line that ends the run, and COM1's next event
    // at 20000 is shown in full as the start of a new run. A single repeat gets no "every ... ms".
    ExpectLines(Print(records), {
        R"([   0.000000] COM1     retry        5  *** event 8 "Retry Over")",
        R"(                                       ("Retry Over" 1 more time on COM1, the last at 0.010000))",
        R"([   0.015000] COM2     retry        6  *** event 8 "Retry Over")",
        R"([   0.020000] COM1     retry        5  *** event 8 "Retry Over")",
    });
    trace::PrintOptions all;
    all.allEvents = true;
    // One line for each of the four records and no summary line among them.
    EXPECT_EQ(Print(records, all).size(), 4u);
    // Switched off again so that the port filter acts alone. A record it hides does not end a run:
    // COM1's events at 0, 10000 and 20000 now make one run with 2 repeats, 10.0 ms apart.
    all.allEvents = false;
    all.port = "COM1";
    ExpectLines(Print(records, all), {
        R"([   0.000000] COM1     retry        5  *** event 8 "Retry Over")",
        R"(                                       ("Retry Over" 2 more times on COM1, the last at 0.020000, every )"
        "10.0 ms)",
    });
}

// ---- following a file -------------------------------------------------------

// Files the way the library leaves them: written at the end, renamed on
// roll-over, made afresh.
class FakeFiles : public trace::Files {
public:
    // Tells a missing file (false) from one with nothing new (true with empty bytes). The size
    // given back is that of the whole file, however little is read, so a caller can see that more
    // is waiting or that the file has shrunk.
    bool Read(const std::string& name, unsigned long long offset, std::size_t max, std::string* bytes,
              unsigned long long* size) override {
        bytes->clear();
        auto file = files.find(name);
        if (file == files.end()) return false;
        *size = file->second.size();
        // The check keeps substr from throwing when the offset lies beyond the end, as it can once
        // a file has been replaced by a shorter one. Fewer than max bytes come back near the end.
        // The cast loses nothing, since the offset is below a size_t length.
        if (offset < file->second.size()) *bytes = file->second.substr(static_cast<size_t>(offset), max);
        return true;
    }
    // Replaces an earlier FILE.1 and leaves FILE present but empty. A test that wants the moment
    // between the rename and the new file has to erase FILE itself.
    void RollOver(const std::string& name) {
        files[name + ".1"] = files[name];
        files[name] = "";
    }
    // Open to the tests, which play the writer by changing the contents directly between two
    // looks.
    std::map<std::string, std::string> files;
};

// Makes exactly one look and turns its pieces into one string, so that kind, text and order are
// compared together: L for a whole line, C for a cut one, N for a note. Finish comes after the
// look, so the new bytes are in before the remainder is given up as cut.
std::string Take(trace::Follower& follower, bool finish = false) {
    std::vector<Piece> pieces;
    follower.Poll(&pieces);
    if (finish) follower.Finish(&pieces);
    std::string text;
    for (const Piece& piece : pieces) {
        text += piece.kind == Piece::Kind::Line ? "L:" : piece.kind == Piece::Kind::CutLine ? "C:" : "N:";
        text += piece.text + "|";
    }
    return text;
}

TEST(TraceFollower, HoldsALineUntilItsEndComes) {
    FakeFiles files;
    trace::Follower follower(files, "t.trace");
    // A file that does not exist yet is no error: the follower waits, and SeenFile tells the two
    // states apart.
    EXPECT_EQ(Take(follower), "");
    EXPECT_FALSE(follower.SeenFile());
    // The last "rec" has no end of line, so it is kept inside the follower and must not come out
    // until the rest arrives.
    files.files["t.trace"] = "head\nrec 1\nrec";
    EXPECT_EQ(Take(follower), "L:head|L:rec 1|");
    EXPECT_TRUE(follower.SeenFile());
    EXPECT_EQ(Take(follower), "");
    // Completes the held "rec" to "rec 2" across two looks; the carriage return before the newline
    // is dropped from the piece.
    files.files["t.trace"] += " 2\r\nrec 3\n";
    EXPECT_EQ(Take(follower), "L:rec 2|L:rec 3|");
    files.files["t.trace"] += "rec 4 cut";
    // With finish set, the remainder is handed over as a cut line instead of being held for a
    // later look.
    EXPECT_EQ(Take(follower, true), "C:rec 4 cut|");
}

// A large file comes a chunk a look, its lines whole across the chunks.
TEST(TraceFollower, ReadsALargeFileAChunkALook) {
    FakeFiles files;
    // This reference stays valid while the follower reads, as std::map does not move its elements.
    std::string& file = files.files["t.trace"];
    const std::string line(999, 'r');  // 1000 bytes with its end of line
    for (int i = 0; i < 2500; ++i) file += line + "\n";
    trace::Follower follower(files, "t.trace");
    size_t lines = 0;
    int looks = 0;
    // Ends when the follower has no more to read; the limit of 10 looks turns a follower that
    // never gets there into a failure instead of an endless test.
    do {
        std::vector<Piece> pieces;
        follower.Poll(&pieces);
        ++looks;
        for (const Piece& piece : pieces) {
            ASSERT_EQ(piece.kind, Piece::Kind::Line);
            ASSERT_EQ(piece.text, line);
            ++lines;
        }
    } while (follower.More() && looks < 10);
    EXPECT_EQ(lines, 2500u);
    // The file is 2500 x 1000 = 2,500,000 bytes, so the count of looks ties the test to the chunk
    // size: chunks of 1,048,576 bytes, for example, give two full looks and a rest of 402,848. A
    // much larger or smaller chunk needs another number here.
    EXPECT_EQ(looks, 3);
}

// What the old file got after the last look is read from FILE.1 before FILE
// is read from its start; a file made afresh has no such tail.
TEST(TraceFollower, FollowsARollOverAndAFileMadeAfresh) {
    FakeFiles files;
    trace::Follower follower(files, "t.trace");
    files.files["t.trace"] = "start\nrec 1\n";
    EXPECT_EQ(Take(follower), "L:start|L:rec 1|");
    // Written after the last look and before the rename, so these two lines exist only in
    // t.trace.1 by the time the follower looks again.
    files.files["t.trace"] += "rec 2\nrec 3\n";
    files.RollOver("t.trace");
    files.files["t.trace"] = "continue\nrec 4\n";
    // Twelve bytes had been read, and the new file has 15, so its size alone does not give the
    // change away. The old file's tail comes first, then the note, then the new file from its
    // first byte.
    EXPECT_EQ(Take(follower), "L:rec 2|L:rec 3|N:(the trace rolled over: t.trace.1 holds what came before)|"
                              "L:continue|L:rec 4|");
    // Renamed and not yet made again: the tail is read, then the new file.
    files.files["t.trace"] += "rec 5\n";
    files.RollOver("t.trace");
    // RollOver leaves an empty file behind; taking it away gives the moment when the old file is
    // renamed and the new one not yet there.
    files.files.erase("t.trace");
    EXPECT_EQ(Take(follower), "L:rec 5|N:(the trace rolled over: t.trace.1 holds what came before)|");
    // The roll-over has been reported once and the file is still missing, so further looks stay
    // silent.
    EXPECT_EQ(Take(follower), "");
    files.files["t.trace"] = "continue 2\n";
    // No second note when the new file appears, because the look that read the tail already
    // announced it.
    EXPECT_EQ(Take(follower), "L:continue 2|");
    // Switched on again to the same file: a new first line, no FILE.1 of it.
    files.files["t.trace"] = "start again\n";
    // The new file has 12 bytes against the 11 already read, so it has not shrunk. The t.trace.1
    // still lying there begins with "continue", not "continue 2": it is not the file just
    // followed, and nothing is read from it.
    EXPECT_EQ(Take(follower), "N:(t.trace was made afresh: reading it from its start)|L:start again|");
    // Made afresh longer than it was: its first line tells.
    files.files["t.trace"] = "start once more\nrec 1\nrec 2\nrec 3\n";
    // Reading on from the old position, 12, would have lost the first line, which is longer than
    // that; the whole file is expected instead.
    EXPECT_EQ(Take(follower),
              "N:(t.trace was made afresh: reading it from its start)|L:start once more|L:rec 1|L:rec 2|L:rec 3|");
}

TEST(TraceFollower, AnOldFileCutShortIsSaidBeforeTheNextOne) {
    FakeFiles files;
    trace::Follower follower(files, "t.trace");
    files.files["t.trace"] = "start\n";
    EXPECT_EQ(Take(follower), "L:start|");
    // Left without an end of line when the file is renamed. The writer goes on in the new file, so
    // this line will not be completed.
    files.files["t.trace"] += "rec 1 cu";
    files.RollOver("t.trace");
    files.files["t.trace"] = "continue\n";
    // The cut piece comes from the look itself, without Finish, and before the note, so it is not
    // joined to "continue" from the next file.
    EXPECT_EQ(Take(follower),
              "C:rec 1 cu|N:(the trace rolled over: t.trace.1 holds what came before)|L:continue|");
}

}  // namespace

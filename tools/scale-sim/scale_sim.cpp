// scale-sim: plays a weighing scale on a serial port, so that the library and
// the monitor can be shown and tested without a device. Under Wine the port is
// the far end of a pty pair; on Windows it can be one end of a null-modem pair.
// It can also serve a TCP port itself, as a serial device server does in raw
// mode, or sit on the serial side of a real device server (ser2net).
#include "line_text.h"
#include "link.h"
#include "listen_address.h"
#include "scale_model.h"

#include <windows.h>
#include <mmsystem.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using scalesim::Mode;

const char kUsage[] =
    "usage: scale-sim --port COMn [options]\n"
    "       scale-sim --listen [HOST:]PORT [options]\n"
    "  --port COMn       the serial port the scale is wired to; behind a device\n"
    "                    server (ser2net), the other end of the line it serves\n"
    "  --listen ADDRESS  serve a TCP port instead, raw TCP, one client at a time:\n"
    "                    PORT (on 127.0.0.1), HOST:PORT or [IPV6]:PORT, each\n"
    "                    also after tcp://; port 0 picks a free one, which the\n"
    "                    first log line names. Hosts reach it as tcp://HOST:PORT;\n"
    "                    output is paced to --baud as a server's line paces it\n"
    "  --mode continuous|command|silent   what the scale does (default command)\n"
    "      continuous: a weight line every --interval ms; T CR tares, Z CR zeroes\n"
    "      command:    W CR answers one weight line, Z CR zeroes, T CR tares\n"
    "                  (both answered with the new reading), anything else \"?\" CR\n"
    "      silent:     reads and logs, answers nothing\n"
    "  --baud N          line speed the output is paced to (default 9600)\n"
    "  --line F          the line's character format, e.g. 7E1 or 8N1 (default):\n"
    "                    data bits 5..8, parity N O E M S, stop bits 1, 1.5 or 2\n"
    "                    (--format F, the older spelling, is the same)\n"
    "  --interval MS     time between lines in continuous mode (default 200)\n"
    "  --weights LIST    gross weights in kg, comma-separated, each held for\n"
    "                    --hold-ms and repeated (default 1.23)\n"
    "  --hold-ms MS      time each weight is held (default 1500)\n"
    "  --settle-ms MS    unstable (US) time after a change (default 400)\n"
    "  --capacity KG     above this the scale reports overload, OL (default 30)\n"
    "  --duration S      stop after S seconds (default: run until stopped)\n"
    "  --stop-file PATH  stop as soon as PATH exists\n"
    "  --log PATH        log to PATH instead of stdout\n"
    "  --quiet-tx        log only what was received\n";

// What the command line asked for; the initial values apply where an option is not given. After a
// successful ParseOptions either port is set or listens is true, not both.
struct SimOptions {
    std::string port;
    bool listens = false;
    scalesim::ListenAddress listen;
    Mode mode = Mode::Command;
    unsigned baud = 9600;
    linetext::CharFormat format;
    unsigned intervalMs = 200;
    scalesim::ScaleConfig scale;
    double durationS = 0.0;
    std::string stopFile;
    std::string logPath;
    bool quietTx = false;
};

bool ParseUnsigned(const char* text, unsigned* value) {
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text, &end, 10);
    // The whole text has to be a number, so "200ms" fails at the "m". strtoul accepts a leading
    // minus and wraps the value, hence the look at the first character.
    if (end == text || *end != '\0' || text[0] == '-') return false;
    *value = static_cast<unsigned>(parsed);
    return true;
}

bool ParseDouble(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

bool ParseWeights(const std::string& list, std::vector<double>* weights) {
    weights->clear();
    size_t start = 0;
    // The test is <= so that an empty last piece is looked at too: "1.2," leaves start at 4, the
    // size of the text, and the empty piece fails in ParseDouble. A list without a trailing comma
    // ends with start one past the size.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        double value = 0;
        if (!ParseDouble(list.substr(start, comma - start).c_str(), &value)) return false;
        weights->push_back(value);
        start = comma + 1;
    }
    return !weights->empty();
}

// Works through the arguments from left to right, so a repeated option overrides the earlier one.
// On failure *options may already be partly filled; main then stops without using it.
bool ParseOptions(int argc, char** argv, SimOptions* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // The one option without a value has to be handled before the next argument is taken as
        // one.
        if (name == "--quiet-tx") {
            options->quietTx = true;
            continue;
        }
        if (i + 1 >= argc) {
            *error = "missing value for " + name;
            return false;
        }
        // The next argument is the value whatever it looks like, so a weight such as -1.5 needs no
        // special form.
        const char* value = argv[++i];
        bool ok = true;
        if (name == "--port") {
            options->port = value;
        } else if (name == "--listen") {
            std::string why;
            if (!scalesim::ParseListenAddress(value, &options->listen, &why)) {
                *error = "bad value for --listen: " + why;
                return false;
            }
            options->listens = true;
        } else if (name == "--mode") {
            const std::string mode = value;
            if (mode == "continuous") options->mode = Mode::Continuous;
            else if (mode == "command") options->mode = Mode::Command;
            else if (mode == "silent") options->mode = Mode::Silent;
            else ok = false;
        } else if (name == "--line" || name == "--format") {
            ok = linetext::ParseCharFormat(value, &options->format);
        } else if (name == "--baud") {
            ok = ParseUnsigned(value, &options->baud) && options->baud > 0;
        } else if (name == "--interval") {
            ok = ParseUnsigned(value, &options->intervalMs) && options->intervalMs > 0;
        } else if (name == "--weights") {
            ok = ParseWeights(value, &options->scale.weights);
        } else if (name == "--hold-ms") {
            ok = ParseUnsigned(value, &options->scale.holdMs) && options->scale.holdMs > 0;
        } else if (name == "--settle-ms") {
            ok = ParseUnsigned(value, &options->scale.settleMs);
        } else if (name == "--capacity") {
            ok = ParseDouble(value, &options->scale.capacity);
        } else if (name == "--duration") {
            ok = ParseDouble(value, &options->durationS) && options->durationS >= 0;
        } else if (name == "--stop-file") {
            options->stopFile = value;
        } else if (name == "--log") {
            options->logPath = value;
        } else {
            *error = "unknown option " + name;
            return false;
        }
        if (!ok) {
            *error = "bad value for " + name + ": " + value;
            return false;
        }
    }
    // The two sides are equal both when neither option was given (true, true) and when both were
    // (false, false), so one test catches both mistakes.
    if (options->port.empty() == !options->listens) {
        *error = options->listens ? "--port and --listen exclude each other" : "--port or --listen is required";
        return false;
    }
    return true;
}

// Set on the thread Windows runs the console handler on and polled by the loop in Run, hence
// volatile and the interlocked write.
volatile LONG g_stopRequested = 0;

// Returning TRUE reports the event as handled, so Ctrl+C does not end the process at once and Run
// can still log its totals and close the link.
BOOL WINAPI OnConsoleControl(DWORD) {
    InterlockedExchange(&g_stopRequested, 1);
    return TRUE;
}

// Time since construction. Run makes one at its start and uses it for the log, the scale and the
// output pacing, so their times can be compared.
class Clock {
public:
    Clock() {
        QueryPerformanceFrequency(&frequency_);
        QueryPerformanceCounter(&start_);
    }
    long long Micros() const {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        // Multiplied before dividing, because the integer division would otherwise cut off
        // everything below a second.
        return (now.QuadPart - start_.QuadPart) * 1000000LL / frequency_.QuadPart;
    }
    unsigned Millis() const { return static_cast<unsigned>(Micros() / 1000); }

private:
    LARGE_INTEGER frequency_;
    LARGE_INTEGER start_;
};

// Writes time-stamped lines. It neither owns the file nor the clock: Run closes the file and has
// to keep the clock alive as long as the log.
class Log {
public:
    Log(FILE* out, const Clock& clock) : out_(out), clock_(clock) {}
    void Line(const char* format, ...) {
        std::fprintf(out_, "[%8.3f] ", clock_.Micros() / 1e6);
        va_list args;
        va_start(args, format);
        std::vfprintf(out_, format, args);
        va_end(args);
        std::fputc('\n', out_);
        // Flushed line by line, so that someone following the file sees each event as it happens
        // and little is lost if the process is killed.
        std::fflush(out_);
    }

private:
    FILE* out_;
    const Clock& clock_;
};

// Makes raw bytes fit on one log line. Quotes and backslashes are escaped as well, so the quoted
// text in the log stays unambiguous; a byte 0x02 becomes \x02.
std::string Escaped(const char* bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        char buffer[8];
        if (c == '\r') text += "\\r";
        else if (c == '\n') text += "\\n";
        else if (c == '"' || c == '\\') { text += '\\'; text += static_cast<char>(c); }
        else if (c >= 0x20 && c < 0x7F) text += static_cast<char>(c);
        else {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            text += buffer;
        }
    }
    return text;
}

const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::Continuous: return "continuous";
        case Mode::Command: return "command";
        case Mode::Silent: return "silent";
    }
    return "?";
}

// Bit times one character takes on the line: start bit, data bits, parity
// bit, stop bits.
double BitsPerCharacter(const linetext::CharFormat& format) {
    // stopBits holds the codes a DCB uses, not a count: 0 is one stop bit, 1 is one and a half, 2
    // is two. 7E1 gives 1 + 7 + 1 + 1 = 10 bit times, and 8N1 gives 1 + 8 + 0 + 1 = 10 as well.
    const double stop = format.stopBits == 0 ? 1.0 : format.stopBits == 1 ? 1.5 : 2.0;
    return 1 + format.dataBits + (format.parity != 0 ? 1 : 0) + stop;
}

// Output waiting to go out at the simulated line speed.
class PacedWriter {
public:
    // The baud rate must not be 0, which ParseOptions ensures. At 9600 baud and 8N1 a character
    // takes 10 * 1000000 / 9600, about 1042 microseconds; 7 data bits give the mask 0x7F.
    PacedWriter(scalesim::Link& link, unsigned baud, const linetext::CharFormat& format)
        : link_(link), byteMicros_(1000000.0 * BitsPerCharacter(format) / baud),
          dataMask_(static_cast<unsigned char>((1u << format.dataBits) - 1)) {}

    // Continuous mode asks this before it makes a new line, so lines do not pile up when the line
    // speed is too low for the interval.
    bool Idle() const { return pending_.empty(); }

    // What was waiting for a client that has gone is not the next one's.
    void Drop() { pending_.clear(); }

    // A line of fewer than 8 data bits cannot carry the high bits.
    void Queue(const std::string& bytes, long long nowMicros) {
        // After a pause the next send time lies in the past. Without moving it up to now, the idle
        // time would count as credit and the new line would go out in one burst. If the last
        // character is still on its way, the time lies ahead and is kept.
        if (pending_.empty() && nextByteAt_ < nowMicros) nextByteAt_ = static_cast<double>(nowMicros);
        for (char c : bytes) pending_ += static_cast<char>(static_cast<unsigned char>(c) & dataMask_);
    }

    // Writes the characters whose time has come; false when the link failed.
    bool Pump(long long nowMicros, std::string* failure) {
        if (pending_.empty() || nowMicros < nextByteAt_) return true;
        // The character at nextByteAt_ is itself due, hence the + 1: 2500 microseconds later, at
        // 1042 each, 2 more have come due and 3 may go.
        size_t due = static_cast<size_t>((nowMicros - nextByteAt_) / byteMicros_) + 1;
        if (due > pending_.size()) due = pending_.size();
        size_t written = 0;
        if (!link_.Write(pending_.data(), due, &written, failure)) return false;
        // Only what the link took is removed, and the schedule moves on by just that many
        // characters. The rest stays due and is offered again at the next call.
        pending_.erase(0, written);
        nextByteAt_ += written * byteMicros_;
        return true;
    }

private:
    scalesim::Link& link_;
    double byteMicros_;
    unsigned char dataMask_;
    // Kept in fractions of a microsecond, so that rounding each character time does not make the
    // pace drift.
    double nextByteAt_ = 0;
    std::string pending_;
};

// Runs the simulation until a stop request, the end of the duration, the stop file or a link
// failure. A single loop reads, answers, queues and pumps in turn, so the scale and the writer
// need no locking. Returns 0 for a normal stop and 1 when the log or the link cannot be opened or
// the link fails.
int Run(const SimOptions& options) {
    Clock clock;
    FILE* out = stdout;
    if (!options.logPath.empty()) {
        out = std::fopen(options.logPath.c_str(), "w");
        if (out == nullptr) {
            std::fprintf(stderr, "scale-sim: cannot write %s\n", options.logPath.c_str());
            return 1;
        }
    }
    Log log(out, clock);

    std::unique_ptr<scalesim::Link> link = options.listens
                                               ? scalesim::MakeTcpLink(options.listen)
                                               : scalesim::MakeSerialLink(options.port, options.baud, options.format);
    std::string failure;
    if (!link->Open(&failure)) {
        log.Line("%s", failure.c_str());
        if (out != stdout) std::fclose(out);
        return 1;
    }

    log.Line("scale-sim on %s: %s mode, %u baud, %s", link->Name().c_str(), ModeName(options.mode),
             options.baud, linetext::CharFormatName(options.format).c_str());

    scalesim::ScaleModel scale(options.scale);
    PacedWriter writer(*link, options.baud, options.format);
    std::string commandLine;
    unsigned nextLineAt = 0;
    unsigned nextStopFileCheck = 0;
    unsigned long received = 0, linesSent = 0;
    int status = 0;
    // Counts from the state before the first client: a TCP link starts at 0, so its first client
    // already shows as a change, while a serial link stays at 1.
    unsigned long session = link->Sessions();
    // Queues a line rather than writing it; Pump sends it over the following turns. The log entry
    // and the count therefore mark when a line was queued, not when its last character left.
    auto send = [&](const std::string& line) {
        if (!link->HasPeer()) return;  // nobody on the line to hear it
        writer.Queue(line, clock.Micros());
        ++linesSent;
        if (!options.quietTx) log.Line("tx \"%s\"", Escaped(line.data(), line.size()).c_str());
    };

    while (g_stopRequested == 0) {
        const unsigned now = clock.Millis();
        if (options.durationS > 0 && now >= options.durationS * 1000) break;
        if (!options.stopFile.empty() && now >= nextStopFileCheck) {
            // The file system is asked at most about every 50 ms, not on each turn of the loop.
            nextStopFileCheck = now + 50;
            if (GetFileAttributesA(options.stopFile.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        }

        char buffer[512];
        size_t count = 0;
        const bool readOk = link->Read(buffer, sizeof buffer, &count, &failure);
        // Logged before the result is looked at, so that what happened to a client appears ahead
        // of a failure message.
        for (const std::string& note : link->TakeNotes()) log.Line("%s", note.c_str());
        if (!readOk) {
            log.Line("%s", failure.c_str());
            status = 1;
            break;
        }
        // Has to come before the received bytes are handled: the Read that accepts a client may
        // already return its first command, and clearing later would lose it. The zero and tare of
        // the scale carry over to the new client.
        if (session != link->Sessions()) {
            session = link->Sessions();
            // A new client starts on a clean line.
            writer.Drop();
            commandLine.clear();
        }
        if (count > 0) {
            received += static_cast<unsigned long>(count);
            log.Line("rx %lu bytes: \"%s\"", static_cast<unsigned long>(count), Escaped(buffer, count).c_str());
            if (options.mode != Mode::Silent) {
                for (size_t i = 0; i < count; ++i) {
                    const char c = buffer[i];
                    // A host may end commands with CR LF; the LF would otherwise become the first
                    // character of the next command.
                    if (c == '\n') continue;
                    if (c != '\r') {
                        // Bounds the memory a stream without a CR can take. Characters beyond 256
                        // are dropped, and such a line is answered as an unknown command.
                        if (commandLine.size() < 256) commandLine += c;
                        continue;
                    }
                    const std::string answer = scale.Answer(commandLine, clock.Millis());
                    // Answer has already applied a zero or tare by now. In continuous mode its
                    // text is not sent; the effect shows in the weight lines that follow.
                    if (options.mode == Mode::Command) {
                        send(answer);
                    } else {
                        log.Line("command \"%s\" handled", Escaped(commandLine.data(), commandLine.size()).c_str());
                    }
                    commandLine.clear();
                }
            }
        }

        if (options.mode == Mode::Continuous && now >= nextLineAt && writer.Idle()) {
            send(scale.LineAt(now));
            // Keeps to a fixed grid as long as the delay is shorter than one interval: with 200
            // ms, a line due at 400 and sent at 403 is followed by one at 600, not 603. After a
            // longer delay, say at 650, the grid restarts with 850, so missed lines are not made
            // up in a rush.
            nextLineAt = (now - nextLineAt < options.intervalMs) ? nextLineAt + options.intervalMs
                                                                 : now + options.intervalMs;
        }

        if (!writer.Pump(clock.Micros(), &failure)) {
            log.Line("%s", failure.c_str());
            status = 1;
            break;
        }
        // Pump may have lost the client while writing, so the notes are taken a second time in the
        // same turn.
        for (const std::string& note : link->TakeNotes()) log.Line("%s", note.c_str());
        Sleep(1);
    }

    log.Line("scale-sim stopped: %lu bytes received, %lu lines sent", received, linesSent);
    // The writer still refers to the link, so nothing may be pumped from here on.
    link.reset();
    if (out != stdout) std::fclose(out);
    return status;
}

}  // namespace

// Exits with 2 for a bad command line, otherwise with the status of Run, or 0 after printing the
// help.
int main(int argc, char** argv) {
    SimOptions options;
    std::string error;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "scale-sim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // Sleep(1) in the loop may otherwise last a whole default timer tick of about 15 ms, which at
    // 9600 baud would release some 15 characters at a time. The matching timeEndPeriod needs the
    // same value.
    timeBeginPeriod(1);
    const int status = Run(options);
    timeEndPeriod(1);
    return status;
}

// tevserial-monitor: a console host of TEVSERIAL.dll. Lists the ports with
// what they are, prints them as they come and go, connects to one and prints
// everything the library reports, with the time, or prints a trace the
// library wrote.
#include "identity_text.h"
#include "options.h"
#include "trace_follow.h"
#include "trace_print.h"

#include <windows.h>

#include <tevserial.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using monitor::DataFormat;
using monitor::Options;

// main fills both before anything calls Seconds, which divides by the first and counts from the
// second.
LARGE_INTEGER g_frequency;
LARGE_INTEGER g_start;
// Manual-reset: once set it stays set, so a Ctrl-C that comes while the main thread is busy is
// seen at its next wait.
HANDLE g_stopEvent = nullptr;
// Auto-reset: one wake-up may stand for several queued lines, so the reader has to empty
// g_inputLines each time.
HANDLE g_inputEvent = nullptr;

// Callbacks run on the library's threads while the main thread prints too;
// the lock keeps lines whole. It is never held while calling the library.
CRITICAL_SECTION g_printLock;
Options g_options;
// These counters and the two repeat fields below are changed under g_printLock, because the
// callbacks that change them run on the library's threads.
long g_blocks = 0;
long g_bytes = 0;
long g_events = 0;
long g_retryOverRepeats = 0;  // "Retry Over" reports not printed since the last line
bool g_lastLineWasRetryOver = false;

std::deque<std::string> g_inputLines;  // under g_printLock

double Seconds() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_start.QuadPart) / g_frequency.QuadPart;
}

// The caller must hold g_printLock. PrintLine and the callbacks call this before their own line,
// so a withheld count appears ahead of the line that ends the run. Clearing the flag lets the next
// "Retry Over" print in full again.
void FlushRepeatsLocked() {
    if (g_retryOverRepeats > 0) {
        std::printf("           (\"Retry Over\" %ld more times)\n", g_retryOverRepeats);
        g_retryOverRepeats = 0;
    }
    g_lastLineWasRetryOver = false;
}

void PrintLine(const char* format, ...) {
    EnterCriticalSection(&g_printLock);
    FlushRepeatsLocked();
    std::printf("[%7.3f] ", Seconds());
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // Without the flush, output sent to a pipe or a file would stay in the buffer and not show as
    // it happens.
    std::fflush(stdout);
    LeaveCriticalSection(&g_printLock);
}

// Quotes, backslashes and bytes outside printable ASCII are escaped, so a block stays on one line
// whatever it holds. The bytes 02 35 0D come out as "\x025\r".
std::string Printable(const unsigned char* bytes, size_t length) {
    std::string text = "\"";
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        if (c == '\r') text += "\\r";
        else if (c == '\n') text += "\\n";
        else if (c == '\t') text += "\\t";
        else if (c == '"' || c == '\\') { text += '\\'; text += static_cast<char>(c); }
        else if (c >= 0x20 && c < 0x7F) text += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
    }
    return text + "\"";
}

std::string HexLines(const unsigned char* bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        char hex[8];
        // A new row starts every 24 bytes, so 50 bytes give rows of 24, 24 and 2. The first row
        // has no line break in front, because OnReceive has already ended the line above it.
        if (i % 24 == 0) text += i == 0 ? "           " : "\n           ";
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        text += hex;
    }
    return text;
}

// The quoted text is made before the lock is taken, to keep the locked part short. In the Hex
// format it stays empty and the first line ends at its colon, with the bytes on the rows below.
void TEVSERIAL_CALL OnReceive(SerialData data) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data.data);
    const size_t length = data.length;
    std::string text;
    if (g_options.format != DataFormat::Hex) text = " " + Printable(bytes, length);
    EnterCriticalSection(&g_printLock);
    ++g_blocks;
    g_bytes += static_cast<long>(length);
    FlushRepeatsLocked();
    std::printf("[%7.3f] recv %u bytes (command 0x%02X, tag %u):%s\n", Seconds(), data.length,
                data.command, data.frameTag, text.c_str());
    if (g_options.format != DataFormat::Text) std::printf("%s\n", HexLines(bytes, length).c_str());
    std::fflush(stdout);
    LeaveCriticalSection(&g_printLock);
}

// What the line events carry besides their text.
std::string EventDetails(const SerialData& data) {
    // The event code decides what the infoValue fields mean: error counts, a COM number or modem
    // line bits. Null data and events without such values give an empty text.
    const StateEvent* event = static_cast<const StateEvent*>(data.data);
    char text[160] = "";
    if (event != nullptr && event->code == TEVSERIAL_EVENT_LINE_ERROR) {
        std::snprintf(text, sizeof text, ": framing %u, parity %u, overrun %u, break %u since connecting",
                      data.infoValue1, data.infoValue2, data.infoValue3, data.infoValue4);
    } else if (event != nullptr && event->code == TEVSERIAL_EVENT_DEVICE_BACK && data.infoValue1 != 0) {
        std::snprintf(text, sizeof text, ": on COM%u%s", data.infoValue1,
                      data.infoValue2 != 0 ? ", another COM port than before" : "");
    } else if (event != nullptr && event->code == TEVSERIAL_EVENT_MODEM_LINES) {
        // Only lines whose bit is in changed are named, each with its level taken from on. With
        // CTS and DSR changed and only CTS on, the result is ": CTS on DSR off".
        const unsigned on = data.infoValue1, changed = data.infoValue2;
        auto line = [&](unsigned bit, const char* name) {
            if ((changed & bit) == 0) return;
            std::strcat(text, " ");
            std::strcat(text, name);
            std::strcat(text, (on & bit) != 0 ? " on" : " off");
        };
        // The appends in the helper need a terminated text to start from. The longest result, all
        // four lines going off, is 34 characters, well inside the buffer; another line name adds
        // to that.
        std::strcpy(text, ":");
        line(TEVSERIAL_MODEM_CTS, "CTS");
        line(TEVSERIAL_MODEM_DSR, "DSR");
        line(TEVSERIAL_MODEM_RING, "RING");
        line(TEVSERIAL_MODEM_DCD, "DCD");
    }
    return text;
}

// A "Retry Over" straight after another is counted instead of printed, unless all events were
// asked for. A run of 300 prints one line at once and "299 more times" when something else is
// printed; g_events still counts all 300. Null data is taken as code 0 with an empty text.
void TEVSERIAL_CALL OnState(SerialData data) {
    const StateEvent* event = static_cast<const StateEvent*>(data.data);
    const unsigned code = event != nullptr ? event->code : 0;
    const std::string text = event != nullptr && event->text != nullptr ? event->text : "";
    EnterCriticalSection(&g_printLock);
    ++g_events;
    const bool retryOver = code == TEVSERIAL_EVENT_RETRY_OVER;
    if (retryOver && g_lastLineWasRetryOver && !g_options.allEvents) {
        ++g_retryOverRepeats;  // reported every 10 ms until a reply: count them
    } else {
        FlushRepeatsLocked();
        std::printf("[%7.3f] state %u \"%s\"%s\n", Seconds(), code, text.c_str(), EventDetails(data).c_str());
        std::fflush(stdout);
        // Has to come after the flush, which clears this flag.
        g_lastLineWasRetryOver = retryOver;
    }
    LeaveCriticalSection(&g_printLock);
}

// The system calls this on a thread of its own, so it only signals and leaves the closing down to
// the main thread. TRUE keeps the default handler from ending the process on Ctrl-C.
BOOL WINAPI OnConsoleControl(DWORD) {
    SetEvent(g_stopEvent);
    return TRUE;
}

// Lines typed on stdin are requests to send; the thread ends at end of input.
DWORD WINAPI InputThread(void*) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // Kept across reads, because a read can end anywhere in a line: "AB" followed by "C" and a
    // line feed queues "ABC".
    std::string line;
    char buffer[256];
    DWORD count = 0;
    while (input != nullptr && input != INVALID_HANDLE_VALUE &&
           ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        for (DWORD i = 0; i < count; ++i) {
            // Dropping the carriage return makes both kinds of line ending give the same line. An
            // empty line is queued as well: OpenPort takes it as the wish to send the --send frame
            // again.
            if (buffer[i] == '\r') continue;
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            EnterCriticalSection(&g_printLock);
            g_inputLines.push_back(line);
            LeaveCriticalSection(&g_printLock);
            // Set after the line is in the queue, so the woken main thread finds it there.
            SetEvent(g_inputEvent);
            line.clear();
        }
    }
    return 0;
}

// The system's words for an error code, e.g. "Access denied. (error 5)".
std::string ErrorWords(DWORD error) {
    char text[512] = "";
    // Inserts are ignored because no arguments are passed for the placeholders some system
    // messages contain. The length is 0 for a code the system has no words for, and the result is
    // then only the number.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  error, 0, text, sizeof text, nullptr);
    // System messages end in a line break, which would split the line they are put into.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
        text[--length] = '\0';
    }
    std::string words = length > 0 ? std::string(text) + " " : std::string();
    return words + "(error " + std::to_string(error) + ")";
}

// The line as the monitor asks for it: "9600 bps (baud code 7), 8N1, flow
// none, DTR off, RTS off".
std::string LineText(const Options& options) {
    char speed[64];
    // A rate in bits per second takes precedence over the baud code.
    if (options.bitsPerSecond != 0) {
        std::snprintf(speed, sizeof speed, "%u bps", options.bitsPerSecond);
    } else {
        std::snprintf(speed, sizeof speed, "%u bps (baud code %u)", monitor::BaudRateOfCode(options.baudCode),
                      options.baudCode);
    }
    // Without a chosen line OpenPort does not call SetLineSettings, so only the speed is named
    // here.
    if (!options.ChoosesLine()) return speed;
    return std::string(speed) + ", " + linetext::CharFormatName(options.charFormat) + ", flow " +
           linetext::FlowName(options.flow) + ", DTR " + (options.dtr == 1 ? "on" : "off") + ", RTS " +
           (options.rts == 1 ? "on" : "off");
}

// The ports as GetPortIdentities lists them; false (with the error) when it failed.
bool ReadPorts(std::vector<PortIdentity>* ports, DWORD* error) {
    PortIdentity* list = nullptr;
    // Cleared first because the outcome is judged by the error left afterwards: a count of 0 with
    // error 0 is a machine without ports, not a failure.
    SetLastError(0);
    const int count = GetPortIdentities(&list, 0);
    *error = GetLastError();
    *ports = monitor::ReadIdentities(list, count);
    // The block belongs to the caller whenever the pointer was set.
    if (list != nullptr) HeapFree(GetProcessHeap(), 0, list);
    // A list with entries counts as success, whatever error code is left over.
    return count > 0 || *error == 0;
}

void PrintPorts(const std::vector<PortIdentity>& ports, bool verbose) {
    if (!verbose) {
        for (const std::string& line : monitor::ListLines(ports)) std::printf("%s\n", line.c_str());
        return;
    }
    for (const PortIdentity& port : ports) {
        for (const std::string& line : monitor::FieldLines(port)) std::printf("  %s\n", line.c_str());
    }
}

int ListPorts() {
    std::vector<PortIdentity> ports;
    DWORD error = 0;
    const bool ok = ReadPorts(&ports, &error);
    std::printf("%u serial port%s\n", static_cast<unsigned>(ports.size()), ports.size() == 1 ? "" : "s");
    PrintPorts(ports, g_options.verbose);
    // The exit status tells a script a failed query from an empty list, as both print a count of
    // 0.
    if (!ok) {
        std::printf("GetPortIdentities failed: %s\n", ErrorWords(error).c_str());
        return 1;
    }
    return 0;
}

// Written in OnPortChange and read in WatchPorts, both under g_printLock.
long g_arrived = 0;
long g_removed = 0;

// On the library's notice thread, one call at a time.
void TEVSERIAL_CALL OnPortChange(int change, const PortIdentity* port, void*) {
    if (port == nullptr) return;
    // ListLines works on a list, so the one port is wrapped in one. The columns are then only as
    // wide as this port's own text, and successive notices need not line up.
    const std::vector<PortIdentity> one(1, *port);
    const char* what = change == TEVSERIAL_PORT_ARRIVED ? "arrived" : change == TEVSERIAL_PORT_REMOVED ? "removed"
                                                                                                        : "changed";
    std::vector<std::string> lines;
    if (g_options.verbose) {
        lines = monitor::FieldLines(*port);
    } else {
        // The columns of one port, without the indent of the list.
        lines = monitor::ListLines(one);
        // One port in gives one line out, so lines[0] exists; the two characters removed are the
        // blanks ListLines starts a line with.
        lines[0].erase(0, 2);
    }
    EnterCriticalSection(&g_printLock);
    if (change == TEVSERIAL_PORT_ARRIVED) ++g_arrived;
    if (change == TEVSERIAL_PORT_REMOVED) ++g_removed;
    FlushRepeatsLocked();
    std::printf("[%7.3f] %s %s\n", Seconds(), what, lines[0].c_str());
    for (size_t i = 1; i < lines.size(); ++i) std::printf("           %s\n", lines[i].c_str());
    std::fflush(stdout);
    LeaveCriticalSection(&g_printLock);
}

int WatchPorts() {
    // Notices first, then the list: a port that arrives in between shows in
    // both rather than in neither.
    if (SetPortChangeProc(OnPortChange, nullptr) == 0) {
        PrintLine("SetPortChangeProc failed: the port notices could not be started");
        return 1;
    }
    std::vector<PortIdentity> ports;
    DWORD error = 0;
    // A failed list is reported but does not end the watch, because the notices are already
    // running by now.
    if (!ReadPorts(&ports, &error)) PrintLine("GetPortIdentities failed: %s", ErrorWords(error).c_str());
    std::vector<PortIdentity> present;
    // The list can hold absent ports too; the count and the columns below are for the present ones
    // only.
    for (const PortIdentity& port : ports) {
        if ((port.flags & TEVSERIAL_IDENTITY_PRESENT) != 0) present.push_back(port);
    }
    // Count and list are printed under one hold of the lock, so that a notice from the other
    // thread cannot land between them.
    EnterCriticalSection(&g_printLock);
    std::printf("[%7.3f] %u serial port%s present; watching for ports coming and going (%s)\n", Seconds(),
                static_cast<unsigned>(present.size()), present.size() == 1 ? "" : "s",
                g_options.durationS > 0 ? "for the given time" : "press Ctrl-C to stop");
    PrintPorts(present, g_options.verbose);
    std::fflush(stdout);
    LeaveCriticalSection(&g_printLock);

    // A duration of 3 becomes a wait of 3000 ms; without one only g_stopEvent ends the wait.
    const DWORD wait = g_options.durationS > 0 ? static_cast<DWORD>(g_options.durationS * 1000) : INFINITE;
    WaitForSingleObject(g_stopEvent, wait);
    // Waits for a notice being printed; none starts after it.
    SetPortChangeProc(nullptr, nullptr);
    EnterCriticalSection(&g_printLock);
    const long arrived = g_arrived, removed = g_removed;
    LeaveCriticalSection(&g_printLock);
    PrintLine("stopped: %ld arrived, %ld removed", arrived, removed);
    return 0;
}

// Holds the tag sequence and the send count of one connection. info is borrowed from OpenPort and
// must outlive the Sender. Only the main thread uses it, so the counters need no lock.
struct Sender {
    SerialInfo* info;
    unsigned short nextTag = 1;
    unsigned sent = 0;

    void Send(const std::vector<unsigned char>& frame) {
        SerialData data;
        std::memset(&data, 0, sizeof data);
        data.portName = info->portName;
        data.command = g_options.command;
        // Being an unsigned short, the tag goes from 65535 back to 0.
        data.frameTag = nextTag++;
        data.length = static_cast<unsigned short>(frame.size());
        data.data = frame.empty() ? nullptr : const_cast<unsigned char*>(frame.data());
        // length has 16 bits, so 70000 bytes would stand there as 4464. The real size goes into
        // longLength, and the command chosen in the options gives way to the one for long frames.
        if (frame.size() > 0xFFFF) {  // longer frames go by longLength with command 'L'
            data.command = 'L';
            data.longLength = static_cast<unsigned>(frame.size());
        }
        // Printed before SendData, because a reply is reported from another thread and could
        // otherwise appear above the frame it answers.
        PrintLine("send %u bytes (tag %u): %s", static_cast<unsigned>(frame.size()), data.frameTag,
                  Printable(frame.data(), frame.size()).c_str());
        ++sent;
        if (SendData(data) == 0) PrintLine("SendData failed");
    }
};

// Runs one connection from start to end: registers the port, applies the device and line choices,
// connects, then sends and waits in a loop until Ctrl-C or the given time, and disconnects. Once
// AddSerialInfo has succeeded, every way out calls DeleteSerialInfo, and a new early return has to
// do the same.
int OpenPort() {
    const Options& options = g_options;
    SerialInfo info;
    std::memset(&info, 0, sizeof info);
    info.portNumber = 1;
    // Points into g_options, which is not changed after main has filled it, so the pointer stays
    // good for the whole connection.
    info.portName = options.portName.c_str();
    info.replyTimeout = static_cast<unsigned short>(options.replyTimeoutMs);
    info.retryCount = static_cast<unsigned short>(options.retryCount);
    info.baudCode = static_cast<unsigned char>(options.baudCode);
    info.notifyMode = 0;
    info.recvProc = OnReceive;
    info.stateProc = OnState;
    if (AddSerialInfo(info) == 0) {
        PrintLine("AddSerialInfo failed");
        return 1;
    }
    SetRecvProc(info);
    SetStateProc(info);

    if (!options.device.empty() && SetPortDevice(info.portName, options.device.c_str()) == 0) {
        // GetPortError finds the port by its name, so it is asked while the port is still
        // registered.
        PrintLine("the device %s was refused: %s", options.device.c_str(),
                  ErrorWords(static_cast<DWORD>(GetPortError(info.portName))).c_str());
        DeleteSerialInfo(info);
        return 1;
    }

    if (options.ChoosesLine()) {
        LineSettings line;
        std::memset(&line, 0, sizeof line);
        line.size = sizeof line;
        line.bitsPerSecond = options.bitsPerSecond;
        line.dataBits = static_cast<unsigned char>(options.charFormat.dataBits);
        line.parity = static_cast<unsigned char>(options.charFormat.parity);
        line.stopBits = static_cast<unsigned char>(options.charFormat.stopBits);
        line.flowControl = static_cast<unsigned char>(options.flow);
        // Compared with 1 rather than used as a flag, so that any other value means off; LineText
        // words it by the same test.
        line.dtr = options.dtr == 1 ? 1 : 0;
        line.rts = options.rts == 1 ? 1 : 0;
        if (SetLineSettings(info.portName, &line) == 0) {
            PrintLine("the line %s was refused: %s", LineText(options).c_str(),
                      ErrorWords(static_cast<DWORD>(GetPortError(info.portName))).c_str());
            DeleteSerialInfo(info);
            return 1;
        }
    }

    // A monitor shows everything the line does; it opens the port again
    // only when asked to.
    LineWatch watch;
    std::memset(&watch, 0, sizeof watch);
    watch.size = sizeof watch;
    watch.events = TEVSERIAL_WATCH_DEVICE | TEVSERIAL_WATCH_LINE_ERRORS | TEVSERIAL_WATCH_MODEM_LINES;
    watch.reconnect = options.reconnect ? 1 : 0;
    watch.reconnectMs = options.reconnectMs;
    // Comes before Connect, so that the watch is already chosen when the port opens.
    SetLineWatch(info.portName, &watch);

    // The port name can be the same text as the device, which is then named once instead of twice.
    std::string target = options.portName;
    if (!options.device.empty()) {
        target = options.portName == options.device ? "the device " + options.device
                                                    : options.portName + " (the device " + options.device + ")";
    }
    PrintLine("connecting to %s at %s, reply time-out %u ms, %u retries", target.c_str(),
              LineText(options).c_str(), options.replyTimeoutMs, options.retryCount);
    if (Connect(info) == 0) {
        // Fetched before the port is deleted below. The two device errors get words of their own
        // here, which also say what to do about them; other codes are left to the system's
        // messages.
        const DWORD error = static_cast<DWORD>(GetPortError(info.portName));
        if (!options.device.empty() && error == TEVSERIAL_ERROR_DEVICE_NOT_FOUND) {
            PrintLine("Connect failed: no attached device is %s (error %lu)", options.device.c_str(), error);
        } else if (!options.device.empty() && error == TEVSERIAL_ERROR_DEVICE_AMBIGUOUS) {
            PrintLine("Connect failed: more than one attached device is %s; give its serial number or its "
                      "instance id (tevserial-monitor list -v) (error %lu)", options.device.c_str(), error);
        } else {
            PrintLine("Connect failed: %s could not be opened: %s", target.c_str(), ErrorWords(error).c_str());
        }
        DeleteSerialInfo(info);
        return 1;
    }
    char opened[64] = "";
    // A device does not say which COM port it sits on, so that is asked for once the port is open.
    // If no name comes back, the plain message is printed.
    if (!options.device.empty() && GetOpenedPort(info.portName, opened, sizeof opened) > 0) {
        PrintLine("connected on %s; %s", opened, options.durationS > 0 ? "running for the given time"
                                                                        : "press Ctrl-C to disconnect");
    } else {
        PrintLine("connected; %s", options.durationS > 0 ? "running for the given time"
                                                         : "press Ctrl-C to disconnect");
    }

    HANDLE inputThread = nullptr;
    // Started only after Connect, so typed lines are not read before there is a port to send them
    // to. If the thread cannot be created, the handle stays null and the connection runs without
    // typed input.
    if (options.readInput) inputThread = CreateThread(nullptr, 0, InputThread, nullptr, 0, nullptr);

    Sender sender{&info};
    const double connectedAt = Seconds();
    // A negative time means that no send is planned; otherwise the first one is due delayMs after
    // connecting.
    double nextSendAt = options.hasFrame ? connectedAt + options.delayMs / 1000.0 : -1;
    for (;;) {
        const double now = Seconds();
        // Tested before the send, so a frame that falls due just as the time runs out is not sent.
        if (options.durationS > 0 && now - connectedAt >= options.durationS) break;
        // A sendCount of 0 sets no limit. Typed lines go through the same Sender and count towards
        // the limit as well.
        const bool sendsLeft = options.sendCount == 0 || sender.sent < options.sendCount;
        if (nextSendAt >= 0 && now >= nextSendAt && sendsLeft) {
            sender.Send(options.frame);
            // Worked out from the planned time, not from now, so small delays do not add up: a
            // delay of 500 and an interval of 1000 plan sends at 0.5, 1.5 and 2.5 s after
            // connecting. Without an interval there is one planned send.
            nextSendAt = options.intervalMs > 0 ? nextSendAt + options.intervalMs / 1000.0 : -1;
            // Back to the top without a wait, so that sends which have fallen due meanwhile are
            // caught up one after the other.
            continue;
        }
        // One second applies when nothing is planned. A planned send replaces it, even with a
        // longer wait, and the end of the run shortens either: with a send due in 5 s and 2 s of
        // the run left, the wait is 2 s.
        double wait = 1.0;
        if (nextSendAt >= 0 && sendsLeft) wait = nextSendAt - now;
        if (options.durationS > 0 && connectedAt + options.durationS - now < wait) {
            wait = connectedAt + options.durationS - now;
        }
        // A negative double has no defined value as a DWORD, so the wait is held at zero or above.
        if (wait < 0) wait = 0;
        HANDLE handles[2] = {g_stopEvent, g_inputEvent};
        // The stop event stands first because the lowest index is reported when both are set, so
        // Ctrl-C gets through even while input keeps coming. A time-out matches neither test
        // below, and the loop looks at the clock again.
        const DWORD which = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(wait * 1000));
        if (which == WAIT_OBJECT_0) break;
        if (which == WAIT_OBJECT_0 + 1) {
            // Goes on until the queue is empty: several lines may have come for this one wake-up,
            // and a line left behind would wait for the next one typed.
            for (;;) {
                EnterCriticalSection(&g_printLock);
                const bool any = !g_inputLines.empty();
                std::string line;
                if (any) {
                    line = g_inputLines.front();
                    g_inputLines.pop_front();
                }
                // Released before the line is sent, because Send calls into the library, whose
                // callbacks take this lock too.
                LeaveCriticalSection(&g_printLock);
                if (!any) break;
                std::vector<unsigned char> frame;
                std::string error;
                if (line.empty()) {
                    if (options.hasFrame) sender.Send(options.frame);
                    else PrintLine("no frame to send again: give --send or type one");
                } else if (monitor::DecodeEscapedText(line, &frame, &error)) {
                    sender.Send(frame);
                } else {
                    PrintLine("not sent: %s", error.c_str());
                }
            }
        }
    }

    PrintLine("disconnecting");
    const int closed = Disconnect(info);
    DeleteSerialInfo(info);
    // Read after Disconnect, so that blocks and events reported up to then are in the totals.
    EnterCriticalSection(&g_printLock);
    const long blocks = g_blocks, bytes = g_bytes, events = g_events;
    LeaveCriticalSection(&g_printLock);
    PrintLine("%s: %u frames sent, %ld blocks (%ld bytes) received, %ld state events",
              closed ? "closed" : "Disconnect returned 0", sender.sent, blocks, bytes, events);
    // The input thread may sit in a read of the console; the process ends it.
    if (inputThread != nullptr) CloseHandle(inputThread);
    return 0;
}

// The trace files as they are on disk. Each look opens the file and closes
// it again, sharing everything: the library must be able to rename and
// delete it while the monitor follows it.
class DiskFiles : public trace::Files {
public:
    // Gives at most max bytes from offset on, and the size the file had at this look. A file that
    // cannot be opened returns false with the reason in lastError; an offset at or past the end
    // returns true with no bytes, so the caller can tell "nothing new" from "not there".
    bool Read(const std::string& name, unsigned long long offset, std::size_t max, std::string* bytes,
              unsigned long long* size) override {
        bytes->clear();
        HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            lastError = GetLastError();
            return false;
        }
        DWORD high = 0;
        const DWORD low = GetFileSize(file, &high);
        *size = (static_cast<unsigned long long>(high) << 32) | low;
        if (offset < *size) {
            // The offset goes in as two halves. Passing the high half by pointer makes this a
            // 64-bit move, in which the low half is not taken as a signed number, so offsets
            // beyond 2 GB work.
            LONG offsetHigh = static_cast<LONG>(offset >> 32);
            SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &offsetHigh, FILE_BEGIN);
            const unsigned long long left = *size - offset;
            bytes->resize(static_cast<std::size_t>(left < max ? left : max));
            DWORD count = 0;
            if (!ReadFile(file, &(*bytes)[0], static_cast<DWORD>(bytes->size()), &count, nullptr)) count = 0;
            // Cuts off the zeros that the first resize put there beyond what was read; after a
            // failed read nothing is left.
            bytes->resize(count);
        }
        CloseHandle(file);
        return true;
    }
    DWORD lastError = 0;
};

// Whole and cut lines go through the printer, which adds its output to the list; other pieces are
// text already and are added as they are. One shared list keeps them in the order of the trace.
void PrintPieces(trace::Printer& printer, const std::vector<trace::Piece>& pieces) {
    std::vector<std::string> lines;
    for (const trace::Piece& piece : pieces) {
        if (piece.kind == trace::Piece::Kind::Line) printer.Line(piece.text, &lines);
        else if (piece.kind == trace::Piece::Kind::CutLine) printer.CutLine(piece.text, &lines);
        else lines.push_back(piece.text);
    }
    for (const std::string& line : lines) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

// Prints a trace to its end, or follows it until Ctrl-C or the given time. The follower turns the
// files into pieces and the printer turns the pieces into lines; both live for the whole run,
// because each holds something back between calls. No library callbacks are set in this mode, so
// printing needs no lock.
int PrintTrace() {
    const Options& options = g_options;
    trace::PrintOptions printOptions;
    printOptions.port = options.tracePort;
    printOptions.maxBytes = options.traceBytes;
    printOptions.allEvents = options.allEvents;
    trace::Printer printer(printOptions);
    DiskFiles files;
    trace::Follower follower(files, options.tracePath);
    std::vector<trace::Piece> pieces;
    follower.Poll(&pieces);
    if (!options.follow) {
        if (!follower.SeenFile()) {
            std::fprintf(stderr, "tevserial-monitor: cannot open %s: %s\n", options.tracePath.c_str(),
                         ErrorWords(files.lastError).c_str());
            return 1;
        }
        // Each round prints and clears its pieces before the next chunk is read, so a long trace
        // is not gathered in memory first.
        while (follower.More()) {
            PrintPieces(printer, pieces);
            pieces.clear();
            follower.Poll(&pieces);
        }
        // The follower is finished before the printer, so that its last pieces still pass through
        // the printer.
        follower.Finish(&pieces);
        PrintPieces(printer, pieces);
        std::vector<std::string> last;
        printer.Finish(&last);
        for (const std::string& line : last) std::printf("%s\n", line.c_str());
        std::printf("(%lu records", printer.Records());
        if (printer.Unreadable() > 0) {
            std::printf(", %lu line%s that %s not records", printer.Unreadable(), printer.Unreadable() == 1 ? "" : "s",
                        printer.Unreadable() == 1 ? "is" : "are");
        }
        std::printf(")\n");
        return 0;
    }
    if (!follower.SeenFile()) std::printf("(waiting for %s)\n", options.tracePath.c_str());
    const double started = Seconds();
    for (;;) {
        PrintPieces(printer, pieces);
        pieces.clear();
        // About five looks a second; close to the end of a given time the wait shrinks to what is
        // left.
        double wait = 0.2;
        if (options.durationS > 0) {
            const double left = started + options.durationS - Seconds();
            if (left <= 0) break;
            if (left < wait) wait = left;
        }
        // Behind a writer that is faster than one chunk a look: no wait.
        const DWORD waitMs = follower.More() ? 0 : static_cast<DWORD>(wait * 1000);
        // Even a wait of 0 tests the event, so Ctrl-C also works while the follower is catching
        // up.
        if (WaitForSingleObject(g_stopEvent, waitMs) == WAIT_OBJECT_0) break;
        follower.Poll(&pieces);
    }
    // What the last look still held back: a repeat count, a line being written.
    follower.Poll(&pieces);
    PrintPieces(printer, pieces);
    std::vector<std::string> last;
    printer.Finish(&last);
    for (const std::string& line : last) std::printf("%s\n", line.c_str());
    std::printf("(%lu records)\n", printer.Records());
    return 0;
}

}  // namespace

// The exit status is 2 for arguments that cannot be parsed, 0 for help, and otherwise what the
// action returns. The order of the set-up matters: clock and lock are ready before any action
// prints, and the stop event exists before the console handler that sets it is installed.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const monitor::ParseResult parsed = monitor::ParseArguments(args);
    if (!parsed.ok) {
        std::fprintf(stderr, "tevserial-monitor: %s\n%s", parsed.error.c_str(), monitor::UsageText());
        return 2;
    }
    // Filled before any other thread runs and only read after that, so the callbacks use it
    // without the lock.
    g_options = parsed.options;
    if (g_options.action == monitor::Action::Help) {
        std::fputs(monitor::UsageText(), stdout);
        return 0;
    }
    QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&g_start);
    InitializeCriticalSection(&g_printLock);
    // Listing ends by itself, so it needs neither the events nor the handler, and Ctrl-C keeps its
    // default effect.
    if (g_options.action == monitor::Action::List) return ListPorts();

    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_options.action == monitor::Action::Trace) {
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
        const int status = PrintTrace();
        std::fflush(stdout);
        return status;
    }
    g_inputEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    const int status = g_options.action == monitor::Action::Watch ? WatchPorts() : OpenPort();
    std::fflush(stdout);
    return status;
}

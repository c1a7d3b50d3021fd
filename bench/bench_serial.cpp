// Serial benchmarks of TEVSERIAL.dll in the Wine pty rig, each beside a bare
// Win32 floor that does the same work on the same kind of port without the
// library. One row group per run:
//   bench_serial <latency|rx|tx|idle|retry|close>
//   bench_serial <latency|rx|idle> events
//   bench_serial trace
// Prints "ROW\t..." lines for bench/run.sh and a few indented detail lines.
//
// The receive floor is the cheapest blocking wait Wine offers on a serial
// port: one overlapped ReadFile kept pending with read time-outs MAXDWORD/0/0,
// waited for together with a stop event.
//
// With "events", the library runs the WaitCommEvent loop that Windows runs
// (TEVSERIAL_RECEIVE=events) and the floor is a bare WaitCommEvent loop. A
// wait on a pty ends by itself unless the pty answers as a UART: bench/run.sh
// loads the rig's preload object for these runs (TEV_PTY_UART). What they
// measure is Wine's emulation of a UART wait: its helper thread polls the
// line every millisecond, which Windows does not.
//
// COM numbers: near ends 70..89, far ends 170..189.
#include "bench_common.h"
#include "dll_under_test.h"
#include "rig/serial_rig.h"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::WaitingFarEnd;
using tevrig::NowMs;
using tevrig::PtyPair;

constexpr unsigned char kBaudCode9600 = 7;
constexpr DWORD kQueueSize = 8193;

tevtest::DllUnderTest g_dll;
// The library runs its WaitCommEvent loop, and the floors are bare
// WaitCommEvent loops ("events" on the command line).
bool g_commEvents = false;

// The row id of this run: events runs have rows of their own.
const char* RowId(const char* pendingReads, const char* commEvents) {
    return g_commEvents ? commEvents : pendingReads;
}

std::string RowName(const std::string& what) { return g_commEvents ? "events: " + what : what; }

// What every events row measures, for its note.
const char* const kEventsNote =
    "TEVSERIAL_RECEIVE=events on pty lines that answer as UARTs: Wine's emulation of a UART wait, whose helper "
    "thread looks at the line every 1 ms while a wait is pending (Windows does not)";

std::string WithEventsNote(const std::string& note) {
    return g_commEvents ? std::string(kEventsNote) + "; " + note : note;
}

using bench::Sink;

Sink g_librarySink;

void TEVSERIAL_CALL OnLibraryReceive(SerialData data) { g_librarySink.Add(data.length); }

struct StateLog {
    std::mutex mutex;
    std::vector<std::pair<int, double>> events;  // code, NowMs()
};
StateLog g_states;

void TEVSERIAL_CALL OnLibraryState(SerialData data) {
    double at = NowMs();
    const StateEvent* event = static_cast<const StateEvent*>(data.data);
    std::lock_guard<std::mutex> lock(g_states.mutex);
    g_states.events.emplace_back(event != nullptr ? event->code : 0, at);
}

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_serial: %s\n", why.c_str());
    std::fflush(stderr);
    ::ExitProcess(2);
}

void StartPair(PtyPair& pair) {
    if (!pair.Start()) Fail("rig: " + pair.Error());
}

void OpenFarEnd(WaitingFarEnd& farEnd, const PtyPair& pair) {
    if (!farEnd.Open(pair.FarDevice())) {
        Fail("far end " + pair.FarName() + ": " + std::to_string(farEnd.LastError()));
    }
}

std::string Verdict(bool pass, const std::string& target) {
    return (pass ? "PASS (" : "FAIL (") + target + ")";
}

// Fixed decimals, sign kept: CPU shares net of a baseline, and lateness
// taken between two arrivals, can come out slightly below zero.
std::string Fixed(double value, int decimals) {
    if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;  // no "-0.000"
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A port opened and configured the way the library does it (overlapped,
// EV_RXCHAR, 8193-byte queues, purge, read time-outs MAXDWORD/0/0, 9600 8N1),
// but without the library.
HANDLE OpenBarePort(const std::string& device) {
    HANDLE port = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return port;
    ::SetCommMask(port, EV_RXCHAR);
    ::SetupComm(port, kQueueSize, kQueueSize);
    ::PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = 2 * 9600;
    ::SetCommTimeouts(port, &timeouts);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(port, &dcb);
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!::SetCommState(port, &dcb)) {
        ::CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

// The close sequence of the library without its pauses.
void BareClose(HANDLE port) {
    ::SetCommMask(port, 0);
    ::PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    ::CloseHandle(port);
}

// The receive floor: a thread at THREAD_PRIORITY_HIGHEST that keeps one
// overlapped 8193-byte ReadFile pending and waits for its event together with
// a stop event. Under Wine, MAXDWORD/0/0 keeps the read pending on an empty
// queue and completes it with whatever has arrived.
//
// A bare reader thread of one port: the floors of the receive rows.
class BareReader {
public:
    BareReader(HANDLE port, Sink& sink)
        : port_(port), sink_(sink), stop_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    virtual ~BareReader() { ::CloseHandle(stop_); }
    BareReader(const BareReader&) = delete;
    BareReader& operator=(const BareReader&) = delete;
    // Every derived class calls Stop in its destructor, before its members go.
    void Stop() {
        if (!thread_.joinable()) return;
        stopping_.store(true);
        ::SetEvent(stop_);
        thread_.join();
    }
    DWORD Failure() const { return failure_; }

protected:
    void Start() {
        thread_ = std::thread([this] {
            ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
            Loop();
        });
    }
    virtual void Loop() = 0;

    HANDLE port_;
    Sink& sink_;
    HANDLE stop_;
    std::atomic<bool> stopping_{false};
    DWORD failure_ = 0;

private:
    std::thread thread_;
};

class PendingReader final : public BareReader {
public:
    PendingReader(HANDLE port, Sink& sink) : BareReader(port, sink) { Start(); }
    ~PendingReader() override { Stop(); }

private:
    void Loop() override {
        OVERLAPPED overlapped{};
        overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const HANDLE waits[2] = {overlapped.hEvent, stop_};
        std::vector<unsigned char> buffer(kQueueSize);
        // The flag, not the event, is looked at between reads: a wait on an
        // event is a wineserver round trip per block.
        while (!stopping_.load()) {
            DWORD got = 0;
            if (!::ReadFile(port_, buffer.data(), kQueueSize, &got, &overlapped)) {
                if (::GetLastError() != ERROR_IO_PENDING) {
                    failure_ = ::GetLastError();
                    break;
                }
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    // The read has to be over before its OVERLAPPED goes; bytes
                    // that came with the cancellation still count.
                    ::CancelIo(port_);
                    if (::GetOverlappedResult(port_, &overlapped, &got, TRUE) && got > 0) sink_.Add(got);
                    break;
                }
                if (!::GetOverlappedResult(port_, &overlapped, &got, FALSE)) {
                    failure_ = ::GetLastError();
                    break;
                }
            }
            if (got > 0) sink_.Add(got);
        }
        ::CloseHandle(overlapped.hEvent);
    }
};

// The floor of the events rows: the WaitCommEvent loop of a Windows program
// at its barest. While bytes are queued it reads exactly those; otherwise it
// waits for EV_RXCHAR together with a stop event. A stop ends the wait with
// SetCommMask(0) (CancelIo does not end a wait under Wine), and the wait has
// to be over before its mask and OVERLAPPED go.
class CommEventReader final : public BareReader {
public:
    CommEventReader(HANDLE port, Sink& sink) : BareReader(port, sink) { Start(); }
    ~CommEventReader() override { Stop(); }

private:
    void Loop() override {
        OVERLAPPED wait{};
        wait.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED read{};
        read.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const HANDLE waits[2] = {wait.hEvent, stop_};
        std::vector<unsigned char> buffer(kQueueSize);
        ::SetCommMask(port_, EV_RXCHAR);
        while (!stopping_.load()) {
            DWORD errors = 0;
            COMSTAT status{};
            if (!::ClearCommError(port_, &errors, &status)) {
                failure_ = ::GetLastError();
                break;
            }
            if (status.cbInQue == 0) {
                DWORD mask = 0;
                DWORD unused = 0;
                if (!::WaitCommEvent(port_, &mask, &wait)) {
                    if (::GetLastError() != ERROR_IO_PENDING) {
                        failure_ = ::GetLastError();
                        break;
                    }
                    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                        ::SetCommMask(port_, 0);
                        ::GetOverlappedResult(port_, &wait, &unused, TRUE);
                        ::SetCommMask(port_, EV_RXCHAR);
                        break;
                    }
                    ::GetOverlappedResult(port_, &wait, &unused, FALSE);
                }
                if ((mask & EV_RXCHAR) == 0) ++emptyWaits_;
                continue;
            }
            DWORD want = status.cbInQue < kQueueSize ? status.cbInQue : kQueueSize;
            DWORD got = 0;
            if (!::ReadFile(port_, buffer.data(), want, &got, &read) && ::GetLastError() == ERROR_IO_PENDING) {
                ::GetOverlappedResult(port_, &read, &got, TRUE);
            }
            if (got > 0) sink_.Add(got);
        }
        ::CloseHandle(wait.hEvent);
        ::CloseHandle(read.hEvent);
        if (emptyWaits_ > 0 && failure_ == 0) failure_ = ERROR_OPERATION_ABORTED;
    }

    // Waits that ended without a character: on a pty without the preload
    // object, every one.
    long emptyWaits_ = 0;
};

// The receive floor of this run.
std::unique_ptr<BareReader> StartFloorReader(HANDLE port, Sink& sink) {
    if (g_commEvents) return std::make_unique<CommEventReader>(port, sink);
    return std::make_unique<PendingReader>(port, sink);
}

std::string FloorName() {
    return g_commEvents ? "a bare loop of overlapped WaitCommEvent(EV_RXCHAR) + WaitForMultipleObjects with a stop "
                          "event, then a ReadFile of exactly cbInQue"
                        : "one overlapped 8193-byte ReadFile kept pending (MAXDWORD/0/0) + WaitForMultipleObjects "
                          "with a stop event";
}

// The floor of the earlier benchmarks, kept for the notes: ClearCommError's
// cbInQue polled every pollMs, then one overlapped ReadFile of exactly what is
// queued. This is the kind of loop the library runs under Wine today (every
// 8 ms, with one PeekMessageA per pass).
class PollingReader {
public:
    PollingReader(HANDLE port, DWORD pollMs, Sink& sink) : port_(port), pollMs_(pollMs), sink_(sink) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~PollingReader() {
        stop_.store(true);
        thread_.join();
    }

private:
    void Loop() {
        ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        OVERLAPPED overlapped{};
        overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::vector<unsigned char> buffer(kQueueSize);
        while (!stop_.load()) {
            DWORD errors = 0;
            COMSTAT status{};
            if (!::ClearCommError(port_, &errors, &status) || status.cbInQue == 0) {
                ::Sleep(pollMs_);
                continue;
            }
            DWORD want = status.cbInQue < kQueueSize ? status.cbInQue : kQueueSize;
            DWORD got = 0;
            if (!::ReadFile(port_, buffer.data(), want, &got, &overlapped)) {
                if (::GetLastError() == ERROR_IO_PENDING) {
                    ::GetOverlappedResult(port_, &overlapped, &got, TRUE);
                }
            }
            if (got > 0) sink_.Add(got);
        }
        ::CloseHandle(overlapped.hEvent);
    }

    HANDLE port_;
    DWORD pollMs_;
    Sink& sink_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Settings of a port driven through the library at 9600 bits per second. The
// record points at name's characters: name must outlive it.
SerialInfo LibraryInfo(const std::string& name, unsigned short replyTimeout, unsigned short retries) {
    SerialInfo info = tevtest::InfoFor(name.c_str());
    info.baudCode = kBaudCode9600;
    info.replyTimeout = replyTimeout;
    info.retryCount = retries;
    info.recvProc = OnLibraryReceive;
    info.stateProc = OnLibraryState;
    return info;
}

void ConnectLibrary(const SerialInfo& info) {
    if (g_dll->AddSerialInfo(info) != 1) Fail(std::string("AddSerialInfo ") + info.portName);
    if (g_dll->Connect(info) != 1) Fail(std::string("Connect ") + info.portName);
}

void DropLibrary(const SerialInfo& info) {
    g_dll->Disconnect(info);
    g_dll->DeleteSerialInfo(info);
}

bool BareWrite(HANDLE port, OVERLAPPED& overlapped, const void* data, DWORD length) {
    DWORD written = 0;
    if (!::WriteFile(port, data, length, &written, &overlapped)) {
        if (::GetLastError() != ERROR_IO_PENDING) return false;
        if (!::GetOverlappedResult(port, &overlapped, &written, TRUE)) return false;
    }
    return written == length;
}

// ---- 1: receive latency -------------------------------------------------

void MeasureLatency(WaitingFarEnd& farEnd, Sink& sink, int samples, std::vector<double>& latencies) {
    for (int i = 0; i < samples; ++i) {
        unsigned long before = sink.bytes.load();
        double sentAt = NowMs();
        farEnd.Write("x", 1);
        if (sink.WaitBeyond(before, 1000)) latencies.push_back(sink.lastAt - sentAt);
        // Irregular gaps keep the writes from locking onto a poll period.
        ::Sleep(4 + std::rand() % 17);
    }
}

void BenchLatency() {
    const int kRounds = 6;
    const int kPerRound = 50;
    const int kSamples = kRounds * kPerRound;
    // The library and the floor each on a pair of their own, both open all
    // along, so that their rounds can alternate.
    PtyPair pair(70, 170);
    PtyPair barePair(77, 177);
    StartPair(pair);
    StartPair(barePair);
    WaitingFarEnd farEnd;
    WaitingFarEnd bareFarEnd;
    OpenFarEnd(farEnd, pair);
    OpenFarEnd(bareFarEnd, barePair);

    const std::string name = pair.NearDevice();
    SerialInfo info = LibraryInfo(name, 0, 0);
    ConnectLibrary(info);
    HANDLE port = OpenBarePort(barePair.NearDevice());
    if (port == INVALID_HANDLE_VALUE) Fail("bare open " + barePair.NearDevice());
    std::srand(12345);
    std::vector<double> ours, floor, polled;
    {
        Sink bareSink;
        std::unique_ptr<BareReader> reader = StartFloorReader(port, bareSink);
        ::Sleep(300);
        for (int round = 0; round < kRounds; ++round) {
            MeasureLatency(farEnd, g_librarySink, kPerRound, ours);
            MeasureLatency(bareFarEnd, bareSink, kPerRound, floor);
        }
        reader->Stop();
        if (reader->Failure() != 0) Fail("bare reader failed: " + std::to_string(reader->Failure()));
    }
    {
        Sink pollSink;
        PollingReader reader(port, 1, pollSink);
        ::Sleep(100);
        MeasureLatency(bareFarEnd, pollSink, 2 * kPerRound, polled);
    }
    DropLibrary(info);
    ::CloseHandle(port);

    double o50 = bench::Percentile(ours, 50), f50 = bench::Percentile(floor, 50);
    double o99 = bench::Percentile(ours, 99), f99 = bench::Percentile(floor, 99);
    bool complete = ours.size() == static_cast<std::size_t>(kSamples);
    bench::Row(RowId("1a", "9a"), RowName("receive latency p50 (ms)"), bench::Format(o50), bench::Format(f50),
               bench::Ratio(o50, f50), Verdict(complete && o50 >= 0 && f50 > 0 && o50 <= 1.2 * f50, "<=1.2x floor"),
               WithEventsNote("1-byte writes at the far end 4-20 ms apart, " + std::to_string(kRounds) +
                              " alternating rounds of " + std::to_string(kPerRound) + "; floor: " + FloorName() +
                              "; ClearCommError polled every 1 ms instead: p50 " +
                              bench::Format(bench::Percentile(polled, 50)) + ", p99 " +
                              bench::Format(bench::Percentile(polled, 99))));
    // Under the events loop the tail is Wine's helper thread's: held to the floor's.
    std::string tail = g_commEvents ? Verdict(complete && o99 >= 0 && o99 <= 1.2 * f99, "<=1.2x floor")
                                    : Verdict(complete && o99 >= 0 && o99 < 2.0, "<2 ms");
    bench::Row(RowId("1b", "9b"), RowName("receive latency p99 (ms)"), bench::Format(o99), bench::Format(f99),
               bench::Ratio(o99, f99), tail,
               "samples " + std::to_string(ours.size()) + "/" + std::to_string(floor.size()) + " of " +
                   std::to_string(kSamples) + "; max ours " + bench::Format(bench::Percentile(ours, 100)) +
                   ", floor " + bench::Format(bench::Percentile(floor, 100)));
}

// ---- 2: receive throughput ---------------------------------------------

double MeasureReceiveRate(WaitingFarEnd& farEnd, Sink& sink, const std::vector<char>& stream) {
    unsigned long before = sink.bytes.load();
    unsigned long target = before + static_cast<unsigned long>(stream.size());
    double start = NowMs();
    farEnd.Write(stream.data(), stream.size());
    double deadline = NowMs() + 30000;
    while (sink.bytes.load() < target && NowMs() < deadline) {
        ::WaitForSingleObject(sink.event, 100);
    }
    if (sink.bytes.load() < target) return -1;
    return stream.size() / ((sink.lastAt - start) / 1000.0);
}

void BenchReceiveThroughput() {
    const std::size_t kStream = 2u << 20;
    const int kRounds = 9;
    std::vector<char> stream(kStream);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 31 + 7);

    PtyPair pair(71, 171);
    PtyPair barePair(76, 176);
    StartPair(pair);
    StartPair(barePair);
    WaitingFarEnd farEnd;
    WaitingFarEnd bareFarEnd;
    OpenFarEnd(farEnd, pair);
    OpenFarEnd(bareFarEnd, barePair);

    const std::string name = pair.NearDevice();
    SerialInfo info = LibraryInfo(name, 0, 0);
    ConnectLibrary(info);
    HANDLE port = OpenBarePort(barePair.NearDevice());
    if (port == INVALID_HANDLE_VALUE) Fail("bare open " + barePair.NearDevice());
    std::vector<double> ours, floor, polled;
    unsigned long oursBlocks = g_librarySink.blocks.load();
    unsigned long floorBlocks = 0;
    {
        Sink bareSink;
        std::unique_ptr<BareReader> reader = StartFloorReader(port, bareSink);
        ::Sleep(300);
        for (int round = 0; round < kRounds; ++round) {
            ours.push_back(MeasureReceiveRate(farEnd, g_librarySink, stream));
            floor.push_back(MeasureReceiveRate(bareFarEnd, bareSink, stream));
        }
        floorBlocks = bareSink.blocks.load();
    }
    oursBlocks = g_librarySink.blocks.load() - oursBlocks;
    {
        Sink pollSink;
        PollingReader reader(port, 1, pollSink);
        ::Sleep(100);
        for (int round = 0; round < 3; ++round) polled.push_back(MeasureReceiveRate(bareFarEnd, pollSink, stream));
    }
    DropLibrary(info);
    ::CloseHandle(port);
    double o = bench::Percentile(ours, 50);
    double f = bench::Percentile(floor, 50);
    bench::Row(RowId("2", "10"), RowName("receive throughput (bytes/s)"), bench::Format(o), bench::Format(f),
               bench::Ratio(o, f),
               Verdict(o > 0 && f > 0 && o >= 0.95 * f, ">=0.95x floor"),
               WithEventsNote("2 MiB written at the far end at once, median of " + std::to_string(kRounds) +
                   " alternating rounds (ours " + bench::Format(bench::Percentile(ours, 0)) + " to " +
                   bench::Format(bench::Percentile(ours, 100)) + ", floor " +
                   bench::Format(bench::Percentile(floor, 0)) + " to " + bench::Format(bench::Percentile(floor, 100)) +
                   "); floor: the loop of " + RowId("1a", "9a") + "; mean block " +
                   bench::Format(double(kStream) * kRounds / (oursBlocks ? oursBlocks : 1), 0) + " B ours, " +
                   bench::Format(double(kStream) * kRounds / (floorBlocks ? floorBlocks : 1), 0) +
                   " B floor; ClearCommError polled every 1 ms instead: " +
                   bench::Format(bench::Percentile(polled, 50))));
}

// ---- 3: send throughput --------------------------------------------------

struct SendResult {
    double perSecond = -1;  // frames/s or bytes/s
    std::size_t frames = 0;
};

// Sends frames for about budgetMs with send(), then waits until the far end
// has them all; the rate runs to the arrival of the last byte.
template <typename SendOne>
SendResult MeasureSend(WaitingFarEnd& farEnd, std::size_t frameBytes, std::size_t maxFrames, double budgetMs,
                       bool bytes, SendOne send) {
    farEnd.ClearReceived();
    SendResult result;
    double start = NowMs();
    std::size_t sent = 0;
    while (sent < maxFrames && NowMs() - start < budgetMs) {
        if (!send()) break;
        ++sent;
    }
    std::size_t total = sent * frameBytes;
    if (!farEnd.WaitForBytes(total, 20000)) return result;
    double end = farEnd.TimeWhenReceived(total);
    result.frames = sent;
    double seconds = (end - start) / 1000.0;
    result.perSecond = (bytes ? static_cast<double>(total) : static_cast<double>(sent)) / seconds;
    return result;
}

// Rates of several rounds; the median is reported, since other work on the
// machine makes single rounds noisy.
struct Rounds {
    std::vector<double> rates;
    std::size_t frames = 0;
    void Add(const SendResult& result) {
        rates.push_back(result.perSecond);
        frames += result.frames;
    }
    double Median() const { return bench::Percentile(rates, 50); }
};

void BenchSendThroughput() {
    const std::size_t kSmall = 16;
    const std::size_t kLarge = 70000;
    const int kRounds = 3;
    const double kRoundMs = 500;
    std::vector<unsigned char> small(kSmall, 'S');
    std::vector<unsigned char> large(kLarge);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i);

    // The library and the floor each on a pair of their own, both open all
    // along, so that their rounds can alternate.
    PtyPair pair(72, 172);
    PtyPair barePair(75, 175);
    StartPair(pair);
    StartPair(barePair);
    WaitingFarEnd farEnd;
    WaitingFarEnd bareFarEnd;
    OpenFarEnd(farEnd, pair);
    OpenFarEnd(bareFarEnd, barePair);

    std::string name = pair.NearDevice();
    SerialInfo info = LibraryInfo(name, 0, 0);
    info.stateProc = nullptr;  // a host that does not listen to "SendData"
    ConnectLibrary(info);
    HANDLE port = OpenBarePort(barePair.NearDevice());
    if (port == INVALID_HANDLE_VALUE) Fail("bare open " + barePair.NearDevice());
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);

    SerialData frame{};
    frame.portName = name.c_str();
    frame.command = 'D';
    frame.length = static_cast<unsigned short>(kSmall);
    frame.data = small.data();
    SerialData longFrame{};
    longFrame.portName = name.c_str();
    longFrame.command = 'L';
    longFrame.longLength = static_cast<unsigned int>(kLarge);
    longFrame.data = large.data();

    Rounds oursSmall, floorSmall, floorSmallClear, oursLarge, floorLarge;
    for (int round = 0; round < kRounds; ++round) {
        oursSmall.Add(MeasureSend(farEnd, kSmall, 200000, kRoundMs, false,
                                  [&] { return g_dll->SendData(frame) == 1; }));
        floorSmall.Add(MeasureSend(bareFarEnd, kSmall, 200000, kRoundMs, false, [&] {
            return BareWrite(port, overlapped, small.data(), static_cast<DWORD>(kSmall));
        }));
        floorSmallClear.Add(MeasureSend(bareFarEnd, kSmall, 200000, kRoundMs, false, [&] {
            bool ok = BareWrite(port, overlapped, small.data(), static_cast<DWORD>(kSmall));
            DWORD errors = 0;
            COMSTAT status{};
            ::ClearCommError(port, &errors, &status);
            return ok;
        }));
        oursLarge.Add(MeasureSend(farEnd, kLarge, 100, kRoundMs, true,
                                  [&] { return g_dll->SendData(longFrame) == 1; }));
        floorLarge.Add(MeasureSend(bareFarEnd, kLarge, 100, kRoundMs, true, [&] {
            return BareWrite(port, overlapped, large.data(), static_cast<DWORD>(kLarge));
        }));
    }
    DropLibrary(info);
    ::CloseHandle(overlapped.hEvent);
    ::CloseHandle(port);

    double o = oursSmall.Median(), f = floorSmall.Median();
    bench::Row("3a", "send 16-byte frames (frames/s)", bench::Format(o), bench::Format(f), bench::Ratio(o, f), "",
               "SendData vs overlapped WriteFile+GetOverlappedResult; median of " + std::to_string(kRounds) +
                   " alternating rounds of 0.5 s (" + std::to_string(oursSmall.frames) + "/" +
                   std::to_string(floorSmall.frames) + " frames), timed to the far end's last byte; floor + "
                   "ClearCommError per frame (as Send does): " + bench::Format(floorSmallClear.Median()));
    o = oursLarge.Median();
    f = floorLarge.Median();
    bench::Row("3b", "send 'L' 70000-byte frames (bytes/s)", bench::Format(o), bench::Format(f), bench::Ratio(o, f), "",
               "as 3a; " + std::to_string(oursLarge.frames) + "/" + std::to_string(floorLarge.frames) + " frames");
}

// The retry setting of rows 4, 5 and 7: reply time-out T and retry count N.
constexpr unsigned short kReplyTimeout = 100;
constexpr unsigned short kRetries = 3;

// ---- 4: idle CPU per open port -------------------------------------------

// Windows of one kind, one per round.
struct IdleWindows {
    std::vector<double> process, server;  // % of a core, the whole process / wineserver
    int tickFallbacks = 0;
    void Add(const bench::CpuWindow& window) {
        process.push_back(window.SelfFinePercent());
        server.push_back(window.ServerFinePercent());
        tickFallbacks += window.TickFallbacks();
    }
};

double Median(const std::vector<double>& values) {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[(sorted.size() - 1) / 2];
}

// Shares of a core per open port: each round's window less the median of the
// windows with no port open (the prefix's own services keep the wineserver
// a little busy all along, in bursts), median over the rounds.
struct IdleShares {
    std::vector<double> process, server, sum;
    IdleShares(const IdleWindows& windows, const IdleWindows& baseline, int ports) {
        double baseProcess = Median(baseline.process), baseServer = Median(baseline.server);
        for (std::size_t i = 0; i < windows.process.size(); ++i) {
            process.push_back((windows.process[i] - baseProcess) / ports);
            server.push_back((windows.server[i] - baseServer) / ports);
            sum.push_back(process.back() + server.back());
        }
    }
};

void BenchIdleCpu() {
    const int kPorts = 20;
    const DWORD kSettleMs = 1000;
    const DWORD kWindowMs = 5000;
    const int kRounds = 3;
    std::vector<std::unique_ptr<PtyPair>> pairs;
    std::vector<std::string> names;
    for (int i = 0; i < kPorts; ++i) {
        pairs.push_back(std::make_unique<PtyPair>(70 + i, 170 + i));
        StartPair(*pairs.back());
        names.push_back(pairs.back()->NearDevice());
    }
    std::string server = bench::RigWineserverPid();
    if (server.empty()) bench::Info("note: the rig's wineserver was not found: its share reads as n/a");

    // The reading must be this process's: 300 ms of spinning should show as
    // about 100 % of a core.
    bench::CpuWindow check(server);
    check.Start();
    for (double until = NowMs() + 300; NowMs() < until;) {
    }
    check.Stop();
    bench::Info("CPU reading check: 300 ms of spinning read as " + bench::Format(check.SelfPercent()) +
                "% of a core (pid " + (bench::SelfUnixPid().empty() ? "?" : bench::SelfUnixPid()) + ")");

    auto measure = [&] {
        ::Sleep(kSettleMs);  // past the first reads and waits, into the steady state
        bench::CpuWindow window(server);
        window.Start();
        ::Sleep(kWindowMs);
        window.Stop();
        return window;
    };
    auto library = [&](unsigned short replyTimeout, unsigned short retries) {
        std::vector<SerialInfo> infos;
        for (const std::string& name : names) {
            infos.push_back(LibraryInfo(name, replyTimeout, retries));
            ConnectLibrary(infos.back());
        }
        bench::CpuWindow window = measure();
        std::vector<std::thread> closers;
        for (const SerialInfo& info : infos) closers.emplace_back([&info] { g_dll->Disconnect(info); });
        for (std::thread& t : closers) t.join();
        for (const SerialInfo& info : infos) g_dll->DeleteSerialInfo(info);
        return window;
    };
    auto bare = [&] {
        std::vector<HANDLE> ports;
        std::vector<std::unique_ptr<Sink>> sinks;
        std::vector<std::unique_ptr<BareReader>> readers;
        for (const std::string& name : names) {
            HANDLE port = OpenBarePort(name);
            if (port == INVALID_HANDLE_VALUE) Fail("bare open " + name);
            ports.push_back(port);
            sinks.push_back(std::make_unique<Sink>());
            readers.push_back(StartFloorReader(port, *sinks.back()));
        }
        bench::CpuWindow window = measure();
        readers.clear();
        for (HANDLE port : ports) ::CloseHandle(port);
        return window;
    };

    IdleWindows baselineWindows, plainWindows, timerWindows, floorWindows;
    int fallbacksSoFar = 0;
    for (int round = 0; round < kRounds; ++round) {
        baselineWindows.Add(measure());
        plainWindows.Add(library(0, 0));
        timerWindows.Add(library(kReplyTimeout, kRetries));
        floorWindows.Add(bare());
        if (baselineWindows.tickFallbacks + plainWindows.tickFallbacks + timerWindows.tickFallbacks +
                floorWindows.tickFallbacks > fallbacksSoFar) {
            bench::Info("idle round " + std::to_string(round + 1) + ": fell back to ticks: no port " +
                        std::to_string(baselineWindows.tickFallbacks) + ", ours " +
                        std::to_string(plainWindows.tickFallbacks) + ", timer " +
                        std::to_string(timerWindows.tickFallbacks) + ", floor " +
                        std::to_string(floorWindows.tickFallbacks) + " (so far)");
            fallbacksSoFar = baselineWindows.tickFallbacks + plainWindows.tickFallbacks +
                             timerWindows.tickFallbacks + floorWindows.tickFallbacks;
        }
        bench::Info("idle round " + std::to_string(round + 1) + ", % of a core, process + wineserver, whole: " +
                    "no port open " + Fixed(baselineWindows.process.back(), 4) + " + " +
                    Fixed(baselineWindows.server.back(), 4) + ", ours " + Fixed(plainWindows.process.back(), 4) +
                    " + " + Fixed(plainWindows.server.back(), 4) + ", with retry timer " +
                    Fixed(timerWindows.process.back(), 4) + " + " + Fixed(timerWindows.server.back(), 4) +
                    ", floor " + Fixed(floorWindows.process.back(), 4) + " + " +
                    Fixed(floorWindows.server.back(), 4));
    }
    IdleShares plain(plainWindows, baselineWindows, kPorts);
    IdleShares timer(timerWindows, baselineWindows, kPorts);
    IdleShares floor(floorWindows, baselineWindows, kPorts);

    // Ratios only against a floor above this share: below it a ratio says
    // nothing.
    const double ratioFloorMin = 0.001;
    int fallbacks = baselineWindows.tickFallbacks + plainWindows.tickFallbacks + timerWindows.tickFallbacks +
                    floorWindows.tickFallbacks;
    char common[640];
    std::snprintf(common, sizeof common,
                  "%d silent ports, median of %d rounds of %.0f s windows, alternating with the floor; net of the "
                  "median window with no port open (%s%% process, %s%% wineserver, whole); CPU time from /proc "
                  "schedstat (ns), "
                  "checked against /proc/<pid>/stat; %d of %d readings fell back to its ticks (10 ms, %.3f%% "
                  "per port); floor rounds %s to %s%% (both)",
                  kPorts, kRounds, kWindowMs / 1000.0, Fixed(Median(baselineWindows.process), 4).c_str(),
                  Fixed(Median(baselineWindows.server), 4).c_str(), fallbacks, kRounds * 4 * 2,
                  100.0 * 10.0 / kWindowMs / kPorts, Fixed(*std::min_element(floor.sum.begin(), floor.sum.end()), 4).c_str(),
                  Fixed(*std::max_element(floor.sum.begin(), floor.sum.end()), 4).c_str());
    auto rows = [&](const char* first, const char* second, const char* third, const char* what,
                    const IdleShares& ours, const std::string& setting) {
        double fp = Median(floor.process), fs = Median(floor.server), fsum = Median(floor.sum);
        double op = Median(ours.process), os = Median(ours.server), osum = Median(ours.sum);
        auto shown = [](double value) { return Fixed(value, 4); };
        std::string floorText = server.empty() ? "n/a" : shown(fsum);
        const std::string name = std::string("idle CPU per open port") + what;
        bench::Row(first, RowName(name + ", process (%)"), shown(op), shown(fp),
                   fp > ratioFloorMin ? bench::Ratio(op, fp) : "n/a", "", setting);
        bench::Row(second, RowName(name + ", wineserver (%)"),
                   server.empty() ? "n/a" : shown(os), server.empty() ? "n/a" : shown(fs),
                   fs > ratioFloorMin ? bench::Ratio(os, fs) : "n/a", "", "");
        // Under the events loop the cost is Wine's 1 ms poll of every pending
        // wait, not the library's: the floor pays it too, and the target is
        // its ratio to that floor.
        std::string verdict = server.empty() ? "n/a"
                              : g_commEvents ? Verdict(osum <= 1.2 * fsum, "<=1.2x floor")
                                             : Verdict(osum <= 0.05, "<=0.05%");
        bench::Row(third, RowName(name + ", both (%)"), server.empty() ? "n/a" : shown(osum), floorText,
                   fsum > ratioFloorMin ? bench::Ratio(osum, fsum) : "n/a", verdict, "");
    };
    rows(RowId("4a", "11a"), RowId("4b", "11b"), RowId("4c", "11c"), "", plain,
         WithEventsNote(std::string(common) + "; reply time-out 0, no retries; floor: the loop of " +
                        RowId("1a", "9a") + " on each port"));
    if (g_commEvents) return;  // the retry timer costs what it costs with pending reads
    rows("4d", "4e", "4f", " + retry timer", timer,
         "reply time-out " + std::to_string(kReplyTimeout) + " ms, " + std::to_string(kRetries) +
             " retries, no frame outstanding; floor as 4a");
}

// ---- 5: re-send lateness ------------------------------------------------

constexpr std::size_t kFrame = 8;

// Due times follow the library's rule: a re-send is due T after the frame
// before it went out, "Retry Over" T after the last re-send. Both ends are
// taken at the far end (arrivals of consecutive frames), so the far end's
// own delay falls out; "from the send" counts every due time from the first
// frame instead, so that the lateness of earlier steps adds up.
struct Lateness {
    std::vector<double> resends;          // frame k's arrival - (frame k-1's arrival + T)
    std::vector<double> retryOver;        // first "Retry Over" - (last re-send's arrival + T)
    std::vector<double> resendsFromSend;  // frame k's arrival - (frame 0's arrival + k x T)
    std::vector<double> firstResends;     // re-send 1 alone: the timer's phase at the send is free
    std::vector<double> retryOverFromSend;
    int incomplete = 0;  // trials with a frame or the "Retry Over" missing, or an extra frame
};

void CollectTrial(const WaitingFarEnd& farEnd, double firstOver, Lateness& out) {
    double arrival[kRetries + 1];
    for (int k = 0; k <= kRetries; ++k) {
        arrival[k] = farEnd.TimeWhenReceived(kFrame * (k + 1));
        if (arrival[k] < 0) {
            ++out.incomplete;
            return;
        }
    }
    if (farEnd.ReceivedCount() != kFrame * (kRetries + 1) || firstOver < 0) ++out.incomplete;
    for (int k = 1; k <= kRetries; ++k) {
        out.resends.push_back(arrival[k] - (arrival[k - 1] + kReplyTimeout));
        out.resendsFromSend.push_back(arrival[k] - (arrival[0] + k * kReplyTimeout));
    }
    out.firstResends.push_back(arrival[1] - (arrival[0] + kReplyTimeout));
    if (firstOver >= 0) {
        out.retryOver.push_back(firstOver - (arrival[kRetries] + kReplyTimeout));
        out.retryOverFromSend.push_back(firstOver - (arrival[0] + (kRetries + 1) * kReplyTimeout));
    }
}

// The re-send floor: a bare thread that, for each due time, waits on its stop
// and wake events until then and writes the frame with an overlapped
// WriteFile. It notes the time where it would report "Retry Over".
class TimedResender {
public:
    explicit TimedResender(HANDLE port)
        : port_(port),
          stop_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          wake_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        overlapped_.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] { Loop(); });
    }
    ~TimedResender() {
        ::SetEvent(stop_);
        thread_.join();
        ::CloseHandle(stop_);
        ::CloseHandle(wake_);
        ::CloseHandle(overlapped_.hEvent);
    }
    void Send() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            BareWrite(port_, overlapped_, frame_, kFrame);
            lastActivity_ = NowMs();
            counter_ = 0;
            awaiting_ = true;
            firstOver_ = -1;
        }
        ::SetEvent(wake_);
    }
    void Answer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            awaiting_ = false;
        }
        ::SetEvent(wake_);
    }
    double FirstOver() {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstOver_;
    }
    // Waits that timed out before the due time (each costs one more wait).
    int EarlyWakes() const { return earlyWakes_.load(); }
    // Lateness on its own clock: the start of each re-send and the "Retry
    // Over" point against their due times.
    std::vector<double> OwnLateness() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ownLateness_;
    }

private:
    void Loop() {
        const HANDLE waits[2] = {stop_, wake_};
        for (;;) {
            DWORD timeout = INFINITE;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (awaiting_) {
                    double left = lastActivity_ + kReplyTimeout - NowMs();
                    timeout = left <= 0 ? 0 : static_cast<DWORD>(std::ceil(left));
                }
            }
            DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeout);
            if (woke == WAIT_OBJECT_0) break;
            if (woke != WAIT_TIMEOUT) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (!awaiting_) continue;
            double now = NowMs();
            if (now < lastActivity_ + kReplyTimeout) {
                earlyWakes_.fetch_add(1);
                continue;
            }
            ownLateness_.push_back(now - (lastActivity_ + kReplyTimeout));
            if (counter_ < kRetries) {
                BareWrite(port_, overlapped_, frame_, kFrame);
                lastActivity_ = NowMs();
            } else {
                firstOver_ = NowMs();
                awaiting_ = false;
            }
            ++counter_;
        }
    }

    HANDLE port_;
    HANDLE stop_;
    HANDLE wake_;
    OVERLAPPED overlapped_{};
    unsigned char frame_[kFrame] = {'R', 'E', 'T', 'R', 'Y', '0', '0', '\r'};
    std::mutex mutex_;
    double lastActivity_ = 0;
    int counter_ = 0;
    bool awaiting_ = false;
    double firstOver_ = -1;
    std::vector<double> ownLateness_;
    std::atomic<int> earlyWakes_{0};
    std::thread thread_;
};

void BenchRetryLateness() {
    const int kTrials = 30;
    PtyPair pair(73, 173);
    PtyPair barePair(78, 178);
    StartPair(pair);
    StartPair(barePair);
    WaitingFarEnd farEnd;
    WaitingFarEnd bareFarEnd;
    OpenFarEnd(farEnd, pair);
    OpenFarEnd(bareFarEnd, barePair);
    std::string name = pair.NearDevice();
    SerialInfo info = LibraryInfo(name, kReplyTimeout, kRetries);
    ConnectLibrary(info);
    HANDLE port = OpenBarePort(barePair.NearDevice());
    if (port == INVALID_HANDLE_VALUE) Fail("bare open " + barePair.NearDevice());

    unsigned char bytes[kFrame] = {'R', 'E', 'T', 'R', 'Y', '0', '0', '\r'};
    SerialData frame{};
    frame.portName = name.c_str();
    frame.command = 'D';
    frame.length = kFrame;
    frame.data = bytes;
    const DWORD kTrialMs = (kRetries + 1) * kReplyTimeout + 80;

    Lateness ours, floor;
    std::vector<double> repeats;  // gaps between the library's later "Retry Over" reports
    int earlyWakes = 0;
    std::vector<double> floorOwn;
    std::srand(4321);
    {
        TimedResender resender(port);
        ::Sleep(200);
        for (int trial = 0; trial < kTrials; ++trial) {
            farEnd.ClearReceived();
            {
                std::lock_guard<std::mutex> lock(g_states.mutex);
                g_states.events.clear();
            }
            g_dll->SendData(frame);
            ::Sleep(kTrialMs);
            farEnd.Write("!", 1);  // the device answers: the timer stops
            ::Sleep(60);
            std::vector<double> overs;
            {
                std::lock_guard<std::mutex> lock(g_states.mutex);
                for (const auto& event : g_states.events) {
                    if (event.first == TEVSERIAL_EVENT_RETRY_OVER) overs.push_back(event.second);
                }
            }
            CollectTrial(farEnd, overs.empty() ? -1 : overs[0], ours);
            for (std::size_t i = 1; i < overs.size(); ++i) repeats.push_back(overs[i] - overs[i - 1]);

            bareFarEnd.ClearReceived();
            resender.Send();
            ::Sleep(kTrialMs);
            resender.Answer();
            ::Sleep(60);
            CollectTrial(bareFarEnd, resender.FirstOver(), floor);
            // Trials start at no fixed phase of anyone's timer.
            ::Sleep(std::rand() % 20);
        }
        earlyWakes = resender.EarlyWakes();
        floorOwn = resender.OwnLateness();
    }
    DropLibrary(info);
    ::CloseHandle(port);

    auto rows = [](const char* p50Id, const char* maxId, const std::string& what, const std::vector<double>& o,
                   const std::vector<double>& f, const std::string& note) {
        double o50 = bench::Percentile(o, 50), f50 = bench::Percentile(f, 50);
        double oMax = bench::Percentile(o, 100), fMax = bench::Percentile(f, 100);
        char difference[96];
        std::snprintf(difference, sizeof difference, "ours - floor: p50 %+.2f ms, max %+.2f ms", o50 - f50, oMax - fMax);
        // Lateness can be slightly negative (the far end saw the frame before last
        // a little late): no ratio for those.
        bench::Row(p50Id, what + " p50 (ms)", Fixed(o50, 2), Fixed(f50, 2),
                   o50 > 0 && f50 > 0 ? bench::Ratio(o50, f50) : "n/a",
                   Verdict(!o.empty() && !f.empty() && o50 - f50 <= 0.5, "<=floor+0.5 ms"),
                   std::string(difference) + "; " + note);
        bench::Row(maxId, what + " max (ms)", Fixed(oMax, 2), Fixed(fMax, 2),
                   oMax > 0 && fMax > 0 ? bench::Ratio(oMax, fMax) : "n/a",
                   Verdict(!o.empty() && !f.empty() && oMax - fMax <= 2.0, "<=floor+2 ms"), "");
    };
    char note[768];
    std::snprintf(note, sizeof note,
                  "T=%u ms, N=%u, silent far end, %d alternating trials (%zu/%zu re-sends, %d/%d trials incomplete); "
                  "due = T after the frame before, both taken at the far end; floor: a bare thread that waits on "
                  "WaitForMultipleObjects(stop, wake) until the due time, then an overlapped WriteFile "
                  "(%d waits ended early; its lateness on its own clock: p50 %s, max %s ms); the first re-send "
                  "alone: p50 %s/%s, max %s/%s ms; counted from the send: p50 %s/%s, max %s/%s ms (ours/floor)",
                  kReplyTimeout, kRetries, kTrials, ours.resends.size(), floor.resends.size(), ours.incomplete,
                  floor.incomplete, earlyWakes, bench::Format(bench::Percentile(floorOwn, 50)).c_str(),
                  bench::Format(bench::Percentile(floorOwn, 100)).c_str(),
                  bench::Format(bench::Percentile(ours.firstResends, 50)).c_str(),
                  bench::Format(bench::Percentile(floor.firstResends, 50)).c_str(),
                  bench::Format(bench::Percentile(ours.firstResends, 100)).c_str(),
                  bench::Format(bench::Percentile(floor.firstResends, 100)).c_str(),
                  bench::Format(bench::Percentile(ours.resendsFromSend, 50)).c_str(),
                  bench::Format(bench::Percentile(floor.resendsFromSend, 50)).c_str(),
                  bench::Format(bench::Percentile(ours.resendsFromSend, 100)).c_str(),
                  bench::Format(bench::Percentile(floor.resendsFromSend, 100)).c_str());
    rows("5a", "5b", "re-send lateness", ours.resends, floor.resends, note);
    std::string overNote = "due T after the last re-send's arrival, ours at the StateProc call; same targets as the "
                           "re-sends; counted from the send: p50 " +
                           bench::Format(bench::Percentile(ours.retryOverFromSend, 50)) + "/" +
                           bench::Format(bench::Percentile(floor.retryOverFromSend, 50)) + ", max " +
                           bench::Format(bench::Percentile(ours.retryOverFromSend, 100)) + "/" +
                           bench::Format(bench::Percentile(floor.retryOverFromSend, 100)) +
                           " ms (ours/floor); ours repeats \"Retry Over\" every " +
                           bench::Format(bench::Percentile(repeats, 50)) +
                           " ms (p50) until the answer";
    rows("5c", "5d", "first \"Retry Over\" lateness", ours.retryOver, floor.retryOver, overNote);
}

// ---- 7: Disconnect and Connect on an open port ---------------------------

void BenchClose() {
    const int kRounds = 8;
    const double kDesignedPausesMs = 400;  // Close's two 200 ms pauses
    PtyPair pair(74, 174);
    PtyPair timerPair(79, 179);
    PtyPair barePair(75, 175);
    StartPair(pair);
    StartPair(timerPair);
    StartPair(barePair);
    const std::string name = pair.NearDevice();
    const std::string timerName = timerPair.NearDevice();
    SerialInfo info = LibraryInfo(name, 0, 0);
    info.stateProc = nullptr;
    SerialInfo timed = LibraryInfo(timerName, kReplyTimeout, kRetries);
    timed.stateProc = nullptr;
    if (g_dll->AddSerialInfo(info) != 1 || g_dll->AddSerialInfo(timed) != 1) Fail("AddSerialInfo");
    std::string bareName = barePair.NearDevice();

    std::vector<double> disconnect, disconnectTimer, reconnect;
    std::vector<double> floorDisconnect, floorCloseOnly, floorReconnect;
    Sink bareSink;
    auto timed_ms = [](auto fn) {
        double start = NowMs();
        fn();
        return NowMs() - start;
    };
    for (int round = 0; round < kRounds; ++round) {
        if (g_dll->Connect(info) != 1) Fail("Connect");
        ::Sleep(100);
        reconnect.push_back(timed_ms([&] {
            if (g_dll->Connect(info) != 1) Fail("Connect on an open port");
        }));
        ::Sleep(100);
        disconnect.push_back(timed_ms([&] {
            if (g_dll->Disconnect(info) != 1) Fail("Disconnect");
        }));

        if (g_dll->Connect(timed) != 1) Fail("Connect with a retry timer");
        ::Sleep(100);
        disconnectTimer.push_back(timed_ms([&] {
            if (g_dll->Disconnect(timed) != 1) Fail("Disconnect with a retry timer");
        }));

        HANDLE port = OpenBarePort(bareName);
        if (port == INVALID_HANDLE_VALUE) Fail("bare open " + bareName);
        auto reader = std::make_unique<PendingReader>(port, bareSink);
        ::Sleep(100);
        floorReconnect.push_back(timed_ms([&] {
            reader.reset();
            BareClose(port);
            port = OpenBarePort(bareName);
            if (port == INVALID_HANDLE_VALUE) Fail("bare reopen " + bareName);
            reader = std::make_unique<PendingReader>(port, bareSink);
        }));
        ::Sleep(100);
        double start = NowMs();
        reader.reset();
        double stopped = NowMs();
        BareClose(port);
        double end = NowMs();
        floorDisconnect.push_back(end - start);
        floorCloseOnly.push_back(end - stopped);
        ::Sleep(50);
    }
    g_dll->DeleteSerialInfo(info);
    g_dll->DeleteSerialInfo(timed);

    auto note = [&](const std::vector<double>& ours) {
        char text[160];
        std::snprintf(text, sizeof text, "ours - 400 ms: p50 %.2f, max %.2f ms",
                      bench::Percentile(ours, 50) - kDesignedPausesMs,
                      bench::Percentile(ours, 100) - kDesignedPausesMs);
        return std::string(text);
    };
    auto row = [&](const char* id, const char* what, const std::vector<double>& ours, const std::vector<double>& floor,
                   const std::string& verdict, const std::string& extra) {
        double o = bench::Percentile(ours, 50), f = bench::Percentile(floor, 50);
        bench::Row(id, what, bench::Format(o), bench::Format(f), bench::Ratio(o, f), verdict, note(ours) + "; " + extra);
    };
    double d50 = bench::Percentile(disconnect, 50), t50 = bench::Percentile(disconnectTimer, 50);
    row("7a", "Disconnect of an open port p50 (ms)", disconnect, floorDisconnect,
        Verdict(d50 <= kDesignedPausesMs + 5, "<=405 ms"),
        std::to_string(kRounds) + " alternating rounds, port open 100 ms, reply time-out 0; floor: stop the "
        "pending-read thread (stop event, CancelIo, join), then SetCommMask 0, PurgeComm, CloseHandle; that close "
        "sequence alone: p50 " + bench::Format(bench::Percentile(floorCloseOnly, 50)) + " ms");
    row("7b", "Disconnect, retry timer set, p50 (ms)", disconnectTimer, floorDisconnect,
        Verdict(t50 <= kDesignedPausesMs + 5, "<=405 ms"),
        "reply time-out 100 ms, 3 retries, no frame outstanding; floor as 7a");
    row("7c", "Connect on an open port p50 (ms)", reconnect, floorReconnect, "",
        "Close with its two 200 ms pauses, then open again; floor: 7a's floor + CreateFile, the same configuration "
        "calls and a new pending-read thread");
}

// ---- 8: closing many open ports together -------------------------------

// DeleteSerialInfo("ALL") on 64 open ports stops and cancels them all, pauses
// once and joins them all. Floor: the bare close sequence of 64 ports, each
// with its pending-read thread, run on 64 threads at once.
void BenchCloseMany() {
    const int kPorts = 64;
    const int kRounds = 3;
    const double kDesignedPausesMs = 400;
    std::vector<std::unique_ptr<PtyPair>> pairs;
    std::vector<std::unique_ptr<PtyPair>> barePairs;
    for (int i = 0; i < kPorts; ++i) {
        pairs.push_back(std::make_unique<PtyPair>(300 + i, 400 + i));
        barePairs.push_back(std::make_unique<PtyPair>(500 + i, 600 + i));
        StartPair(*pairs.back());
        StartPair(*barePairs.back());
    }
    std::vector<double> ours, floor;
    Sink bareSink;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPorts; ++i) {
            SerialInfo info = LibraryInfo(pairs[i]->NearDevice(), kReplyTimeout, kRetries);
            info.stateProc = nullptr;
            if (g_dll->AddSerialInfo(info) != 1 || g_dll->Connect(info) != 1) Fail("Connect " + pairs[i]->NearName());
        }
        ::Sleep(200);
        double start = NowMs();
        if (g_dll->DeleteSerialInfo(tevtest::InfoFor("ALL")) != 1) Fail("DeleteSerialInfo ALL");
        ours.push_back(NowMs() - start);

        std::vector<HANDLE> ports;
        std::vector<std::unique_ptr<PendingReader>> readers;
        for (int i = 0; i < kPorts; ++i) {
            HANDLE port = OpenBarePort(barePairs[i]->NearDevice());
            if (port == INVALID_HANDLE_VALUE) Fail("bare open " + barePairs[i]->NearName());
            ports.push_back(port);
            readers.push_back(std::make_unique<PendingReader>(port, bareSink));
        }
        ::Sleep(200);
        start = NowMs();
        std::vector<std::thread> closers;
        for (int i = 0; i < kPorts; ++i) {
            closers.emplace_back([&, i] {
                readers[i].reset();
                BareClose(ports[i]);
            });
        }
        for (std::thread& closer : closers) closer.join();
        floor.push_back(NowMs() - start);
    }
    double o = bench::Percentile(ours, 50), f = bench::Percentile(floor, 50);
    double perPort = (o - kDesignedPausesMs) / kPorts;
    char note[200];
    std::snprintf(note, sizeof note,
                  "%d rounds of %d ports, each connected with a retry timer; ours - 400 ms: %.1f ms, %.2f ms a port; "
                  "floor: %d bare closes (stop the pending-read thread, SetCommMask 0, PurgeComm, CloseHandle) on "
                  "%d threads at once",
                  kRounds, kPorts, o - kDesignedPausesMs, perPort, kPorts, kPorts);
    bench::Row("8", "DeleteSerialInfo(\"ALL\") of 64 open ports p50 (ms)", bench::Format(o), bench::Format(f),
               bench::Ratio(o, f), Verdict(perPort <= 5, "400 + <=5 ms a port"), note);
}

// ---- 13, 14: receive with the trace on ----------------------------------

// The trace is switched through the exports by name, as a host with a
// button for it would.
struct TraceSwitch {
    decltype(&::SetTrace) set = nullptr;
    decltype(&::GetTraceState) state = nullptr;
    std::string path;

    bool Load(HMODULE module) {
        auto find = [module](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(module, name)); };
        set = reinterpret_cast<decltype(&::SetTrace)>(find("SetTrace"));
        state = reinterpret_cast<decltype(&::GetTraceState)>(find("GetTraceState"));
        char folder[MAX_PATH] = "";
        if (::GetTempPathA(sizeof folder, folder) == 0) return false;
        path = std::string(folder) + "tevserial-bench.trace";
        return set != nullptr && state != nullptr;
    }
    // Everything recorded, every byte shown: the dearest trace a site can ask for.
    void On() {
        TraceSettings settings{};
        settings.size = sizeof settings;
        if (set(path.c_str(), &settings) != 1) Fail("SetTrace " + path + ": " + Text().error);
    }
    void Off() { set(nullptr, nullptr); }
    struct Reading {
        unsigned written = 0, dropped = 0;
        std::string error;
    };
    Reading Text() const {
        TraceState now{};
        now.size = sizeof now;
        state(&now);
        Reading reading;
        reading.written = now.written;
        reading.dropped = now.dropped;
        if (now.error != 0) reading.error = "error " + std::to_string(now.error);
        return reading;
    }
    void Remove() const {
        ::DeleteFileA(path.c_str());
        for (int i = 1; i < 10; ++i) ::DeleteFileA((path + "." + std::to_string(i)).c_str());
    }
};

// Rounds of the library with the trace off, the library with it on, and the
// bare floor alternate on the same lines, so that the machine's load hits
// all three alike.
void BenchTrace() {
    TraceSwitch trace;
    if (!trace.Load(g_dll.Module())) Fail("SetTrace or GetTraceState not exported, or no temp folder");
    PtyPair pair(70, 170);
    PtyPair barePair(77, 177);
    StartPair(pair);
    StartPair(barePair);
    WaitingFarEnd farEnd;
    WaitingFarEnd bareFarEnd;
    OpenFarEnd(farEnd, pair);
    OpenFarEnd(bareFarEnd, barePair);
    const std::string name = pair.NearDevice();
    SerialInfo info = LibraryInfo(name, 0, 0);
    ConnectLibrary(info);
    HANDLE port = OpenBarePort(barePair.NearDevice());
    if (port == INVALID_HANDLE_VALUE) Fail("bare open " + barePair.NearDevice());

    const int kLatencyRounds = 6, kPerRound = 50, kRateRounds = 9;
    const std::size_t kStream = 2u << 20;
    std::vector<char> stream(kStream);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 31 + 7);
    std::srand(12345);
    std::vector<double> latOff, latOn, latBare, rateOff, rateOn, rateBare;
    unsigned long written = 0, dropped = 0, blocksOn = 0, blocksOff = 0;
    auto tracedRound = [&](auto measure) {
        trace.On();
        ::Sleep(50);  // the file made and its first records written
        measure();
        const TraceSwitch::Reading reading = trace.Text();
        written += reading.written;
        dropped += reading.dropped;
        if (!reading.error.empty()) Fail("the trace stopped: " + reading.error);
        trace.Off();
    };
    {
        Sink bareSink;
        std::unique_ptr<BareReader> reader = StartFloorReader(port, bareSink);
        ::Sleep(300);
        for (int round = 0; round < kLatencyRounds; ++round) {
            MeasureLatency(farEnd, g_librarySink, kPerRound, latOff);
            tracedRound([&] { MeasureLatency(farEnd, g_librarySink, kPerRound, latOn); });
            MeasureLatency(bareFarEnd, bareSink, kPerRound, latBare);
        }
        for (int round = 0; round < kRateRounds; ++round) {
            unsigned long before = g_librarySink.blocks.load();
            rateOff.push_back(MeasureReceiveRate(farEnd, g_librarySink, stream));
            blocksOff += g_librarySink.blocks.load() - before;
            tracedRound([&] {
                before = g_librarySink.blocks.load();
                rateOn.push_back(MeasureReceiveRate(farEnd, g_librarySink, stream));
                blocksOn += g_librarySink.blocks.load() - before;
            });
            rateBare.push_back(MeasureReceiveRate(bareFarEnd, bareSink, stream));
        }
        reader->Stop();
        if (reader->Failure() != 0) Fail("bare reader failed: " + std::to_string(reader->Failure()));
    }
    DropLibrary(info);
    ::CloseHandle(port);
    trace.Remove();

    const double off50 = bench::Percentile(latOff, 50), on50 = bench::Percentile(latOn, 50);
    const double bare50 = bench::Percentile(latBare, 50);
    const double off99 = bench::Percentile(latOff, 99), on99 = bench::Percentile(latOn, 99);
    const bool complete = latOn.size() == static_cast<std::size_t>(kLatencyRounds * kPerRound) &&
                          latOff.size() == latOn.size();
    const std::string how = "trace on with everything recorded and every byte shown, switched on and off by "
                            "SetTrace between alternating rounds of trace off, trace on and the floor; ";
    bench::Row("16a", "trace on: receive latency p50 (ms)", bench::Format(on50), bench::Format(bare50),
               bench::Ratio(on50, bare50),
               Verdict(complete && on50 >= 0 && off50 > 0 && on50 <= 1.5 * off50, "<=1.5x trace off"),
               how + "trace off: p50 " + bench::Format(off50) + " (on/off " + bench::Ratio(on50, off50) +
                   "); 1-byte writes 4-20 ms apart, " + std::to_string(kLatencyRounds) + " rounds of " +
                   std::to_string(kPerRound) + " each; floor: the loop of 1a");
    const double bare99 = bench::Percentile(latBare, 99);
    bench::Row("16b", "trace on: receive latency p99 (ms)", bench::Format(on99), bench::Format(bare99),
               bench::Ratio(on99, bare99), "",
               "trace off: p99 " + bench::Format(off99) + " (on/off " + bench::Ratio(on99, off99) + "); samples " +
                   std::to_string(latOn.size()) + "/" + std::to_string(latOff.size()) + "/" +
                   std::to_string(latBare.size()) + " (on/off/floor)");
    const double rOff = bench::Percentile(rateOff, 50), rOn = bench::Percentile(rateOn, 50);
    const double rBare = bench::Percentile(rateBare, 50);
    bench::Row("17", "trace on: receive throughput (bytes/s)", bench::Format(rOn), bench::Format(rBare),
               bench::Ratio(rOn, rBare), Verdict(rOn > 0 && rOff > 0 && rOn >= 0.8 * rOff, ">=0.8x trace off"),
               "trace off: " + bench::Format(rOff) + " (on/off " + bench::Ratio(rOn, rOff) +
                   "); 2 MiB at once, median of " +
                   std::to_string(kRateRounds) + " rounds each (on " + bench::Format(bench::Percentile(rateOn, 0)) +
                   " to " + bench::Format(bench::Percentile(rateOn, 100)) + "); mean block " +
                   bench::Format(double(kStream) * kRateRounds / (blocksOn ? blocksOn : 1), 0) + " B on, " +
                   bench::Format(double(kStream) * kRateRounds / (blocksOff ? blocksOff : 1), 0) +
                   " B off; records written " +
                   std::to_string(written) + ", dropped " + std::to_string(dropped) +
                   " over the traced rounds; floor: the loop of 1a");
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = argc > 1 ? argv[1] : "";
    g_commEvents = argc > 2 && std::string(argv[2]) == "events";
    if (g_commEvents && (tevrig::Env("TEVSERIAL_RECEIVE") != "events" || tevrig::Env("TEV_PTY_UART").empty())) {
        Fail("an events run needs TEVSERIAL_RECEIVE=events and the preload object (TEV_PTY_UART)");
    }
    if (g_commEvents && which != "latency" && which != "rx" && which != "idle") {
        std::fprintf(stderr, "usage: bench_serial latency|rx|idle events\n");
        return 2;
    }
    if (which == "idle" && bench::SelfUnixPid().empty()) {
        bench::Info("note: TEV_UNIX_PID not given: process CPU from GetProcessTimes");
    }
    if (!g_dll.Load()) Fail("cannot load TEVSERIAL.dll or one of its exports");
    if (which == "latency") {
        BenchLatency();
    } else if (which == "rx") {
        BenchReceiveThroughput();
    } else if (which == "tx") {
        BenchSendThroughput();
    } else if (which == "idle") {
        BenchIdleCpu();
    } else if (which == "retry") {
        BenchRetryLateness();
    } else if (which == "close") {
        BenchClose();
    } else if (which == "closeall") {
        BenchCloseMany();
    } else if (which == "trace") {
        BenchTrace();
    } else {
        std::fprintf(stderr, "usage: bench_serial latency|rx|tx|idle|retry|close|closeall|trace\n");
        return 2;
    }
    g_dll.Unload();
    return 0;
}

// Serial benchmarks of TEVSERIAL.dll in the Wine pty rig, each beside a bare
// Win32 floor that does the same work on the same kind of port without the
// library. One row group per run: bench_serial <latency|rx|tx|idle|retry|connect>.
// Prints "ROW\t..." lines for bench/run.sh and a few indented detail lines.
//
// COM numbers: near ends 70..89, far ends 170..189.
#include "bench_common.h"
#include "dll_under_test.h"
#include "rig/serial_rig.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::FarEnd;
using tevrig::NowMs;
using tevrig::PtyPair;

constexpr unsigned char kBaudCode9600 = 7;
// The receive worker's look at the queue once Wine's waits prove useless.
constexpr DWORD kLibraryQueuePollMs = 8;

tevtest::DllUnderTest g_dll;

// What a host's RecvProc (or a bare reader) saw: bytes so farEnd and the time of
// the last block. lastAt is written before bytes, so a reader that sees the
// count grow also sees the time.
struct Sink {
    std::atomic<unsigned long> bytes{0};
    std::atomic<unsigned long> blocks{0};
    double lastAt = 0;
    HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);

    void Add(unsigned long count) {
        lastAt = NowMs();
        blocks.fetch_add(1);
        bytes.fetch_add(count);
        ::SetEvent(event);
    }
    // Waits until more than `before` bytes have come; false on time-out.
    bool WaitBeyond(unsigned long before, DWORD timeoutMs) {
        double deadline = NowMs() + timeoutMs;
        while (bytes.load() <= before) {
            double left = deadline - NowMs();
            if (left <= 0) return false;
            ::WaitForSingleObject(event, static_cast<DWORD>(left) + 1);
        }
        return true;
    }
};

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

void OpenFarEnd(FarEnd& farEnd, const PtyPair& pair) {
    if (!farEnd.Open(pair.FarDevice())) Fail("far end " + pair.FarName() + ": " + std::to_string(farEnd.LastError()));
}

// A port opened and configured the way the library does it (overlapped,
// EV_RXCHAR, 8193-byte queues, purge, read time-outs MAXDWORD/0/0, 9600 8N1),
// but without the library.
HANDLE OpenBarePort(const std::string& device) {
    HANDLE port = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return port;
    ::SetCommMask(port, EV_RXCHAR);
    ::SetupComm(port, 8193, 8193);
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

// The floor of the receive rows: a thread that polls ClearCommError's cbInQue
// every pollMs while the queue is empty and reads exactly what is queued with
// one overlapped ReadFile (WaitCommEvent cannot block on a pty under Wine).
class BareReader {
public:
    // pump: one PeekMessageA per pass, as the library's worker does.
    BareReader(HANDLE port, DWORD pollMs, Sink& sink, bool pump = false)
        : port_(port), pollMs_(pollMs), pump_(pump), sink_(sink) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~BareReader() {
        stop_.store(true);
        thread_.join();
    }

private:
    void Loop() {
        ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        OVERLAPPED overlapped{};
        overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::vector<unsigned char> buffer(8193);
        while (!stop_.load()) {
            MSG message;
            if (pump_ && ::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&message);
            DWORD errors = 0;
            COMSTAT status{};
            if (!::ClearCommError(port_, &errors, &status) || status.cbInQue == 0) {
                ::Sleep(pollMs_);
                continue;
            }
            DWORD want = status.cbInQue < 8193 ? status.cbInQue : 8193;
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
    bool pump_;
    Sink& sink_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Settings of a port driven through the library at 9600 bits per second.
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

// ---- 1: receive latency -------------------------------------------------

std::vector<double> MeasureLatency(FarEnd& farEnd, Sink& sink, int samples) {
    std::vector<double> latencies;
    std::srand(12345);
    for (int i = 0; i < samples; ++i) {
        unsigned long before = sink.bytes.load();
        double sentAt = NowMs();
        farEnd.Write("x", 1);
        if (!sink.WaitBeyond(before, 1000)) continue;  // counted as missing
        latencies.push_back(sink.lastAt - sentAt);
        // Irregular gaps keep the writes from locking onto a poll period.
        ::Sleep(4 + std::rand() % 17);
    }
    return latencies;
}

void BenchLatency() {
    const int kSamples = 250;
    PtyPair pair(70, 170);
    StartPair(pair);
    FarEnd farEnd;
    OpenFarEnd(farEnd, pair);

    std::string name = pair.NearDevice();
    SerialInfo info = LibraryInfo(name, 0, 0);
    ConnectLibrary(info);
    ::Sleep(300);
    std::vector<double> ours = MeasureLatency(farEnd, g_librarySink, kSamples);
    DropLibrary(info);

    Sink bareSink;
    HANDLE port = OpenBarePort(name);
    if (port == INVALID_HANDLE_VALUE) Fail("bare open " + name);
    std::vector<double> floor;
    {
        BareReader reader(port, 1, bareSink);
        ::Sleep(100);
        floor = MeasureLatency(farEnd, bareSink, kSamples);
    }
    // The same loop at the library's own interval: what is left is the
    // library's own cost.
    Sink slowSink;
    std::vector<double> slow;
    {
        BareReader reader(port, kLibraryQueuePollMs, slowSink);
        ::Sleep(100);
        slow = MeasureLatency(farEnd, slowSink, kSamples / 2);
    }
    ::CloseHandle(port);
    bench::Info("bare loop polling every 8 ms like the library: p50 " + bench::Format(bench::Percentile(slow, 50)) +
                " ms, p99 " + bench::Format(bench::Percentile(slow, 99)) + " ms (" + std::to_string(slow.size()) +
                " samples)");

    std::string counts = "samples " + std::to_string(ours.size()) + "/" + std::to_string(floor.size()) +
                         " of " + std::to_string(kSamples) + "; 1-byte writes at the far end, 4-20 ms apart";
    for (double p : {50.0, 99.0}) {
        double o = bench::Percentile(ours, p);
        double f = bench::Percentile(floor, p);
        std::string verdict = p == 99.0 ? (o >= 0 && o < 15.0 && ours.size() == kSamples ? "PASS (<15 ms)" : "MISS (<15 ms)") : "";
        bench::Row(p == 50.0 ? "1a" : "1b", std::string("receive latency p") + (p == 50.0 ? "50" : "99") + " (ms)",
                   bench::Format(o), bench::Format(f), bench::Ratio(o, f), verdict,
                   p == 50.0 ? "floor: ClearCommError cbInQue polled every 1 ms + overlapped ReadFile (WaitCommEvent ends "
                                          "at once on a pty); the library polls every 8 ms there; same loop at 8 ms: p50 " +
                                          bench::Format(bench::Percentile(slow, 50)) + ", p99 " +
                                          bench::Format(bench::Percentile(slow, 99))
                              : counts);
    }
    bench::Info("latency max ours " + bench::Format(bench::Percentile(ours, 100)) + " ms, floor " +
                bench::Format(bench::Percentile(floor, 100)) + " ms");
}

// ---- 2: receive throughput ---------------------------------------------

double MeasureReceiveRate(FarEnd& farEnd, Sink& sink, const std::vector<char>& stream) {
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
    const int kRounds = 3;
    std::vector<char> stream(kStream);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 31 + 7);

    // The library and the floor each on a pair of their own, both running all
    // along, so that their rounds can alternate.
    PtyPair pair(71, 171);
    PtyPair barePair(76, 176);
    StartPair(pair);
    StartPair(barePair);
    FarEnd farEnd;
    FarEnd bareFarEnd;
    OpenFarEnd(farEnd, pair);
    OpenFarEnd(bareFarEnd, barePair);

    SerialInfo info = LibraryInfo(pair.NearDevice(), 0, 0);
    ConnectLibrary(info);
    HANDLE port = OpenBarePort(barePair.NearDevice());
    if (port == INVALID_HANDLE_VALUE) Fail("bare open " + barePair.NearDevice());
    std::vector<double> ours, floor;
    unsigned long oursBlocks = g_librarySink.blocks.load();
    unsigned long floorBlocks = 0;
    {
        Sink bareSink;
        BareReader reader(port, 1, bareSink);
        ::Sleep(300);
        for (int round = 0; round < kRounds; ++round) {
            ours.push_back(MeasureReceiveRate(farEnd, g_librarySink, stream));
            floor.push_back(MeasureReceiveRate(bareFarEnd, bareSink, stream));
        }
        floorBlocks = bareSink.blocks.load();
    }
    std::vector<double> pumping;
    {
        Sink pumpSink;
        BareReader reader(port, 1, pumpSink, true);
        ::Sleep(100);
        for (int round = 0; round < kRounds; ++round) pumping.push_back(MeasureReceiveRate(bareFarEnd, pumpSink, stream));
    }
    oursBlocks = g_librarySink.blocks.load() - oursBlocks;
    DropLibrary(info);
    ::CloseHandle(port);
    double o = bench::Percentile(ours, 50);
    double f = bench::Percentile(floor, 50);
    bench::Row("2", "receive throughput (bytes/s)", bench::Format(o), bench::Format(f), bench::Ratio(o, f), "",
               "2 MiB written at the far end at once, median of 3 alternating rounds; floor: the bare reader of 1; "
               "mean block " + bench::Format(double(kStream) * kRounds / (oursBlocks ? oursBlocks : 1), 0) + " B ours, " +
               bench::Format(double(kStream) * kRounds / (floorBlocks ? floorBlocks : 1), 0) + " B floor; "
               "floor + PeekMessageA per pass: " + bench::Format(bench::Percentile(pumping, 50)));
}

// ---- 3: send throughput --------------------------------------------------

struct SendResult {
    double perSecond = -1;  // frames/s or bytes/s
    std::size_t frames = 0;
};

// Sends frames for about budgetMs with send(), then waits until the far end
// has them all; the rate runs to the arrival of the last byte.
template <typename SendOne>
SendResult MeasureSend(FarEnd& farEnd, std::size_t frameBytes, std::size_t maxFrames, double budgetMs,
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

bool BareWrite(HANDLE port, OVERLAPPED& overlapped, const void* data, DWORD length) {
    DWORD written = 0;
    if (!::WriteFile(port, data, length, &written, &overlapped)) {
        if (::GetLastError() != ERROR_IO_PENDING) return false;
        if (!::GetOverlappedResult(port, &overlapped, &written, TRUE)) return false;
    }
    return written == length;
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
    FarEnd farEnd;
    FarEnd bareFarEnd;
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

// ---- 4: idle CPU per open port -------------------------------------------

void BenchIdleCpu() {
    const int kPorts = 8;
    const DWORD kWindowMs = 4000;
    std::vector<std::unique_ptr<PtyPair>> pairs;
    std::vector<std::string> names;
    for (int i = 0; i < kPorts; ++i) {
        pairs.push_back(std::make_unique<PtyPair>(80 + i, 180 + i));
        StartPair(*pairs.back());
        names.push_back(pairs.back()->NearDevice());
    }
    std::string server = bench::RigWineserverPid();

    // The reading must be this process's: 300 ms of spinning should show as
    // about 100 % of a core.
    bench::CpuWindow check(server);
    check.Start();
    for (double until = NowMs() + 300; NowMs() < until;) {
    }
    check.Stop();
    bench::Info("CPU reading check: 300 ms of spinning read as " + bench::Format(check.SelfPercent()) +
                "% of a core (pid " + (bench::SelfUnixPid().empty() ? "?" : bench::SelfUnixPid()) + ")");

    // The process with the DLL loaded and nothing open.
    bench::CpuWindow baseline(server);
    baseline.Start();
    ::Sleep(2000);
    baseline.Stop();

    std::vector<SerialInfo> infos;
    for (const std::string& name : names) {
        infos.push_back(LibraryInfo(name, 0, 0));
        ConnectLibrary(infos.back());
    }
    ::Sleep(1000);  // past the first waits, into the steady state
    bench::CpuWindow ours(server);
    ours.Start();
    ::Sleep(kWindowMs);
    ours.Stop();
    {
        std::vector<std::thread> closers;
        for (const SerialInfo& info : infos) closers.emplace_back([&info] { g_dll->Disconnect(info); });
        for (std::thread& t : closers) t.join();
        for (const SerialInfo& info : infos) g_dll->DeleteSerialInfo(info);
    }

    // The floor: one thread per port polling ClearCommError at the library's
    // interval; measured again with one PeekMessageA per pass, as the
    // library's workers pump their message queue.
    auto measureBarePollers = [&](bool pumpMessages) {
        std::atomic<bool> stop{false};
        std::vector<HANDLE> ports;
        std::vector<std::thread> pollers;
        for (const std::string& name : names) {
            HANDLE port = OpenBarePort(name);
            if (port == INVALID_HANDLE_VALUE) Fail("bare open " + name);
            ports.push_back(port);
            pollers.emplace_back([port, pumpMessages, &stop] {
                while (!stop.load()) {
                    MSG message;
                    if (pumpMessages && ::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                        ::DispatchMessageA(&message);
                    }
                    DWORD errors = 0;
                    COMSTAT status{};
                    ::ClearCommError(port, &errors, &status);
                    ::Sleep(kLibraryQueuePollMs);
                }
            });
        }
        ::Sleep(1000);
        bench::CpuWindow window(server);
        window.Start();
        ::Sleep(kWindowMs);
        window.Stop();
        stop.store(true);
        for (std::thread& t : pollers) t.join();
        for (HANDLE port : ports) ::CloseHandle(port);
        return window;
    };
    bench::CpuWindow floor = measureBarePollers(false);
    bench::CpuWindow pumping = measureBarePollers(true);
    bench::Info("bare loop with PeekMessageA per pass: process " + bench::Format(pumping.SelfPercent() / kPorts) +
                "% per port, wineserver " + bench::Format(pumping.ServerPercent() / kPorts) + "% per port");

    double oursPerPort = ours.SelfPercent() / kPorts;
    double floorPerPort = floor.SelfPercent() / kPorts;
    std::string verdict = oursPerPort >= 0 && oursPerPort <= 2.0 ? "PASS (<=2%)" : "MISS (<=2%)";
    char note[768];
    std::snprintf(note, sizeof note,
                  "%d silent ports, %.0f s window, process CPU (/proc, 10 ms ticks) / ports; floor: a thread per port "
                  "polling ClearCommError every %lu ms; process with no port open %.2f%%; "
                  "wineserver CPU per port, not counted in the row: %s%% ours, %s%% floor; "
                  "floor + PeekMessageA per pass: %s%% (+ %s%% wineserver)",
                  kPorts, kWindowMs / 1000.0, static_cast<unsigned long>(kLibraryQueuePollMs),
                  baseline.SelfPercent(),
                  bench::Format(ours.ServerPercent() / kPorts).c_str(),
                  bench::Format(floor.ServerPercent() / kPorts).c_str(),
                  bench::Format(pumping.SelfPercent() / kPorts).c_str(),
                  bench::Format(pumping.ServerPercent() / kPorts).c_str());
    bench::Info("idle CPU, whole process, % of a core: ours " + bench::Format(ours.SelfPercent()) + " (/proc), " +
                bench::Format(ours.TimesPercent()) + " (GetProcessTimes); floor " +
                bench::Format(floor.SelfPercent()) + ", " + bench::Format(floor.TimesPercent()) +
                "; wineserver " + bench::Format(ours.ServerPercent()) + " vs " +
                bench::Format(floor.ServerPercent()) + " (pid " + (server.empty() ? "?" : server) + ")");
    // A reading of no tick at all is shown as below the resolution.
    auto shown = [&](const bench::CpuWindow& window, double perPort) {
        return perPort > 0 ? bench::Format(perPort)
                           : "<" + bench::Format(window.SelfResolutionPercent() / kPorts, 3);
    };
    bench::Row("4", "idle CPU per open port (% of a core)", shown(ours, oursPerPort), shown(floor, floorPerPort),
               floorPerPort > 0 ? bench::Ratio(oursPerPort, floorPerPort) : "n/a", verdict, note);
}

// ---- 5: re-send lateness ------------------------------------------------

struct Lateness {
    std::vector<double> resends;     // against send + k x T
    std::vector<double> steps;       // against the event before + T
    std::vector<double> retryOver;   // first "Retry Over" against send + (N + 1) x T
    std::vector<double> repeats;     // gaps between later "Retry Over" reports
};

constexpr unsigned short kReplyTimeout = 100;
constexpr unsigned short kRetries = 3;
constexpr std::size_t kFrame = 8;

// Re-sends seen at the far end: frame k+1 (k = 1..N) arrives after k re-sends.
void CollectResends(const FarEnd& farEnd, double sentAt, Lateness& out) {
    double previous = sentAt;
    for (int k = 1; k <= kRetries; ++k) {
        double at = farEnd.TimeWhenReceived(kFrame * (k + 1));
        if (at < 0) {
            out.resends.push_back(1e9);  // missing: shows as a huge lateness
            continue;
        }
        out.resends.push_back(at - (sentAt + k * kReplyTimeout));
        out.steps.push_back(at - (previous + kReplyTimeout));
        previous = at;
    }
}

Lateness MeasureLibraryRetries(FarEnd& farEnd, const std::string& name, int trials) {
    Lateness out;
    unsigned char bytes[kFrame] = {'R', 'E', 'T', 'R', 'Y', '0', '0', '\r'};
    SerialData frame{};
    frame.portName = name.c_str();
    frame.command = 'D';
    frame.length = kFrame;
    frame.data = bytes;
    for (int trial = 0; trial < trials; ++trial) {
        farEnd.ClearReceived();
        {
            std::lock_guard<std::mutex> lock(g_states.mutex);
            g_states.events.clear();
        }
        g_dll->SendData(frame);
        double sentAt = NowMs();  // the library stamps the send just before returning
        ::Sleep((kRetries + 1) * kReplyTimeout + 80);
        farEnd.Write("!", 1);  // the device answers: the timer stops
        ::Sleep(60);
        CollectResends(farEnd, sentAt, out);
        std::vector<double> overs;
        {
            std::lock_guard<std::mutex> lock(g_states.mutex);
            for (const auto& event : g_states.events) {
                if (event.first == TEVSERIAL_EVENT_RETRY_OVER) overs.push_back(event.second);
            }
        }
        if (overs.empty()) {
            out.retryOver.push_back(1e9);
        } else {
            out.retryOver.push_back(overs[0] - (sentAt + (kRetries + 1) * kReplyTimeout));
            for (std::size_t i = 1; i < overs.size(); ++i) out.repeats.push_back(overs[i] - overs[i - 1]);
        }
    }
    return out;
}

// The floor: a bare retry loop, Sleep(10) per pass, re-sending with an
// overlapped WriteFile and noting the time where it would report "Retry Over".
Lateness MeasureBareRetries(FarEnd& farEnd, HANDLE port, int trials) {
    Lateness out;
    unsigned char bytes[kFrame] = {'R', 'E', 'T', 'R', 'Y', '0', '0', '\r'};
    std::atomic<bool> stop{false};
    std::atomic<int> awaiting{0};
    std::atomic<int> counter{0};
    std::mutex mutex;
    double lastActivity = 0;
    std::vector<double> overs;
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);

    std::thread loop([&] {
        while (!stop.load()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (awaiting.load() && NowMs() - lastActivity >= kReplyTimeout) {
                    if (counter.load() < kRetries) {
                        BareWrite(port, overlapped, bytes, kFrame);
                        lastActivity = NowMs();
                    } else {
                        overs.push_back(NowMs());
                    }
                    counter.fetch_add(1);
                }
            }
            ::Sleep(10);
        }
    });
    for (int trial = 0; trial < trials; ++trial) {
        farEnd.ClearReceived();
        double sentAt;
        {
            std::lock_guard<std::mutex> lock(mutex);
            overs.clear();
            BareWrite(port, overlapped, bytes, kFrame);
            sentAt = lastActivity = NowMs();
            counter.store(0);
            awaiting.store(1);
        }
        ::Sleep((kRetries + 1) * kReplyTimeout + 80);
        awaiting.store(0);
        ::Sleep(60);
        CollectResends(farEnd, sentAt, out);
        std::lock_guard<std::mutex> lock(mutex);
        if (overs.empty()) {
            out.retryOver.push_back(1e9);
        } else {
            out.retryOver.push_back(overs[0] - (sentAt + (kRetries + 1) * kReplyTimeout));
            for (std::size_t i = 1; i < overs.size(); ++i) out.repeats.push_back(overs[i] - overs[i - 1]);
        }
    }
    stop.store(true);
    loop.join();
    ::CloseHandle(overlapped.hEvent);
    return out;
}

void BenchRetryLateness() {
    const int kTrials = 14;
    PtyPair pair(73, 173);
    StartPair(pair);
    FarEnd farEnd;
    OpenFarEnd(farEnd, pair);
    std::string name = pair.NearDevice();
    SerialInfo info = LibraryInfo(name, kReplyTimeout, kRetries);
    ConnectLibrary(info);
    ::Sleep(200);
    Lateness ours = MeasureLibraryRetries(farEnd, name, kTrials);
    DropLibrary(info);

    HANDLE port = OpenBarePort(name);
    if (port == INVALID_HANDLE_VALUE) Fail("bare open " + name);
    Lateness floor = MeasureBareRetries(farEnd, port, kTrials);
    ::CloseHandle(port);

    auto row = [](const char* id, const char* what, const std::vector<double>& o, const std::vector<double>& f,
                  const std::string& note) {
        for (double p : {50.0, 99.0}) {
            double a = bench::Percentile(o, p);
            double b = bench::Percentile(f, p);
            bench::Row(std::string(id) + (p == 50.0 ? "a" : "b"),
                       std::string(what) + (p == 50.0 ? " p50 (ms)" : " p99 (ms)"), bench::Format(a),
                       bench::Format(b), bench::Ratio(a, b), "", p == 50.0 ? note : "");
        }
    };
    char note[256];
    std::snprintf(note, sizeof note,
                  "T=%u ms, N=%u, %d trials, silent far end; due = send + k x T; floor: bare Sleep(10) loop + WriteFile",
                  kReplyTimeout, kRetries, kTrials);
    row("5", "re-send lateness", ours.resends, floor.resends, note);
    row("5r", "first \"Retry Over\" lateness", ours.retryOver, floor.retryOver,
        "due = send + (N+1) x T; ours at the StateProc call");
    bench::Info("re-send lateness against the previous event + T: p50 ours " +
                bench::Format(bench::Percentile(ours.steps, 50)) + " floor " +
                bench::Format(bench::Percentile(floor.steps, 50)) + ", p99 ours " +
                bench::Format(bench::Percentile(ours.steps, 99)) + " floor " +
                bench::Format(bench::Percentile(floor.steps, 99)) + " ms");
    bench::Info("\"Retry Over\" repeat gap: p50 ours " + bench::Format(bench::Percentile(ours.repeats, 50)) +
                " floor " + bench::Format(bench::Percentile(floor.repeats, 50)) + " ms");
}

// ---- 7: Connect on an open port -----------------------------------------

void BenchConnect() {
    const int kRounds = 5;
    PtyPair pair(74, 174);
    StartPair(pair);
    std::string name = pair.NearDevice();
    SerialInfo info = LibraryInfo(name, 0, 0);
    info.stateProc = nullptr;
    ConnectLibrary(info);
    ::Sleep(100);
    std::vector<double> ours;
    for (int i = 0; i < kRounds; ++i) {
        double start = NowMs();
        if (g_dll->Connect(info) != 1) Fail("Connect again");
        ours.push_back(NowMs() - start);
        ::Sleep(50);
    }
    DropLibrary(info);

    std::vector<double> floor;
    HANDLE port = OpenBarePort(name);
    for (int i = 0; i < kRounds * 4; ++i) {
        double start = NowMs();
        ::CloseHandle(port);
        port = OpenBarePort(name);
        if (port == INVALID_HANDLE_VALUE) Fail("bare reopen " + name);
        floor.push_back(NowMs() - start);
    }
    ::CloseHandle(port);
    double o = bench::Percentile(ours, 50);
    double f = bench::Percentile(floor, 50);
    bench::Row("7", "Connect on an open port p50 (ms)", bench::Format(o), bench::Format(f), bench::Ratio(o, f), "",
               "floor: CloseHandle + CreateFile + configure; ours includes 2 x 200 ms pauses (by design): "
               "ours - 400 = " + bench::Format(o - 400) + " ms; max " + bench::Format(bench::Percentile(ours, 100)));
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = argc > 1 ? argv[1] : "";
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
    } else if (which == "connect") {
        BenchConnect();
    } else {
        std::fprintf(stderr, "usage: bench_serial latency|rx|tx|idle|retry|connect\n");
        return 2;
    }
    g_dll.Unload();
    return 0;
}

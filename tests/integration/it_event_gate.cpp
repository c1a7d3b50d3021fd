// How state events reach the host while others are in progress, and what
// the receive worker still notices while it is away from its wait: nested
// events, answers that arrive while the worker runs host code, "Retry Over"
// raised faster than a slow host takes it, and modem-line changes under
// every receive loop and flow control. Through the built DLL on rig pty
// pairs, with the preload object that gives the ptys modem lines.
// COM numbers of this executable: 370..379 (far ends 470..479).
#include "dll_suite.h"
#include "line_record.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;

class EventGate : public tevtest::DllSuite {};

const StateEvent* EventOf(const SerialData& record) { return static_cast<const StateEvent*>(record.data); }

SerialData Frame(const char* name, const std::string& bytes) {
    SerialData record{};
    record.portName = name;
    record.command = 'L';
    record.longLength = static_cast<unsigned int>(bytes.size());
    record.data = const_cast<char*>(bytes.data());
    return record;
}

// Runs fn on a thread of its own; true when it returned within timeoutMs.
// When it has not, unstick() lets the library go on (the host stops being
// slow) and the call is awaited, so that clean-up can run; a call stuck even
// then ends the process.
bool ReturnedWithin(DWORD timeoutMs, const std::function<void()>& fn, const std::function<void()>& unstick) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (tevrig::CallWithin(timeoutMs, [fn, done] {
            fn();
            done->store(true);
        })) {
        return true;
    }
    unstick();
    if (!tevrig::WaitFor([&] { return done->load(); }, 20000)) {
        tevrig::AbandonProcess("a call stuck behind state events did not return once the host sped up");
    }
    return false;
}

std::size_t CountSince(const std::vector<CallbackRecorder::State>& states, std::uint16_t code, double fromMs,
                       double toMs) {
    std::size_t count = 0;
    for (const auto& state : states) {
        if (state.code == code && state.atMs > fromMs && state.atMs < toMs) ++count;
    }
    return count;
}

// ---- An event raised from inside a StateProc ----

// The StateEvent a StateProc was handed still reads as its own event once a
// SendData it made, and the nested "SendData" event, have returned.
TEST_F(EventGate, ANestedSendLeavesTheOuterEventAsItWas) {
    struct Case {
        int nearNumber;
        std::uint16_t code;
        const char* text;
    };
    const Case cases[] = {
        {370, TEVSERIAL_EVENT_ON_CONNECT, "OnConnect"},
        {371, TEVSERIAL_EVENT_RETRY_OVER, "Retry Over"},
    };
    const tevtest::TevSerialApi& api = Api();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DllPort port(api, c.nearNumber, c.nearNumber + 100, 0);
        port.Info().replyTimeout = 30;
        port.Info().retryCount = 1;
        ASSERT_TRUE(port.Add()) << port.Error();
        struct Seen {
            std::mutex lock;
            bool done = false;
            int sent = -1;
            std::uint16_t code = 0;
            std::string text;
        };
        auto seen = std::make_shared<Seen>();
        auto fired = std::make_shared<std::atomic<bool>>(false);
        const char* name = port.Info().portName;
        const std::uint16_t code = c.code;
        port.Recorder().SetStateHook([=, &api](const SerialData& record) {
            const StateEvent* event = EventOf(record);
            if (event == nullptr || event->code != code || fired->exchange(true)) return;
            std::string nested = "N";
            int sent = api.SendData(Frame(name, nested));
            std::lock_guard<std::mutex> lock(seen->lock);
            seen->sent = sent;
            seen->code = event->code;
            seen->text = event->text != nullptr ? event->text : "(null)";
            seen->done = true;
        });
        ASSERT_EQ(1, port.Connect());
        if (c.code == TEVSERIAL_EVENT_RETRY_OVER) {
            ASSERT_EQ(1, port.Send('L', 1, "W"));
        }
        ASSERT_TRUE(tevrig::WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(seen->lock);
                return seen->done;
            },
            5000));
        port.Recorder().SetStateHook(nullptr);
        {
            std::lock_guard<std::mutex> lock(seen->lock);
            EXPECT_EQ(1, seen->sent);
            EXPECT_EQ(c.code, seen->code) << "the outer StateProc now reads \"" << seen->text << "\"";
            EXPECT_EQ(std::string(c.text), seen->text);
        }
        EXPECT_GE(port.Recorder().CountStates(TEVSERIAL_EVENT_SEND_DATA), 1u) << "the nested event";
        EXPECT_EQ(1, port.Disconnect());
    }
}

// ---- An answer that arrives while the receive worker runs host code ----

namespace pumped {
std::atomic<bool> inTimer{false};
std::atomic<bool> timerDone{false};
void CALLBACK LongTimer(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    inTimer.store(true);
    // A host that does its work in a timer of the thread that set it.
    ::Sleep(1000);
    timerDone.store(true);
}
}  // namespace pumped

// The RecvProc sets a thread timer; the receive worker pumps it and runs the
// host's timer callback for a second. A frame sent meanwhile from another
// thread and answered at once has its answer queued in the driver: it is
// not sent again.
TEST_F(EventGate, AnAnswerQueuedWhileTheReceiveWorkerRunsAPumpedTimerStopsTheReSends) {
    DllPort port(Api(), 372, 472, 1);
    port.Info().replyTimeout = 100;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    pumped::inTimer.store(false);
    pumped::timerDone.store(false);
    auto set = std::make_shared<std::atomic<bool>>(false);
    port.Recorder().SetReceiveHook([=](const SerialData&) {
        if (!set->exchange(true)) ::SetTimer(nullptr, 0, 10, &pumped::LongTimer);
    });
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1u, port.Far().Write("a"));
    ASSERT_TRUE(tevrig::WaitFor([] { return pumped::inTimer.load(); }, 5000)) << "the timer never ran";
    ASSERT_EQ(1, port.Send('L', 1, "W\r"));
    ASSERT_TRUE(port.Far().WaitForBytes(2, 3000));
    ASSERT_EQ(2u, port.Far().Write("ok"));
    ASSERT_FALSE(pumped::timerDone.load()) << "the timer callback ended before the answer came";
    ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(3, 5000));
    port.Recorder().SetReceiveHook(nullptr);
    ::Sleep(300);
    EXPECT_EQ(2u, port.Far().ReceivedCount()) << "the answered frame was sent again";
    EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    EXPECT_EQ(1, port.Disconnect());
}

// The same while the receive worker is in a StateProc of its own: a frame
// is sent, the device changes a modem line and answers at once, and the
// host takes a second over the "Modem Lines" event. The answer waits in the
// driver; the frame is not sent again.
TEST_F(EventGate, AnAnswerQueuedWhileTheReceiveWorkerIsInAStateProcStopsTheReSends) {
    DllPort port(Api(), 379, 479, 0);
    port.Info().replyTimeout = 300;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    const char* name = port.Info().portName;
    LineWatch watch{};
    watch.size = sizeof watch;
    watch.events = TEVSERIAL_WATCH_MODEM_LINES;
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto left = std::make_shared<std::atomic<bool>>(false);
    port.Recorder().SetStateHook([=](const SerialData& record) {
        if (EventOf(record)->code != TEVSERIAL_EVENT_MODEM_LINES || entered->exchange(true)) return;
        ::Sleep(1000);
        left->store(true);
    });
    ASSERT_EQ(1, port.Connect());
    // The receive worker is waiting by now.
    ::Sleep(300);
    ASSERT_EQ(1, port.Send('L', 1, "W\r"));
    ASSERT_TRUE(port.Far().WaitForBytes(2, 3000));
    ASSERT_TRUE(port.Far().SetLine(CLRDTR)) << port.Far().LastError();
    ASSERT_TRUE(tevrig::WaitFor([&] { return entered->load(); }, 2000))
        << "no \"Modem Lines\" event: the receive worker never left its wait";
    ASSERT_EQ(2u, port.Far().Write("ok"));
    ASSERT_FALSE(left->load()) << "the StateProc ended before the answer came";
    ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(2, 5000));
    port.Recorder().SetStateHook(nullptr);
    ::Sleep(300);
    EXPECT_EQ(2u, port.Far().ReceivedCount()) << "the answered frame was sent again";
    EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    EXPECT_EQ(1, port.Disconnect());
}

// ---- "Retry Over" repeating faster than a slow host takes it ----

// A host whose StateProc takes 20 ms a call, while "Retry Over" repeats
// about every 10 ms on a frame that is never answered. Unstick() makes it
// quick again, so that a test that found the library stuck can clean up.
struct SlowHost {
    explicit SlowHost(DllPort& port) : recorder(port.Recorder()) {}
    // extra runs first, on every event.
    void Hook(std::function<void(const SerialData&)> extra = nullptr) {
        auto released = release;
        recorder.SetStateHook([released, extra](const SerialData& record) {
            if (extra) extra(record);
            if (!released->load()) ::Sleep(20);
        });
    }
    std::function<void()> Unstick() const {
        auto released = release;
        return [released] { released->store(true); };
    }
    CallbackRecorder& recorder;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
};

// An "OnConnect" StateProc that sends a command the device never answers
// and then works on: the connecting thread's Connect returns, however many
// repeats were raised meanwhile.
TEST_F(EventGate, AConnectWhoseOnConnectSendsReturnsWhileRetryOverRepeatsBehindASlowHost) {
    DllPort port(Api(), 373, 473, 2);
    port.Info().replyTimeout = 20;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    const tevtest::TevSerialApi& api = Api();
    const char* name = port.Info().portName;
    SlowHost host(port);
    host.Hook([&api, name, released = host.release](const SerialData& record) {
        if (EventOf(record)->code != TEVSERIAL_EVENT_ON_CONNECT) return;
        std::string command = "W";
        api.SendData(Frame(name, command));
        // Past the reply time-out, the re-send and the first repeats.
        if (!released->load()) ::Sleep(100);
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int connected = -1;
        // Expected within half a second; 5 s is a hang.
        bool returned = ReturnedWithin(5000, [&] { connected = port.Connect(); }, host.Unstick());
        ASSERT_TRUE(returned) << "Connect did not return within 5 s";
        EXPECT_EQ(1, connected);
        ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, 1, 5000));
    }
    host.Unstick()();
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
}

// A "Modem Lines" event on the receive worker, with repeats raised while the
// host takes it: the worker still delivers the device's answer.
TEST_F(EventGate, TheReceiveWorkerDeliversTheAnswerWhileRetryOverRepeatsBehindASlowHost) {
    DllPort port(Api(), 374, 474, 3);
    port.Info().replyTimeout = 20;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    const char* name = port.Info().portName;
    LineWatch watch{};
    watch.size = sizeof watch;
    watch.events = TEVSERIAL_WATCH_MODEM_LINES;
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    SlowHost host(port);
    // Set as a "Retry Over" callback ends: the gate is free for the next
    // 10 ms, and a line change then meets it free.
    HANDLE repeatEnded = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, repeatEnded);
    auto released = host.release;
    port.Recorder().SetStateHook([released, repeatEnded](const SerialData& record) {
        if (!released->load()) ::Sleep(20);
        if (EventOf(record)->code == TEVSERIAL_EVENT_RETRY_OVER) ::SetEvent(repeatEnded);
    });
    ASSERT_EQ(1, port.Connect());
    bool on = true;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(1, port.Send('L', 1, "W"));
        std::size_t repeats = port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER);
        ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, repeats + 2, 5000));
        std::size_t got = port.Recorder().ReceivedByteCount();
        ::ResetEvent(repeatEnded);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(repeatEnded, 5000));
        on = !on;
        ASSERT_TRUE(port.Far().SetLine(on ? SETDTR : CLRDTR)) << port.Far().LastError();
        ::Sleep(50);
        ASSERT_EQ(2u, port.Far().Write("ok"));
        // Expected within milliseconds; 5 s is a worker that no longer reads.
        bool answered = port.Recorder().WaitForReceivedBytes(got + 2, 5000);
        if (!answered) {
            host.Unstick()();
            port.Recorder().WaitForReceivedBytes(got + 2, 20000);
        }
        ASSERT_TRUE(answered) << "the device's answer did not reach the RecvProc within 5 s";
    }
    host.Unstick()();
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
    port.Recorder().SetStateHook(nullptr);
    ::CloseHandle(repeatEnded);
}

// A RecvProc sends a command; in that command's "SendData" StateProc the
// host sends a follow-up the device never answers and works on. The
// RecvProc's SendData returns, however many repeats were raised meanwhile.
TEST_F(EventGate, ASendFromARecvProcReturnsWhileRetryOverRepeatsBehindASlowHost) {
    DllPort port(Api(), 378, 478, 7);
    port.Info().replyTimeout = 20;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    const tevtest::TevSerialApi& api = Api();
    const char* name = port.Info().portName;
    SlowHost host(port);
    HANDLE repeatEnded = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, repeatEnded);
    auto released = host.release;
    auto fromRecvProc = std::make_shared<std::atomic<bool>>(false);
    auto sendsReturned = std::make_shared<std::atomic<int>>(0);
    port.Recorder().SetStateHook([=, &api](const SerialData& record) {
        std::uint16_t code = EventOf(record)->code;
        if (code == TEVSERIAL_EVENT_SEND_DATA && fromRecvProc->exchange(false)) {
            std::string followUp = "F";
            api.SendData(Frame(name, followUp));
            // Past the reply time-out, the re-send and the first repeats.
            if (!released->load()) ::Sleep(100);
        }
        if (!released->load()) ::Sleep(20);
        // The gate is free for the next 10 ms.
        if (code == TEVSERIAL_EVENT_RETRY_OVER) ::SetEvent(repeatEnded);
    });
    port.Recorder().SetReceiveHook([=, &api](const SerialData& record) {
        if (record.length != 1 || static_cast<const char*>(record.data)[0] != 'a') return;
        std::string command = "Q";
        fromRecvProc->store(true);
        api.SendData(Frame(name, command));
        ++*sendsReturned;
    });
    ASSERT_EQ(1, port.Connect());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(1, port.Send('L', 1, "W"));
        std::size_t repeats = port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER);
        ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, repeats + 2, 5000));
        ::ResetEvent(repeatEnded);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(repeatEnded, 5000));
        ASSERT_EQ(1u, port.Far().Write("a"));
        // Expected within a few hundred ms; 5 s is a hang.
        bool returned = tevrig::WaitFor([&] { return sendsReturned->load() == round + 1; }, 5000);
        if (!returned) {
            host.Unstick()();
            if (!tevrig::WaitFor([&] { return sendsReturned->load() == round + 1; }, 20000)) {
                tevrig::AbandonProcess("a RecvProc's SendData stayed stuck once the host sped up");
            }
        }
        ASSERT_TRUE(returned) << "the RecvProc's SendData did not return within 5 s";
    }
    host.Unstick()();
    port.Recorder().SetReceiveHook(nullptr);
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
    port.Recorder().SetStateHook(nullptr);
    ::CloseHandle(repeatEnded);
}

// While an "OnConnect" StateProc that sent a command runs on for half a
// second, "Retry Over" repeats about fifty times; at most one of them waits
// for it. The StateProc then raises the retry count, so that no new repeat
// comes: what the host hears afterwards is what waited.
TEST_F(EventGate, AtMostOneRetryOverWaitsBehindALongEvent) {
    DllPort port(Api(), 375, 475, 4);
    port.Info().replyTimeout = 20;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    const tevtest::TevSerialApi& api = Api();
    SerialInfo info = port.Info();
    auto longEnded = std::make_shared<std::atomic<double>>(-1.0);
    port.Recorder().SetStateHook([=, &api](const SerialData& record) {
        if (EventOf(record)->code != TEVSERIAL_EVENT_ON_CONNECT) return;
        std::string command = "W";
        api.SendData(Frame(info.portName, command));
        ::Sleep(500);
        SerialInfo more = info;
        more.retryCount = 60000;
        api.SetRetryCount(more);
        longEnded->store(tevrig::NowMs());
    });
    EXPECT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return port.Connect(); }));
    ::Sleep(300);
    port.Recorder().SetStateHook(nullptr);
    ASSERT_GT(longEnded->load(), 0.0);
    std::size_t waited =
        CountSince(port.Recorder().States(), TEVSERIAL_EVENT_RETRY_OVER, longEnded->load(), tevrig::NowMs());
    // One waited; one more may have been raised as the count changed.
    EXPECT_LE(waited, 2u) << "\"Retry Over\" events that had piled up behind the long event";
    EXPECT_EQ(1, port.Disconnect());
}

// ---- "Modem Lines" under every receive loop ----

LineWatch ModemWatch() {
    LineWatch watch{};
    watch.size = sizeof watch;
    watch.events = TEVSERIAL_WATCH_MODEM_LINES;
    return watch;
}

// Changes the far end's lines changes times, each once the event of the
// one before has come, and checks each event's lines: DTR (the port's DSR)
// only, or DTR and RTS (the port's CTS) in turn. false (with a failure) at
// the first change that brought no event in time.
bool ToggleAndExpectEachChange(DllPort& port, int changes, DWORD pauseMs, bool alsoRts) {
    // A pty line that nobody has set has DTR and RTS on.
    bool dtr = true;
    bool rts = true;
    for (int i = 0; i < changes; ++i) {
        bool isRts = alsoRts && i % 2 == 1;
        bool& level = isRts ? rts : dtr;
        level = !level;
        const unsigned int bit = isRts ? TEVSERIAL_MODEM_CTS : TEVSERIAL_MODEM_DSR;
        const char* what = isRts ? "CTS" : "DSR";
        if (!port.Far().SetLine(isRts ? (level ? SETRTS : CLRRTS) : (level ? SETDTR : CLRDTR))) {
            ADD_FAILURE() << "EscapeCommFunction at the far end: error " << port.Far().LastError();
            return false;
        }
        // Expected within milliseconds; 2 s is a change never reported.
        if (!port.Recorder().WaitForStates(TEVSERIAL_EVENT_MODEM_LINES, i + 1, 2000)) {
            unsigned int lines = 0;
            port.Api().GetModemStatus(port.Info().portName, &lines);
            ADD_FAILURE() << "change " << i + 1 << " of " << changes << " (" << what << (level ? " on" : " off")
                          << ", GetModemStatus 0x" << std::hex << lines << std::dec << ") brought no event; "
                          << port.Recorder().CountStates(TEVSERIAL_EVENT_MODEM_LINES) << " events so far";
            return false;
        }
        const auto states = port.Recorder().States();
        const CallbackRecorder::State* last = nullptr;
        for (const auto& state : states) {
            if (state.code == TEVSERIAL_EVENT_MODEM_LINES) last = &state;
        }
        EXPECT_EQ(level ? bit : 0u, last->record.infoValue1 & bit) << what << " on, change " << i + 1;
        EXPECT_EQ(bit, last->record.infoValue2 & bit) << what << " changed, change " << i + 1;
        EXPECT_EQ("Modem Lines", last->text);
        if (pauseMs != 0) ::Sleep(pauseMs);
    }
    return true;
}

// Each DSR change the device makes gives one "Modem Lines" event with the
// lines as they are, under every receive loop.
TEST_F(EventGate, EveryDsrChangeGivesOneModemLinesEvent) {
    DllPort port(Api(), 376, 476, 5);
    ASSERT_TRUE(port.Add()) << port.Error();
    const char* name = port.Info().portName;
    LineWatch watch = ModemWatch();
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    ASSERT_EQ(1, port.Connect());
    // The receive worker is waiting by now.
    ::Sleep(300);
    unsigned int lines = 0;
    ASSERT_EQ(1, Api().GetModemStatus(name, &lines)) << "the rig's ptys have no modem lines";
    ASSERT_EQ(TEVSERIAL_MODEM_DSR, lines & TEVSERIAL_MODEM_DSR);
    constexpr int kChanges = 8;
    if (ToggleAndExpectEachChange(port, kChanges, 50, false)) {
        ::Sleep(300);
        EXPECT_EQ(static_cast<std::size_t>(kChanges), port.Recorder().CountStates(TEVSERIAL_EVENT_MODEM_LINES))
            << "one event per change";
    }
    ASSERT_EQ(1, Api().GetModemStatus(name, &lines));
    EXPECT_EQ(TEVSERIAL_MODEM_DSR, lines & TEVSERIAL_MODEM_DSR);
    EXPECT_EQ(1, port.Disconnect());
}

// On a silent line, with every flow control, DSR and CTS changes that come
// while the host is still in the StateProc of the one before are not lost:
// the port compares the lines it reads, not only what the driver's wait
// reports.
TEST_F(EventGate, ModemLineChangesOnASilentLineAreAllReportedWithEveryFlowControl) {
    struct Case {
        unsigned char flow;
        const char* name;
    };
    const Case cases[] = {
        {TEVSERIAL_FLOW_NONE, "no flow control"},
        {TEVSERIAL_FLOW_RTS_CTS, "RTS/CTS"},
        {TEVSERIAL_FLOW_DTR_DSR, "DTR/DSR"},
        {TEVSERIAL_FLOW_XON_XOFF, "XON/XOFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DllPort port(Api(), 377, 477, 6);
        ASSERT_TRUE(port.Add()) << port.Error();
        const char* name = port.Info().portName;
        LineWatch watch = ModemWatch();
        ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
        LineSettings line = tevtest::Line(8, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_1, c.flow);
        ASSERT_EQ(1, Api().SetLineSettings(name, &line)) << Api().GetPortError(name);
        // A host that logs each event for a few milliseconds.
        port.Recorder().SetStateHook([](const SerialData& record) {
            if (EventOf(record)->code == TEVSERIAL_EVENT_MODEM_LINES) ::Sleep(10);
        });
        ASSERT_EQ(1, port.Connect()) << Api().GetPortError(name);
        ::Sleep(300);
        constexpr int kChanges = 12;
        if (ToggleAndExpectEachChange(port, kChanges, 0, true)) {
            ::Sleep(300);
            EXPECT_EQ(static_cast<std::size_t>(kChanges),
                      port.Recorder().CountStates(TEVSERIAL_EVENT_MODEM_LINES))
                << "one event per change";
        }
        port.Recorder().SetStateHook(nullptr);
        EXPECT_EQ(1, port.Disconnect());
    }
}

}  // namespace

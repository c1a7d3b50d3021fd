// One state per port, whatever the host's threads do around a device that
// goes away: the port is closed for good once its device went (whoever holds
// the port's line at that moment), nothing of a port starts after the call
// that closed or deleted it has returned, and a deleted port never opens
// again nor keeps its device. Through the built DLL on rig pty pairs.
// COM numbers of this executable: 360..365 (far ends 460..465).
#include "dll_suite.h"
#include "line_record.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;

class PortState : public tevtest::DllSuite {};

using tevtest::Watch;

// Makes the pair under the port again, with the far end open.
bool BringBack(DllPort& port) {
    port.Far().Close();
    return port.Pair().Start() && port.Far().Open(port.Pair().FarDevice());
}

std::uint16_t CodeOf(const SerialData& record) {
    return record.data != nullptr ? static_cast<const StateEvent*>(record.data)->code : 0;
}

// The events of the recorder that started at or after atMs, as text.
std::string EventsFrom(const CallbackRecorder& recorder, double atMs) {
    std::string late;
    for (const auto& state : recorder.States()) {
        if (state.atMs >= atMs) {
            late += " \"" + state.text + "\" " + std::to_string(state.atMs - atMs) + " ms after;";
        }
    }
    return late;
}

// A device that goes away closes its port also while a host thread sets the
// line or the modem lines, and so holds the port against opening and closing
// for a moment. Otherwise the port would read as open for good, with no
// receive thread, its frames "sent" to nothing and re-sent for ever.
TEST_F(PortState, ADeviceThatGoesAwayWhileAnotherThreadSetsTheLineClosesThePort) {
    struct Case {
        const char* what;
        int nearNumber;
        std::function<int(const tevtest::TevSerialApi&, const char*)> set;
    };
    const LineSettings line = tevtest::Line(8, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_1);
    const Case cases[] = {
        {"SetLineSettings", 360, [&line](const tevtest::TevSerialApi& api, const char* name) {
             return api.SetLineSettings(name, &line);
         }},
        // A pty under Wine refuses the modem lines; the call still holds the port.
        {"SetModemLines", 361,
         [](const tevtest::TevSerialApi& api, const char* name) { return api.SetModemLines(name, 1, -1); }},
    };
    constexpr int kRounds = 3;
    // GoogleTest records no passing checks: these are the failures so far.
    auto failures = [] {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int failuresBefore = failures();
        DllPort port(Api(), c.nearNumber, c.nearNumber + 100, 0);
        port.Info().replyTimeout = 30;
        port.Info().retryCount = 1;
        ASSERT_TRUE(port.Add()) << port.Error();
        const char* name = port.Info().portName;
        LineWatch watch = Watch(TEVSERIAL_WATCH_DEVICE, 1, 50);
        ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
        ASSERT_EQ(1, port.Connect());
        CallbackRecorder& recorder = port.Recorder();

        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // An unanswered frame keeps the retry thread busy until the port closes.
            ASSERT_EQ(1, port.Send('L', 1, "W\r"));
            std::atomic<bool> stop{false};
            const tevtest::TevSerialApi& api = Api();
            std::thread setter([&] {
                while (!stop.load()) c.set(api, name);
            });
            ::Sleep(50);
            bool vanished = port.Pair().Vanish();
            // Long enough for the receive thread to notice, many times over.
            ::Sleep(200);
            stop.store(true);
            setter.join();
            ASSERT_TRUE(vanished) << port.Pair().Error();

            if (!tevrig::WaitFor([&] { return port.Connected() == 0; }, 3000)) {
                ADD_FAILURE() << "the port still reads as open after its device went away";
                break;
            }
            EXPECT_TRUE(recorder.WaitForStates(TEVSERIAL_EVENT_DEVICE_GONE, round + 1, 3000))
                << "no \"Device Gone\"";
            ::Sleep(50);
            double from = tevrig::NowMs();
            EXPECT_EQ(0, port.Send('L', 2, "W\r"));
            ::Sleep(300);
            EXPECT_EQ("", EventsFrom(recorder, from).substr(0, 300))
                << "events of a port whose device went away";

            ASSERT_TRUE(BringBack(port)) << port.Pair().Error();
            EXPECT_TRUE(recorder.WaitForStates(TEVSERIAL_EVENT_ON_CONNECT, round + 2, 5000))
                << "the port did not open again by itself";
            EXPECT_EQ(1, port.Connected());
            if (failures() != failuresBefore) break;
        }
        tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 6000);
    }
}

// "Device Gone" starts a re-opening; the host's callback waits until the
// device is open again and then closes or deletes the port. The re-opening's
// own "Device Back" and "OnConnect", waiting behind that callback, belong to
// the opening that was closed: they never reach the host, and the port stays
// closed.
TEST_F(PortState, NothingOfAPortStartsAfterADeviceGoneCallbackClosedIt) {
    enum class Close { Disconnect, Delete };
    struct Case {
        const char* what;
        int nearNumber;
        Close how;
    };
    const Case cases[] = {{"Disconnect", 362, Close::Disconnect}, {"DeleteSerialInfo", 363, Close::Delete}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DllPort port(Api(), c.nearNumber, c.nearNumber + 100, 1);
        ASSERT_TRUE(port.Add()) << port.Error();
        SerialInfo info = port.Info();
        LineWatch watch = Watch(TEVSERIAL_WATCH_DEVICE, 1, 10);
        ASSERT_EQ(1, Api().SetLineWatch(info.portName, &watch));
        ASSERT_EQ(1, port.Connect());
        CallbackRecorder& recorder = port.Recorder();

        const tevtest::TevSerialApi& api = Api();
        auto returnedAt = std::make_shared<std::atomic<double>>(-1.0);
        auto sawOpen = std::make_shared<std::atomic<bool>>(false);
        recorder.SetStateHook([=, &api, &port](const SerialData& record) {
            if (CodeOf(record) != TEVSERIAL_EVENT_DEVICE_GONE || returnedAt->load() > 0.0) return;
            // The re-opening has opened the device and only its events are
            // left, queued behind this callback.
            sawOpen->store(tevrig::WaitFor([&] { return api.GetConnected(info) == 1; }, 3000));
            ::Sleep(100);
            if (c.how == Close::Disconnect) {
                api.Disconnect(info);
            } else {
                port.Delete();
            }
            returnedAt->store(tevrig::NowMs());
        });

        ASSERT_TRUE(port.Pair().Vanish());
        ASSERT_TRUE(BringBack(port)) << port.Pair().Error();
        ASSERT_TRUE(tevrig::WaitFor([&] { return returnedAt->load() > 0.0; }, 10000));
        // Reconnect attempts every 10 ms: a re-opening would long have shown.
        ::Sleep(600);
        recorder.SetStateHook(nullptr);
        EXPECT_EQ("", EventsFrom(recorder, returnedAt->load())) << "callbacks after the call returned";
        if (c.how == Close::Disconnect) {
            EXPECT_EQ(0, port.Connected()) << "the port opened again after Disconnect";
        } else {
            SerialInfo again = tevtest::InfoFor(info.portName);
            again.baudCode = 7;
            ASSERT_EQ(1, Api().AddSerialInfo(again));
            EXPECT_EQ(1, Api().Connect(again)) << "GetPortError " << Api().GetPortError(info.portName);
            EXPECT_EQ(1, Api().DeleteSerialInfo(again));
        }
        if (!sawOpen->load()) std::printf("[ note ] the port had not re-opened within the callback\n");
    }
}

// A host thread that deletes a port as soon as it reads as closed may free
// whatever the port's callbacks use once DeleteSerialInfo has returned.
TEST_F(PortState, NoCallbackStartsAfterAHostThreadDeletedAPortWhoseDeviceWent) {
    DllPort port(Api(), 364, 464, 2);
    ASSERT_TRUE(port.Add()) << port.Error();
    SerialInfo info = port.Info();
    port.Delete();
    CallbackRecorder& recorder = port.Recorder();
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_TRUE(BringBack(port)) << port.Pair().Error();
        }
        recorder.Clear();
        ASSERT_EQ(1, Api().AddSerialInfo(info));
        LineWatch watch = Watch(TEVSERIAL_WATCH_DEVICE, 0, 0);
        ASSERT_EQ(1, Api().SetLineWatch(info.portName, &watch));
        ASSERT_EQ(1, Api().Connect(info));

        std::atomic<double> returnedAt{-1.0};
        std::atomic<int> deleted{-1};
        std::thread host([&] {
            double until = tevrig::NowMs() + 5000;
            while (Api().GetConnected(info) != 0 && tevrig::NowMs() < until) {
            }
            deleted.store(Api().DeleteSerialInfo(info));
            returnedAt.store(tevrig::NowMs());
        });
        bool vanished = port.Pair().Vanish();
        host.join();
        ASSERT_TRUE(vanished) << port.Pair().Error();
        ASSERT_EQ(1, deleted.load());
        ::Sleep(100);
        EXPECT_EQ("", EventsFrom(recorder, returnedAt.load())) << "callbacks after DeleteSerialInfo returned";
        if (HasFailure()) return;
    }
}

// DeleteSerialInfo from a callback lands while the port re-opens by itself
// (here: the moment the re-opening has it open). The deleted port must not
// open, nor raise anything, nor keep its device from a port registered after.
TEST_F(PortState, APortDeletedWhileItReopensByItselfNeverOpens) {
    DllPort port(Api(), 365, 465, 3);
    ASSERT_TRUE(port.Add()) << port.Error();
    SerialInfo info = port.Info();
    port.Delete();
    CallbackRecorder& recorder = port.Recorder();
    const tevtest::TevSerialApi& api = Api();
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_TRUE(BringBack(port)) << port.Pair().Error();
        }
        recorder.Clear();
        ASSERT_EQ(1, Api().AddSerialInfo(info));
        LineWatch watch = Watch(TEVSERIAL_WATCH_DEVICE, 1, 1);
        ASSERT_EQ(1, Api().SetLineWatch(info.portName, &watch));
        ASSERT_EQ(1, Api().Connect(info));

        auto returnedAt = std::make_shared<std::atomic<double>>(-1.0);
        recorder.SetStateHook([=, &api](const SerialData& record) {
            if (CodeOf(record) != TEVSERIAL_EVENT_DEVICE_GONE || returnedAt->load() > 0.0) return;
            double until = tevrig::NowMs() + 3000;
            while (api.GetConnected(info) == 0 && tevrig::NowMs() < until) {
            }
            api.DeleteSerialInfo(info);
            returnedAt->store(tevrig::NowMs());
        });
        ASSERT_TRUE(port.Pair().Vanish());
        ASSERT_TRUE(BringBack(port)) << port.Pair().Error();
        ASSERT_TRUE(tevrig::WaitFor([&] { return returnedAt->load() > 0.0; }, 10000));
        ::Sleep(300);
        recorder.SetStateHook(nullptr);

        std::size_t lateOpenings = 0;
        for (const auto& state : recorder.States()) {
            bool late = state.atMs >= returnedAt->load();
            lateOpenings += late && state.code == TEVSERIAL_EVENT_ON_CONNECT ? 1 : 0;
        }
        EXPECT_EQ(0u, lateOpenings) << "\"OnConnect\" of a deleted port";
        EXPECT_EQ("", EventsFrom(recorder, returnedAt->load()))
            << "callbacks after DeleteSerialInfo returned";
        SerialInfo next = tevtest::InfoFor(info.portName);
        next.baudCode = 7;
        ASSERT_EQ(1, Api().AddSerialInfo(next));
        // A close asked for while the re-opening held the port is made by
        // the re-opening thread once it is done, pauses included: the
        // device comes free within about half a second of the delete.
        int opened = 0;
        tevrig::WaitFor([&] { return (opened = Api().Connect(next)) == 1; }, 5000);
        EXPECT_EQ(1, opened) << "the device is still held: GetPortError "
                             << Api().GetPortError(info.portName);
        EXPECT_EQ(1, Api().DeleteSerialInfo(next));
        // A port that kept the device keeps it for good: later rounds could
        // not open it.
        if (opened != 1) break;
        ASSERT_TRUE(port.Pair().Vanish());
    }
}

}  // namespace

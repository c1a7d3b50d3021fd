// The port's state and its moves over the scripted device: moves that a
// thread which may not wait asks for while another thread holds the
// lifecycle lock, the device going away meanwhile, and what a close
// promises about events afterwards.
#include "connection/thread_role.h"
#include "fakes/connection_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using tev::connection::InsideCallback;
using tev::connection::PortState;
using tev::fakes::Bytes;
using tev::fakes::ConnectionTest;
using tev::fakes::WaitUntil;

using PortStateTest = ConnectionTest;

LineSettings SevenEvenOne() { return tevtest::Line(7, TEVSERIAL_PARITY_EVEN, TEVSERIAL_STOP_BITS_1); }

// The device goes while a host thread holds the lifecycle lock (here inside
// SetLineSettings): the receive worker cannot take the lock, and the holder
// closes the opening as it lets go. The port is then Gone, says so, and
// comes back by itself once the device is there again.
TEST_F(PortStateTest, ADeviceThatGoesWhileAnotherThreadHoldsTheLockClosesThePort) {
    for (bool wine : {false, true}) {
        SCOPED_TRACE(wine ? "pending reads" : "comm events");
        sink().Reset(&p.log);
        p.comm.SetWineLine(wine);
        Watch(TEVSERIAL_WATCH_DEVICE, 1, 20);
        OpenIdle(100, 2);
        std::atomic<int> hookRuns{0};
        p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND, 100000);
        p.comm.SetCallHook("SetCommState", [&] {
            if (hookRuns.fetch_add(1) != 0) return;
            p.comm.PullDevice();
            // Long enough for the receive worker to find the device gone.
            ::Sleep(100);
        });
        LineSettings line = SevenEvenOne();
        connection->SetLineSettings(&line);
        p.comm.SetCallHook("SetCommState", nullptr);
        EXPECT_EQ(connection->GetConnected(), 0) << "closed as the lock's holder let go";
        EXPECT_EQ(connection->State(), PortState::Gone);
        EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_DEVICE_GONE}));
        SerialData frame{};
        frame.portName = "COM3";
        EXPECT_EQ(connection->Send(frame), 0);
        EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_SEND_DATA), 0);

        // The device is back.
        p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND, 0);
        ASSERT_TRUE(WaitUntil([&] { return connection->GetConnected() == 1; }));
        EXPECT_TRUE(WaitUntil([&] { return sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT) == 2; }));
        EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_DEVICE_GONE,
                                                       TEVSERIAL_EVENT_DEVICE_BACK,
                                                       TEVSERIAL_EVENT_ON_CONNECT}));
        EXPECT_EQ(connection->Close(), 1);
        EXPECT_EQ(connection->State(), PortState::Closed);
        Watch(0);
    }
}

// A close asked for from a callback while another thread holds the lock
// returns 0 at once; the holder makes it as it lets go, and no event of the
// port reaches the host after the call returned.
TEST_F(PortStateTest, ACloseAskedForFromACallbackIsMadeByTheLocksHolder) {
    OpenIdle(100, 5);
    std::atomic<int> closeResult{-1};
    std::atomic<bool> closeReturned{false};
    std::atomic<int> eventsAfterClose{0};
    sink().SetStateHook([&](const SerialData&) {
        if (closeReturned.load()) eventsAfterClose.fetch_add(1);
    });
    p.comm.SetCallHook("SetCommState", [&] {
        std::thread callback([&] {
            InsideCallback inside;
            closeResult.store(connection->Close());
            closeReturned.store(true);
        });
        callback.join();
        // The port is still open meanwhile, but nothing of it may start.
        SerialData frame{};
        frame.portName = "COM3";
        unsigned char byte = 'Q';
        frame.length = 1;
        frame.data = &byte;
        connection->Send(frame);
    });
    LineSettings line = SevenEvenOne();
    connection->SetLineSettings(&line);
    p.comm.SetCallHook("SetCommState", nullptr);
    EXPECT_EQ(closeResult.load(), 0) << "another thread was setting the line";
    EXPECT_EQ(connection->GetConnected(), 0);
    EXPECT_EQ(connection->State(), PortState::Closed);
    EXPECT_EQ(p.comm.LivePorts(), 0);
    ::Sleep(150);
    EXPECT_EQ(eventsAfterClose.load(), 0);
    EXPECT_FALSE(connection->AwaitingReply());
    sink().SetStateHook(nullptr);
}

// A close asked for from a callback while the port opens again by itself:
// the re-opening thread holds the lock, makes the close before it lets go,
// and raises neither "Device Back" nor "OnConnect"; the device is free.
TEST_F(PortStateTest, AClosedPortThatWasOpeningByItselfDoesNotOpen) {
    Watch(TEVSERIAL_WATCH_DEVICE, 1, 5);
    OpenIdle();
    p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND, 100000);
    p.comm.PullDevice();
    ASSERT_TRUE(WaitUntil([&] { return connection->State() == PortState::Gone; }));
    ASSERT_TRUE(WaitUntil([&] { return sink().StateCount(TEVSERIAL_EVENT_DEVICE_GONE) == 1; }));
    std::atomic<int> closeResult{-1};
    p.comm.SetCallHook("OpenDevice", [&] {
        if (closeResult.load() != -1) return;
        // The device is back for this very attempt.
        p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND, 0);
        std::thread callback([&] {
            InsideCallback inside;
            closeResult.store(connection->Close());
        });
        callback.join();
    });
    ASSERT_TRUE(WaitUntil([&] { return closeResult.load() != -1; }));
    ASSERT_TRUE(WaitUntil([&] { return !connection->HasReconnectWorker(); }));
    p.comm.SetCallHook("OpenDevice", nullptr);
    ASSERT_TRUE(WaitUntil([&] { return connection->State() == PortState::Closed; }));
    ::Sleep(100);
    EXPECT_EQ(connection->GetConnected(), 0);
    EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_DEVICE_GONE}));
    EXPECT_TRUE(WaitUntil([&] { return p.comm.LivePorts() == 0; }));
    // The device is free for the next opening.
    EXPECT_EQ(connection->Open(), 1);
}

// A host's close of a port whose device went drops its "Device Gone" if it
// has not started yet, and waits for one that has.
TEST_F(PortStateTest, ACloseOfAGonePortLeavesNoDeviceGoneBehind) {
    Watch(TEVSERIAL_WATCH_DEVICE);
    OpenIdle();
    std::atomic<bool> inGone{false};
    std::atomic<bool> goneDone{false};
    sink().SetStateHook([&](const SerialData& record) {
        if (static_cast<const StateEvent*>(record.data)->code != TEVSERIAL_EVENT_DEVICE_GONE) return;
        inGone.store(true);
        ::Sleep(100);
        goneDone.store(true);
    });
    p.comm.PullDevice();
    ASSERT_TRUE(WaitUntil([&] { return connection->GetConnected() == 0; }));
    EXPECT_EQ(connection->Close(), 0);
    EXPECT_EQ(inGone.load(), goneDone.load()) << "a Device Gone that started has ended";
    std::size_t events = sink().States().size();
    ::Sleep(100);
    EXPECT_EQ(sink().States().size(), events);
    EXPECT_EQ(connection->State(), PortState::Closed);
    sink().SetStateHook(nullptr);
}

}  // namespace

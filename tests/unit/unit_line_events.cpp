// Line events a port asked for, over the scripted device: line errors with
// their counts (a pty cannot make them), modem-line changes (a pty has no
// modem lines), the device going away and the port opening again by itself.
#include "fakes/connection_fixture.h"

#include <vector>

namespace {

using tev::fakes::Bytes;
using tev::fakes::CallbackSink;
using tev::fakes::ConnectionTest;
using tev::fakes::WaitUntil;

class LineEvents : public ConnectionTest {
protected:
    // The records of the events with this code, once there are count of them.
    std::vector<SerialData> Events(std::uint16_t code, int count) {
        EXPECT_TRUE(WaitUntil([&] { return sink().StateCount(code) >= count; })) << "event " << code;
        std::vector<SerialData> records;
        for (const auto& state : sink().States()) {
            if (state.atEntry.code == code) records.push_back(state.record);
        }
        return records;
    }
};

void ExpectValues(const SerialData& record, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3,
                  std::uint32_t v4) {
    EXPECT_EQ(record.infoValue1, v1);
    EXPECT_EQ(record.infoValue2, v2);
    EXPECT_EQ(record.infoValue3, v3);
    EXPECT_EQ(record.infoValue4, v4);
    EXPECT_EQ(record.command, 4);
    EXPECT_EQ(record.length, sizeof(StateEvent));
}

TEST_F(LineEvents, LineErrorsAreReportedWithTheirCountsSinceTheOpening) {
    for (bool wine : {false, true}) {
        SCOPED_TRACE(wine ? "pending reads (Wine)" : "comm events (Windows)");
        sink().Reset(&p.log);
        p.comm.SetWineLine(wine);
        Watch(TEVSERIAL_WATCH_LINE_ERRORS);
        OpenIdle();
        if (!wine) {
            EXPECT_EQ(p.comm.Masks().back(), static_cast<DWORD>(EV_RXCHAR | EV_ERR | EV_BREAK));
        }

        // On Windows the driver's EV_ERR wakes the worker; under Wine errors
        // are looked for after each block.
        p.comm.InjectLineErrors(CE_FRAME);
        if (wine) p.comm.PushBytes(Bytes(3));
        std::vector<SerialData> first = Events(TEVSERIAL_EVENT_LINE_ERROR, 1);
        ASSERT_EQ(first.size(), 1u);
        ExpectValues(first[0], 1, 0, 0, 0);

        p.comm.InjectLineErrors(CE_FRAME | CE_RXPARITY | CE_RXOVER | CE_BREAK);
        if (wine) p.comm.PushBytes(Bytes(3));
        std::vector<SerialData> second = Events(TEVSERIAL_EVENT_LINE_ERROR, 2);
        ASSERT_EQ(second.size(), 2u);
        ExpectValues(second[1], 2, 1, 1, 1);
        EXPECT_EQ(sink().States().back().textAtEntry, "Line Error");

        // The counts start again with the next opening.
        ASSERT_EQ(connection->Close(), 1);
        OpenIdle();
        p.comm.InjectLineErrors(CE_OVERRUN);
        if (wine) p.comm.PushBytes(Bytes(1));
        std::vector<SerialData> third = Events(TEVSERIAL_EVENT_LINE_ERROR, 3);
        ASSERT_EQ(third.size(), 3u);
        ExpectValues(third[2], 0, 0, 1, 0);
        ASSERT_EQ(connection->Close(), 1);
    }
}

// A sender holds its write lock while it clears the driver's errors: the
// errors it finds are raised by the receive worker, where the StateProc may
// send in turn.
TEST_F(LineEvents, ErrorsASendFindsAreRaisedOnTheReceiveThread) {
    p.comm.SetWineLine(true);
    Watch(TEVSERIAL_WATCH_LINE_ERRORS);
    OpenIdle();
    SerialData frame{};
    frame.portName = "COM3";
    unsigned char bytes[] = {'W', '\r'};
    frame.length = sizeof bytes;
    frame.data = bytes;
    sink().SetStateHook([&](const SerialData& record) {
        if (static_cast<const StateEvent*>(record.data)->code == TEVSERIAL_EVENT_LINE_ERROR) {
            connection->Send(frame);
        }
    });
    p.comm.InjectLineErrors(CE_RXPARITY);
    ASSERT_EQ(connection->Send(frame), 1);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_LINE_ERROR), 0);
    p.comm.PushBytes(Bytes(2));
    std::vector<SerialData> raised = Events(TEVSERIAL_EVENT_LINE_ERROR, 1);
    ASSERT_EQ(raised.size(), 1u);
    ExpectValues(raised[0], 0, 1, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return p.comm.Writes().size() == 2; })) << "the StateProc's send";
    DWORD receiveThread = sink().ReceivedRecords().at(0).thread;
    for (const auto& state : sink().States()) {
        if (state.atEntry.code == TEVSERIAL_EVENT_LINE_ERROR) {
            EXPECT_EQ(state.thread, receiveThread);
        }
    }
    sink().SetStateHook(nullptr);
}

TEST_F(LineEvents, APortThatWatchesNothingKeepsItsMaskAndHearsNoLineEvent) {
    OpenIdle();
    EXPECT_EQ(p.comm.Masks().front(), static_cast<DWORD>(EV_RXCHAR));
    p.comm.InjectLineErrors(CE_FRAME);
    p.comm.ChangeModemStatus(MS_CTS_ON);
    p.comm.PushBytes(Bytes(4));
    ASSERT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == 4; }));
    ASSERT_TRUE(p.comm.WaitForPendingWait(5000));
    EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT}));
    EXPECT_EQ(p.comm.CallCount("GetCommModemStatus"), 0);
}

TEST_F(LineEvents, ModemLineChangesSayWhichLinesAreOnAndWhichChanged) {
    p.comm.SetModemStatus(MS_DSR_ON);
    Watch(TEVSERIAL_WATCH_MODEM_LINES);
    OpenIdle();
    EXPECT_EQ(p.comm.Masks().back(), static_cast<DWORD>(EV_RXCHAR | EV_CTS | EV_DSR | EV_RING | EV_RLSD));

    p.comm.ChangeModemStatus(MS_DSR_ON | MS_CTS_ON);
    ExpectValues(Events(TEVSERIAL_EVENT_MODEM_LINES, 1)[0], TEVSERIAL_MODEM_DSR | TEVSERIAL_MODEM_CTS,
                 TEVSERIAL_MODEM_CTS, 0, 0);
    p.comm.ChangeModemStatus(MS_CTS_ON | MS_RLSD_ON);
    ExpectValues(Events(TEVSERIAL_EVENT_MODEM_LINES, 2)[1], TEVSERIAL_MODEM_CTS | TEVSERIAL_MODEM_DCD,
                 TEVSERIAL_MODEM_DSR | TEVSERIAL_MODEM_DCD, 0, 0);
    p.comm.ChangeModemStatus(MS_RLSD_ON);
    Events(TEVSERIAL_EVENT_MODEM_LINES, 3);

    // Waits ended by these events are not taken for a driver whose waits end
    // by themselves: the worker still waits, and bytes still arrive.
    ASSERT_TRUE(p.comm.WaitForPendingWait(5000));
    p.comm.PushBytes(Bytes(5));
    ASSERT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == 5; }));
    ASSERT_TRUE(p.comm.WaitForPendingWait(5000));
}

// Every receive loop reports modem-line changes: the waits of Windows, the
// pending reads of Wine and queue polling, which look at the lines
// themselves while the port watches them.
TEST_F(LineEvents, ModemLinesAreReportedWithEveryReceiveLoop) {
    struct Case {
        const char* name;
        bool wine;
        bool poll;
    };
    const Case cases[] = {{"comm events", false, false}, {"pending reads", true, false}, {"queue polling", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink().Reset(&p.log);
        p.comm.SetWineLine(c.wine);
        // Last: the fake keeps polling once asked to.
        if (c.poll) p.comm.SetReceiving(tev::platform::ReceiveStrategy::QueuePoll);
        p.comm.SetModemStatus(0);
        Watch(TEVSERIAL_WATCH_MODEM_LINES);
        OpenIdle();
        for (DWORD lines : {DWORD{MS_DSR_ON}, DWORD{MS_DSR_ON | MS_CTS_ON}, DWORD{0}}) {
            int before = sink().StateCount(TEVSERIAL_EVENT_MODEM_LINES);
            DWORD was = lines == MS_DSR_ON ? 0 : lines == 0 ? (MS_DSR_ON | MS_CTS_ON) : MS_DSR_ON;
            p.comm.ChangeModemStatus(lines);
            std::vector<SerialData> events = Events(TEVSERIAL_EVENT_MODEM_LINES, before + 1);
            ASSERT_EQ(static_cast<int>(events.size()), before + 1);
            ExpectValues(events.back(), lines, lines ^ was, 0, 0);
        }
        // Bytes still arrive whole.
        p.comm.PushBytes(Bytes(7));
        EXPECT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == 7; }));
        ASSERT_EQ(connection->Close(), 1);
        Watch(0);
    }
}

// A change the driver's wait does not report (Wine reports none made while
// no wait is pending: here, while the worker is in the StateProc of the
// change before) is seen once the worker waits again.
TEST_F(LineEvents, AModemLineChangeBetweenTwoWaitsIsNotMissed) {
    Watch(TEVSERIAL_WATCH_MODEM_LINES);
    OpenIdle();
    sink().SetStateHook([&](const SerialData& record) {
        const auto* event = static_cast<const StateEvent*>(record.data);
        if (event->code == TEVSERIAL_EVENT_MODEM_LINES && record.infoValue1 == MS_CTS_ON) {
            p.comm.SetModemStatus(MS_CTS_ON | MS_DSR_ON);
        }
    });
    p.comm.ChangeModemStatus(MS_CTS_ON);
    std::vector<SerialData> events = Events(TEVSERIAL_EVENT_MODEM_LINES, 2);
    ASSERT_EQ(events.size(), 2u);
    ExpectValues(events[1], TEVSERIAL_MODEM_CTS | TEVSERIAL_MODEM_DSR, TEVSERIAL_MODEM_DSR, 0, 0);
    sink().SetStateHook(nullptr);
}

// A watch set on an open port takes effect at once: the worker asks the
// driver for the events it needs, and counts changes from the lines as
// they are then.
TEST_F(LineEvents, AWatchSetOnAnOpenPortTakesEffectAtOnce) {
    p.comm.SetModemStatus(MS_RLSD_ON);
    OpenIdle();
    EXPECT_EQ(p.comm.Masks().back(), static_cast<DWORD>(EV_RXCHAR));
    Watch(TEVSERIAL_WATCH_MODEM_LINES | TEVSERIAL_WATCH_LINE_ERRORS);
    ASSERT_TRUE(WaitUntil([&] {
        return p.comm.Masks().back() ==
               static_cast<DWORD>(EV_RXCHAR | EV_ERR | EV_BREAK | EV_CTS | EV_DSR | EV_RING | EV_RLSD);
    }));
    ASSERT_TRUE(p.comm.WaitForPendingWait(5000));
    p.comm.ChangeModemStatus(MS_RLSD_ON | MS_DSR_ON);
    ExpectValues(Events(TEVSERIAL_EVENT_MODEM_LINES, 1)[0], TEVSERIAL_MODEM_DCD | TEVSERIAL_MODEM_DSR,
                 TEVSERIAL_MODEM_DSR, 0, 0);
    p.comm.InjectLineErrors(CE_FRAME);
    ExpectValues(Events(TEVSERIAL_EVENT_LINE_ERROR, 1)[0], 1, 0, 0, 0);

    // And off again: no more events.
    Watch(0);
    ASSERT_TRUE(WaitUntil([&] { return p.comm.Masks().back() == static_cast<DWORD>(EV_RXCHAR); }));
    p.comm.ChangeModemStatus(MS_RLSD_ON);
    p.comm.PushBytes(Bytes(2));
    ASSERT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == 2; }));
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_MODEM_LINES), 1);
}

TEST_F(LineEvents, AWatchedDeviceThatGoesIsReportedAndOpenedAgainWhenItIsBack) {
    Watch(TEVSERIAL_WATCH_DEVICE, 1, 5);
    OpenIdle();
    p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND, 3);
    p.comm.PullDevice();
    Events(TEVSERIAL_EVENT_DEVICE_GONE, 1);
    Events(TEVSERIAL_EVENT_ON_CONNECT, 2);
    EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_DEVICE_GONE,
                                                   TEVSERIAL_EVENT_DEVICE_BACK, TEVSERIAL_EVENT_ON_CONNECT}));
    EXPECT_EQ(connection->GetConnected(), 1);
    EXPECT_EQ(p.comm.Opens().size(), 5u) << "the first opening, three that failed, the one that worked";
    EXPECT_EQ(connection->GetPortError(), 0);
    // Back and OnConnect come on the re-opening thread, Gone on the receive thread.
    auto states = sink().States();
    EXPECT_NE(states[1].thread, states[2].thread);
    EXPECT_EQ(states[2].thread, states[3].thread);

    ASSERT_TRUE(p.comm.WaitForPendingWait(5000));
    p.comm.PushBytes(Bytes(2));
    EXPECT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return !connection->HasReconnectWorker(); }));
}

TEST_F(LineEvents, CloseAndAWatchWithoutReconnectStopTheTrying) {
    for (bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "Close" : "SetLineWatch with reconnect 0");
        sink().Reset(&p.log);
        Watch(0, 1, 5);
        OpenIdle();
        std::size_t opened = p.comm.Opens().size();
        p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND, 100000);
        p.comm.PullDevice();
        ASSERT_TRUE(WaitUntil([&] {
            return connection->GetConnected() == 0 && p.comm.Opens().size() >= opened + 2;
        }));
        EXPECT_TRUE(connection->HasReconnectWorker());
        if (byClose) {
            EXPECT_EQ(connection->Close(), 0);
        } else {
            Watch(0, 0);
        }
        EXPECT_FALSE(connection->HasReconnectWorker());
        std::size_t opens = p.comm.Opens().size();
        ::Sleep(60);
        EXPECT_EQ(p.comm.Opens().size(), opens);
        EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT}));
        p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND, 0);
    }
}

TEST_F(LineEvents, WatchRecordsOfAnotherSizeOrWithUnknownBitsAreRefused) {
    LineWatch watch{};
    watch.size = sizeof watch;
    watch.events = 0x8;
    EXPECT_EQ(connection->SetLineWatch(&watch), 0);
    watch.events = TEVSERIAL_WATCH_DEVICE;
    watch.reconnect = 2;
    EXPECT_EQ(connection->SetLineWatch(&watch), 0);
    watch.reconnect = 1;
    watch.size = sizeof watch + 4;
    EXPECT_EQ(connection->SetLineWatch(&watch), 0);
    EXPECT_EQ(connection->SetLineWatch(nullptr), 0);
    LineWatch read{};
    read.size = sizeof read;
    ASSERT_EQ(connection->GetLineWatch(&read), 1);
    EXPECT_EQ(read.events, 0u) << "nothing refused was stored";
    EXPECT_EQ(read.reconnect, 0u);
}

}  // namespace

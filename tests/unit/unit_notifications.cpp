/*
 * Registers host callbacks on a serial connection, feeds it bytes and state events, and checks
 * which callbacks run and what record they get. The procedures, their values and the notify mode
 * live in one SerialInfo, so a registration for one callback can affect the other through the
 * shared mode. State events go through a single event record per connection, which is why the
 * sink's copies taken at entry and exit are compared and not just the pointer. Received bytes
 * arrive from a worker, so those checks wait for it first.
 */
#include "fakes/connection_fixture.h"

#include <thread>

namespace {

using tev::fakes::Bytes;
using tev::fakes::CallbackSink;
using tev::fakes::ConnectionTest;
using tev::fakes::TestInfo;
using tev::fakes::WaitUntil;

// The registration test only compares the addresses of these two, which differ from the sink's
// procedures, so a replaced pointer can be told from a kept one.
void TEVSERIAL_CALL OtherRecv(SerialData) {}
void TEVSERIAL_CALL OtherState(SerialData) {}

// The same value goes into both value fields, so a registration that stored the other callback's
// field would show up.
SerialInfo Registration(unsigned char mode, RecvProc recv, StateProc state, unsigned int value) {
    SerialInfo info{};
    info.notifyMode = mode;
    info.recvProc = recv;
    info.stateProc = state;
    info.recvValue = value;
    info.stateValue = value;
    return info;
}

// What each registration stores, and what it leaves alone.
TEST_F(ConnectionTest, RegistrationStoresPerModeAndRefusesOtherModes) {
    struct Case {
        const char* name;
        bool state;  // SetStateProc, else SetRecvProc
        unsigned char mode;
        int result;
        unsigned char modeAfter;
        bool procReplaced;
        bool valueStored;
    };
    // Mode 0 replaces the procedure and leaves the value, while mode 1 stores the value and leaves
    // the procedure. Higher modes return 0 and change nothing, the mode byte included.
    const Case cases[] = {
        {"recv mode 0", false, 0, 1, 0, true, false},
        {"recv mode 1", false, 1, 1, 1, false, true},
        {"recv mode 2", false, 2, 0, 0, false, false},
        {"recv mode 255", false, 255, 0, 0, false, false},
        {"state mode 0", true, 0, 1, 0, true, false},
        {"state mode 1", true, 1, 1, 1, false, true},
        {"state mode 2", true, 2, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts again from the sink's procedures, mode 0 and zero values. Without this,
        // what an earlier row stored would upset the fields expected to be unchanged.
        Apply(TestInfo("COM3"));
        SerialInfo given = Registration(c.mode, &OtherRecv, &OtherState, 0xABCD1234);
        EXPECT_EQ(c.state ? connection->SetStateProc(given) : connection->SetRecvProc(given),
                  c.result);
        SerialInfo after{};
        connection->ReadInfo(&after);
        EXPECT_EQ(after.notifyMode, c.modeAfter);
        RecvProc recv = c.procReplaced && !c.state ? &OtherRecv : &CallbackSink::OnRecv;
        StateProc state = c.procReplaced && c.state ? &OtherState : &CallbackSink::OnState;
        EXPECT_EQ(after.recvProc, recv);
        EXPECT_EQ(after.stateProc, state);
        EXPECT_EQ(after.recvValue, c.valueStored && !c.state ? 0xABCD1234u : 0u);
        EXPECT_EQ(after.stateValue, c.valueStored && c.state ? 0xABCD1234u : 0u);
    }
}

// The mode byte is shared: either registration in mode 1 silences both
// callbacks, either in mode 0 brings both back.
TEST_F(ConnectionTest, ModeOneOnEitherCallbackSilencesBoth) {
    OpenIdle();
    ASSERT_EQ(connection->SetStateProc(Registration(1, nullptr, nullptr, 5)), 1);
    p.comm.PushBytes(Bytes(3));
    // An empty queue and a pending wait show that the worker has taken the bytes and come back.
    // Only then does an empty sink mean silence and not a late delivery.
    ASSERT_TRUE(WaitUntil([&] { return p.comm.Queued() == 0 && p.comm.WaitPending(); }));
    connection->NotifyState(TEVSERIAL_EVENT_SEND_DATA, "SendData");
    EXPECT_TRUE(sink().ReceivedRecords().empty());
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_SEND_DATA), 0);
    // The event is recorded all the same.
    EXPECT_EQ(connection->StateEventRecord()->code, TEVSERIAL_EVENT_SEND_DATA);

    ASSERT_EQ(connection->SetRecvProc(Registration(0, &CallbackSink::OnRecv, nullptr, 0)), 1);
    p.comm.PushBytes(Bytes(4));
    // The count reaches 4 and not 7, as the 3 bytes that arrived during the silence are not
    // delivered afterwards.
    EXPECT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == 4; }));
    connection->NotifyState(TEVSERIAL_EVENT_SEND_DATA, "SendData");
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_SEND_DATA), 1);

    // Mode 0 with a null procedure removes that one callback only.
    ASSERT_EQ(connection->SetRecvProc(Registration(0, nullptr, nullptr, 0)), 1);
    p.comm.PushBytes(Bytes(5));
    ASSERT_TRUE(WaitUntil([&] { return p.comm.Queued() == 0 && p.comm.WaitPending(); }));
    // The 5 new bytes were read from the port but reached no callback, so the total stays at 4.
    EXPECT_EQ(sink().ReceivedBytes(), 4u);
    connection->NotifyState(TEVSERIAL_EVENT_SEND_DATA, "SendData");
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_SEND_DATA), 2);
}

TEST_F(ConnectionTest, StateRecordsPointToTheConnectionsOneStateEvent) {
    OpenIdle();
    connection->NotifyState(TEVSERIAL_EVENT_SEND_DATA, "SendData");
    connection->NotifyState(TEVSERIAL_EVENT_RETRY_OVER, "Retry Over");
    auto states = sink().States();
    // OpenIdle has already raised OnConnect, which makes three with the two raised here.
    ASSERT_EQ(states.size(), 3u);
    const std::pair<unsigned short, const char*> expected[] = {
        {TEVSERIAL_EVENT_ON_CONNECT, "OnConnect"},
        {TEVSERIAL_EVENT_SEND_DATA, "SendData"},
        {TEVSERIAL_EVENT_RETRY_OVER, "Retry Over"}};
    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE(i);
        const SerialData& r = states[i].record;
        EXPECT_EQ(r.portNumber, 7);
        EXPECT_STREQ(r.portName, "COM3");
        EXPECT_EQ(r.recordKind, 3);
        EXPECT_EQ(r.command, 4);
        EXPECT_EQ(r.infoWord1, 0x1111);
        EXPECT_EQ(r.infoWord2, 0x2222);
        EXPECT_EQ(r.length, sizeof(StateEvent));  // 8 on x86, 16 on x64
        // All records share this pointer, so by now it shows only the last event. The code and
        // text of earlier ones have to come from the copies made at entry.
        EXPECT_EQ(r.data, connection->StateEventRecord());
        EXPECT_EQ(states[i].atEntry.code, expected[i].first);
        EXPECT_EQ(states[i].textAtEntry, expected[i].second);
    }

    // An emptied name shows as an empty text, not a null pointer.
    Apply(TestInfo(""));
    connection->NotifyState(TEVSERIAL_EVENT_SEND_DATA, "SendData");
    ASSERT_EQ(sink().States().size(), 4u);
    ASSERT_NE(sink().States()[3].record.portName, nullptr);
    EXPECT_STREQ(sink().States()[3].record.portName, "");
}

// Two threads raising events on one port at once: each callback sees its own
// event, from entry to return.
TEST_F(ConnectionTest, StateEventsRaisedTogetherReachTheHostOneAtATime) {
    // The dwell sets entry and exit apart, so an event overwritten by the other thread would
    // differ between the two copies.
    sink().SetStateDwellMs(1);
    const int kEach = 40;
    DWORD ids[2] = {0, 0};
    std::thread first([&] {
        ids[0] = ::GetCurrentThreadId();
        for (int i = 0; i < kEach; ++i) connection->NotifyState(TEVSERIAL_EVENT_SEND_DATA, "SendData");
    });
    std::thread second([&] {
        ids[1] = ::GetCurrentThreadId();
        for (int i = 0; i < kEach; ++i) {
            connection->NotifyState(TEVSERIAL_EVENT_RETRY_OVER, "Retry Over");
        }
    });
    first.join();
    second.join();
    auto states = sink().States();
    // 2 * 40 = 80. The port was never opened here, so no OnConnect is added to the count.
    ASSERT_EQ(states.size(), 2u * kEach);
    for (const auto& state : states) {
        // Callbacks run on the thread that raised the event, so the thread id tells which code and
        // text belong to the record.
        bool isFirst = state.thread == ids[0];
        unsigned short code = isFirst ? TEVSERIAL_EVENT_SEND_DATA : TEVSERIAL_EVENT_RETRY_OVER;
        const char* text = isFirst ? "SendData" : "Retry Over";
        EXPECT_EQ(state.atEntry.code, code);
        EXPECT_EQ(state.textAtEntry, text);
        EXPECT_EQ(state.atExit.code, code);
        EXPECT_EQ(state.textAtExit, text);
    }
}

}  // namespace

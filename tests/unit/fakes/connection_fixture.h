// The fixture of the connection's unit tests: one connection over a scripted
// platform, the host's recording callbacks registered, and checks at the end
// that nothing was used after release and nothing was left behind.
#pragma once

#include "connection/serial_connection.h"
#include "line_record.h"
#include "scripted_platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tev::fakes {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackSink::Instance().Reset(&p.log);
        connection = std::make_shared<connection::SerialConnection>(p.platform);
        connection->ApplyInfo(TestInfo("COM3"));
    }
    void TearDown() override {
        connection->Close();
        connection.reset();
        EXPECT_TRUE(p.threads.WaitForEnd(THREAD_PRIORITY_HIGHEST, 5000));
        EXPECT_TRUE(p.threads.WaitForEnd(THREAD_PRIORITY_NORMAL, 5000));
        CallbackSink::Instance().Reset(nullptr);
        EXPECT_EQ(p.comm.CallsOnBadHandle(), 0);
        EXPECT_EQ(p.comm.UnknownOverlapped(), 0);
        EXPECT_EQ(p.comm.LivePorts(), 0);
        EXPECT_EQ(p.sync.LiveEvents(), 0);
        EXPECT_EQ(p.sync.LiveThreadHandles(), 0);
    }
    void Apply(const SerialInfo& info) { connection->ApplyInfo(info); }
    // Opens with this retry configuration and waits until the receive worker
    // sits in its wait for characters.
    void OpenIdle(unsigned short replyTimeout = 0, unsigned short retryCount = 0) {
        SerialInfo info = TestInfo("COM3");
        info.replyTimeout = replyTimeout;
        info.retryCount = retryCount;
        Apply(info);
        ASSERT_EQ(connection->Open(), 1);
        ASSERT_TRUE(p.comm.WaitForPendingWait(5000));
    }
    CallbackSink& sink() { return CallbackSink::Instance(); }
    void Watch(unsigned events, unsigned reconnect = 0, unsigned reconnectMs = 0) {
        LineWatch watch = tevtest::Watch(events, reconnect, reconnectMs);
        ASSERT_EQ(connection->SetLineWatch(&watch), 1);
    }
    // The codes of the state events so far, in order.
    std::vector<std::uint16_t> Codes() {
        std::vector<std::uint16_t> codes;
        for (const auto& state : sink().States()) codes.push_back(state.atEntry.code);
        return codes;
    }

    ScriptedPlatform p;
    std::shared_ptr<connection::SerialConnection> connection;
};

}  // namespace tev::fakes

// A reply that arrives while the host is still inside the "SendData" event of
// the frame it answers. The event is raised on the sending thread before
// SendData returns; a device that answers at once answers during it. That
// reply ends the wait for it like any other: the frame is not sent again and
// no "Retry Over" follows.
// COM numbers of this executable: 204 (far end 224).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;

class ReplyDuringSendEvent : public tevtest::DllSuite {};

// Answers every whole frame that reaches the far end, as soon as it is there.
class Responder {
public:
    Responder(tevrig::FarEnd& device, std::size_t frameBytes) : device_(device) {
        thread_ = std::thread([this, frameBytes] {
            std::size_t answered = 0;
            while (!stop_.load()) {
                if (device_.WaitForBytes((answered + 1) * frameBytes, 5)) {
                    device_.Write("ACK\n");
                    ++answered;
                }
            }
        });
    }
    ~Responder() {
        stop_.store(true);
        thread_.join();
    }

private:
    tevrig::FarEnd& device_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ReplyDuringSendEvent, AnAnswerDuringTheSendDataEventStopsTheResends) {
    constexpr DWORD kReplyTimeout = 200;
    constexpr int kFrames = 5;
    constexpr std::size_t kFrameBytes = 4;
    DllPort port(Api(), 204, 224, 0);
    port.Info().replyTimeout = kReplyTimeout;
    port.Info().retryCount = 2;
    ASSERT_TRUE(port.Add()) << port.Error();
    CallbackRecorder& recorder = port.Recorder();
    // The host takes its time over the event; the answer comes meanwhile.
    recorder.SetStateHook([](const SerialData& record) {
        if (static_cast<const StateEvent*>(record.data)->code == TEVSERIAL_EVENT_SEND_DATA) ::Sleep(60);
    });
    ASSERT_EQ(1, port.Connect());
    Responder responder(port.Far(), kFrameBytes);

    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        char text[kFrameBytes + 1];
        std::snprintf(text, sizeof text, "Q%02d\r", frame);
        EXPECT_EQ(1, tevrig::ReturnsWithin("SendData", [&] {
                      return port.Send('Q', static_cast<unsigned short>(frame), std::string(text, kFrameBytes));
                  }));
        EXPECT_EQ(static_cast<std::size_t>(frame + 1), recorder.CountStates(TEVSERIAL_EVENT_SEND_DATA))
            << "\"SendData\" is raised before SendData returns";
        EXPECT_TRUE(recorder.WaitForReceivedBytes(4u * (frame + 1), 2000)) << "the answer did not arrive";
        // A re-send would be due one time-out after the event, "Retry Over" three.
        ::Sleep(4 * kReplyTimeout);
        ASSERT_EQ((frame + 1) * kFrameBytes, port.Far().ReceivedCount())
            << "the frame went out again although it was answered during its event";
    }
    EXPECT_EQ(0u, recorder.CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    recorder.SetStateHook(nullptr);
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
}

}  // namespace

// Every way a port's receive thread is ended, while its device streams and
// just after the stream stopped: from the host thread (Disconnect, Connect on
// the open port, DeleteSerialInfo), from the port's own RecvProc, and by the
// device vanishing. The thread must end without a hang, and no byte it has
// read may be lost: what reached RecvProc is the stream from its first byte
// without a gap (a reopen purges the queues, so across it one gap is allowed),
// and once the line has been quiet for a moment before the ending, all of it.
// Unloading with ports open is covered by it_faults_unload.
// COM numbers of this executable: 216 (far end 236).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;

constexpr std::size_t kRecordBytes = 12;

// Byte position of the stream to its text: records "S0" <index, 8 hex> CR LF.
char StreamByte(std::size_t position) {
    char text[kRecordBytes + 1];
    std::snprintf(text, sizeof text, "S0%08X\r\n", static_cast<unsigned>(position / kRecordBytes));
    return text[position % kRecordBytes];
}

// Writes the stream into the far end in small pieces until stopped.
class Streamer {
public:
    explicit Streamer(DllPort& port) : port_(port) {
        thread_ = std::thread([this] {
            std::string chunk;
            while (!stop_.load()) {
                chunk.clear();
                for (std::size_t i = 0; i < 100; ++i) chunk += StreamByte(written_ + i);
                if (port_.Far().Write(chunk) != chunk.size()) break;
                written_ += chunk.size();
                ::Sleep(1);
            }
            done_.store(true);
        });
    }
    ~Streamer() { Stop(); }
    // With the near end closed the pty fills and a write waits for good: the
    // pair is taken away then, which fails it.
    void Stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        double deadline = tevrig::NowMs() + 300;
        while (!done_.load() && tevrig::NowMs() < deadline) ::Sleep(5);
        if (!done_.load()) port_.Pair().Vanish();
        thread_.join();
    }
    std::size_t Written() const { return written_.load(); }

private:
    DllPort& port_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};

// Where the delivered bytes first differ from the stream, or their size.
std::size_t FirstDifference(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t position) {
    for (std::size_t i = from; i < bytes.size(); ++i, ++position) {
        if (bytes[i] != static_cast<std::uint8_t>(StreamByte(position))) return i;
    }
    return bytes.size();
}

// Checks that the bytes are the stream from its start, allowing gaps (bytes
// purged by a reopen) after which the stream resumes at a record; returns the
// gaps found, or -1 when the bytes are not the stream at all.
int GapsInStream(const std::vector<std::uint8_t>& bytes, std::string* where) {
    int gaps = 0;
    std::size_t at = FirstDifference(bytes, 0, 0);
    while (at < bytes.size()) {
        ++gaps;
        // Resume at the next record, which says its own position.
        std::size_t start = at;
        while (start < bytes.size() && bytes[start] != 'S') ++start;
        if (bytes.size() - start < kRecordBytes) return gaps;  // the rest is cut short
        std::string record(bytes.begin() + start, bytes.begin() + start + kRecordBytes);
        unsigned index = 0;
        if (record[1] != '0' || std::sscanf(record.c_str() + 2, "%8X", &index) != 1) {
            *where = "no record at byte " + std::to_string(start);
            return -1;
        }
        *where += "gap at byte " + std::to_string(at) + " to record " + std::to_string(index) + "; ";
        at = FirstDifference(bytes, start, static_cast<std::size_t>(index) * kRecordBytes);
    }
    return gaps;
}

enum class Ending { Disconnect, ConnectOnOpenPort, DeleteSerialInfo, RecvProcDisconnectsItsPort, DeviceVanishes };

struct EndingCase {
    Ending ending;
    const char* name;
};

class ReceiveEndings : public tevtest::DllSuite {
protected:
    void TearDown() override {
        if (dll_->Module() != nullptr) {
            tevrig::ReturnsWithin("DeleteSerialInfo ALL",
                                  [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); });
        }
    }
};

TEST_F(ReceiveEndings, TheReceiveThreadEndsAndKeepsWhatItReadWhileTheDeviceStreamsAndAfter) {
    const EndingCase cases[] = {{Ending::Disconnect, "Disconnect"},
                                {Ending::ConnectOnOpenPort, "Connect on the open port"},
                                {Ending::DeleteSerialInfo, "DeleteSerialInfo"},
                                {Ending::RecvProcDisconnectsItsPort, "Disconnect from its RecvProc"},
                                {Ending::DeviceVanishes, "the device vanishing"}};
    for (const EndingCase& c : cases) {
        for (bool quietFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quietFirst ? ", the line quiet for 50 ms" : ", mid-stream"));
            DllPort port(Api(), 216, 236, 0);
            port.Info().baudCode = 13;
            ASSERT_TRUE(port.Add()) << port.Error();
            CallbackRecorder& recorder = port.Recorder();
            const int threadsBefore = tevrig::ProcessThreadCount();
            ASSERT_EQ(1, port.Connect());

            auto stream = std::make_unique<Streamer>(port);
            ::Sleep(200);
            if (quietFirst) {
                stream->Stop();
                ::Sleep(50);
            }
            switch (c.ending) {
                case Ending::Disconnect:
                    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 10000));
                    break;
                case Ending::ConnectOnOpenPort:
                    EXPECT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return port.Connect(); }, 10000));
                    ::Sleep(100);
                    stream->Stop();
                    ::Sleep(50);
                    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 10000));
                    break;
                case Ending::DeleteSerialInfo:
                    EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo", [&] { return port.Delete(); }, 10000));
                    break;
                case Ending::RecvProcDisconnectsItsPort: {
                    auto result = std::make_shared<std::atomic<int>>(-1);
                    SerialInfo info = port.Info();
                    const tevtest::TevSerialApi& api = Api();
                    recorder.SetReceiveHook([result, info, &api](const SerialData&) {
                        int expected = -1;
                        if (result->compare_exchange_strong(expected, -2)) result->store(api.Disconnect(info));
                    });
                    if (quietFirst) port.Far().Write("S");  // one more byte to call the RecvProc
                    double deadline = tevrig::NowMs() + 10000;
                    while ((result->load() < 0 || recorder.CallsInProgress() != 0) && tevrig::NowMs() < deadline) {
                        ::Sleep(2);
                    }
                    if (result->load() < 0 || recorder.CallsInProgress() != 0) {
                        ADD_FAILURE() << "Disconnect from the RecvProc did not return";
                        tevrig::AbandonProcess("Disconnect from a RecvProc hangs");
                    }
                    EXPECT_EQ(1, result->load());
                    recorder.SetReceiveHook(nullptr);
                    break;
                }
                case Ending::DeviceVanishes:
                    ASSERT_TRUE(port.Pair().Vanish());
                    EXPECT_LE(tevrig::WaitForThreadCountAtMost(threadsBefore + (quietFirst ? 0 : 1), 5000),
                              threadsBefore + (quietFirst ? 0 : 1))
                        << "the receive thread did not end when the device went";
                    // The port closed with the device.
                    EXPECT_EQ(0, port.Connected());
                    EXPECT_EQ(0, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 10000));
                    break;
            }
            std::size_t delivered = recorder.ReceivedByteCount();
            stream->Stop();
            std::size_t written = stream->Written();
            stream.reset();
            EXPECT_EQ(0, port.Connected());
            EXPECT_LE(tevrig::WaitForThreadCountAtMost(threadsBefore, 5000), threadsBefore)
                << "the receive thread outlived its port";
            ::Sleep(100);
            EXPECT_EQ(delivered, recorder.ReceivedByteCount()) << "bytes were delivered after the port closed";

            std::vector<std::uint8_t> bytes = recorder.ReceivedBytes();
            // The extra byte that woke the RecvProc is not part of the stream.
            if (c.ending == Ending::RecvProcDisconnectsItsPort && quietFirst && bytes.size() > written) {
                bytes.resize(written);
            }
            std::string where;
            int gaps = GapsInStream(bytes, &where);
            int allowed = c.ending == Ending::ConnectOnOpenPort && !quietFirst ? 1 : 0;
            std::printf("%s%s: %zu of %zu bytes delivered, %d gaps %s\n", c.name,
                        quietFirst ? " (quiet first)" : "", bytes.size(), written, gaps, where.c_str());
            EXPECT_GE(gaps, 0) << where;
            EXPECT_LE(gaps, allowed) << "bytes lost inside a connection: " << where;
            EXPECT_GT(bytes.size(), 1000u) << "the stream hardly arrived";
            if (quietFirst) {
                EXPECT_EQ(written, bytes.size()) << "bytes the line brought before the ending";
            }
        }
    }
}

}  // namespace

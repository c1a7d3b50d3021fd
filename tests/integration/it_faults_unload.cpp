// The module unloaded while ports run. Each test loads the DLL itself, so it
// sees its own reference count. Under Wine 8 a module with a TLS directory
// crashes the loader when it is loaded again after WaitCommEvent helper
// threads ran (see serial_rig.h); the tests that start workers therefore load
// it anew only once each, and run last. COM numbers: 58 (far end 158).
#include "dll_under_test.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

using tevrig::CallbackRecorder;
using tevrig::FarEnd;
using tevrig::PtyPair;
using tevrig::WaitFor;

// Writes to a far end on a thread of its own until stopped or a write fails.
class Streamer {
public:
    explicit Streamer(FarEnd& device) : device_(device) {
        thread_ = std::thread([this] {
            const std::string bytes(256, 'x');
            while (!stop_.load() && device_.Write(bytes) == bytes.size()) ::Sleep(5);
        });
    }
    ~Streamer() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    FarEnd& device_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

class FaultsUnload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SCOPED_TRACE(""); }  // GoogleTest's watcher thread starts now
    void SetUp() override {
        ASSERT_FALSE(tevtest::DllUnderTest::IsLoaded()) << "an earlier test left the module loaded";
        threadsBefore_ = tevrig::ProcessThreadCount();
        CallbackRecorder::Slot(0).Clear();
    }
    void TearDown() override {
        if (dll_.Module() != nullptr) {
            tevrig::ReturnsWithin("DeleteSerialInfo ALL", [&] { return dll_->DeleteSerialInfo(tevtest::InfoFor("ALL")); });
        }
        dll_.Unload();
    }

    tevtest::DllUnderTest dll_;
    int threadsBefore_ = 0;
};

// Unloading with ports registered but closed unloads at once; the next load
// starts with an empty table.
TEST_F(FaultsUnload, FreeLibraryWithClosedPortsUnloadsAndReloadsEmpty) {
    ASSERT_TRUE(dll_.Load());
    SerialInfo info = tevtest::InfoFor("COM58");
    ASSERT_EQ(1, dll_->AddSerialInfo(info));
    ASSERT_EQ(1, dll_->AddSerialInfo(tevtest::InfoFor("UNLOAD-B")));
    dll_.Unload();
    EXPECT_FALSE(tevtest::DllUnderTest::IsLoaded());
    ASSERT_TRUE(dll_.Load());
    EXPECT_EQ(0, dll_->GetSerialCount());
    EXPECT_EQ(0, dll_->GetConnected(info));
}

// The host has let go and then the device vanishes: the receive worker ends
// by itself, takes the module down with it, and the port still registered is
// closed at that unload.
TEST_F(FaultsUnload, ModuleUnloadsOnceTheWorkerOfAFreedLibraryEnds) {
    HMODULE module = ::LoadLibraryA(tevtest::DllUnderTest::kFileName);
    ASSERT_NE(nullptr, module);
    auto add = Export<decltype(&::AddSerialInfo)>(module, "AddSerialInfo");
    auto connect = Export<decltype(&::Connect)>(module, "Connect");
    PtyPair pair(58, 158);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    std::string name = pair.NearName();
    SerialInfo info = tevtest::InfoFor(name.c_str());
    info.baudCode = 13;
    ASSERT_EQ(1, add(info));
    ASSERT_EQ(1, connect(info));
    ::FreeLibrary(module);
    ::Sleep(100);
    EXPECT_TRUE(tevtest::DllUnderTest::IsLoaded()) << "the receive worker holds the module";
    ASSERT_TRUE(pair.Vanish());
    EXPECT_TRUE(WaitFor([] { return !tevtest::DllUnderTest::IsLoaded(); }, 5000)) << "the module stayed loaded";
    EXPECT_LE(tevrig::WaitForThreadCountAtMost(threadsBefore_, 5000), threadsBefore_);
}

// The host lets go of the module while the port streams: the running workers
// keep it mapped, a new LoadLibrary finds the same library still working,
// and once every port is deleted the last FreeLibrary unloads it.
TEST_F(FaultsUnload, FreeLibraryWhileAPortStreams) {
    HMODULE module = ::LoadLibraryA(tevtest::DllUnderTest::kFileName);
    ASSERT_NE(nullptr, module);
    auto add = Export<decltype(&::AddSerialInfo)>(module, "AddSerialInfo");
    auto connect = Export<decltype(&::Connect)>(module, "Connect");
    ASSERT_TRUE(add != nullptr && connect != nullptr);

    PtyPair pair(58, 158);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    FarEnd device;
    ASSERT_TRUE(device.Open(pair.FarDevice()));
    std::string name = pair.NearName();
    CallbackRecorder& recorder = CallbackRecorder::Slot(0);
    SerialInfo info = tevtest::InfoFor(name.c_str());
    info.baudCode = 13;
    info.replyTimeout = 100;  // both workers run
    info.retryCount = 2;
    info.recvProc = recorder.RecvCallback();
    info.stateProc = recorder.StateCallback();
    ASSERT_EQ(1, add(info));
    ASSERT_EQ(1, connect(info));
    Streamer stream(device);
    ASSERT_TRUE(recorder.WaitForReceivedBytes(4096, 5000));

    ::FreeLibrary(module);
    std::size_t before = recorder.ReceivedByteCount();
    ::Sleep(500);  // the far end goes on sending
    EXPECT_TRUE(tevtest::DllUnderTest::IsLoaded()) << "the module was unmapped under its running workers";
    EXPECT_GT(recorder.ReceivedByteCount(), before) << "the port stopped delivering";

    ASSERT_TRUE(dll_.Load());
    EXPECT_EQ(module, dll_.Module()) << "the same library, still loaded";
    EXPECT_EQ(1, dll_->GetSerialCount());
    EXPECT_EQ(1, dll_->GetConnected(info));
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return dll_->Disconnect(info); }));
    EXPECT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return dll_->Connect(info); }));
    recorder.Clear();
    EXPECT_TRUE(recorder.WaitForReceivedBytes(256, 3000)) << "the reopened port receives";

    EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo ALL", [&] {
                  return dll_->DeleteSerialInfo(tevtest::InfoFor("ALL"));
              }));
    dll_.Unload();
    EXPECT_TRUE(WaitFor([] { return !tevtest::DllUnderTest::IsLoaded(); }, 3000))
        << "FreeLibrary after every port was deleted left the module loaded";
    // With the near end closed the far end's writes would block for good.
    pair.Vanish();
    stream.Stop();
}

}  // namespace

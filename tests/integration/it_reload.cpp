// A host that loads, uses and unloads the library again and again in one
// process. COM numbers of this executable: 90..99 (far ends 190..199).
#include "dll_under_test.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Reload, LoadConnectReceiveUnloadManyTimes) {
    tevrig::PtyPair pair(90, 190);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    tevrig::FarEnd device;
    ASSERT_TRUE(device.Open(pair.FarDevice())) << device.LastError();
    tevrig::CallbackRecorder& recorder = tevrig::CallbackRecorder::Slot(0);

    const std::string name = pair.NearName();
    // Windows loads and unloads a module any number of times. Wine 8's loader
    // crashes on the third load of a module with a TLS directory (this one)
    // once WaitCommEvent helper threads ran while it was loaded, which the
    // events loop makes happen: that run goes to the second load.
    const int cycles = tevrig::Env("TEVSERIAL_RECEIVE") == "events" ? 2 : 5;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        recorder.Clear();
        tevtest::DllUnderTest dll;
        ASSERT_TRUE(dll.Load());
        SerialInfo info = tevtest::InfoFor(name.c_str());
        info.baudCode = 7;
        info.recvProc = recorder.RecvCallback();
        ASSERT_EQ(1, dll->AddSerialInfo(info));
        ASSERT_EQ(1, dll->Connect(info));
        ASSERT_EQ(5u, device.Write("ping\r"));
        EXPECT_TRUE(recorder.WaitForReceivedBytes(5, 5000));
        EXPECT_EQ(1, dll->Disconnect(info));
        EXPECT_EQ(1, dll->DeleteSerialInfo(info));
        dll.Unload();
        EXPECT_EQ(nullptr, ::GetModuleHandleA(tevtest::DllUnderTest::kFileName));
    }
}

}  // namespace

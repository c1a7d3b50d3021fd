// A host that loads, uses and unloads the library again and again in one
// process. Under Wine, waits for comm events started while the module was
// loaded used to make its third load crash in the system loader.
// COM numbers of this executable: 90..99 (far ends 190..199).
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
    for (int cycle = 0; cycle < 5; ++cycle) {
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
